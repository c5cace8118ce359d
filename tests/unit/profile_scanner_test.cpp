/*
 * Holds the profile scanner to two standards: it must agree with the full reader, and with itself
 * however the text reaches it. The first two tests run both readers on one document; where the
 * scanner gives up, the full reader decides and words the error. The later tests take one scan of
 * the whole text as the reference, then repeat it in parts on several threads, from compressed
 * frames or through a small window. A repeat has to give the same profile, or stop at the same
 * byte and path.
 */
#include "json/profile_scanner.hpp"

#include <catch2/catch.hpp>
#include <memory>
#include <string>
#include <vector>

#include "compression.hpp"
#include "io/document_text.hpp"
#include "vorn/json/read.hpp"
#include "vorn/json/write.hpp"
#include "vorn/synthetic/generate.hpp"

namespace io = vorn::io;
namespace json = vorn::json;
namespace package = vorn::package;

namespace {

// What the scanner makes of a document, next to what the full reader makes of it.
struct Both {
  // False means that the scanner gave up, not that the document is wrong. The tests look at the
  // scanned profile only where this is true.
  bool scanned = false;
  package::LeanProfile scan;
  std::expected<package::LeanProfile, io::Error> full;
};

// The name "p" goes into the full reader's errors, so a test that compares errors has to load
// under the same name.
Both read_both(std::string_view document) {
  Both both;
  both.scanned = json::detail::scan_profile(document, both.scan);
  both.full = json::detail::read_profile_fully(document, "p");
  return both;
}

}  // namespace

TEST_CASE("the scanner reads valid documents exactly as the full reader does", "[json][scanner]") {
  const package::LeanProfile generated =
      vorn::synthetic::generate_profile({.tiles = 6, .supersteps = 40, .seed = 9});
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"a generated profile with a steps table", json::profile_json(generated)},
      {"a generated profile with inline steps",
       json::profile_json(generated, json::StepForm::Inline)},
      {"the table after the tiles",
       R"({"tiles":[{"samples":[{"step":1,"start_cycle":5,"end_cycle":3}],"physical_tile":7}],)"
       R"("clock_hz":18446744073709551615,"steps":[{"kind":"idle"},{"kind":"compute","kernel":"k"}]})"},
      {"inline steps and table steps together, inline ones after the table",
       R"({"clock_hz":1,"steps":[{"kind":"idle"}],"tiles":[{"physical_tile":0,"samples":[)"
       R"({"step":{"kind":"compute","phase":4},"start_cycle":0,"end_cycle":1},)"
       R"({"step":0,"start_cycle":1,"end_cycle":2},)"
       R"({"step":{"kind":"compute","phase":4},"start_cycle":2,"end_cycle":3}]}]})"},
      {"escapes, non-ASCII text and a surrogate pair",
       R"({"clock_hz":1,"steps":[{"kind":"compute","kernel":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00",)"
       "\"operation\":\"gr\xC3\xBC\xC3\x9F "
       "\xF0\x9F\x98\x80\",\"metadata\":[{\"value\":\"\\u0000\",\"name\":\"n\"}]}],"
       R"("tiles":[{"physical_tile":4294967295,"samples":[{"end_cycle":4294967295,"start_cycle":0,"step":0}]}]})"},
      {"every step and activity field",
       R"({"clock_hz":1,"steps":[{"local_index":1,"phase":2,"epoch":3,"operation":"o","kind":"exchange",)"
       R"("kernel":"","metadata":[],"exchange_activities":[{"kind":"partner_busy","start_cycle":1,)"
       R"("end_cycle":2,"fanout":65535,"paired":true},{"paired":false,"end_cycle":0,"start_cycle":0,)"
       R"("kind":"send"}],"exchange_event_cycles":9}],"tiles":[]})"},
      {"whitespace everywhere and empty tiles",
       " \n{ \"clock_hz\" : 0 ,\r\n\t\"tiles\" : [ { \"physical_tile\" : 2 , \"samples\" : [ ] } ,"
       " {\"samples\":[],\"physical_tile\":3} ] } \n"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    const Both both = read_both(c.document);
    // Set before the REQUIRE, so that a failure shows the full reader's message; the error may be
    // read only when there is no value.
    INFO((both.full ? std::string() : both.full.error().message));
    REQUIRE(both.full.has_value());
    CHECK(both.scanned);
    CHECK(both.scan == *both.full);
  }
}

TEST_CASE("the scanner leaves every document it cannot vouch for to the full reader",
          "[json][scanner]") {
  // Puts one sample into a document that is otherwise valid and has a single step, so the sample
  // alone decides the outcome. Index 0 is thus the only valid one.
  const auto with_sample = [](std::string_view sample) {
    return std::string(R"({"clock_hz":1,"steps":[{"kind":"idle"}],"tiles":[{"physical_tile":0,)"
                       R"("samples":[)") +
           std::string(sample) + "]}]}";
  };
  // The kernel is given as raw JSON with its quotes, which lets a case hold a bad escape or bytes
  // that are not UTF-8.
  const auto with_kernel = [](std::string_view kernel) {
    return std::string(R"({"clock_hz":1,"steps":[{"kind":"idle","kernel":)") + std::string(kernel) +
           R"(}],"tiles":[]})";
  };
  // The range cases lie just past the edge: 4294967296 is 2^32, and step 1 is one beyond a table
  // of one. The truncated document is cut at 60 characters, in the middle of the key
  // "physical_tile".
  const struct {
    const char* what;
    std::string document;
  } rejected[] = {
      {"a negative reading", with_sample(R"({"step":0,"start_cycle":-1,"end_cycle":2})")},
      {"a fraction", with_sample(R"({"step":0,"start_cycle":1.0,"end_cycle":2})")},
      {"an exponent", with_sample(R"({"step":0,"start_cycle":1e2,"end_cycle":2})")},
      {"a leading zero", with_sample(R"({"step":0,"start_cycle":01,"end_cycle":2})")},
      {"a reading beyond 32 bits",
       with_sample(R"({"step":0,"start_cycle":4294967296,"end_cycle":2})")},
      {"a repeated field",
       with_sample(R"({"step":0,"start_cycle":1,"start_cycle":1,"end_cycle":2})")},
      {"an unknown field", with_sample(R"({"step":0,"start_cycle":1,"end_cycle":2,"x":1})")},
      {"a missing field", with_sample(R"({"step":0,"start_cycle":1})")},
      {"an index beyond the table", with_sample(R"({"step":1,"start_cycle":1,"end_cycle":2})")},
      {"an index without a table",
       R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"step":0,"start_cycle":1,"end_cycle":2}]}]})"},
      {"null for a number", with_sample(R"({"step":0,"start_cycle":null,"end_cycle":2})")},
      {"a bare number for a sample", with_sample("0")},
      {"a truncated document",
       with_sample(R"({"step":0,"start_cycle":1,"end_cycle":2})").substr(0, 60)},
      {"text after the document", with_sample(R"({"step":0,"start_cycle":1,"end_cycle":2})") + "x"},
      {"a trailing comma", with_sample(R"({"step":0,"start_cycle":1,"end_cycle":2},)")},
      {"a lone surrogate", with_kernel(R"("\ud800")")},
      {"a bad escape", with_kernel(R"("\x")")},
      {"a raw control character", with_kernel("\"a\tb\"")},
      {"bytes that are not UTF-8", with_kernel("\"\xC3\x28\"")},
      {"an unknown kind word", R"({"clock_hz":1,"steps":[{"kind":"nap"}],"tiles":[]})"},
      {"a step without a kind", R"({"clock_hz":1,"steps":[{"phase":1}],"tiles":[]})"},
      {"no clock", R"({"tiles":[]})"},
      {"an empty text", ""},
  };
  for (const auto& c : rejected) {
    CAPTURE(c.what);
    const Both both = read_both(c.document);
    CHECK_FALSE(both.scanned);
    // Each of these documents is wrong for the full reader too, so a scanner that accepted one
    // would be letting an error through.
    CHECK_FALSE(both.full.has_value());
    // The reader's own answer is the full reader's, message and all.
    const auto loaded = json::load_profile(c.document, "p");
    REQUIRE_FALSE(loaded.has_value());
    CHECK(loaded.error() == both.full.error());
  }
}

TEST_CASE("reading in parts on several threads gives what one scan gives",
          "[json][scanner][parts]") {
  const package::LeanProfile generated =
      vorn::synthetic::generate_profile({.tiles = 24, .supersteps = 30, .seed = 4});
  const std::string table = json::profile_json(generated);
  const std::string inline_steps = json::profile_json(generated, json::StepForm::Inline);
  // The steps table ahead of the tiles, as other writers may put it.
  const std::size_t steps_at = table.find(",\"steps\":");
  REQUIRE(steps_at != std::string::npos);
  const std::string table_first =
      "{\"steps\":" + table.substr(steps_at + 9, table.size() - steps_at - 10) + "," +
      table.substr(1, steps_at - 1) + "}";
  // A string that looks like a tile element where a part may start: the guess is wrong,
  // and the part before it reads on past it.
  std::string decoy = inline_steps;
  // The search starts halfway through the text, to land in a part other than the first.
  const std::size_t middle = decoy.find("\"operation\":\"", decoy.size() / 2);
  REQUIRE(middle != std::string::npos);
  // 13 characters lead past the key, the colon and the opening quote, into the string itself. The
  // inserted quotes carry JSON escapes, so the string stays open and the document stays valid.
  decoy.insert(middle + 13, R"(,{\"physical_tile\": 1,{\"physical_tile\":2)");
  std::string broken = table;
  broken.insert(broken.find("\"start_cycle\"", broken.size() * 3 / 4), "\"colour\":1,");
  std::string repeated_clock = table;
  // Goes in just before the closing brace. The part that reads it has not seen the first clock, so
  // the repeat shows only when the parts are put together.
  repeated_clock.insert(repeated_clock.size() - 1, ",\"clock_hz\":5");

  const struct {
    const char* what;
    // A reference, so the strings above have to outlive this array.
    const std::string& document;
    bool read_in_parts;  // whether the parts line up, so that more than one scanner counts
  } cases[] = {
      {"steps table after the tiles", table, true},
      {"inline steps met again in later parts", inline_steps, true},
      {"steps table before the tiles", table_first, true},
      {"a decoy inside a string", decoy, true},
      {"an unknown field in a later part", broken, false},
      {"the clock written twice, in the first and the last part", repeated_clock, false},
  };
  for (const auto& c : cases) {
    package::LeanProfile whole;
    const auto whole_window = io::detail::fixed_text_window(c.document);
    // The reference: one scanner with a window as large as the document. This overload returns
    // where and why it stopped, and nothing when it read to the end.
    const auto whole_stop = json::detail::scan_profile(*whole_window, whole, {}, c.document.size());
    // The text whole in memory, and compressed in frames that each part's reader decodes
    // for itself, read a few hundred bytes at a time.
    const std::string frames = tests::zstd_in_frames(c.document, c.document.size() / 23 + 1);
    for (const bool framed : {false, true}) {
      for (const unsigned parts : {2U, 3U, 7U}) {
        CAPTURE(c.what, framed, parts);
        std::unique_ptr<io::detail::TextWindow> window;
        if (framed) {
          auto opened = io::detail::open_bytes(frames, "frames", {});
          REQUIRE(opened.has_value());
          window = std::move(opened->window);
          // The size has to be that of the decompressed text, not that of the frames.
          REQUIRE(window->expected_size() == c.document.size());
        } else {
          window = io::detail::fixed_text_window(c.document);
        }
        package::LeanProfile in_parts;
        // Receives how many scanners' results went into the profile.
        unsigned joined = 0;
        const auto stop = json::detail::scan_profile_in_parts(*window, in_parts, {}, parts, 300,
                                                              c.document.size() / 16, &joined);
        REQUIRE(stop.has_value() == whole_stop.has_value());
        if (stop) {
          // The offset counts from the start of the document, also when a later part met the
          // error, and the path must name the same element.
          CHECK(stop->byte_offset == whole_stop->byte_offset);
          CHECK(stop->path == whole_stop->path);
        } else {
          CHECK(in_parts == whole);
          // An equal profile alone would not show that the parts were used, since one scanner
          // reading everything gives it too.
          CHECK((joined > 1) == c.read_in_parts);
        }
      }
    }
  }
}

TEST_CASE("the scanner reads through a small window of a stream as through the whole text",
          "[json][scanner][window]") {
  package::LeanProfile generated =
      vorn::synthetic::generate_profile({.tiles = 5, .supersteps = 24, .seed = 6});
  // A step far longer than the window: its samples are read whole by asking for more.
  generated.steps.back().metadata.push_back({"note", std::string(5000, 'n')});
  const std::string inline_steps = json::profile_json(generated, json::StepForm::Inline);
  const std::string table = json::profile_json(generated);
  std::string broken = table;
  // An unknown field in the second half, so a small window has moved on many times before the
  // scanner must stop.
  broken.insert(broken.find("\"end_cycle\"", broken.size() / 2), "\"colour\":1,");
  // Ends in the middle of the document, so the end of the text has to be told from the end of a
  // window.
  const std::string cut = inline_steps.substr(0, inline_steps.size() * 2 / 3);
  // Pointers avoid copying the documents, and the list covers two that can be read and two that
  // cannot.
  for (const std::string* document :
       std::initializer_list<const std::string*>{&inline_steps, &table, &broken, &cut}) {
    package::LeanProfile whole;
    const auto whole_window = io::detail::fixed_text_window(*document);
    const auto whole_stop = json::detail::scan_profile(*whole_window, whole, {}, document->size());
    for (const std::uint64_t window_bytes : {std::uint64_t{64}, std::uint64_t{1000}}) {
      // Pieces of one byte split every longer token, escape and UTF-8 sequence, while 333 bytes
      // are more than the small window and less than the large one.
      for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{333}}) {
        CAPTURE(document->size(), window_bytes, piece_bytes);
        package::LeanProfile windowed;
        const auto window = io::detail::piecewise_text_window(*document, piece_bytes);
        REQUIRE(window != nullptr);
        const auto stop = json::detail::scan_profile(*window, windowed, {}, window_bytes);
        REQUIRE(stop.has_value() == whole_stop.has_value());
        if (stop) {
          // Running out of window calls for more text and is no result. Even for the cut document,
          // the final stop has to be about the document itself.
          CHECK_FALSE(stop->at_window_end);
          CHECK(stop->byte_offset == whole_stop->byte_offset);
          CHECK(stop->path == whole_stop->path);
        } else {
          CHECK(windowed == whole);
        }
      }
    }
  }
}
