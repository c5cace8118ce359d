// Why the JSON layer could not read or write a document: one record for every failure of a
// load and of writing an output file, with its kind for callers that branch on it and one
// line for people.
//
//   // `error` came from load_profile_file, load_query or write_output_file.
//   std::fprintf(stderr, "%s\n", error.message.c_str());
//   return error.kind == vorn::json::ErrorKind::Unreadable ? 2 : 1;
#pragma once

#include <cstdint>
#include <string>

namespace vorn::json {

enum class ErrorKind : std::uint8_t {
  Unreadable = 0,   // the file could not be opened or read: missing, a folder, no permission
  TooLarge = 1,     // the document is larger than the limit of the load
  OutOfMemory = 2,  // no memory to hold the document's text
  Malformed = 3,    // not one JSON document: broken syntax, cut short, invalid UTF-8,
                    // binary data, nested too deep, empty, or more text after the document
  Invalid = 4,      // JSON that does not fit the format: a wrong type, a value out of range or
                    // written wrongly, an unknown, repeated or missing field
  Unwritable = 5,   // an output file could not be created, written or put in place
};

// One line for people without a trailing newline: for a bad document "<source>: <json
// path>: expected <what>, got <what was found>" (the JSON path is "top level" for the
// document itself); for a file that cannot be read "<path>: <what failed>: <reason from the
// operating system>"; for one that cannot be written "<path>: cannot <open|write|replace>:
// <reason>", the path as given.
struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  std::string message;
  int error_number = 0;  // the errno behind an output file that could not be written; else 0

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vorn::json
