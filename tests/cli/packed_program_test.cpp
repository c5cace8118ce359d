// The program on packed profiles: every command answers as it does on the JSON document.
#include <catch2/catch.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path program = VORN_PROFILE_PROGRAM;
const fs::path examples = VORN_EXAMPLES_DIR;

tests::Run run(const std::vector<std::string>& arguments) {
  return tests::run_program(program, arguments);
}

}  // namespace

TEST_CASE("every command answers the same on a packed profile as on its JSON document",
          "[program][packed]") {
  tests::Scratch scratch;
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
    const fs::path packed = folder / document.filename();
    const tests::Run packing = run({"pack", document.string(), "-o", packed.string()});
    INFO(packing.err);
    REQUIRE(packing.status == 0);
    CHECK(packing.out.empty());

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
      on_json.insert(on_json.begin() + 1, document.string());
      auto on_packed = command;
      on_packed.insert(on_packed.begin() + 1, packed.string());
      const tests::Run from_json = run(on_json);
      const tests::Run from_packed = run(on_packed);
      INFO(from_packed.err);
      REQUIRE(from_json.status == 0);
      CHECK(from_packed.status == 0);
      CHECK(from_packed.out == from_json.out);
      CHECK_FALSE(from_json.out.empty());
    }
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
  fs::resize_file(packed, size - 3);
  const tests::Run loaded = run({"query", packed.string()});
  CHECK(loaded.status == 1);
  CHECK(loaded.err == "vorn-profile: " + packed.string() +
                          ": damaged packed profile: the header says " + std::to_string(size) +
                          " bytes, the file has " + std::to_string(size - 3) + "\n");
  const fs::path again = scratch.folder / "again.vpack";
  CHECK(run({"pack", packed.string(), "-o", again.string()}).status == 1);
  CHECK_FALSE(fs::exists(again));
}
