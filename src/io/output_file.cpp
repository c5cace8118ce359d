#include "vorn/io/output_file.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace vorn::io {
namespace {

using Written = std::expected<void, Error>;

std::unexpected<Error> failed(const std::filesystem::path& path, std::string_view action,
                              int error) {
  return std::unexpected(
      Error{ErrorKind::Unwritable,
            fmt::format("{}: cannot {}: {}", path.string(), action, std::strerror(error)), error});
}

// Writes all of `contents`; errno tells why when it returns false.
bool write_all(int descriptor, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(descriptor, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The name a temporary file has while it is named: removed by the handler of a signal that
// ends the program, so that an interrupted run leaves nothing behind. Only async-signal-safe
// calls may touch it from the handler, hence a fixed buffer and a flag.
std::array<char, 4096> pending_removal{};
volatile std::sig_atomic_t removal_armed = 0;
constexpr std::array<int, 3> ending_signals{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, ending_signals.size()> previous_actions{};

extern "C" void remove_and_end(int number) {
  if (removal_armed != 0) {
    ::unlink(pending_removal.data());
  }
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered when the handler returns: the program ends as it would have
}

// Removes the file named `path` should the program be ended by a signal, until disarmed.
class SignalGuard {
 public:
  SignalGuard(const std::string& path, RemovalOnSignal removal) {
    if (removal == RemovalOnSignal::Off || path.size() >= pending_removal.size()) {
      return;  // too long to keep: the rare path so long goes unguarded
    }
    std::memcpy(pending_removal.data(), path.c_str(), path.size() + 1);
    removal_armed = 1;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t index = 0; index < ending_signals.size(); ++index) {
      ::sigaction(ending_signals[index], nullptr, &previous_actions[index]);
      if (previous_actions[index].sa_handler != SIG_IGN) {  // keep nohup's choice
        ::sigaction(ending_signals[index], &action, nullptr);
      }
    }
    armed_ = true;
  }
  ~SignalGuard() { disarm(); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  void disarm() {
    if (!armed_) {
      return;
    }
    for (std::size_t index = 0; index < ending_signals.size(); ++index) {
      ::sigaction(ending_signals[index], &previous_actions[index], nullptr);
    }
    removal_armed = 0;
    armed_ = false;
  }

 private:
  bool armed_ = false;
};

// A name beside `target` for a temporary file: hidden, and unlikely to be taken.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::mt19937_64 generator{std::random_device{}()};
  return target.parent_path() /
         fmt::format(".{}.{:012x}", target.filename().string(), generator() & 0xFFFFFFFFFFFFULL);
}

// The file a chain of symbolic links ends at, whether or not it exists yet.
std::filesystem::path follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) {
      break;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) {
      break;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Hands the source's pieces to `descriptor`; errno says why when it returns false.
bool write_source(int descriptor, const DocumentSource& source) {
  return source([descriptor](std::string_view piece) { return write_all(descriptor, piece); });
}

Written write_straight(const std::filesystem::path& path, const DocumentSource& source) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return failed(path, "open", errno);
  }
  if (!write_source(descriptor, source)) {
    const int error = errno;
    ::close(descriptor);
    return failed(path, "write", error);
  }
  if (::close(descriptor) != 0) {
    return failed(path, "write", errno);
  }
  return {};
}

// Fills the open temporary file and gives it its permissions; on failure errno says why.
bool fill(int descriptor, const DocumentSource& source, mode_t mode) {
  return write_source(descriptor, source) && ::fchmod(descriptor, mode) == 0 &&
         ::fsync(descriptor) == 0;
}

Written replace_atomically(const std::filesystem::path& path, const DocumentSource& source,
                           mode_t mode, RemovalOnSignal removal) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path target = folder / path.filename();
  // An unnamed file has no name to leave behind, even when the program is killed outright;
  // it gets one only once it is complete.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (!fill(unnamed, source, mode)) {
      const int error = errno;
      ::close(unnamed);
      return failed(path, "write", error);
    }
    const std::string handle = fmt::format("/proc/self/fd/{}", unnamed);
    if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ::close(unnamed);
      return {};
    }
    if (errno == EEXIST) {
      // Linking cannot replace: link under a temporary name, then rename over the file.
      for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = temporary_name(target).string();
        SignalGuard guard(temporary, removal);
        if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) !=
            0) {
          if (errno == EEXIST) {
            continue;
          }
          break;  // no /proc, or linking refused: write a named file instead
        }
        ::close(unnamed);
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
          const int error = errno;
          ::unlink(temporary.c_str());
          return failed(path, "replace", error);
        }
        return {};
      }
    }
    ::close(unnamed);
  }
  // Where unnamed files are not supported: a named one, removed on every way out.
  // Appended, not concatenated: g++ 12 at -O3 warns about a copy it cannot see through in
  // "." + string.
  std::string temporary_name = ".";
  temporary_name += path.filename().string();
  temporary_name += ".XXXXXX";
  std::string temporary = (folder / temporary_name).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    const int error = errno;
    return std::unexpected(Error{ErrorKind::Unwritable,
                                 fmt::format("{}: cannot create a file in {}: {}", path.string(),
                                             folder.string(), std::strerror(error)),
                                 error});
  }
  SignalGuard guard(temporary, removal);
  if (!fill(descriptor, source, mode)) {
    const int error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return failed(path, "write", error);
  }
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(path, "write", error);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(path, "replace", error);
  }
  return {};
}

}  // namespace

std::expected<void, Error> write_output_file(const std::filesystem::path& path,
                                             std::string_view contents, RemovalOnSignal removal) {
  return write_output_file(
      path, [contents](const PieceWriter& write) { return write(contents); }, removal);
}

std::expected<void, Error> write_output_file(const std::filesystem::path& path,
                                             const DocumentSource& source,
                                             RemovalOnSignal removal) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    struct stat standard_output {};
    if (::fstat(STDOUT_FILENO, &standard_output) == 0 && standard_output.st_dev == status.st_dev &&
        standard_output.st_ino == status.st_ino) {
      // -o /dev/stdout: where standard output stands, not from the start of its file.
      if (!write_source(STDOUT_FILENO, source)) {
        return failed(path, "write", errno);
      }
      return {};
    }
    if (!S_ISREG(status.st_mode)) {
      return write_straight(path, source);
    }
    return replace_atomically(follow_links(path), source, status.st_mode & 07777, removal);
  }
  if (errno != ENOENT) {
    return failed(path, "open", errno);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return replace_atomically(follow_links(path), source, 0666 & ~mask, removal);
}

}  // namespace vorn::io
