// Command lines shown for pasting: each word means to the shell exactly what it holds.
#include "common/shell_quote.hpp"

#include <catch2/catch.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

using vorn::common::shell_quoted;
using vorn::common::shell_quoted_path;

namespace {

// What /bin/sh makes of `words` as the arguments of printf: each argument between '|'.
std::string as_the_shell_reads(const std::string& words) {
  // The words go in unquoted, so the shell itself splits and expands them. printf reuses its
  // format for each argument: `a b` comes back as `a|b|`.
  const std::string command = "printf '%s|' " + words;
  FILE* pipe = ::popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::string out;
  char buffer[256];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  // A command line the shell cannot parse, such as one with an unclosed quote, ends with a nonzero
  // status and fails here.
  REQUIRE(::pclose(pipe) == 0);
  return out;
}

}  // namespace

TEST_CASE("a word is quoted for the shell only when it needs it", "[common][text]") {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // Between single quotes only the single quote itself is special, so `it's` closes the quotes,
  // adds an escaped quote and opens them again. An empty word needs `''`, or it would vanish from
  // the line.
  const std::vector<Case> cases = {
      {"run.json", "run.json"},
      {"runs/2026-12-15/a_b@c%d+e=f:g,h.json", "runs/2026-12-15/a_b@c%d+e=f:g,h.json"},
      {"", "''"},
      {"my run.json", "'my run.json'"},
      {"run $(touch X).json", "'run $(touch X).json'"},
      {"it's.json", "'it'\\''s.json'"},
      {"a`b`;c|d&e*f?g[h]~i#j!k\"l\\m", "'a`b`;c|d&e*f?g[h]~i#j!k\"l\\m'"},
      {"line\nbreak", "'line\nbreak'"},
      {"\xc3\xa9t\xc3\xa9.json", "'\xc3\xa9t\xc3\xa9.json'"},
  };
  for (const auto& [word, quoted] : cases) {
    CAPTURE(word);
    CHECK(shell_quoted(word) == quoted);
  }
}

TEST_CASE("the shell reads a quoted word back as it was and runs nothing in it", "[common][text]") {
  const tests::TempDir folder;
  // Stays absent unless the shell runs one of the touch commands in the words.
  const std::filesystem::path planted = folder.path() / "planted";
  const std::vector<std::string> words = {
      "plain.json",
      "two words",
      "run $(touch " + planted.string() + ").json",
      "run `touch " + planted.string() + "`.json",
      "x; touch " + planted.string(),
      "'quoted' \"twice\"",
      "''",
      "tab\there\nand a line",
      "$HOME ${PATH} \\n * ?",
      "",
  };
  for (const std::string& word : words) {
    CAPTURE(word);
    // The second argument shows where the word ends: `two words` must give `two words|next|`, and
    // the empty word `|next|`.
    CHECK(as_the_shell_reads(shell_quoted(word) + " next") == word + "|next|");
  }
  CHECK_FALSE(std::filesystem::exists(planted));
}

TEST_CASE("a file name that begins with a dash is not taken for an option", "[common][text]") {
  CHECK(shell_quoted_path("-") == "-");
  // The `./` names the same file, and goes inside the quotes when there are any.
  CHECK(shell_quoted_path("--help.json") == "./--help.json");
  CHECK(shell_quoted_path("-x y.json") == "'./-x y.json'");
  CHECK(shell_quoted_path("a-b.json") == "a-b.json");
}
