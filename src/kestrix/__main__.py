"""``python -m kestrix``: the same as the ``kestrix`` command."""

import sys

from kestrix.cli import main

sys.exit(main())
