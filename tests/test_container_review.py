"""Container faults found on review: each test below fails on the code as it stands."""

from __future__ import annotations

import struct
import subprocess
import sys

import numpy as np
import pytest

from qov_native import PyQovFile
from qov_native.footer import Footer, Node, encode_footer


@pytest.fixture
def qov2(tmp_path):
    """A minimal valid QOV2 file: header, no batches, footer, trailer."""
    enc = encode_footer(Footer(embedding_dim=4, nodes=[Node(centroid=np.zeros(4, np.float32))]))
    path = tmp_path / "c.qov"
    path.write_bytes(b"QOV2\0\0\0\0" + enc + struct.pack("<QQ", 8, len(enc)))
    return path


def test_empty_footer_past_the_end_fails_verification(tmp_path):
    # Reading zero bytes at an offset past the end never reaches the end of the file, so the
    # empty buffer goes on to verification, which refuses it.
    path = tmp_path / "z.qov"
    path.write_bytes(b"QOV2\0\0\0\0" + struct.pack("<QQ", 1000, 0))
    with pytest.raises(OSError, match="^FlatBuffers parse error: "):
        PyQovFile.open(str(path))


def test_a_path_with_a_nul_byte_does_not_open_its_prefix(qov2):
    # The operating system cannot name such a path; opening it must fail rather than open (and
    # later rewrite) the file named by the part before the NUL.
    with pytest.raises((OSError, ValueError)):
        PyQovFile.open(str(qov2) + "\0other")


CHILD_SHRINKING_ROWS = r"""
import sys
from qov_native import PyQovFile

f = PyQovFile.open(sys.argv[1])

class Shrinks:
    # Empties the num_rows list while it is being converted.
    def __init__(self, rows):
        self.rows = rows
    def __index__(self):
        self.rows.clear()
        return 1

rows = []
rows += [Shrinks(rows), 1, 1]
try:
    f.append_items([b"a", b"b", b"c"], rows)
except Exception:
    pass
print("survived")
"""


def test_num_rows_emptied_during_conversion_does_not_crash(qov2):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD_SHRINKING_ROWS, str(qov2)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0 and "survived" in proc.stdout, (
        f"child died with {proc.returncode}: {proc.stderr[-1000:]}"
    )
