"""Calibration over a fleet of profiles: one process against Dask.

Generates a fleet of profile documents (64 of about 10^5 samples by default), then times
the whole calibration, loading included, three ways:

- one process: `vorn.calibrate(paths, ...)`, loading and observing one profile after the
  other on one core;
- `vorn.dask.calibrate` on a LocalCluster of two worker processes (one thread each) on the
  loopback address; the cluster is started and warmed up before the clock runs;
- `vorn.dask.calibrate` on the local threaded scheduler, two threads in this process.

Every way must give the same database. Beside the wall-clock time it reports the CPU
seconds spent by this process and the workers, which tell the work added by running on Dask
from the time lost to a machine that others share. Run with the optimised build:

    cmake --preset bench && cmake --build --preset bench --target vorn_python
    PYTHONPATH=build/bench/python /usr/bin/python3 python/bench/calibrate_bench.py
"""

import argparse
import os
import statistics
import tempfile
import time
from typing import NamedTuple, Optional

import dask
from dask.distributed import Client, LocalCluster

import vorn
import vorn.dask

TARGET, BUILD_ID = "vorn21", "bench"


def supersteps_for(tiles: int, samples: int) -> int:
    """The fewest supersteps that give a profile of `tiles` at least `samples` samples."""
    low, high = 1, 1 << 20
    while low < high:
        middle = (low + high) // 2
        if vorn.generate(tiles=tiles, supersteps=middle).sample_count >= samples:
            high = middle
        else:
            low = middle + 1
    return low


def write_fleet(folder: str, count: int, tiles: int, samples: int) -> list:
    supersteps = supersteps_for(tiles, samples)
    paths = []
    for index in range(count):
        path = os.path.join(folder, f"run-{index:03}.json")
        vorn.generate(tiles=tiles, supersteps=supersteps, seed=index + 1).write(path)
        paths.append(path)
    return paths


class Timing(NamedTuple):
    median_seconds: float
    best_seconds: float
    cpu_seconds: float  # median, this process
    worker_cpu_seconds: float  # median, all workers of the client together


def timed(run, repeat: int, client=None):
    """How long `run` takes, wall-clock and CPU, and its result."""
    seconds, cpu_seconds, worker_cpu_seconds = [], [], []
    result = None
    for _ in range(repeat):
        workers_before = client.run(time.process_time) if client else {}
        cpu_before = time.process_time()
        started = time.perf_counter()
        result = run()
        seconds.append(time.perf_counter() - started)
        cpu_seconds.append(time.process_time() - cpu_before)
        workers_after = client.run(time.process_time) if client else {}
        worker_cpu_seconds.append(
            sum(workers_after[name] - workers_before[name] for name in workers_before)
        )
    timing = Timing(
        statistics.median(seconds),
        min(seconds),
        statistics.median(cpu_seconds),
        statistics.median(worker_cpu_seconds),
    )
    return timing, result


def report(label: str, timing: Timing, single: Optional[Timing] = None) -> None:
    line = (
        f"{label:26} median {timing.median_seconds:5.2f} s, best {timing.best_seconds:5.2f} s; "
        f"CPU {timing.cpu_seconds:5.2f} s here"
    )
    if timing.worker_cpu_seconds:
        line += f" + {timing.worker_cpu_seconds:5.2f} s in workers"
    if single:
        line += (
            f"; speed-up {single.median_seconds / timing.median_seconds:.2f}x"
            f" (best {single.best_seconds / timing.best_seconds:.2f}x)"
        )
    print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--profiles", type=int, default=64)
    parser.add_argument(
        "--samples", type=int, default=100_000, help="samples per profile, at least"
    )
    parser.add_argument("--tiles", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder", help="where to write the fleet (default: a temporary folder)")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = options.folder or scratch
        started = time.perf_counter()
        paths = write_fleet(folder, options.profiles, options.tiles, options.samples)
        sample_count = vorn.load(paths[0]).sample_count
        megabytes = sum(os.path.getsize(path) for path in paths) / 1e6
        print(
            f"fleet: {len(paths)} profiles of {sample_count} samples, {megabytes:.0f} MB of JSON "
            f"(written in {time.perf_counter() - started:.1f} s); {os.cpu_count()} cores, "
            f"load average {os.getloadavg()[0]:.2f}"
        )

        vorn.calibrate(paths[:2], TARGET, BUILD_ID)  # the reader's buffers, as the workers'
        single, expected = timed(lambda: vorn.calibrate(paths, TARGET, BUILD_ID), options.repeat)
        report("one process:", single)

        started = time.perf_counter()
        with LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            local_directory=os.path.join(scratch, "dask"),
        ) as cluster, Client(cluster, set_as_default=False) as client:
            vorn.dask.calibrate(paths[:4], TARGET, BUILD_ID, client=client)  # imports, buffers
            print(
                f"cluster start and warm-up: {time.perf_counter() - started:.2f} s (not counted)",
                flush=True,
            )
            timing, result = timed(
                lambda: vorn.dask.calibrate(paths, TARGET, BUILD_ID, client=client),
                options.repeat,
                client,
            )
        assert result.database == expected.database
        report("Dask, 2 worker processes:", timing, single)

        with dask.config.set(num_workers=2):
            timing, result = timed(
                lambda: vorn.dask.calibrate(paths, TARGET, BUILD_ID), options.repeat
            )
        assert result.database == expected.database
        report("Dask, 2 local threads:", timing, single)
        print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
