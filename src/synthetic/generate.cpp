#include "vorn/synthetic/generate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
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

}  // namespace

package::LeanProfile generate_profile(const GeneratorOptions& options) {
  package::LeanProfile profile;
  profile.clock_hz = options.clock_hz;
  Random random(options.seed);
  const std::uint32_t phases_per_epoch = std::max<std::uint32_t>(1, options.phases_per_epoch);

  // The program: one description per position in the repeating block of supersteps, made
  // again for every epoch so that the epoch of the steps is right.
  // Equal descriptions share one step, as a compiler's schedule would make them.
  package::StepInterner steps(profile.steps);
  std::vector<Superstep> program(options.supersteps);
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

  // Each tile gets room for its largest possible count of samples in one array; the
  // samples are generated superstep after superstep and closed up tile after tile below.
  std::size_t room = 0;
  for (const Superstep& superstep : program) {
    room += superstep.has_idle ? 4 : 3;
  }
  profile.samples.resize(room * options.tiles);
  profile.tiles.resize(options.tiles);
  // From here on only the run's timing is drawn; another run seed runs the same program
  // again. Without one the program's stream simply goes on.
  Random random_run = options.run_seed ? Random(*options.run_seed) : random;
  // Counters start a little below the wrap, so every profile of some length wraps early.
  const std::uint32_t counter_start = 4294967295U - random_run.between(20'000, 200'000);
  std::vector<std::uint32_t> now(options.tiles);
  for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
    profile.tiles[tile] = {.physical_tile = tile, .first_sample = room * tile, .sample_count = 0};
    // Tiles enter the run up to a few thousand cycles apart.
    now[tile] = counter_start + random_run.between(0, 3000);
  }

  // Running time since the counter start, so that the barrier can be found by comparing
  // positions that never wrap.
  std::vector<std::uint64_t> elapsed(options.tiles);
  for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
    elapsed[tile] = static_cast<std::uint32_t>(now[tile] - counter_start);
  }
  for (const Superstep& superstep : program) {
    // Everyone syncs until the last tile arrives, then a short release latency.
    const std::uint64_t barrier = *std::max_element(elapsed.begin(), elapsed.end()) + 40;
    for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
      package::LeanTile& lean_tile = profile.tiles[tile];
      const auto push = [&](const package::LeanSample& sample) {
        profile.samples[lean_tile.first_sample + lean_tile.sample_count++] = sample;
      };
      std::uint64_t at = elapsed[tile];
      const auto counter = [counter_start](std::uint64_t position) {
        return static_cast<std::uint32_t>(counter_start + position);
      };
      const std::uint32_t release = random_run.between(0, 60);
      const auto sync_cycles = static_cast<std::uint32_t>(barrier - at + release);
      push(make_sample(superstep.sync_step, counter(at), sync_cycles));
      at += sync_cycles;

      const std::uint32_t pattern = tile % exchange_patterns;
      const std::uint32_t exchange_cycles =
          superstep.exchange_event_cycles * random_run.between(95, 130) / 100;
      push(make_sample(superstep.exchange_steps[pattern], counter(at), exchange_cycles));
      at += exchange_cycles;

      std::uint32_t compute_cycles =
          superstep.compute_cycles * superstep.invocations * random_run.between(90, 125) / 100;
      compute_cycles += static_cast<std::uint32_t>(std::uint64_t{compute_cycles} *
                                                   superstep.slowdown_percent / 100);
      push(make_sample(superstep.compute_step, counter(at), compute_cycles));
      at += compute_cycles;

      if (superstep.has_idle && random_run.chance(30)) {
        const std::uint32_t idle_cycles = random_run.between(100, 2500);
        push(make_sample(superstep.idle_step, counter(at), idle_cycles));
        at += idle_cycles;
      }
      elapsed[tile] = at;
    }
  }

  // Close up the gaps that tiles without every idle sample left, tile by tile.
  std::uint64_t used = 0;
  for (package::LeanTile& tile : profile.tiles) {
    std::copy_n(profile.samples.begin() + static_cast<std::ptrdiff_t>(tile.first_sample),
                tile.sample_count, profile.samples.begin() + static_cast<std::ptrdiff_t>(used));
    tile.first_sample = used;
    used += tile.sample_count;
  }
  profile.samples.resize(used);
  // Ids in the order that a reader of the document meets the steps, unused ones dropped.
  package::number_steps_by_first_use(profile);
  return profile;
}

std::uint64_t document_bytes_bound(const GeneratorOptions& options, bool inline_steps) noexcept {
  // The largest texts the writer makes of this generator's records: a sample by index,
  // {"step":4294967295,"start_cycle":4294967295,"end_cycle":4294967295} and a comma; a
  // sync or idle step (under 100 bytes), a compute step (under 350) and an exchange step
  // with its activities (under 700), with room to spare.
  constexpr std::uint64_t sample_bytes = 68;
  constexpr std::uint64_t plain_step_bytes = 128;
  constexpr std::uint64_t compute_step_bytes = 448;
  constexpr std::uint64_t exchange_step_bytes = 896;
  constexpr std::uint64_t tile_bytes = 48;  // {"physical_tile":4294967295,"samples":[]},
  constexpr std::uint64_t document_bytes = 64;
  const std::uint64_t phases_per_epoch = std::max<std::uint32_t>(1, options.phases_per_epoch);
  // Every superstep gives a tile a sync, an exchange and a compute sample, and those in
  // every seventh position of the program may give an idle one.
  std::uint64_t idle_supersteps = 0;
  for (std::uint64_t position = 6; position < phases_per_epoch; position += 7) {
    idle_supersteps += options.supersteps / phases_per_epoch +
                       (position < options.supersteps % phases_per_epoch ? 1 : 0);
  }
  const std::uint64_t supersteps = options.supersteps;
  const std::uint64_t tiles = options.tiles;
  std::uint64_t bytes = document_bytes + tile_bytes * tiles +
                        sample_bytes * tiles * (3 * supersteps + idle_supersteps);
  if (inline_steps) {
    bytes += tiles * (supersteps * (plain_step_bytes + exchange_step_bytes + compute_step_bytes) +
                      idle_supersteps * plain_step_bytes);
  } else {
    // A sync, four exchange patterns and a compute step per superstep, and the idle steps.
    bytes += supersteps *
                 (plain_step_bytes + exchange_patterns * exchange_step_bytes + compute_step_bytes) +
             idle_supersteps * plain_step_bytes;
  }
  return bytes;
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
