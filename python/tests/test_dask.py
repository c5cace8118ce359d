"""vorn.dask on a cluster of two worker processes on the loopback address, and on the local
threaded scheduler, against the same analyses on one machine."""

import pandas as pd
import pytest
from dask.distributed import Client, LocalCluster

import vorn
import vorn.dask


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # set_as_default=False: the tests without a client must get the local scheduler.
    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        local_directory=str(tmp_path_factory.mktemp("dask")),
    ) as cluster, Client(cluster, set_as_default=False) as client:
        yield client


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Twenty small profiles of one clock, of different sizes and seeds."""
    folder = tmp_path_factory.mktemp("fleet")
    paths = []
    for index in range(20):
        path = folder / f"run-{index:02}.json"
        vorn.generate(tiles=2 + index % 5, supersteps=8 + index, seed=100 + index).write(path)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def expected_calibration(fleet):
    return vorn.calibrate([vorn.load(path) for path in fleet], "vorn21", "fleet-1")


@pytest.mark.parametrize("split_every", [2, 8, 32])
def test_calibrate_on_a_cluster_equals_one_machine(
    client, fleet, expected_calibration, split_every
):
    result = vorn.dask.calibrate(fleet, "vorn21", "fleet-1", client=client, split_every=split_every)
    assert result.database == expected_calibration.database
    pd.testing.assert_frame_equal(result.measurements, expected_calibration.measurements)


def test_calibrate_on_the_local_scheduler_equals_one_machine(fleet, expected_calibration):
    result = vorn.dask.calibrate(fleet, "vorn21", "fleet-1")
    assert result.database == expected_calibration.database


def test_calibrate_counts_a_repeated_path_twice(client, fleet):
    paths = fleet[:3] + fleet[:1]
    expected = vorn.calibrate(paths, "t", "b").database
    assert vorn.dask.calibrate(paths, "t", "b", client=client).database == expected
    single = vorn.calibrate(fleet[:3], "t", "b").database
    assert expected != single


def test_calibration_failures_are_those_of_one_machine(client, fleet, tmp_path):
    with pytest.raises(vorn.CalibrationError, match=r"^at least one profile is required$"):
        vorn.dask.calibrate([], "t", "b", client=client)
    other_clock = tmp_path / "other-clock.json"
    vorn.generate(tiles=2, supersteps=3, clock_hz=1_000_000_000).write(other_clock)
    # The odd clock sits in a later branch of the tree than the first profile.
    paths = fleet[:9] + [other_clock]
    for use in (client, None):
        with pytest.raises(vorn.CalibrationError, match=r"^profile clock frequencies differ$"):
            vorn.dask.calibrate(paths, "t", "b", client=use, split_every=3)


def test_a_document_that_cannot_be_read_raises_its_error_on_the_client(client, fleet, tmp_path):
    missing = str(tmp_path / "missing.json")
    broken = tmp_path / "broken.json"
    broken.write_text("{")
    for use in (client, None):
        with pytest.raises(FileNotFoundError) as raised:
            vorn.dask.calibrate(fleet[:3] + [missing], "t", "b", client=use)
        assert raised.value.filename == missing
        with pytest.raises(vorn.LoadError) as raised:
            vorn.dask.calibrate(fleet[:3] + [str(broken)], "t", "b", client=use)
        assert str(raised.value).startswith(f"{broken}: ")


QUERIES = [
    pytest.param({}, id="defaults"),
    pytest.param(
        dict(group_by="tile", kind="compute", sort_by="work_cycles", limit=2), id="two tiles each"
    ),
    pytest.param(dict(group_by="metadata", metadata_key="block", shared_clock=True), id="by block"),
]


@pytest.mark.parametrize("query", QUERIES)
def test_query_gives_each_profiles_groups_with_its_path(client, fleet, query):
    expected = []
    for path in fleet:
        groups = vorn.load(path).query(**query).groups
        groups.insert(0, "path", path)
        expected.append(groups)
    expected = pd.concat(expected, ignore_index=True)
    for use in (client, None):
        result = vorn.dask.query(fleet, client=use, **query)
        pd.testing.assert_frame_equal(result, expected)
    assert list(result["path"].unique()) == fleet


def test_query_checks_its_arguments_before_any_task(fleet):
    with pytest.raises(ValueError, match=r'^query: kind: expected one of .*, got "busy"$'):
        vorn.dask.query(fleet + ["no such file"], kind="busy")
    with pytest.raises(TypeError):
        vorn.dask.query(fleet, colour="red")


def test_query_over_no_profile_is_an_empty_frame():
    result = vorn.dask.query([])
    assert result.empty and list(result.columns) == ["path", *vorn.core.GROUP_COLUMNS]


@pytest.mark.parametrize("with_steps", [False, True])
def test_samples_are_every_profiles_samples_with_its_path(client, fleet, with_steps):
    paths = fleet[:4]
    frame = vorn.dask.samples(paths, with_steps=with_steps)
    assert frame.npartitions == len(paths)
    for use in (client, None):
        result = frame.compute() if use is None else use.compute(frame, sync=True)
        result = result.reset_index(drop=True)
        for path in paths:
            mine = result[result["path"] == path].drop(columns="path").reset_index(drop=True)
            expected = vorn.load(path).samples(with_steps=with_steps)
            pd.testing.assert_frame_equal(
                mine.astype({name: object for name in mine.select_dtypes("category")}),
                expected.astype({name: object for name in expected.select_dtypes("category")}),
            )
        assert len(result) == sum(vorn.load(path).sample_count for path in paths)


def test_samples_add_up_on_dask_as_in_pandas(fleet):
    frame = vorn.dask.samples(fleet[:3], with_steps=True)
    on_dask = frame.groupby("kind", observed=True)["duration"].sum().compute()
    every = pd.concat(
        [vorn.load(path).samples(with_steps=True) for path in fleet[:3]], ignore_index=True
    )
    expected = every.astype({"kind": object}).groupby("kind")["duration"].sum()
    assert {str(kind): int(total) for kind, total in on_dask.items()} == expected.to_dict()


def test_a_profile_travels_to_the_workers_and_back(client, fleet):
    profile = vorn.load(fleet[5])
    [remote] = client.scatter([profile])
    count = client.submit(lambda given: given.query(kind="compute").totals, remote).result()
    assert count == profile.query(kind="compute").totals
    back = client.submit(lambda given: given, remote).result()
    pd.testing.assert_frame_equal(back.samples(), profile.samples())


TOTALS_QUERIES = [
    pytest.param({}, id="every sample"),
    pytest.param(dict(kind="compute", tiles=[0, 1]), id="compute on two tiles"),
    pytest.param(dict(at_offset=5000, shared_clock=True), id="at an offset"),
]


@pytest.mark.parametrize("query", TOTALS_QUERIES)
def test_totals_are_each_profiles_query_totals_in_a_row(client, fleet, query):
    expected = pd.DataFrame.from_records(
        [{"path": path, **vorn.load(path).query(**query).totals} for path in fleet]
    )
    for use in (client, None):
        result = vorn.dask.totals(fleet, client=use, **query)
        pd.testing.assert_frame_equal(result, expected)
    assert list(result["path"]) == fleet
    # The filters count: the fleet has samples of other kinds and tiles.
    if query.get("kind"):
        assert (result["matched_sample_count"] < result["sample_count"]).all()


def test_totals_check_their_arguments_before_any_task(fleet):
    with pytest.raises(ValueError, match=r'^query: kind: expected one of .*, got "busy"$'):
        vorn.dask.totals(fleet + ["no such file"], kind="busy")
    # Grouping plays no part in totals, so it is no argument of theirs.
    with pytest.raises(TypeError):
        vorn.dask.totals(fleet, group_by="tile")
    empty = vorn.dask.totals([])
    assert empty.empty
    assert list(empty.columns) == ["path", *vorn.load(fleet[0]).query().totals]


def test_exchanges_are_every_profiles_boundaries_with_its_path(client, fleet):
    paths = fleet[:5]
    frame = vorn.dask.exchanges(paths)
    assert frame.npartitions == len(paths)
    expected = []
    for path in paths:
        boundaries = vorn.load(path).exchanges().boundaries
        assert len(boundaries) > 0
        boundaries.insert(0, "path", path)
        expected.append(boundaries)
    expected = pd.concat(expected, ignore_index=True)
    for use in (client, None):
        result = frame.compute() if use is None else use.compute(frame, sync=True)
        result = result.reset_index(drop=True)
        # The frame's declared types are those its partitions have.
        assert dict(result.dtypes.drop("path")) == dict(frame.dtypes.drop("path"))
        assert result["scheduled_event_cycles"].dtype == "Int64"
        pd.testing.assert_frame_equal(result.astype({"path": object}), expected)
    by_path = frame.groupby("path", observed=True)["arrival_spread_cycles"].sum().compute()
    assert {str(path): int(total) for path, total in by_path.items()} == {
        path: int(group["arrival_spread_cycles"].sum())
        for path, group in expected.groupby("path")
    }
    with pytest.raises(ValueError, match="at least one path"):
        vorn.dask.exchanges([])


def test_exchanges_of_a_document_that_cannot_be_read_raise_on_the_client(client, fleet, tmp_path):
    missing = str(tmp_path / "missing.json")
    frame = vorn.dask.exchanges(fleet[:2] + [missing])
    for use in (client, None):
        with pytest.raises(FileNotFoundError):
            frame.compute() if use is None else use.compute(frame, sync=True)
