// The profile document's objects and their fields, as docs/formats.md describes them: the
// one list that the full reader (profile_reader.cpp), the fast scanner (profile_scanner.cpp)
// and the writer (write.cpp) take the names and the required fields from.
//
// A new field is an enumerator and an entry here. The full reader switches over the
// enumerations, so the compiler tells it of a field it does not handle; the scanner and the
// writer, whose straight runs of fields are hot paths (a switch per field cost them a tenth
// on documents with inline steps), count the fields they handle in a static_assert, which
// fails until they handle the new one. The writer writes each object's fields in the order
// listed here.
#pragma once

#include <cstdint>

#include "object_schema.hpp"

namespace vorn::json::detail::profile_schema {

// The document's object.
enum class RootField : std::uint8_t { clock_hz, tiles, steps };
inline constexpr ObjectSchema<RootField, 3> root({
    {RootField::clock_hz, "clock_hz", Presence::Required},
    {RootField::tiles, "tiles", Presence::Required},
    {RootField::steps, "steps"},
});

// An element of `tiles`.
enum class TileField : std::uint8_t { physical_tile, samples };
inline constexpr ObjectSchema<TileField, 2> tile({
    {TileField::physical_tile, "physical_tile", Presence::Required},
    {TileField::samples, "samples", Presence::Required},
});

// An element of a tile's `samples`; its `step` is a step object or an index into `steps`.
enum class SampleField : std::uint8_t { step, start_cycle, end_cycle };
inline constexpr ObjectSchema<SampleField, 3> sample({
    {SampleField::step, "step", Presence::Required},
    {SampleField::start_cycle, "start_cycle", Presence::Required},
    {SampleField::end_cycle, "end_cycle", Presence::Required},
});

// An element of `steps`, or a sample's inline step.
enum class StepField : std::uint8_t {
  local_index,
  phase,
  epoch,
  operation,
  kind,
  kernel,
  metadata,
  exchange_activities,
  exchange_event_cycles,
};
inline constexpr ObjectSchema<StepField, 9> step({
    {StepField::local_index, "local_index"},
    {StepField::phase, "phase"},
    {StepField::epoch, "epoch"},
    {StepField::operation, "operation"},
    {StepField::kind, "kind", Presence::Required},
    {StepField::kernel, "kernel"},
    {StepField::metadata, "metadata"},
    {StepField::exchange_activities, "exchange_activities"},
    {StepField::exchange_event_cycles, "exchange_event_cycles"},
});

// An element of a step's `metadata`.
enum class MetadataField : std::uint8_t { name, value };
inline constexpr ObjectSchema<MetadataField, 2> metadata({
    {MetadataField::name, "name", Presence::Required},
    {MetadataField::value, "value", Presence::Required},
});

// An element of a step's `exchange_activities`.
enum class ActivityField : std::uint8_t { kind, start_cycle, end_cycle, fanout, paired };
inline constexpr ObjectSchema<ActivityField, 5> activity({
    {ActivityField::kind, "kind", Presence::Required},
    {ActivityField::start_cycle, "start_cycle", Presence::Required},
    {ActivityField::end_cycle, "end_cycle", Presence::Required},
    {ActivityField::fanout, "fanout"},
    {ActivityField::paired, "paired"},
});

}  // namespace vorn::json::detail::profile_schema
