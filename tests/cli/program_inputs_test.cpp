// The profiles the program reads: from standard input, and compressed from files and
// standard input alike.

#include <catch2/catch.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "compression.hpp"
#include "program_cases.hpp"

namespace {

namespace fs = std::filesystem;

// The program, its runner and the bundled examples (program_cases.hpp).
using namespace tests;

}  // namespace

// Feeds the program profiles by the routes other than a plain file, standard input and compressed
// data, and checks that the answer, the byte count and the size limit hold. Inputs are made from
// the bundled example, and its plain-file answer is the reference.
TEST_CASE("statistics count the bytes read from standard input", "[program]") {
  const fs::path profile = examples / "profile.json";
  const Run result = run({"query", "-", "--stats"}, {}, Streams{.input = profile, .error = {}});
  INFO(result.err);
  REQUIRE(result.status == 0);
  const auto at = result.err.find(" s, ");
  REQUIRE(at != std::string::npos);
  // Skips the four characters of the separator; stod stops at the unit after the number.
  const double megabytes = std::stod(result.err.substr(at + 4));
  // One printed decimal can be off by 0.05, and the bound leaves a little room for floating-point
  // error.
  CHECK(std::abs(megabytes - static_cast<double>(fs::file_size(profile)) / 1e6) < 0.051);
}

TEST_CASE("compressed profiles from files and standard input give the plain answer", "[program]") {
  Scratch scratch;
  const fs::path plain = examples / "profile.json";
  std::ifstream stream(plain, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  const std::string gzipped = tests::gzip(text);
  const std::string zstd_bytes = tests::zstd(text);
  const fs::path gz = scratch.folder / "profile.json.gz";
  const fs::path zst = scratch.folder / "profile.zst";
  write_file(gz, gzipped);
  write_file(zst, zstd_bytes);

  const std::vector<std::string> options = {"--group-by", "kind", "--sample-limit", "3"};
  // The input defaults to /dev/null, so a run given a file gets nothing from standard input.
  const auto query = [&](const std::string& profile, const fs::path& input = "/dev/null") {
    std::vector<std::string> arguments = {"query", profile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments, {}, Streams{.input = input, .error = {}});
  };
  const Run expected = query(plain.string());
  REQUIRE(expected.status == 0);
  // Standard input carries no file name, so compression must be recognised there from the bytes.
  for (const auto& [what, result] :
       {std::pair{"gzip file", query(gz.string())}, std::pair{"zstd file", query(zst.string())},
        std::pair{"gzip on standard input", query("-", gz)},
        std::pair{"zstd on standard input", query("-", zst)}}) {
    CAPTURE(what, result.err);
    CHECK(result.status == 0);
    CHECK(result.out == expected.out);
  }

  // The message gives the limit and no total size.
  const Run limited = run({"query", gz.string(), "--max-document-bytes", "1000"});
  CHECK(limited.status == 1);
  CHECK(limited.err == "vorn-profile: " + gz.string() +
                           ": top level: expected a document of at most 1000 bytes, got more "
                           "than 1000 bytes\n");
}
