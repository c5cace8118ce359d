// Writes one JSON object of a result record: braces, commas, quoted field names and
// values in the forms that write.hpp describes. For the writers of this folder only.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/json/write.hpp"

namespace vorn::json::detail {

template <typename Integer>
requires std::integral<Integer> &&
    (!std::same_as<Integer, bool>)void append_value(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

inline void append_value(std::string& out, bool value) {
  out += value ? "true" : "false";
}

inline void append_value(std::string& out, double value) {
  append_double(out, value);
}

inline void append_value(std::string& out, std::string_view value) {
  append_string(out, value);
}

inline void append_value(std::string& out, const std::string& value) {
  append_string(out, value);
}

template <typename T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_value(out, *value);
  } else {
    out += "null";
  }
}

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  // Starts a field whose value the caller appends next. Names are record identifiers,
  // which need no escaping.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }

  template <typename T>
  ObjectWriter& field(std::string_view name, const T& value) {
    append_value(key(name), value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename Range, typename WriteElement>
void append_array(std::string& out, const Range& elements, WriteElement write_element) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) {
      out += ',';
    }
    first = false;
    write_element(out, element);
  }
  out += ']';
}

}  // namespace vorn::json::detail
