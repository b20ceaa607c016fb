"""Coverage-guided fuzzing of one image operation with atheris (libFuzzer).

    python fuzz/fuzz_image.py OPERATION CORPUS_DIR [LIBFUZZER_FLAGS...]
    python fuzz/fuzz_image.py --list

CORPUS_DIR receives the generated seeds and whatever the fuzzer finds; the
inputs under fuzz/regressions/OPERATION/ are replayed first. An input that
breaks the operation's contract, trips a sanitizer or outlasts -timeout is
saved under fuzz/regressions/OPERATION/: commit it with the fix, and the
regression test replays it from then on. Coverage comes from Pillow's
Python code, which parses every format; the native code is watched by the
sanitizers when run against a sanitized build (see .ci/sanitize)."""

from __future__ import annotations

import sys
import warnings
from pathlib import Path

import atheris

with atheris.instrument_imports():
    from PIL import Image

    Image.init()  # imports every format plugin, so all of them are instrumented

import contracts
import corpus

REGRESSIONS = Path(__file__).resolve().parent / "regressions"


def main() -> None:
    if sys.argv[1:2] == ["--list"]:
        print("\n".join(contracts.CHECKS))
        return
    if len(sys.argv) < 3 or sys.argv[1] not in contracts.CHECKS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(contracts.CHECKS)}}} CORPUS_DIR [LIBFUZZER_FLAGS...]")
    name, corpus_dir, flags = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
    check = contracts.CHECKS[name]
    saved = REGRESSIONS / name
    saved.mkdir(parents=True, exist_ok=True)
    corpus_dir.mkdir(parents=True, exist_ok=True)
    for i, data in enumerate(corpus.seeds()):
        (corpus_dir / f"seed-{i:04d}").write_bytes(data)

    Image.MAX_IMAGE_PIXELS = contracts.MAX_PIXELS
    # Decoders warn about much of what the fuzzer makes; only the answers count.
    warnings.simplefilter("ignore")
    # New finds go to the first directory, so the committed ones stay as they are.
    atheris.Setup([sys.argv[0], *flags, f"-artifact_prefix={saved}/", str(corpus_dir), str(saved)], check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
