"""Frames from a large profile: the time and the new memory of the listed samples of a
query and of the sample table with and without its steps.

Generates a profile of about 4·10^6 samples (1472 tiles × 893 supersteps, scale 2 of the
C++ benchmarks) in memory, or loads the one `--profile` names, then times each call (best of `--repeat`) and measures the
memory the frame it returns holds, with tracemalloc (numpy reports its arrays to it): new
memory only, not the views of the profile's own sample array. Run with the optimised build:

    cmake --preset bench && cmake --build --preset bench --target vorn_python
    PYTHONPATH=build/bench/python /usr/bin/python3 python/bench/frames_bench.py
    build/bench/app/vorn-profile generate --tiles 1472 --supersteps 893 --seed 7 -o m4.json
    PYTHONPATH=build/bench/python taskset -c 4,5 /usr/bin/python3 \
        python/bench/frames_bench.py --profile m4.json
"""

import argparse
import gc
import time
import tracemalloc

import vorn


def measure(call, repeat: int):
    """The best wall and CPU times of `call` over `repeat` runs and the bytes its result
    holds. On a shared machine the CPU time (of this process: the call's C++ code runs on the
    calling thread) tells the work from the waiting for a core."""
    best, best_cpu = float("inf"), float("inf")
    for _ in range(repeat):
        gc.collect()
        started, started_cpu = time.perf_counter(), time.process_time()
        result = call()
        best = min(best, time.perf_counter() - started)
        best_cpu = min(best_cpu, time.process_time() - started_cpu)
        del result
    gc.collect()
    tracemalloc.start()
    result = call()
    held, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return best, best_cpu, held


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tiles", type=int, default=1472)
    parser.add_argument("--supersteps", type=int, default=893)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--profile", help="a profile to load instead of generating one")
    arguments = parser.parse_args()

    if arguments.profile:
        profile = vorn.load(arguments.profile)
    else:
        profile = vorn.generate(tiles=arguments.tiles, supersteps=arguments.supersteps, seed=2)
    count = profile.sample_count
    print(f"profile: {profile}")
    print(f"{'call':<48} {'seconds':>8} {'CPU s':>6} {'new MB':>7} {'bytes/sample':>13}")
    calls = [
        ("query(sample_limit=200_000)", lambda: profile.query(sample_limit=200_000)),
        ("query() (no listed samples)", lambda: profile.query()),
        ("samples()", lambda: profile.samples()),
        ("samples(with_steps=True)", lambda: profile.samples(with_steps=True)),
        (
            "samples().join(steps()[words]) (pandas' route)",
            lambda: profile.samples().join(
                profile.steps()[["kind", "kernel", "operation", "phase", "epoch"]], on="step_id"
            ),
        ),
    ]
    figures = {}
    for name, call in calls:
        seconds, cpu_seconds, held = measure(call, arguments.repeat)
        figures[name] = held
        print(
            f"{name:<48} {seconds:8.3f} {cpu_seconds:6.3f} {held / 1e6:7.1f} {held / count:13.1f}"
        )
    added = figures["samples(with_steps=True)"] - figures["samples()"]
    print(f"the step columns of with_steps: {added / count:.1f} bytes a sample")


if __name__ == "__main__":
    main()
