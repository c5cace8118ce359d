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


def timed(run, repeat: int, client=None):
    """The median and best wall-clock seconds of `run`, its median CPU seconds (this
    process and the client's workers), and its result."""
    seconds, cpu_seconds = [], []
    result = None
    for _ in range(repeat):
        workers_before = client.run(time.process_time) if client else {}
        cpu_before = time.process_time()
        started = time.perf_counter()
        result = run()
        seconds.append(time.perf_counter() - started)
        cpu = time.process_time() - cpu_before
        if client:
            workers_after = client.run(time.process_time)
            cpu += sum(workers_after[name] - workers_before[name] for name in workers_before)
        cpu_seconds.append(cpu)
    return statistics.median(seconds), min(seconds), statistics.median(cpu_seconds), result


def report(label: str, seconds: float, best: float, cpu: float, single: float = 0.0) -> None:
    line = f"{label:26} {seconds:6.2f} s (best {best:.2f} s), CPU {cpu:6.2f} s"
    if single:
        line += f", speed-up {single / seconds:.2f}x"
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

        one, one_best, one_cpu, expected = timed(
            lambda: vorn.calibrate(paths, TARGET, BUILD_ID), options.repeat
        )
        report("one process:", one, one_best, one_cpu)

        started = time.perf_counter()
        with LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            local_directory=os.path.join(scratch, "dask"),
        ) as cluster, Client(cluster, set_as_default=False) as client:
            vorn.dask.calibrate(paths[:2], TARGET, BUILD_ID, client=client)  # imports, connections
            print(
                f"cluster start and warm-up: {time.perf_counter() - started:.2f} s (not counted)",
                flush=True,
            )
            *measured, result = timed(
                lambda: vorn.dask.calibrate(paths, TARGET, BUILD_ID, client=client),
                options.repeat,
                client,
            )
        assert result.database == expected.database
        report("Dask, 2 worker processes:", *measured, one)

        with dask.config.set(num_workers=2):
            *measured, result = timed(
                lambda: vorn.dask.calibrate(paths, TARGET, BUILD_ID), options.repeat
            )
        assert result.database == expected.database
        report("Dask, 2 local threads:", *measured, one)


if __name__ == "__main__":
    main()
