#!/usr/bin/env python3
"""The build's post-link edit: harness/loader.py says what it does and why.

Usage: quiet_dynamic_section.py FILE..."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import loader  # noqa: E402

if __name__ == "__main__":
    sys.exit(loader.main_edit(sys.argv[1:]))
