// The fields of one kind of object in a document format: each field's name, once, and
// whether the object must have it. The readers and the writer of a format take the names
// from here, so that they cannot spell a field differently or disagree on what is required.
//
//   enum class SampleField : std::uint8_t { step, start_cycle };
//   inline constexpr ObjectSchema<SampleField, 2> sample_schema({
//       {SampleField::step, "step", Presence::Required},
//       {SampleField::start_cycle, "start_cycle"},
//   });
//   sample_schema.name(SampleField::step);        // "step"
//   sample_schema.bit(SampleField::start_cycle);  // 0b10, for a reader's set of fields met
//
// A field is listed at the position of its enumerator, so that the enumerator is the field's
// index; a reader that switches over the enumeration is told by the compiler of a field it
// does not handle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::json::detail {

enum class Presence : std::uint8_t { Optional, Required };

template <typename Field>
struct SchemaField {
  Field field;
  std::string_view name;
  Presence presence = Presence::Optional;
};

template <typename Field, std::size_t N>
class ObjectSchema {
 public:
  static_assert(N <= 32, "one bit per field");

  // Fails to compile when a field is listed out of the order of its enumerator or twice.
  consteval explicit ObjectSchema(const SchemaField<Field> (&fields)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (static_cast<std::size_t>(fields[i].field) != i) {
        throw "each field is listed at the position of its enumerator";
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (fields[j].name == fields[i].name) {
          throw "each name is listed once";
        }
      }
      fields_[i] = fields[i].field;
      names_[i] = fields[i].name;
      if (fields[i].presence == Presence::Required) {
        required_bits_ |= 1U << i;
      }
    }
  }

  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

  // The fields in the order of the list, which is the order a writer writes them in.
  [[nodiscard]] constexpr const std::array<Field, N>& fields() const noexcept { return fields_; }
  [[nodiscard]] constexpr const std::array<std::string_view, N>& names() const noexcept {
    return names_;
  }
  [[nodiscard]] constexpr std::string_view name(Field field) const noexcept {
    return names_[index(field)];
  }
  [[nodiscard]] constexpr Field field_at(std::size_t index) const noexcept {
    return fields_[index];
  }

  // One bit per field, at its index: for a reader's set of the fields it has met.
  [[nodiscard]] static constexpr std::uint32_t bit(Field field) noexcept {
    return 1U << index(field);
  }
  [[nodiscard]] constexpr std::uint32_t required_bits() const noexcept { return required_bits_; }
  [[nodiscard]] constexpr bool is_required(Field field) const noexcept {
    return (required_bits_ & bit(field)) != 0;
  }

 private:
  [[nodiscard]] static constexpr std::size_t index(Field field) noexcept {
    return static_cast<std::size_t>(field);
  }

  std::array<Field, N> fields_{};
  std::array<std::string_view, N> names_{};
  std::uint32_t required_bits_ = 0;
};

}  // namespace vorn::json::detail
