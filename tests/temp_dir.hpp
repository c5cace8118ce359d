// A folder of files for one test, removed with everything in it when the test is done.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tests {

class TempDir {
 public:
  // The process id keeps test programs running at the same time apart, and the counter keeps
  // folders within one process apart: process 4711 gets vorn-test-4711-0, then vorn-test-4711-1.
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The overload taking an error code does not throw a failed removal out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] std::filesystem::path write(const std::string& name,
                                            std::string_view content) const {
    const std::filesystem::path file = path_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

}  // namespace tests
