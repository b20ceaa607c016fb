#!/usr/bin/env bash
# Remakes docs/report.png: the report of the test suite's sample tree, as
# headless Chromium draws it. Needs kestrix[report] and chromium.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 -c "import sys; sys.path.insert(0, '$repo/tests'); from pathlib import Path; \
from report_images import make_tree; make_tree(Path('sample'))"
kestrix audit sample --output audit.jsonl --quiet --report report.html || true  # broken files: exit 1
chromium --headless --disable-gpu --no-sandbox --hide-scrollbars --window-size=1100,2300 \
    --screenshot="$work/shot.png" "file://$work/report.html" 2>/dev/null
python3 -c "from PIL import Image; Image.open('shot.png').convert('RGB').quantize(128).save('$repo/docs/report.png', optimize=True)"
