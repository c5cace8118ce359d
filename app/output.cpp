#include "output.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace vorn::cli {
namespace {

std::unexpected<Failure> failed(const std::filesystem::path& path, std::string_view action,
                                int error) {
  return std::unexpected(
      Failure{fmt::format("{}: cannot {}: {}", path.string(), action, std::strerror(error))});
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
class RemovalOnSignal {
 public:
  explicit RemovalOnSignal(const std::string& path) {
    if (path.size() >= pending_removal.size()) {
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
  ~RemovalOnSignal() { disarm(); }
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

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

// Hands the producer a writer into `descriptor`. A failed write ends with the system's
// reason, whatever the producer then returns.
Outcome write_pieces(const std::filesystem::path& path, int descriptor, const Producer& produce) {
  int write_error = 0;
  const PieceWriter writer = [&](std::string_view piece) {
    if (write_error == 0 && !write_all(descriptor, piece)) {
      write_error = errno;
    }
    return write_error == 0;
  };
  Outcome produced = produce(writer);
  if (write_error != 0) {
    return failed(path, "write", write_error);
  }
  return produced;
}

Outcome write_straight(const std::filesystem::path& path, const Producer& produce) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return failed(path, "open", errno);
  }
  if (auto written = write_pieces(path, descriptor, produce); !written) {
    ::close(descriptor);
    return written;
  }
  if (::close(descriptor) != 0) {
    return failed(path, "write", errno);
  }
  return {};
}

// Fills the open temporary file and gives it its permissions.
Outcome fill(const std::filesystem::path& path, int descriptor, const Producer& produce,
             mode_t mode) {
  if (auto written = write_pieces(path, descriptor, produce); !written) {
    return written;
  }
  if (::fchmod(descriptor, mode) != 0 || ::fsync(descriptor) != 0) {
    return failed(path, "write", errno);
  }
  return {};
}

Outcome replace_atomically(const std::filesystem::path& path, const Producer& produce,
                           mode_t mode) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path target = folder / path.filename();
  // An unnamed file has no name to leave behind, even when the program is killed outright;
  // it gets one only once it is complete.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (auto filled = fill(path, unnamed, produce, mode); !filled) {
      ::close(unnamed);
      return filled;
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
        RemovalOnSignal removal(temporary);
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
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    return std::unexpected(Failure{fmt::format("{}: cannot create a file in {}: {}", path.string(),
                                               folder.string(), std::strerror(errno))});
  }
  RemovalOnSignal removal(temporary);
  if (auto filled = fill(path, descriptor, produce, mode); !filled) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return filled;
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

// The whole of `contents` as a producer of one piece.
Producer whole(std::string_view contents) {
  return [contents](const PieceWriter& write) -> Outcome {
    write(contents);
    return {};
  };
}

}  // namespace

Outcome write_output_file(const std::filesystem::path& path, std::string_view contents) {
  return write_output_file(path, whole(contents));
}

Outcome write_output_file(const std::filesystem::path& path, const Producer& produce) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    struct stat standard_output {};
    if (::fstat(STDOUT_FILENO, &standard_output) == 0 && standard_output.st_dev == status.st_dev &&
        standard_output.st_ino == status.st_ino) {
      return write_standard_output(produce);  // -o /dev/stdout
    }
    if (!S_ISREG(status.st_mode)) {
      return write_straight(path, produce);
    }
    return replace_atomically(follow_links(path), produce, status.st_mode & 07777);
  }
  if (errno != ENOENT) {
    return failed(path, "open", errno);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return replace_atomically(follow_links(path), produce, 0666 & ~mask);
}

Outcome write_standard_output(std::string_view contents) {
  return write_standard_output(whole(contents));
}

Outcome write_standard_output(const Producer& produce) {
  int write_error = 0;
  const PieceWriter writer = [&](std::string_view piece) {
    if (write_error == 0 && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) {
      write_error = errno;
    }
    return write_error == 0;
  };
  Outcome produced = produce(writer);
  if (write_error == 0 && std::fflush(stdout) != 0) {
    write_error = errno;
  }
  if (write_error != 0) {
    return std::unexpected(
        Failure{fmt::format("cannot write to standard output: {}", std::strerror(write_error))});
  }
  return produced;
}

Outcome write_output(const std::filesystem::path& path, std::string_view contents) {
  return path.empty() ? write_standard_output(contents) : write_output_file(path, contents);
}

Outcome write_output(const std::filesystem::path& path, const Producer& produce) {
  return path.empty() ? write_standard_output(produce) : write_output_file(path, produce);
}

bool print_error_text(std::string_view text) noexcept {
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
         std::fflush(stderr) == 0;
}

}  // namespace vorn::cli
