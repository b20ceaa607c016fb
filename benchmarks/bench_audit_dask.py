"""The dask engine against the processes engine, and the client's memory.

Run: python benchmarks/bench_audit_dask.py [--images N] [--rounds R] [--sources S]

1. Throughput: an audit with all four checks of 600 real-size images (the
   1-2 megapixel wallpaper crops of bench_audit.py) with the processes
   engine and 2 workers, against the dask engine on a 2-process
   LocalCluster: started beforehand and reused
   (``scheduler=``, Dask's cost per image), and started and closed by the run
   itself (``workers=2``). The sides run alternately; images/s per side.
2. Client memory: ``kestrix audit --from LIST --engine dask`` over a list of
   S (10^6) sources (paths to missing files, so the workers' share is small and
   the client's is what is measured), with the command's resident memory
   sampled from /proc as it runs.
3. Per-image cost of each check, one at a time in this process (docs/scaling.md).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from distributed import Client

from kestrix.audit import audit
from kestrix.audit.checks import default_checks
from kestrix.audit.engines import DaskEngine
from kestrix.audit.examine import run_checks
from kestrix.audit.sources import read_source

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_audit import crops  # noqa: E402  (the same wallpaper crops, cached)

CHECKS = default_checks()


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def throughput(paths: list[str], repeats: int) -> None:
    # The very cluster the engine starts for itself, kept running across runs.
    cluster = DaskEngine(workers=2)._local_cluster()
    sides = {
        "processes, 2 workers": lambda: audit(paths, engine="processes", workers=2),
        "dask, running cluster": lambda: audit(paths, engine="dask", scheduler=client),
        "dask, own cluster": lambda: audit(paths, engine="dask", workers=2),
    }
    rates: dict[str, list[float]] = {name: [] for name in sides}
    with cluster, Client(cluster, set_as_default=False) as client:
        list(audit(paths[:8], engine="dask", scheduler=client))  # workers import kestrix once
        print(f"load before: {load()}")
        for _ in range(repeats):
            for name, run in sides.items():
                start = time.perf_counter()
                count = sum(1 for _ in run())
                assert count == len(paths)
                rates[name].append(count / (time.perf_counter() - start))
                print(f"  {name:<24} {rates[name][-1]:6.1f} images/s   load {load()}", flush=True)
        print(f"load after:  {load()}")
    base = statistics.median(rates["processes, 2 workers"])
    print(f"\naudit of {len(paths)} images, all four checks (images/s; median of {repeats}, runs alternate)")
    for name, r in rates.items():
        runs = ", ".join(f"{x:.1f}" for x in r)
        rate = statistics.median(r)
        print(f"  {name:<24} {rate:7.1f}   / processes: {rate / base:5.2f}   [{runs}]")


def vm(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    raise KeyError(field)


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_memory(count: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        listing = Path(tmp) / "sources.txt"
        with open(listing, "w") as f:
            for i in range(count):
                f.write(f"{tmp}/missing/{i:09}.png\n")
        command = [sys.executable, "-m", "kestrix", "audit", "--from", str(listing), "--engine", "dask"]
        command += ["--workers", "2", "--checks", "valid", "-q"]
        start = time.perf_counter()
        run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        samples = []
        peak = 0
        cpu = 0.0
        while run.poll() is None:
            try:
                samples.append((time.perf_counter() - start, vm(run.pid, "VmRSS")))
                peak = vm(run.pid, "VmHWM")
                cpu = cpu_seconds(run.pid)
            except (OSError, KeyError):
                break
            time.sleep(0.5)
        _, err = run.communicate()
        elapsed = time.perf_counter() - start
    assert run.returncode == 1, err  # every source is a missing file
    print(f"\nclient memory, kestrix audit --engine dask over {count} listed sources ({elapsed:.0f} s)")
    print(f"  peak resident: {peak} MB")
    print(f"  client CPU (scheduler included): {cpu:.1f} s, {cpu / count * 1e6:.0f} us per record")
    print(
        "  resident (MB) by time: "
        + ", ".join(f"{t:.0f}s {m}" for t, m in samples[:: max(1, len(samples) // 12)])
    )


def check_costs(paths: list[str], repeats: int) -> None:
    datas = [read_source(p) for p in paths]
    megapixels = 0.0
    from PIL import Image

    for p in paths:
        with Image.open(p) as im:
            megapixels += im.width * im.height / 1e6
    print(
        f"\nper-image cost of each check, one process, one thread ({len(paths)} images, "
        f"{megapixels / len(paths):.2f} MP on average; best of {repeats})"
    )
    for check in [*CHECKS, "all four"]:
        checks = CHECKS if check == "all four" else (check,)
        best = min(_timed(datas, checks) for _ in range(repeats))
        print(f"  {check:<14} {best / len(datas) * 1e3:7.1f} ms")
    print(f"  load: {load()}")


def _timed(datas: list[bytes], checks: tuple[str, ...]) -> float:
    start = time.perf_counter()
    for data in datas:
        run_checks(data, checks)
    return time.perf_counter() - start


if __name__ == "__main__":
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--images", type=int, default=600)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sources", type=int, default=10**6)
    args = parser.parse_args()
    images = crops(args.images)
    client_memory(args.sources)
    check_costs(images[::3], 2)
    throughput(images, args.rounds)
