// Why a document could not be read or written: one record for every failure of a load (a
// JSON document, a compressed one or a packed profile), of writing an output file and of a
// trace it refuses, with its kind for callers that branch on it and one line for people.
// Every room that reads or writes documents fails with it, so it lies below them all.
//
//   // `error` came from load_profile_file, load_query, write_output_file or write_trace.
//   std::fprintf(stderr, "%s\n", error.message.c_str());
//   return vorn::io::is_usage_error(error.kind) ? 2 : 1;
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::io {

enum class ErrorKind : std::uint8_t {
  Unreadable = 0,     // the file could not be opened or read: missing, a folder, no permission
  TooLarge = 1,       // the document is larger than the limit of the load
  OutOfMemory = 2,    // no memory to hold the document's text
  Malformed = 3,      // not one JSON document: broken syntax, cut short, invalid UTF-8,
                      // binary data, nested too deep, empty, or more text after the document
  Invalid = 4,        // JSON that does not fit the format: a wrong type, a value out of range or
                      // written wrongly, an unknown, repeated or missing field
  Unwritable = 5,     // an output file could not be created, written or put in place
  TooManyEvents = 6,  // a trace would need more than its `max_events` events
  TooManyBytes = 7,   // a trace's upper estimate of its size passes its `max_bytes`
  EmptyWindow = 8,    // a trace's window of time ends where it starts, or before
  WriterStopped = 9,  // the piece writer of a trace refused a piece (its reason is the caller's)
};

// Whether the caller asked for something it cannot have (a trace past the limits it set, a
// window of time that holds nothing: an option to change) rather than a document or file
// that cannot be read or written.
[[nodiscard]] constexpr bool is_usage_error(ErrorKind kind) noexcept {
  // No default: a kind added without its answer fails the build.
  switch (kind) {
    case ErrorKind::Unreadable:
    case ErrorKind::TooLarge:
    case ErrorKind::OutOfMemory:
    case ErrorKind::Malformed:
    case ErrorKind::Invalid:
    case ErrorKind::Unwritable:
    case ErrorKind::WriterStopped:
      return false;
    case ErrorKind::TooManyEvents:
    case ErrorKind::TooManyBytes:
    case ErrorKind::EmptyWindow:
      return true;
  }
  return false;  // a value outside the enumeration
}

// The figures of a trace refused for its size, for callers that word the refusal with
// their own names of the limits.
struct TraceLimits {
  std::uint64_t event_count = 0;  // the events the document would hold
  std::uint64_t max_events = 0;
  std::uint64_t estimated_bytes = 0;  // the upper estimate of its size
  std::uint64_t max_bytes = 0;
  // The longest run of the cut's tiles, lowest numbers first, that fits both limits, as a
  // list like 0-95,128; empty when not one tile fits, or all do.
  std::string fitting_tiles;
  bool fits_without_activities = false;  // dropping the exchange activities alone would do

  friend bool operator==(const TraceLimits&, const TraceLimits&) = default;
};

// One line for people without a trailing newline: for a bad document "<source>: <json
// path>: expected <what>, got <what was found>" (the JSON path is "top level" for the
// document itself); for a file that cannot be read "<path>: <what failed>: <reason from the
// operating system>"; for one that cannot be written "<path>: cannot <open|write|replace>:
// <reason>", the path as given; for a trace one sentence without the program's option
// names.
struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  std::string message;
  int error_number = 0;  // the errno behind an output file that could not be written; else 0
  // The figures of a trace refused as TooManyEvents or TooManyBytes; empty for the rest.
  std::optional<TraceLimits> trace_limits = std::nullopt;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vorn::io
