"""The core's subsystem folders depend on each other in one direction only.

Each folder may include headers from itself and from the folders below it; an include that runs
back up (say, the classifier reaching into the analyses) would tie the layers into a knot that
the per-folder libraries in CMakeLists.txt no longer describe.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CORE = ROOT / "core"

# What each folder may include besides itself (transitively closed).
ALLOWED = {
    "base": set(),
    "kernels": {"base"},
    "lsh": {"base", "kernels"},
    "classifier": {"base", "kernels", "lsh"},
    "analysis": {"base", "kernels", "lsh", "classifier"},
    "graph": {"base", "kernels"},
    "container": {"base", "kernels"},
    "search": {"base", "kernels", "container"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(not CORE.is_dir(), reason="needs the source tree")


def test_every_core_folder_has_a_place_in_the_order():
    folders = {p.name for p in CORE.iterdir() if p.is_dir()}
    assert folders == set(ALLOWED)
    stray = [p.name for p in CORE.iterdir() if p.is_file()]
    assert stray == [], "core/ holds only subsystem folders"


def test_no_include_runs_back_up():
    offences = []
    for source in sorted(CORE.rglob("*.[ch]pp")):
        folder = source.relative_to(CORE).parts[0]
        for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
            parts = Path(target).parts
            if parts[0] == "bindings" or parts[0] == "python":
                offences.append(f"{source.relative_to(ROOT)} includes {target}")
            elif parts[0] == "core":
                dep = parts[1]
                if dep != folder and dep not in ALLOWED[folder]:
                    offences.append(f"{source.relative_to(ROOT)} includes {target}")
    assert offences == []


def test_core_never_includes_python():
    for source in sorted(CORE.rglob("*.[ch]pp")):
        text = source.read_text(encoding="utf-8")
        assert "Python.h" not in text and "numpy/" not in text, source
