"""The dask engine on a real LocalCluster of two worker processes: the same
records as the local engines, workers killed mid-run, resume across engines,
fsspec URLs, and the message when Dask is missing."""

from __future__ import annotations

import ctypes
import json
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from collections import Counter
from pathlib import Path

import cloudpickle
import dask
import pytest
from distributed import Client, LocalCluster

from audit_tree import BAD, GOOD, make_tree, sources_of
from commands import kestrix
from kestrix.audit import READ, Job, audit, walk
from kestrix.audit.engines import DaskEngine

# The jobs below run on the workers, which cannot import this test module.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def _cluster() -> LocalCluster:
    # The engine's own local cluster settings (one task per worker at a time,
    # so a dying worker blames only the source it ran), one retry instead of
    # three to keep the worker-killing tests short, and a cluster whose nannies
    # failed to restart its workers fails the test instead of hanging it.
    settings = {
        "distributed.scheduler.worker-saturation": 1.0,
        "distributed.scheduler.allowed-failures": 1,
        "distributed.scheduler.no-workers-timeout": "60s",
    }
    with dask.config.set(settings):
        return LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")


@pytest.fixture(scope="module")
def cluster():
    with _cluster() as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    with Client(cluster, set_as_default=False) as client:
        # A test that killed a worker leaves its restart to the nanny.
        client.wait_for_workers(2, timeout=60)
        yield client


@pytest.fixture
def killing_client():
    """A cluster of the test's own: a worker it kills cannot slow or fail the next test."""
    with _cluster() as cluster, Client(cluster, set_as_default=False) as client:
        client.wait_for_workers(2, timeout=60)
        yield client


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    return make_tree(tmp_path_factory.mktemp("tree"))


@pytest.fixture(scope="module")
def many(tmp_path_factory) -> list[str]:
    """Forty small valid images, so a run lasts long enough to be cut into."""
    root = tmp_path_factory.mktemp("many")
    data = GOOD["gray.png"]
    for i in range(40):
        (root / f"{i:02}.png").write_bytes(data)
    return sorted(str(path) for path in root.iterdir())


def timeless(record: dict) -> dict:
    """The record without its timing, and without the object addresses that
    some messages hold ("<_io.BytesIO object at 0x7f...>")."""
    kept = {key: value for key, value in record.items() if key not in ("started", "elapsed")}
    return json.loads(re.sub(r" at 0x[0-9a-f]+", "", json.dumps(kept)))


def one_each(records) -> dict[str, dict]:
    records = list(records)
    counts = Counter(record["source"] for record in records)
    assert [source for source, n in counts.items() if n > 1] == []
    return {record["source"]: timeless(record) for record in records}


def slow_job(source: str) -> dict:
    time.sleep(0.05)
    return Job()(source)


def killer_job(source: str) -> dict:
    if source.endswith("kill-me"):
        os.kill(os.getpid(), signal.SIGKILL)
    return Job()(source)


def heap_reuse_job(source: str) -> dict:
    """Whether a freed 8 MB buffer's successor is mapped afresh: glibc's
    adaptive threshold keeps it on the heap after the first one."""

    class MallInfo2(ctypes.Structure):  # defined here: ctypes types do not pickle
        names = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
        _fields_ = [(name, ctypes.c_size_t) for name in names.split()]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    libc.mallinfo2.restype = MallInfo2
    libc.free(libc.malloc(8 << 20))
    before = libc.mallinfo2().hblks
    buffer = libc.malloc(8 << 20)
    mapped = libc.mallinfo2().hblks - before
    libc.free(buffer)
    return {"source": source, "elapsed": 0.0, "mapped": mapped}


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "mallinfo2"), reason="needs glibc 2.33 or newer")
@pytest.mark.skipif(
    hasattr(ctypes.CDLL(None), "__asan_init"), reason="the sanitizer's allocator replaces glibc's"
)
def test_workers_reuse_image_sized_buffers(client, caplog):
    # Dask's nannies pin glibc's thresholds low: each buffer is mapped and
    # faulted in afresh. The run says so on such a cluster...
    with caplog.at_level(logging.WARNING, logger="kestrix.audit"):
        [pinned] = DaskEngine(client).map(heap_reuse_job, ["x"])
    assert pinned["mapped"] == 1
    assert "MALLOC_TRIM_THRESHOLD_=65536" in caplog.text and "Scaling out" in caplog.text
    # ...and the cluster the engine starts for itself does not suffer it,
    # though this process's environment now holds the nannies' setting.
    assert os.environ.get("MALLOC_TRIM_THRESHOLD_") == "65536"
    [own] = DaskEngine(workers=1).map(heap_reuse_job, ["x"])
    assert own["mapped"] == 0


def test_same_records_as_the_threads_engine(tree, client, cluster):
    threads = one_each(audit(tree, engine="threads"))
    assert set(threads) == sources_of(tree, GOOD) | sources_of(tree, BAD)
    assert one_each(audit(tree, engine="dask", scheduler=client)) == threads
    assert one_each(audit(tree, engine="dask", scheduler=cluster.scheduler_address)) == threads


def test_a_worker_killed_mid_run_loses_and_repeats_no_source(many, killing_client):
    client = killing_client
    before = client.run(os.getpid)
    records = []
    for record in DaskEngine(client).map(slow_job, many):
        if not records:
            os.kill(next(iter(before.values())), signal.SIGKILL)
        records.append(record)
    assert one_each(records) == {source: timeless(Job()(source)) for source in many}
    client.wait_for_workers(2, timeout=60)
    assert set(client.run(os.getpid).values()) != set(before.values()), "no worker was restarted"


def test_a_source_that_kills_every_worker_ends_as_a_failure_and_the_run_goes_on(many, killing_client):
    client = killing_client
    sources = [*many[:30], many[30] + ".kill-me", *many[30:]]
    records = one_each(DaskEngine(client).map(killer_job, sources))
    assert set(records) == set(sources)
    killed = records.pop(many[30] + ".kill-me")
    assert killed["results"] == {} and killed["size"] is None
    assert killed["errors"][READ]["type"] == "KilledWorker"
    assert "died" in killed["errors"][READ]["message"]
    assert records == {source: timeless(Job()(source)) for source in many}


def test_file_urls_are_listed_on_the_client_and_read_on_the_workers(tree, cluster):
    url = tree.as_uri()
    run = kestrix("audit", url, "--engine", "dask", "--scheduler", cluster.scheduler_address, "-q")
    assert run.returncode == 1, run.stderr  # the broken files are failures
    records = one_each(json.loads(line) for line in run.stdout.splitlines()[1:])
    expected = {}
    for record in audit([Path(source).as_uri() for source in walk(tree)], engine="threads"):
        expected[record["source"]] = timeless(record)
    assert records == expected


def test_relative_paths_are_read_where_the_client_runs_and_keep_their_names(tree, client, monkeypatch):
    # The cluster's workers stay in the directory they started in, like an
    # external worker on another host.
    monkeypatch.chdir(tree.parent)
    relative = [os.path.relpath(source, tree.parent) for source in walk(tree)]
    assert not any(os.path.isabs(source) for source in relative)
    threads = one_each(audit(relative, engine="threads"))
    assert one_each(audit(relative, engine="dask", scheduler=client)) == threads
    assert sum(READ in record["errors"] for record in threads.values()) == 0


def test_resume_across_engines(tree, tmp_path):
    output = tmp_path / "audit.jsonl"
    first = kestrix("audit", tree / "sub", "--engine", "threads", "-o", output, "-q")
    assert first.returncode == 1, first.stderr
    kept = output.read_text()
    # No --scheduler: a local cluster of two worker processes, closed at the end.
    second = kestrix("audit", tree, "--engine", "dask", "--workers", "2", "-o", output, "--resume", "-q")
    assert second.returncode == 1, second.stderr
    text = output.read_text()
    assert text.startswith(kept)
    records = one_each(json.loads(line) for line in text.splitlines()[1:])
    assert set(records) == sources_of(tree, GOOD) | sources_of(tree, BAD)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--scheduler", "tcp://127.0.0.1:1"], "--scheduler needs --engine dask"),
        (["--engine", "dask", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"], "--workers sizes"),
    ],
)
def test_scheduler_usage_errors(tree, args, message):
    run = kestrix("audit", tree, *args)
    assert run.returncode == 2 and message in run.stderr


def test_an_unreachable_scheduler_is_a_one_line_error(tree):
    env = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"}
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "kestrix",
            "audit",
            str(tree),
            "--engine",
            "dask",
            "--scheduler",
            "tcp://127.0.0.1:1",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert run.returncode == 3  # aborted: the run could not be done at all
    assert "tcp://127.0.0.1:1" in run.stderr and "Traceback" not in run.stderr


def test_scheduler_arguments_are_checked():
    with pytest.raises(ValueError, match="scheduler= is for engine='dask'"):
        audit([], scheduler="tcp://127.0.0.1:1")
    with pytest.raises(TypeError, match="scheduler must be"):
        DaskEngine(scheduler=8786)  # type: ignore[arg-type]


def test_without_dask_the_engine_says_what_to_install_and_the_rest_works(tree):
    script = textwrap.dedent(
        f"""
        import sys
        for name in ("dask", "dask.distributed", "distributed"):
            sys.modules[name] = None
        from kestrix.audit import audit
        assert len(list(audit({str(tree)!r}))) == {len(GOOD) + len(BAD)}
        from kestrix.cli import main
        main(["audit", {str(tree)!r}, "--engine", "dask"])
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2, run.stderr
    assert "pip install 'kestrix[dask]'" in run.stderr
    assert "Traceback" not in run.stderr
