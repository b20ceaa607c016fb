"""is_plain_gray against its floor and the straightforward version, on
synthetic photo-like JPEGs and on real wallpapers.

Sides, run alternately in this process (the order rotates every round):
- ours: ImageTool.is_plain_gray;
- straightforward: the seven measurements with whole-image NumPy/OpenCV arrays;
- floor: the OpenCV calls any faithful version must make on the whole image
  (imdecode, grey conversion, Canny of grey, a new CLAHE's apply, Canny of
  its output). Time above it is what a side adds.

Real images come from Debian's wallpaper packages, unpacked into a git-ignored
cache (benchmarks/.cache/) by `--fetch` (apt-get download + dpkg-deb -x, no
root needed); without the cache only the synthetic images run. They cover
photographs and renderings as JPEG and graphics as PNG with and without alpha,
at 14.7 and about 2 megapixels.

Time: minimum and median of the rounds, and the median of the per-round
ratios, which suffers least from other load on the machine (/proc/loadavg is
printed before and after each image). Memory: each call runs in a fresh child
process that resets the kernel's peak-RSS mark (/proc/self/clear_refs) right
before it, so allocations inside OpenCV and NumPy count; "above decoded"
subtracts the decoded BGR image (h*w*3 bytes) every side holds.

    python benchmarks/bench_plain.py [--rounds N] [--fetch] [--quick] [--profile]
    python benchmarks/bench_plain.py --once SIDE PATH   # one call, e.g. under
        valgrind --tool=callgrind, whose instruction counts ignore the load
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import cv2
import numpy as np
from debian_images import CACHE, unpack

import kestrix.image

SYNTHETIC = [(4000, 3000), (1920, 1080)]
PACKAGES = ["plasma-workspace-wallpapers", "mate-backgrounds"]
# (label, path inside the unpacked packages)
REAL = [
    ("photo JPEG", "usr/share/backgrounds/mate/nature/Storm.jpg"),
    ("render JPEG", "usr/share/wallpapers/Volna/contents/images/5120x2880.jpg"),
    ("render JPEG", "usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg"),
    ("art JPEG", "usr/share/backgrounds/mate/abstract/Elephants.jpg"),
    ("graphic PNG", "usr/share/wallpapers/Altai/contents/images/5120x2880.png"),
    ("graphic PNG", "usr/share/wallpapers/Altai/contents/images/1080x1920.png"),
    ("graphic PNG+alpha", "usr/share/wallpapers/Kay/contents/images/5120x2880.png"),
    ("graphic PNG+alpha", "usr/share/wallpapers/Kay/contents/images/1080x1920.png"),
]


def photo_jpeg(width: int, height: int, noise: float, seed: int = 0) -> bytes:
    """Smooth gradients, sensor-like noise and a few hard edges."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), np.float32)
    img[..., 0] = 60 + 120 * x / width
    img[..., 1] = 80 + 100 * y / height
    img[..., 2] = 140 + 60 * np.sin(x / 300) * np.cos(y / 250)
    img += rng.normal(0, noise, img.shape).astype(np.float32)
    cv2.rectangle(img, (width // 5, height // 4), (width // 2, height // 2), (20, 200, 240), -1)
    cv2.circle(img, (3 * width // 4, 2 * height // 3), min(width, height) // 6, (230, 40, 30), 12)
    ok, buf = cv2.imencode(".jpg", np.clip(img, 0, 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 90])
    assert ok
    return buf.tobytes()


def decode(data: bytes) -> np.ndarray:
    return cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)


def clahe(gray: np.ndarray) -> np.ndarray:
    return cv2.createCLAHE(clipLimit=4.0, tileGridSize=(8, 8)).apply(gray)


def spectrum_ratio(gray: np.ndarray) -> float:
    magnitude = np.abs(np.fft.fftshift(np.fft.fft2(gray.astype(np.float64))))
    h, w = magnitude.shape
    cy, cx = h // 2, w // 2
    mask = np.ones((h, w), dtype=bool)
    r = min(h, w) // 20
    mask[cy - r : cy + r, cx - r : cx + r] = False
    total = np.sum(magnitude**2)
    high = np.sum(magnitude[mask] ** 2)
    return high / total if total > 0 else 0.0


def straightforward(data: bytes) -> dict[str, float]:
    img = decode(data)
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    std = np.std(gray)
    edges = cv2.Canny(gray, 10, 50)
    edge_ratio = np.count_nonzero(edges) / edges.size
    saturation = np.mean(cv2.cvtColor(img, cv2.COLOR_BGR2HSV)[:, :, 1])
    local_contrast = np.std(cv2.Laplacian(gray, cv2.CV_64F))
    high_freq_ratio = spectrum_ratio(gray)
    enhanced = clahe(gray)
    enhanced_edges = cv2.Canny(enhanced, 10, 50)
    values = {
        "std": (std, 1),
        "edge_ratio": (edge_ratio, 4),
        "saturation": (saturation, 2),
        "local_contrast": (local_contrast, 2),
        "high_freq_ratio": (high_freq_ratio, 6),
        "enhanced_edge_ratio": (np.count_nonzero(enhanced_edges) / enhanced_edges.size, 4),
        "enhanced_std": (np.std(enhanced), 1),
    }
    return {key: round(float(v), digits) for key, (v, digits) in values.items()}


def ours(data: bytes) -> dict[str, float]:
    return kestrix.image.ImageTool.is_plain_gray(data)[1]


def floor(data: bytes) -> None:
    img = decode(data)
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    del img
    cv2.Canny(gray, 10, 50)
    cv2.Canny(clahe(gray), 10, 50)


SIDES: dict[str, Callable[[bytes], object]] = {
    "ours": ours,
    "straightforward": straightforward,
    "floor": floor,
}


def profile(data: bytes, rounds: int) -> None:
    """Median wall and CPU time (all threads) of each step, the floor's and
    those the straightforward version adds, each run alone (OpenCV with its
    default thread count). CPU time suffers less from other load."""
    img = decode(data)
    gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    enhanced = clahe(gray)
    steps: dict[str, Callable[[], object]] = {
        "floor: imdecode": lambda: decode(data),
        "floor: grey conversion": lambda: cv2.cvtColor(img, cv2.COLOR_BGR2GRAY),
        "floor: Canny of grey": lambda: cv2.Canny(gray, 10, 50),
        "floor: CLAHE apply": lambda: clahe(gray),
        "floor: Canny of CLAHE": lambda: cv2.Canny(enhanced, 10, 50),
        "above: std of grey": lambda: np.std(gray),
        "above: HSV saturation mean": lambda: np.mean(cv2.cvtColor(img, cv2.COLOR_BGR2HSV)[:, :, 1]),
        "above: Laplacian std": lambda: np.std(cv2.Laplacian(gray, cv2.CV_64F)),
        "above: spectrum ratio": lambda: spectrum_ratio(gray),
        "above: edge counts": lambda: np.count_nonzero(enhanced),
        "above: std of CLAHE": lambda: np.std(enhanced),
    }
    wall: dict[str, list[float]] = {name: [] for name in steps}
    cpu: dict[str, list[float]] = {name: [] for name in steps}
    for _ in range(rounds):
        for name, step in steps.items():
            start, start_cpu = time.perf_counter(), time.process_time()
            step()
            wall[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - start_cpu)
    for name in steps:
        print(
            f"    {name:28s} wall median {statistics.median(wall[name]) * 1e3:8.1f} ms"
            f"  cpu median {statistics.median(cpu[name]) * 1e3:8.1f} ms"
        )


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} missing from /proc/self/status")


def child_peak(side: str, path: str) -> None:
    """Prints the peak RSS growth (bytes) of one call, measured in this fresh process."""
    data = Path(path).read_bytes()
    SIDES[side](photo_jpeg(64, 48, 2.0))  # load libraries and FFT plans outside the measurement
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status_bytes("VmRSS")
    SIDES[side](data)
    print(json.dumps(_status_bytes("VmHWM") - base))


def peak(side: str, path: str) -> int:
    out = subprocess.run(
        [sys.executable, __file__, "--child", side, path], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def images(quick: bool) -> list[tuple[str, bytes]]:
    found = [(f"synthetic photo JPEG {w}x{h}", photo_jpeg(w, h, 4.0)) for w, h in SYNTHETIC[quick:]]
    root = CACHE / "root"
    if not root.is_dir():
        print(f"(no real images: run with --fetch to unpack {', '.join(PACKAGES)} into {CACHE})")
        return found
    for label, rel in REAL[:2] if quick else REAL:
        path = root / rel
        if path.is_file():
            found.append((f"{label} {path.parent.parent.parent.name}/{path.name}", path.read_bytes()))
    return found


def ratios(wall: dict[str, list[float]], base: str) -> str:
    """ours/base from the best rounds, and the median of the per-round ratios."""
    per_round = statistics.median(x / y for x, y in zip(wall["ours"], wall[base], strict=True))
    return (
        f"ours/{base}: {min(wall['ours']) / min(wall[base]):.3f} (mins), {per_round:.3f} (median per round)"
    )


def loadavg() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument(
        "--fetch", action="store_true", help="download and unpack the wallpaper packages first"
    )
    parser.add_argument("--quick", action="store_true", help="one synthetic and two real images, no memory")
    parser.add_argument("--profile", action="store_true", help="also time each step alone")
    parser.add_argument("--once", nargs=2, metavar=("SIDE", "PATH"), help="run one side once on one file")
    parser.add_argument("--child", nargs=2, metavar=("SIDE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_peak(*args.child)
        return
    if args.once:
        SIDES[args.once[0]](Path(args.once[1]).read_bytes())
        return
    if args.fetch:
        unpack(PACKAGES)

    threads = cv2.getNumThreads()
    print(f"{os.cpu_count()} cores, OpenCV {cv2.__version__} with {threads} threads, NumPy {np.__version__}")
    for name, data in images(args.quick):
        img = decode(data)
        h, w = img.shape[:2]
        if ours(data) != straightforward(data):
            raise SystemExit(f"{name}: metrics differ: {ours(data)} != {straightforward(data)}")
        del img
        before = loadavg()
        wall: dict[str, list[float]] = {side: [] for side in SIDES}
        cpu: dict[str, list[float]] = {side: [] for side in SIDES}
        order = list(SIDES)
        for i in range(args.rounds):
            for side in order[i % 3 :] + order[: i % 3]:
                gc.collect()
                start, start_cpu = time.perf_counter(), time.process_time()
                SIDES[side](data)
                wall[side].append(time.perf_counter() - start)
                cpu[side].append(time.process_time() - start_cpu)
        print(
            f"{name}: {w}x{h} ({w * h / 1e6:.1f} MP, {len(data) / 1e6:.1f} MB), {args.rounds} rounds,"
            f" load {before} -> {loadavg()}; ms"
        )
        for side in SIDES:
            line = f"  {side:16s} wall min {min(wall[side]) * 1e3:7.1f}"
            line += f"  median {statistics.median(wall[side]) * 1e3:7.1f}"
            print(line + f"  cpu median {statistics.median(cpu[side]) * 1e3:7.1f}")
        print("  " + ratios(wall, "floor") + ";  " + ratios(wall, "straightforward"))
        if args.profile:
            profile(data, max(3, args.rounds // 2))
        if args.quick:
            continue
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
        try:
            peaks: dict[str, list[int]] = {side: [] for side in SIDES}
            for _ in range(3):
                for side in SIDES:
                    peaks[side].append(peak(side, f.name))
        finally:
            os.unlink(f.name)
        decoded = w * h * 3
        above = {side: statistics.median(p) - decoded for side, p in peaks.items()}
        print(
            "  peak above decoded (MiB): "
            + ", ".join(f"{side} {value / 2**20:.1f}" for side, value in above.items())
            + "; per decoded pixel: "
            + ", ".join(f"{side} {above[side] / (w * h):.2f}" for side in ("ours", "floor"))
        )


if __name__ == "__main__":
    main()
