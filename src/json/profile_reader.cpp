/*
 * Fills a LeanProfile from a profile document in one pass, whether the steps table comes before or
 * after the tiles. The samples of all tiles go into one vector, and each tile holds its range
 * there. A sample's step is an index checked against a table already read, an index kept in
 * pending_ until the walk is over, or a step object interned in inline_steps_ under an id that is
 * shifted at the end. None of these lists is cleared between reads, so a reader serves one
 * document, and the profile it fills must start empty.
 */
#include "profile_reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "profile_schema.hpp"

namespace vorn::json::detail {

namespace {

using profile_schema::ActivityField;
using profile_schema::MetadataField;
using profile_schema::RootField;
using profile_schema::SampleField;
using profile_schema::StepField;
using profile_schema::TileField;

constexpr std::string_view step_expected = "a step object or an index into the steps table";

}  // namespace

bool ProfileReader::read(od::document& document, package::LeanProfile& profile) {
  profile_ = &profile;
  const bool read_ok =
      read_root(document, profile_schema::root, [&](RootField field, od::value& value) {
        switch (field) {
          case RootField::clock_hz:
            return read_unsigned(value, profile.clock_hz);
          case RootField::tiles:
            return read_tiles(value);
          case RootField::steps:
            return read_steps_table(value);
        }
        std::unreachable();
      });
  // The order matters: the pending indices must be checked while steps holds the table alone. With
  // a table of 3 and 2 inline steps already appended, a pending index of 4 would pass and point at
  // an inline step.
  return read_ok && resolve_pending() && append_inline_steps();
}

bool ProfileReader::read_steps_table(od::value& value) {
  // Set only once the whole table has been read, when its size becomes the bound for indices.
  // Entries are stored as they come, without interning, so a duplicate step keeps its place and
  // the indices after it stay right.
  has_steps_ = read_array(value, [&](od::value& element) {
    return read_step(element, profile_->steps.emplace_back());
  });
  return has_steps_;
}

bool ProfileReader::read_tiles(od::value& value) {
  return read_array(value, [&](od::value& element) {
    const std::size_t tile_index = profile_->tiles.size();
    package::LeanTile& tile = profile_->tiles.emplace_back();
    tile.first_sample = profile_->samples.size();
    const bool tile_read =
        read_object(element, profile_schema::tile, [&](TileField field, od::value& field_value) {
          switch (field) {
            case TileField::physical_tile:
              return read_unsigned(field_value, profile_->tiles[tile_index].physical_tile);
            case TileField::samples:
              return read_samples(field_value, tile_index);
          }
          std::unreachable();
        });
    report_parsed();
    return tile_read;
  });
}

bool ProfileReader::read_samples(od::value& value, std::size_t tile_index) {
  // The tile's range starts where its samples start; a repeated field was refused above.
  profile_->tiles[tile_index].first_sample = profile_->samples.size();
  const bool samples_read = read_array(value, [&](od::value& element) {
    // Taken before the new sample is added, so it counts from zero within the tile: with
    // first_sample 5 and 7 samples so far, it is 2.
    const std::size_t sample_index =
        profile_->samples.size() - profile_->tiles[tile_index].first_sample;
    profile_->samples.owned().emplace_back();
    return read_object(
        element, profile_schema::sample, [&](SampleField field, od::value& field_value) {
          package::LeanSample& sample = profile_->samples.owned().back();
          switch (field) {
            case SampleField::step:
              return read_step_reference(field_value, sample, tile_index, sample_index);
            case SampleField::start_cycle:
              return read_unsigned(field_value, sample.start_cycle);
            case SampleField::end_cycle:
              return read_unsigned(field_value, sample.end_cycle);
          }
          std::unreachable();
        });
  });
  profile_->tiles[tile_index].sample_count =
      profile_->samples.size() - profile_->tiles[tile_index].first_sample;
  return samples_read;
}

bool ProfileReader::read_step_reference(od::value& value, package::LeanSample& sample,
                                        std::size_t tile_index, std::size_t sample_index) {
  od::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS) {
    return fail_value(value, step_expected);
  }
  if (type == od::json_type::object) {
    package::ProfileStep step;
    if (!read_step(value, step)) {
      return false;
    }
    // This id counts within inline_steps_ alone, as the table may still be to come. The sample was
    // the last one added, so size() - 1 is its position among the samples of all tiles, by which
    // append_inline_steps() finds it again.
    sample.step_id = inline_interner_.intern(std::move(step));
    inline_samples_.push_back(profile_->samples.size() - 1);
    return true;
  }
  std::uint64_t index = 0;
  if (type != od::json_type::number || value.get_uint64().get(index) != simdjson::SUCCESS) {
    // A negative or fractional number ends here too. Before the table is met the general wording
    // is used, because index_expected() would say that the document has no table, though one may
    // follow.
    return fail_value(value, has_steps_ ? index_expected() : std::string(step_expected));
  }
  if (!has_steps_) {
    // The index is kept in its full 64 bits for the later check, since the cast to StepId may
    // narrow it. Once the check passes, the id stored in the sample stands.
    pending_.push_back(Pending{tile_index, sample_index, index});
    sample.step_id = static_cast<package::StepId>(index);
    return true;
  }
  if (index >= profile_->steps.size()) {
    return fail(index_expected(), fmt::format("{}", index));
  }
  sample.step_id = static_cast<package::StepId>(index);
  return true;
}

std::string ProfileReader::index_expected() const {
  if (!has_steps_) {
    return "a step object (the document has no steps table)";
  }
  if (profile_->steps.empty()) {
    return "a step object (the steps table is empty)";
  }
  return fmt::format("a step object or an index below {} into the steps table",
                     profile_->steps.size());
}

bool ProfileReader::resolve_pending() {
  for (const Pending& pending : pending_) {
    if (pending.step >= profile_->steps.size()) {
      // The walk is over, so the path to the sample is built again from the kept indices, such as
      // tiles, 1, samples, 2, step. Nothing is popped, as this failure ends the read.
      path_.push(profile_schema::root.name(RootField::tiles));
      path_.push_index();
      path_.set_index(pending.tile);
      path_.push(profile_schema::tile.name(TileField::samples));
      path_.push_index();
      path_.set_index(pending.sample);
      path_.push(profile_schema::sample.name(SampleField::step));
      return fail(index_expected(), fmt::format("{}", pending.step));
    }
  }
  return true;
}

bool ProfileReader::append_inline_steps() {
  // Taken before the insert, as it is the offset of the inline steps: after a table of 3, inline
  // ids 0 and 1 become 3 and 4. Only the samples listed in inline_samples_ are shifted, since a
  // table id of 0 looks the same as an inline one. Without a table the offset is 0.
  const auto table_size = static_cast<package::StepId>(profile_->steps.size());
  std::vector<package::LeanSample>& samples = profile_->samples.owned();
  for (const std::uint64_t at : inline_samples_) {
    samples[at].step_id += table_size;
  }
  profile_->steps.insert(profile_->steps.end(), std::make_move_iterator(inline_steps_.begin()),
                         std::make_move_iterator(inline_steps_.end()));
  return true;
}

// Serves table entries and inline steps alike. The step is filled in place and may be partly read
// after a failure; read_step_reference() then drops it before it is interned.
bool ProfileReader::read_step(od::value& value, package::ProfileStep& step) {
  return read_object(value, profile_schema::step, [&](StepField field, od::value& field_value) {
    switch (field) {
      case StepField::local_index:
        return read_unsigned(field_value, step.local_index);
      case StepField::phase:
        return read_unsigned(field_value, step.phase);
      case StepField::epoch:
        return read_unsigned(field_value, step.epoch);
      case StepField::operation:
        return read_string(field_value, step.operation);
      case StepField::kind:
        return read_word(field_value, package::step_kind_words, step.kind);
      case StepField::kernel:
        return read_string(field_value, step.kernel);
      case StepField::metadata:
        return read_array(field_value, [&](od::value& element) {
          package::ProfileMetadata& entry = step.metadata.emplace_back();
          return read_object(element, profile_schema::metadata,
                             [&](MetadataField name, od::value& text) {
                               switch (name) {
                                 case MetadataField::name:
                                   return read_string(text, entry.name);
                                 case MetadataField::value:
                                   return read_string(text, entry.value);
                               }
                               std::unreachable();
                             });
        });
      case StepField::exchange_activities:
        return read_array(field_value, [&](od::value& element) {
          return read_activity(element, step.exchange_activities.emplace_back());
        });
      case StepField::exchange_event_cycles:
        return read_unsigned(field_value, step.exchange_event_cycles);
    }
    std::unreachable();
  });
}

bool ProfileReader::read_activity(od::value& value, package::ProfileExchangeActivity& activity) {
  return read_object(
      value, profile_schema::activity, [&](ActivityField field, od::value& field_value) {
        switch (field) {
          case ActivityField::kind:
            return read_word(field_value, package::exchange_activity_kind_words, activity.kind);
          case ActivityField::start_cycle:
            return read_unsigned(field_value, activity.start_cycle);
          case ActivityField::end_cycle:
            return read_unsigned(field_value, activity.end_cycle);
          case ActivityField::fanout:
            return read_unsigned(field_value, activity.fanout);
          case ActivityField::paired:
            return read_bool(field_value, activity.paired);
        }
        // Each case above returns, so only a field without a case would get here, which is
        // undefined behaviour: a field added to the schema needs its case in the switch as well.
        std::unreachable();
      });
}

}  // namespace vorn::json::detail
