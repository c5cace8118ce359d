#include "vorn/synthetic/generate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/package/lean_profile.hpp"

namespace vorn::synthetic {
namespace {

using package::ProfileExchangeActivity;
using package::ProfileExchangeActivityKind;
using package::ProfileStep;
using package::ProfileStepKind;

// splitmix64: tiny, fast and the same on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }

  // Uniform in [low, high]; the modulo bias is far below anything a profile would show.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
  }

  bool chance(std::uint32_t percent) { return between(1, 100) <= percent; }

  [[nodiscard]] std::uint64_t state() const noexcept { return state_; }

 private:
  std::uint64_t state_;
};

struct KernelShape {
  std::string_view kernel;
  std::string_view operation;
  std::uint32_t base_cycles;
  std::array<std::string_view, 3> dimension_names;
  bool reports_useful_work;
};

constexpr std::array<KernelShape, 8> kernel_pool{{
    {"gemm-f16", "matmul", 5200, {"m", "n", "k"}, true},
    {"gemm-f32", "matmul", 9100, {"m", "n", "k"}, true},
    {"conv2d-f16", "conv", 7400, {"channels", "kernelSize", "stride"}, true},
    {"softmax", "softmax", 1800, {"rows", "cols", ""}, false},
    {"layernorm", "norm", 2300, {"rows", "cols", ""}, false},
    {"gelu", "activation", 900, {"elements", "", ""}, false},
    {"reduce-add", "reduce", 1400, {"elements", "axis", ""}, true},
    {"transpose", "copy", 1100, {"rows", "cols", ""}, false},
}};

constexpr std::array<std::uint32_t, 6> geometry_sizes{64, 128, 256, 512, 1024, 2048};
constexpr std::array<std::uint32_t, 4> kernel_sizes{1, 3, 5, 7};
constexpr std::array<std::uint32_t, 2> small_choices{1, 2};

// The values a geometry dimension takes, and how much each step of them adds to the cost.
std::span<const std::uint32_t> dimension_values(std::string_view name) {
  if (name == "kernelSize") {
    return kernel_sizes;
  }
  if (name == "stride" || name == "axis") {
    return small_choices;
  }
  return geometry_sizes;
}

// How many distinct activity patterns one exchange has; tiles share them round-robin.
constexpr std::uint32_t exchange_patterns = 4;

// The description of one superstep, shared by every tile that runs it.
struct Superstep {
  std::uint32_t sync_step = 0;
  std::array<std::uint32_t, exchange_patterns> exchange_steps{};
  std::uint32_t compute_step = 0;
  std::uint32_t idle_step = 0;
  std::uint32_t exchange_event_cycles = 0;
  std::uint32_t compute_cycles = 0;  // per invocation, before jitter
  std::uint32_t invocations = 1;
  std::uint32_t slowdown_percent = 0;  // added to every compute sample's cycles
  bool has_idle = false;
};

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

ProfileStep compute_step(Random& random, std::uint32_t phase, std::uint32_t epoch,
                         std::uint32_t layer, Superstep& superstep) {
  const KernelShape& shape = kernel_pool[random.between(0, kernel_pool.size() - 1)];
  ProfileStep step;
  step.phase = phase;
  step.epoch = epoch;
  step.local_index = phase;
  step.kind = ProfileStepKind::Compute;
  step.kernel = std::string(shape.kernel);
  step.operation = "layer" + number(layer) + "/" + std::string(shape.operation);
  step.metadata.push_back({.name = "block", .value = number(layer)});
  std::uint32_t size_factor = 0;
  for (const std::string_view name : shape.dimension_names) {
    if (!name.empty()) {
      const auto values = dimension_values(name);
      const std::uint32_t size_index =
          random.between(0, static_cast<std::uint32_t>(values.size() - 1));
      size_factor += size_index;
      step.metadata.push_back({.name = std::string(name), .value = number(values[size_index])});
    }
  }
  superstep.compute_cycles = shape.base_cycles * (1 + size_factor) / 4 + 200;
  if (random.chance(8)) {
    superstep.invocations = random.between(2, 4);
    step.metadata.push_back({.name = "invocations", .value = number(superstep.invocations)});
    step.metadata.push_back({.name = "uniformInvocations", .value = "true"});
  }
  if (shape.reports_useful_work) {
    // Useful work is an estimate of the compiler, fixed per step: a share of the expected
    // cycles on a share of the work lanes.
    const std::uint32_t total = superstep.compute_cycles * superstep.invocations;
    const std::uint32_t physical = total * random.between(70, 95) / 100;
    const std::uint32_t useful = physical * random.between(40, 95) / 100;
    step.metadata.push_back({.name = "usefulCycles", .value = number(useful)});
    step.metadata.push_back({.name = "physicalWorkCycles", .value = number(physical)});
  }
  return step;
}

ProfileStep exchange_step(Random& random, std::uint32_t phase, std::uint32_t epoch,
                          std::uint32_t event_cycles, std::uint32_t pattern) {
  ProfileStep step;
  step.phase = phase;
  step.epoch = epoch;
  step.local_index = phase;
  step.kind = ProfileStepKind::Exchange;
  step.operation = "exchange" + number(phase);
  step.exchange_event_cycles = event_cycles;
  step.metadata.push_back({.name = "pattern", .value = number(pattern)});
  // A few sends and receives spread over the schedule, and a partner that is busy for a
  // while on some patterns.
  const std::uint32_t activity_count = random.between(2, 6);
  for (std::uint32_t index = 0; index < activity_count; ++index) {
    const std::uint32_t start = random.between(0, event_cycles - 2);
    const std::uint32_t end = random.between(start + 1, event_cycles);
    const auto kind =
        index % 2 == 0 ? ProfileExchangeActivityKind::Send : ProfileExchangeActivityKind::Receive;
    step.exchange_activities.push_back({.fanout = static_cast<std::uint16_t>(random.between(1, 8)),
                                        .paired = random.chance(50),
                                        .kind = kind,
                                        .start_cycle = start,
                                        .end_cycle = end});
  }
  if (pattern % 2 == 1) {
    const std::uint32_t start = random.between(0, event_cycles / 2);
    step.exchange_activities.push_back({.fanout = 0,
                                        .paired = false,
                                        .kind = ProfileExchangeActivityKind::PartnerBusy,
                                        .start_cycle = start,
                                        .end_cycle = start + event_cycles / 4});
  }
  return step;
}

ProfileStep plain_step(ProfileStepKind kind, std::uint32_t phase, std::uint32_t epoch,
                       std::string operation) {
  ProfileStep step;
  step.phase = phase;
  step.epoch = epoch;
  step.local_index = phase;
  step.kind = kind;
  step.operation = std::move(operation);
  return step;
}

package::LeanSample make_sample(package::StepId step, std::uint32_t start, std::uint32_t length) {
  return {.step_id = step, .start_cycle = start, .end_cycle = start + length};
}

// A draw of the run's timing at a known place in its stream: splitmix64's state after n
// draws is the seed plus n times its increment, so a tile's draws in a superstep can be
// found again without drawing everything before them.
Random random_after(std::uint64_t state, std::uint64_t draws) {
  return Random(state + draws * 0x9e3779b97f4a7c15ULL);
}

// Runs one tile through one superstep from position `at` (cycles since the counter start),
// handing each sample to `push`; returns the tile's position after it and whether the tile
// waited for the host. Every draw of the tile's timing is made here, in this order.
template <typename Push>
std::uint64_t run_superstep(const Superstep& superstep, std::uint32_t tile, std::uint64_t at,
                            std::uint64_t barrier, std::uint32_t counter_start, Random& random,
                            bool& waited, Push&& push) {
  const auto counter = [counter_start](std::uint64_t position) {
    return static_cast<std::uint32_t>(counter_start + position);
  };
  const std::uint32_t release = random.between(0, 60);
  const auto sync_cycles = static_cast<std::uint32_t>(barrier - at + release);
  push(make_sample(superstep.sync_step, counter(at), sync_cycles));
  at += sync_cycles;

  const std::uint32_t pattern = tile % exchange_patterns;
  const std::uint32_t exchange_cycles =
      superstep.exchange_event_cycles * random.between(95, 130) / 100;
  push(make_sample(superstep.exchange_steps[pattern], counter(at), exchange_cycles));
  at += exchange_cycles;

  std::uint32_t compute_cycles =
      superstep.compute_cycles * superstep.invocations * random.between(90, 125) / 100;
  compute_cycles +=
      static_cast<std::uint32_t>(std::uint64_t{compute_cycles} * superstep.slowdown_percent / 100);
  push(make_sample(superstep.compute_step, counter(at), compute_cycles));
  at += compute_cycles;

  waited = false;
  if (superstep.has_idle && random.chance(30)) {
    const std::uint32_t idle_cycles = random.between(100, 2500);
    push(make_sample(superstep.idle_step, counter(at), idle_cycles));
    at += idle_cycles;
    waited = true;
  }
  return at;
}

constexpr std::uint32_t no_tile = std::numeric_limits<std::uint32_t>::max();

}  // namespace

struct TileByTileProfile::State {
  std::uint64_t clock_hz = 0;
  std::vector<ProfileStep> steps;
  std::vector<package::LeanTile> tiles;
  std::vector<Superstep> program;
  std::uint32_t counter_start = 0;
  std::vector<std::uint64_t> entry_position;  // per tile: cycles since the counter start
  // Per superstep: where the barrier releases the tiles (cycles since the counter start),
  // the run's random state as it starts, and how many tiles so far waited for the host in it.
  std::vector<std::uint64_t> barrier;
  std::vector<std::uint64_t> random_state;
  std::vector<std::uint32_t> waits_so_far;
  std::uint32_t next_tile = 0;
};

TileByTileProfile::TileByTileProfile(const GeneratorOptions& options)
    : state_(std::make_unique<State>()) {
  State& run = *state_;
  run.clock_hz = options.clock_hz;
  Random random(options.seed);
  const std::uint32_t phases_per_epoch = std::max<std::uint32_t>(1, options.phases_per_epoch);

  // The program: one description per position in the repeating block of supersteps, made
  // again for every epoch so that the epoch of the steps is right.
  // Equal descriptions share one step, as a compiler's schedule would make them.
  std::vector<ProfileStep> interned;
  package::StepInterner steps(interned);
  std::vector<Superstep>& program = run.program;
  program.resize(options.supersteps);
  std::vector<Superstep> block(phases_per_epoch);
  std::vector<ProfileStep> block_compute(phases_per_epoch);
  std::vector<std::array<ProfileStep, exchange_patterns>> block_exchange(phases_per_epoch);
  for (std::uint32_t position = 0; position < phases_per_epoch; ++position) {
    Superstep& superstep = block[position];
    superstep.exchange_event_cycles = random.between(300, 4000);
    const std::uint32_t phase = position * 3;
    block_compute[position] = compute_step(random, phase + 2, 0, position, superstep);
    for (std::uint32_t pattern = 0; pattern < exchange_patterns; ++pattern) {
      block_exchange[position][pattern] =
          exchange_step(random, phase + 1, 0, superstep.exchange_event_cycles, pattern);
    }
    superstep.has_idle = position % 7 == 6;
    if (options.slowdown && block_compute[position].kernel == options.slowdown->kernel) {
      superstep.slowdown_percent = options.slowdown->percent;
    }
  }
  for (std::uint32_t index = 0; index < options.supersteps; ++index) {
    const std::uint32_t position = index % phases_per_epoch;
    const std::uint32_t epoch = index / phases_per_epoch;
    const std::uint32_t phase = position * 3;
    Superstep superstep = block[position];
    auto add = [&steps](ProfileStep step) { return steps.intern(std::move(step)); };
    superstep.sync_step =
        add(plain_step(ProfileStepKind::Synchronization, phase, epoch, "sync" + number(phase)));
    for (std::uint32_t pattern = 0; pattern < exchange_patterns; ++pattern) {
      ProfileStep step = block_exchange[position][pattern];
      step.epoch = epoch;
      superstep.exchange_steps[pattern] = add(std::move(step));
    }
    ProfileStep compute = block_compute[position];
    compute.epoch = epoch;
    superstep.compute_step = add(std::move(compute));
    if (superstep.has_idle) {
      superstep.idle_step = add(plain_step(ProfileStepKind::Idle, phase + 2, epoch, "wait host"));
    }
    program[index] = superstep;
  }

  // From here on only the run's timing is drawn; another run seed runs the same program
  // again. Without one the program's stream simply goes on.
  Random random_run = options.run_seed ? Random(*options.run_seed) : random;
  // Counters start a little below the wrap, so every profile of some length wraps early.
  run.counter_start = 4294967295U - random_run.between(20'000, 200'000);
  run.entry_position.resize(options.tiles);
  for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
    // Tiles enter the run up to a few thousand cycles apart.
    const std::uint32_t now = run.counter_start + random_run.between(0, 3000);
    run.entry_position[tile] = static_cast<std::uint32_t>(now - run.counter_start);
  }

  // The run superstep after superstep, as it happens, keeping only what the tiles need to
  // be made one after another later: each barrier, the random state at each superstep,
  // each tile's count of samples, and the first tile to wait in each superstep (the order
  // in which a reader meets the steps).
  std::vector<std::uint64_t> position = run.entry_position;
  std::vector<std::uint64_t> sample_counts(options.tiles, 0);
  std::vector<std::uint32_t> first_waiting_tile(options.supersteps, no_tile);
  run.barrier.resize(options.supersteps);
  run.random_state.resize(options.supersteps);
  for (std::uint32_t index = 0; index < options.supersteps; ++index) {
    // Everyone syncs until the last tile arrives, then a short release latency.
    const std::uint64_t barrier = *std::max_element(position.begin(), position.end()) + 40;
    run.barrier[index] = barrier;
    run.random_state[index] = random_run.state();
    for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
      bool waited = false;
      position[tile] =
          run_superstep(program[index], tile, position[tile], barrier, run.counter_start,
                        random_run, waited, [](const package::LeanSample&) {});
      sample_counts[tile] += waited ? 4 : 3;
      if (waited && first_waiting_tile[index] == no_tile) {
        first_waiting_tile[index] = tile;
      }
    }
  }
  run.waits_so_far.assign(options.supersteps, 0);

  // Ids in the order that a reader of the document meets the steps (tile after tile, each
  // tile's samples in order), unused ones dropped.
  struct FirstUse {
    std::uint32_t tile = no_tile;
    std::uint32_t superstep = 0;
    std::uint32_t slot = 0;
    auto operator<=>(const FirstUse&) const = default;
  };
  std::vector<FirstUse> first_use(interned.size());
  const auto used = [&](package::StepId id, FirstUse use) {
    first_use[id] = std::min(first_use[id], use);
  };
  for (std::uint32_t index = 0; index < options.supersteps; ++index) {
    const Superstep& superstep = program[index];
    used(superstep.sync_step, {0, index, 0});
    for (std::uint32_t pattern = 0; pattern < exchange_patterns && pattern < options.tiles;
         ++pattern) {
      used(superstep.exchange_steps[pattern], {pattern, index, 1});
    }
    used(superstep.compute_step, {0, index, 2});
    if (superstep.has_idle && first_waiting_tile[index] != no_tile) {
      used(superstep.idle_step, {first_waiting_tile[index], index, 3});
    }
  }
  std::vector<package::StepId> order;
  for (package::StepId id = 0; id < interned.size(); ++id) {
    if (first_use[id].tile != no_tile) {
      order.push_back(id);
    }
  }
  std::ranges::sort(order, {}, [&](package::StepId id) { return first_use[id]; });
  std::vector<package::StepId> new_id(interned.size(), 0);
  run.steps.reserve(order.size());
  for (const package::StepId id : order) {
    new_id[id] = static_cast<package::StepId>(run.steps.size());
    run.steps.push_back(std::move(interned[id]));
  }
  for (Superstep& superstep : program) {
    superstep.sync_step = new_id[superstep.sync_step];
    for (auto& step : superstep.exchange_steps) {
      step = new_id[step];
    }
    superstep.compute_step = new_id[superstep.compute_step];
    superstep.idle_step = new_id[superstep.idle_step];
  }

  run.tiles.resize(options.tiles);
  std::uint64_t first_sample = 0;
  for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
    run.tiles[tile] = {
        .physical_tile = tile, .first_sample = first_sample, .sample_count = sample_counts[tile]};
    first_sample += sample_counts[tile];
  }
}

TileByTileProfile::~TileByTileProfile() = default;
TileByTileProfile::TileByTileProfile(TileByTileProfile&&) noexcept = default;
TileByTileProfile& TileByTileProfile::operator=(TileByTileProfile&&) noexcept = default;

std::uint64_t TileByTileProfile::clock_hz() const noexcept {
  return state_->clock_hz;
}

std::span<const ProfileStep> TileByTileProfile::steps() const noexcept {
  return state_->steps;
}

std::span<const package::LeanTile> TileByTileProfile::tiles() const noexcept {
  return state_->tiles;
}

bool TileByTileProfile::next_tile(std::vector<package::LeanSample>& samples) {
  State& run = *state_;
  samples.clear();
  if (run.next_tile >= run.tiles.size()) {
    return false;
  }
  const std::uint32_t tile = run.next_tile++;
  samples.reserve(static_cast<std::size_t>(run.tiles[tile].sample_count));
  std::uint64_t at = run.entry_position[tile];
  for (std::size_t index = 0; index < run.program.size(); ++index) {
    const Superstep& superstep = run.program[index];
    // The tiles before this one drew three or four times each, and once more each time one
    // of them waited for the host.
    const std::uint64_t draws_per_tile = superstep.has_idle ? 4 : 3;
    Random random =
        random_after(run.random_state[index], draws_per_tile * tile + run.waits_so_far[index]);
    bool waited = false;
    at =
        run_superstep(superstep, tile, at, run.barrier[index], run.counter_start, random, waited,
                      [&samples](const package::LeanSample& sample) { samples.push_back(sample); });
    run.waits_so_far[index] += waited ? 1 : 0;
  }
  return true;
}

package::LeanProfile generate_profile(const GeneratorOptions& options) {
  TileByTileProfile run(options);
  package::LeanProfile profile;
  profile.clock_hz = run.clock_hz();
  profile.steps.assign(run.steps().begin(), run.steps().end());
  profile.tiles.assign(run.tiles().begin(), run.tiles().end());
  std::uint64_t total = 0;
  for (const auto& tile : profile.tiles) {
    total += tile.sample_count;
  }
  profile.samples.reserve(static_cast<std::size_t>(total));
  std::vector<package::LeanSample> samples;
  while (run.next_tile(samples)) {
    profile.samples.insert(profile.samples.end(), samples.begin(), samples.end());
  }
  return profile;
}

namespace {

// The supersteps in which some tiles may wait for the host: every seventh position of the
// program.
std::uint64_t idle_supersteps(const GeneratorOptions& options) noexcept {
  const std::uint64_t phases_per_epoch = std::max<std::uint32_t>(1, options.phases_per_epoch);
  std::uint64_t count = 0;
  for (std::uint64_t position = 6; position < phases_per_epoch; position += 7) {
    count += options.supersteps / phases_per_epoch +
             (position < options.supersteps % phases_per_epoch ? 1 : 0);
  }
  return count;
}

// Upper bounds of the writer's text of this generator's steps: a sync or idle step (under
// 100 bytes), a compute step (under 350) and an exchange step with its activities (under
// 700), with room to spare. The packed records of the same steps are shorter still.
constexpr std::uint64_t plain_step_bytes = 128;
constexpr std::uint64_t compute_step_bytes = 448;
constexpr std::uint64_t exchange_step_bytes = 896;

// A sync, four exchange patterns and a compute step per superstep, and the idle steps.
std::uint64_t steps_table_bytes_bound(const GeneratorOptions& options) noexcept {
  return std::uint64_t{options.supersteps} *
             (plain_step_bytes + exchange_patterns * exchange_step_bytes + compute_step_bytes) +
         idle_supersteps(options) * plain_step_bytes;
}

}  // namespace

std::uint64_t document_bytes_bound(const GeneratorOptions& options, bool inline_steps) noexcept {
  // A sample by index is at most
  // {"step":4294967295,"start_cycle":4294967295,"end_cycle":4294967295} and a comma.
  constexpr std::uint64_t sample_bytes = 68;
  constexpr std::uint64_t tile_bytes = 48;  // {"physical_tile":4294967295,"samples":[]},
  constexpr std::uint64_t document_bytes = 64;
  // Every superstep gives a tile a sync, an exchange and a compute sample, and those in
  // every seventh position of the program may give an idle one.
  const std::uint64_t idle = idle_supersteps(options);
  const std::uint64_t supersteps = options.supersteps;
  const std::uint64_t tiles = options.tiles;
  std::uint64_t bytes =
      document_bytes + tile_bytes * tiles + sample_bytes * tiles * (3 * supersteps + idle);
  if (inline_steps) {
    bytes += tiles * (supersteps * (plain_step_bytes + exchange_step_bytes + compute_step_bytes) +
                      idle * plain_step_bytes);
  } else {
    bytes += steps_table_bytes_bound(options);
  }
  return bytes;
}

std::uint64_t packed_bytes_bound(const GeneratorOptions& options) noexcept {
  // The header, the padding of four sections and the checksums fit in 1 KiB.
  constexpr std::uint64_t fixed_bytes = 1024;
  const std::uint64_t samples = std::uint64_t{options.tiles} *
                                (3 * std::uint64_t{options.supersteps} + idle_supersteps(options));
  return fixed_bytes + steps_table_bytes_bound(options) + 24 * std::uint64_t{options.tiles} +
         12 * samples;
}

std::optional<std::string> oversized_document(const GeneratorOptions& options, bool inline_steps,
                                              std::uint64_t max_bytes) {
  const std::uint64_t bound = document_bytes_bound(options, inline_steps);
  if (bound <= max_bytes) {
    return std::nullopt;
  }
  std::array<char, 32> gigabytes{};
  const auto written = std::to_chars(gigabytes.data(), gigabytes.data() + gigabytes.size(),
                                     static_cast<double>(bound) / 1e9, std::chars_format::fixed, 1);
  return "the document could take up to " + std::to_string(bound) + " bytes (" +
         std::string(gigabytes.data(), written.ptr) + " GB), over the limit of " +
         std::to_string(max_bytes) + " bytes";
}

}  // namespace vorn::synthetic
