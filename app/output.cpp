#include "output.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vorn::cli {
namespace {

std::unexpected<Failure> failed(const std::filesystem::path& path, std::string_view action,
                                int error) {
  return std::unexpected(
      Failure{fmt::format("{}: cannot {}: {}", path.string(), action, std::strerror(error))});
}

}  // namespace

Outcome write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    return std::unexpected(Failure{fmt::format("{}: cannot create a file in {}: {}", path.string(),
                                               folder.string(), std::strerror(errno))});
  }
  // Every way out after this point either renames the file into place or removes it.
  const auto abandon = [&](std::string_view action) {
    const int error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return failed(path, action, error);
  };
  std::string_view remaining = contents;
  while (!remaining.empty()) {
    const ssize_t written = ::write(descriptor, remaining.data(), remaining.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return abandon("write");
    }
    remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkstemp makes the file private; give it the permissions an ordinary file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(descriptor, 0666 & ~mask) != 0 || ::fsync(descriptor) != 0) {
    return abandon("write");
  }
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(path, "write", error);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(path, "replace", error);
  }
  return {};
}

Outcome write_standard_output(std::string_view contents) {
  if (std::fwrite(contents.data(), 1, contents.size(), stdout) != contents.size() ||
      std::fflush(stdout) != 0) {
    return std::unexpected(
        Failure{fmt::format("cannot write to standard output: {}", std::strerror(errno))});
  }
  return {};
}

Outcome write_output(const std::filesystem::path& path, std::string_view contents) {
  return path.empty() ? write_standard_output(contents) : write_file_atomically(path, contents);
}

}  // namespace vorn::cli
