"""Threads: the extension lets go of the GIL while C++ runs, keeps what it reads alive, and
gives every analysis the same result on any number of threads."""

import subprocess
import sys
import threading

import pandas as pd
import pytest

import vorn
from vorn import _vorn

from conftest import records


@pytest.fixture(scope="module")
def large_inputs(tmp_path_factory):
    """Inputs on which every call below runs for 50 ms or more in a debug build: about
    2 * 10^6 samples in memory, and a document of 5 * 10^5. Shorter calls let the turns
    around them reach their middle half."""
    lean = _vorn.generate(2048, 330, 5, 1)
    document_profile = vorn.generate(tiles=512, supersteps=330, seed=6)
    path = tmp_path_factory.mktemp("large") / "large.json"
    document_profile.write(path)
    return {
        "lean": lean,
        "document lean": document_profile._lean,
        "path": str(path),
        "observations": _vorn.observe_calibration(lean),
        "packed": _vorn.packed_bytes(lean),
    }


def python_runs_amid(call) -> bool:
    """Whether this thread runs Python while `call`, made in another thread, is under way.

    With a switch interval far longer than any test, a thread that holds the GIL keeps it
    until it blocks or lets it go: this thread then gets a turn in the middle of `call` only
    when `call` lets go of the GIL, however loaded the machine is."""
    state = {"in_call": False, "finished": False}
    started = threading.Event()

    def run():
        started.set()
        state["in_call"] = True
        call()
        state["finished"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        started.wait()
        amid = state["in_call"] and not state["finished"]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return amid


GIL_FREE_CALLS = {
    "load": lambda inputs: _vorn.load(inputs["path"]),
    "generate": lambda inputs: _vorn.generate(2048, 330, 5, 1),
    "write": lambda inputs: _vorn.profile_json(inputs["document lean"], False),
    "samples": lambda inputs: _vorn.sample_columns(inputs["lean"], False, False),
    "load bytes": lambda inputs: _vorn.load_bytes(inputs["packed"], "bytes"),
    "pack": lambda inputs: _vorn.packed_bytes(inputs["lean"]),
    "samples with steps": lambda inputs: _vorn.sample_columns(inputs["lean"], False, True),
    "query": lambda inputs: _vorn.query_columns(inputs["lean"], "{}", 1),
    "exchanges": lambda inputs: _vorn.exchanges_columns(inputs["lean"], 1),
    "causes": lambda inputs: _vorn.exchange_causes_columns(inputs["lean"]),
    "diff": lambda inputs: _vorn.diff_columns(inputs["lean"], inputs["lean"], "{}", 5.0, 0.01, 1),
    "calibrate": lambda inputs: _vorn.calibrate_database([inputs["lean"]], "t", "b"),
    "observe": lambda inputs: _vorn.observe_calibration(inputs["lean"]),
    "merge": lambda inputs: _vorn.merge_observations([inputs["observations"]] * 16),
    "finish": lambda inputs: _vorn.finish_calibration(inputs["observations"], "t", "b"),
}


@pytest.mark.parametrize("name", GIL_FREE_CALLS)
def test_the_gil_is_released_while_cpp_runs(large_inputs, name):
    assert python_runs_amid(lambda: GIL_FREE_CALLS[name](large_inputs)), name


# Run in a child interpreter: a call that reads freed profiles ends its process. The list
# starts a thread that empties it once the binding has read its last item; a long switch
# interval leaves that thread waiting until the binding lets go of the GIL.
EMPTIED_WHILE_RUNNING = """
import sys, threading, time
from vorn import _vorn

class EmptiedAfterReading(list):
    def __getitem__(self, index):
        item = list.__getitem__(self, index)
        if index == len(self) - 1:
            threading.Thread(target=self.empty_soon).start()
        return item

    def empty_soon(self):
        time.sleep(0.001)
        self.clear()

def profiles():
    return [_vorn.generate(1024, 330, seed, 1) for seed in (1, 2)]

def observations():
    return [_vorn.observe_calibration(lean) for lean in profiles()]

calibrate = lambda given: _vorn.calibrate_database(given, "t", "b")["document"]
sys.setswitchinterval(10)
# A freed item shows in some runs only: three rounds make a fault more likely to show.
for call, make in [(calibrate, profiles), (_vorn.merge_observations, observations)] * 3:
    expected = call(make())
    given = EmptiedAfterReading(make())
    result = call(given)
    while given:
        time.sleep(0.001)
    assert result == expected
print("held")
"""


def test_a_sequence_emptied_during_a_call_keeps_its_items_alive():
    finished = subprocess.run(
        [sys.executable, "-c", EMPTIED_WHILE_RUNNING], capture_output=True, text=True, check=False
    )
    assert (finished.returncode, finished.stdout) == (0, "held\n"), finished.stderr


@pytest.fixture(scope="module")
def split_profile():
    """A profile large enough that the analyses split its tiles among their threads."""
    profile = vorn.generate(tiles=64, supersteps=400, seed=3)
    assert profile.sample_count >= 1 << 16
    return profile


THREADED_ANALYSES = {
    "query": lambda profile, threads: profile.query(group_by="phase", sample_limit=5, threads=threads),
    "exchanges": lambda profile, threads: profile.exchanges(threads=threads),
    "whatif": lambda profile, threads: profile.whatif(
        {"kind:compute": 0.8}, balance=True, threads=threads
    ),
    "advise": lambda profile, threads: profile.advise(group_by="kind", threads=threads),
    "diff": lambda profile, threads: vorn.diff(profile, profile, threads=threads),
}


def compared(value):
    """A result as plain values, so that frames compare by content."""
    if isinstance(value, pd.DataFrame):
        return records(value)
    if isinstance(value, tuple):
        return [compared(item) for item in value]
    return value


@pytest.mark.parametrize("name", THREADED_ANALYSES)
def test_every_analysis_takes_threads_and_gives_the_same_result(split_profile, name):
    analyse = THREADED_ANALYSES[name]
    alone = compared(analyse(split_profile, 1))
    for threads in (2, 3):
        assert compared(analyse(split_profile, threads)) == alone, threads
    for refused in (0, -1):
        with pytest.raises(ValueError, match="threads"):
            analyse(split_profile, refused)


def test_the_report_page_is_the_same_on_several_threads(split_profile, tmp_path):
    split_profile.report(tmp_path / "alone.html")
    split_profile.report(tmp_path / "beside.html", threads=2)
    assert (tmp_path / "beside.html").read_bytes() == (tmp_path / "alone.html").read_bytes()
    with pytest.raises(ValueError, match="threads"):
        split_profile.report(tmp_path / "refused.html", threads=0)
