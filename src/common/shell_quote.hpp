// Words of a command line shown for people to paste into a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace vorn::common {

// `word` as one shell word that means exactly `word`: as it is when every byte is one the
// shell never treats specially (letters, digits and _ @ % + = : , . / -), otherwise inside
// single quotes, where nothing is special but the quote itself, which is written '\''. A
// pasted name such as "run $(touch x).json" then stays a name and runs nothing. An empty
// word is ''.
[[nodiscard]] inline std::string shell_quoted(std::string_view word) {
  const auto plain = [](char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') ||
           std::string_view("_@%+=:,./-").find(byte) != std::string_view::npos;
  };
  bool all_plain = !word.empty();
  for (const char byte : word) {
    all_plain = all_plain && plain(byte);
  }
  if (all_plain) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (const char byte : word) {
    if (byte == '\'') {
      quoted += "'\\''";
    } else {
      quoted += byte;
    }
  }
  quoted += '\'';
  return quoted;
}

// A file named on a command line as a word the program reads as that file: quoted as above,
// and after "./" when it begins with "-" (but for "-" itself, standard input), so that it is
// not taken for an option.
[[nodiscard]] inline std::string shell_quoted_path(std::string_view path) {
  if (path.size() > 1 && path.front() == '-') {
    return shell_quoted("./" + std::string(path));
  }
  return shell_quoted(path);
}

}  // namespace vorn::common
