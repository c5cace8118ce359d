// The lines of a program's or a writer's text, for checks line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tests {

// The lines of `text`, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace tests
