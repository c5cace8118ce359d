// The program on packed profiles: every command answers as it does on the JSON document.

#include <catch2/catch.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compression.hpp"
#include "program_run.hpp"
#include "vorn/json/read.hpp"
#include "vorn/packed/packed_profile.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path program = VORN_PROFILE_PROGRAM;
const fs::path examples = VORN_EXAMPLES_DIR;

tests::Run run(const std::vector<std::string>& arguments) {
  return tests::run_program(program, arguments);
}

// Reads the file as raw bytes, since the packed and compressed files are not text and must not
// have newlines translated.
std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_CASE("every command answers the same on a packed profile as on its JSON document",
          "[program][packed]") {
  tests::Scratch scratch;
  // A generated profile goes through the same commands as the bundled one, so the answers are
  // compared on two different documents.
  const fs::path generated = scratch.folder / "generated.json";
  REQUIRE(run({"generate", "--tiles", "6", "--supersteps", "40", "--seed", "8", "-o",
               generated.string()})
              .status == 0);
  // Each packed file sits in a folder of its own under the JSON document's name, since the
  // trace and the report show the file's name.
  for (const fs::path& document : {examples / "profile.json", generated}) {
    CAPTURE(document);
    const fs::path folder = scratch.folder / ("packed-" + document.stem().string());
    fs::create_directories(folder);
    // The packed file thus ends in ".json" too, so the program has to recognise it by its content
    // and not by its name.
    const fs::path packed = folder / document.filename();
    const tests::Run packing = run({"pack", document.string(), "-o", packed.string()});
    INFO(packing.err);
    REQUIRE(packing.status == 0);
    CHECK(packing.out.empty());

    // Commands without the profile's path, which is put in below. None names an output file, so
    // each answer arrives on standard output, even the bytes of "pack".
    const std::vector<std::vector<std::string>> commands{
        {"query"},
        {"query", "--format", "json", "--group-by", "kernel", "--sample-limit", "5"},
        {"query", "--format", "csv", "--kind", "exchange"},
        {"exchanges", "--format", "json"},
        {"exchanges", "--causes"},
        {"calibrate", "--target", "vorn21", "--build-id", "packed"},
        {"trace"},
        {"report"},
        {"pack"},
    };
    for (const auto& command : commands) {
      CAPTURE(command);
      auto on_json = command;
      // The path goes right behind the command's name: {"query", "--format", "json"} becomes
      // {"query", path, "--format", "json"}.
      on_json.insert(on_json.begin() + 1, document.string());
      auto on_packed = command;
      on_packed.insert(on_packed.begin() + 1, packed.string());
      const tests::Run from_json = run(on_json);
      const tests::Run from_packed = run(on_packed);
      INFO(from_packed.err);
      // The JSON run is the yardstick, so the test stops if it fails; a failure on the packed file
      // is only noted and the other commands still run.
      REQUIRE(from_json.status == 0);
      CHECK(from_packed.status == 0);
      CHECK(from_packed.out == from_json.out);
      // Two empty outputs would compare equal, so the answer must also hold something.
      CHECK_FALSE(from_json.out.empty());
    }
    // diff takes two profiles, so it stands outside the table and gets one of each form.
    const tests::Run compared =
        run({"diff", document.string(), packed.string(), "--format", "json"});
    INFO(compared.err);
    CHECK(compared.status == 0);
  }
}

TEST_CASE("pack refuses a damaged profile and leaves no file", "[program][packed]") {
  tests::Scratch scratch;
  const fs::path packed = scratch.folder / "run.vpack";
  REQUIRE(run({"pack", (examples / "profile.json").string(), "-o", packed.string()}).status == 0);
  const auto size = fs::file_size(packed);
  // Cuts off the last three bytes. The header at the front still gives the full size, which is how
  // the damage is noticed.
  fs::resize_file(packed, size - 3);
  const tests::Run loaded = run({"query", packed.string()});
  CHECK(loaded.status == 1);
  // Both sizes are taken from the file itself, so the check holds when the example or the format
  // changes in length.
  CHECK(loaded.err == "vorn-profile: " + packed.string() +
                          ": damaged packed profile: the header says " + std::to_string(size) +
                          " bytes, the file has " + std::to_string(size - 3) + "\n");
  const fs::path again = scratch.folder / "again.vpack";
  // The output file must not exist after the failure, not even empty.
  CHECK(run({"pack", packed.string(), "-o", again.string()}).status == 1);
  CHECK_FALSE(fs::exists(again));
}

TEST_CASE("pack writes the packed profile whatever the file's name", "[program][packed]") {
  tests::Scratch scratch;
  const std::string profile = (examples / "profile.json").string();
  const fs::path packed = scratch.folder / "run.vpack";
  REQUIRE(run({"pack", profile, "-o", packed.string()}).status == 0);
  for (const char* name : {"run.json", "run.gz", "run.json.zst"}) {
    CAPTURE(name);
    const fs::path named = scratch.folder / name;
    REQUIRE(run({"pack", profile, "-o", named.string()}).status == 0);
    // Equal bytes mean that "run.gz" and "run.json.zst" are not compressed: pack ignores the
    // ending, unlike generate in the next test.
    CHECK(read_file(named) == read_file(packed));
  }
}

TEST_CASE("generate writes one profile to every kind of destination", "[program][packed]") {
  tests::Scratch scratch;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--tiles", "5", "--supersteps", "60", "--seed", "3"},
        std::vector<std::string>{"--tiles", "9", "--supersteps", "30", "--seed", "2", "--run-seed",
                                 "7", "--slow-kernel", "gelu=30"}}) {
    CAPTURE(options);
    // Runs generate with the options of this round plus `more` and returns its standard output:
    // the document itself without "-o", nothing with it.
    const auto generate = [&](std::vector<std::string> more) {
      std::vector<std::string> arguments{"generate"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      arguments.insert(arguments.end(), more.begin(), more.end());
      const tests::Run result = run(arguments);
      INFO(result.err);
      CHECK(result.status == 0);
      return result.out;
    };
    const std::string document = generate({});
    const fs::path json = scratch.folder / "run.json";
    const fs::path gzip = scratch.folder / "run.json.gz";
    const fs::path zstd = scratch.folder / "run.json.zst";
    // The names are the same in both rounds, so the second overwrites the files of the first and
    // the count of four at the end holds each time.
    const fs::path packed = scratch.folder / "run.vpack";
    CHECK(generate({"-o", json.string()}).empty());
    CHECK(generate({"-o", gzip.string()}).empty());
    CHECK(generate({"-o", zstd.string()}).empty());
    CHECK(generate({"-o", packed.string()}).empty());
    CHECK(read_file(json) == document);
    CHECK(tests::gunzip(read_file(gzip)) == document);
    CHECK(tests::unzstd(read_file(zstd)) == document);
    // Unpacking to the right text is not enough: the file also has to be under a quarter of the
    // document's size.
    CHECK(read_file(gzip).size() < document.size() / 4);

    // The packed file is the one pack makes of the document, byte for byte.
    const auto from_json = vorn::json::load_profile(document, "run.json");
    REQUIRE(from_json.has_value());
    CHECK(read_file(packed) == vorn::packed::packed_profile(*from_json));
    // Only the regular files asked for are left: no temporary file stays behind.
    CHECK(std::distance(fs::directory_iterator(scratch.folder), fs::directory_iterator()) == 4);
  }
  // --inline-steps does not go with a packed destination: the run ends with status 2 and creates
  // no file.
  const tests::Run inline_packed =
      run({"generate", "--tiles", "2", "--supersteps", "2", "--inline-steps", "-o",
           (scratch.folder / "x.vpack").string()});
  CHECK(inline_packed.status == 2);
  CHECK_FALSE(fs::exists(scratch.folder / "x.vpack"));
}
