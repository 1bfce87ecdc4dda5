"""Damaged and hostile containers: every truncation of small valid files and random byte changes
(Hypothesis) must end in a Python exception or a successful call, never in a crash, a hang or an
allocation the file cannot back, whether the file is read, mutated or searched; verifying a
changed file reports its failures as faults and raises nothing. The files are exercised in a child
interpreter so that a crash fails the test instead of taking pytest down."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from qov_native import PyQovFile, build_qov, encode_batch, verify_container, write_container
from qov_native.footer import FieldDescriptor, Footer, Node
from qov_native.writer import FieldLayerData

# Opens each file, touches every property, reads every batch, then tries the mutations on it;
# changed files (not truncated ones, which mostly fail at opening) are verified first.
# Prints one JSON line per file; a MemoryError counts as a failure (an allocation the file could
# not back), and so does any exception other than OSError and the internal-error exception.
CHILD = r"""
import json, os, shutil, sys
import numpy as np
from qov_native import PyQovFile, PyQovSearcher, QovInternalError, verify_container

EXPECTED = (OSError, QovInternalError)

def search(path):
    # The searcher reports every failure of the file, its tree or its batches as ValueError.
    for lazy in (False, True):
        try:
            s = PyQovSearcher.open(path, lazy=lazy)
            queries = np.ones((2, min(s.dim, 1 << 12)), np.float32)
            s.search_batch(queries, k=3, nprobe=1 << 20, return_routing=True)
            s.search_batch(queries, k=3, adaptive=True, max_probes=1 << 20)
        except ValueError:
            pass

def exercise(path):
    if mode == "mutate":
        verify_container(path, progress=False)  # reports the file's failures, raises none
    search(path)
    try:
        f = PyQovFile.open(path)
    except EXPECTED as e:
        return "open:" + type(e).__name__
    repr(f); f.metadata; f.field_layer_names; f.fragmentation; f.path
    f.total_items; f.embedding_dim; f.format_version
    for kind, count, read in (
        ("base", f.num_base_batches, f.read_base_batch),
        ("overflow", f.num_overflow_batches, f.read_overflow_batch),
    ):
        for i in range(min(count, 64)):
            try:
                read(i)
            except OSError:
                pass
    for layer in range(min(f.num_field_layers, 8)):
        try:
            f.read_field_layer_batch(layer, 0)
        except (OSError, IndexError):
            pass
    for mutate in (
        lambda: f.append_items([b"extra"], [1]),
        lambda: f.update_metadata({"k": "v"}),
        lambda: f.update_tree(),
        lambda: f.compact(),
    ):
        try:
            mutate()
        except OSError:
            pass
    try:
        PyQovFile.open(path)
    except EXPECTED:
        pass
    return "ok"

def run(path, data):
    with open(path, "wb") as out:
        out.write(data)
    try:
        outcome = exercise(path)
    except MemoryError:
        outcome = "FAIL:MemoryError"
    except BaseException as e:
        outcome = "FAIL:" + type(e).__name__ + ":" + str(e)[:200]
    tmp = os.path.splitext(path)[0] + ".qov.compact.tmp"
    if os.path.isdir(tmp):
        shutil.rmtree(tmp)
    return outcome

mode, source, scratch = sys.argv[1:4]
with open(source, "rb") as f:
    original = f.read()
if mode == "truncate":
    variants = ((n, original[:n]) for n in range(len(original)))
else:
    changes = json.loads(sys.argv[4])
    def mutate(edits):
        data = bytearray(original)
        for pos, value in edits:
            data[pos % len(data)] = value
        return bytes(data)
    variants = ((i, mutate(edits)) for i, edits in enumerate(changes))
for key, data in variants:
    print(json.dumps([key, run(scratch, data)]), flush=True)
"""


def run_child(*args: str) -> list:
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, *args], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, f"child died with {proc.returncode}: {proc.stderr[-2000:]}"
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    failures = [r for r in results if r[1].startswith("FAIL")]
    assert not failures, failures[:5]
    return results


def small_container(path, version: int) -> bytes:
    rng = np.random.default_rng(5)
    x = rng.standard_normal((24, 4)).astype(np.float32)
    build_qov(
        path,
        x,
        num_bits=1,
        min_leaf_size=8,
        format_version=version,
        metadata={"m": "v"},
        fields={"f": np.arange(24, dtype=np.int16)} if version == 2 else None,
    )
    if version == 2:
        PyQovFile.open(str(path)).append_items([encode_batch([24], x[:1])], [1])
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def containers(tmp_path_factory):
    root = tmp_path_factory.mktemp("damage")
    out = {}
    for version in (1, 2):
        path = root / f"valid{version}.qov"
        small_container(path, version)
        out[version] = str(path)
    return out


@pytest.mark.parametrize("version", [1, 2])
def test_every_truncation_fails_cleanly(containers, tmp_path, version):
    source = containers[version]
    size = len(open(source, "rb").read())
    results = run_child("truncate", source, str(tmp_path / "t.qov"))
    assert [r[0] for r in results] == list(range(size))
    # The whole file opens; every strict prefix of a QOV2 file loses its trailer and fails.
    assert PyQovFile.open(source).total_items > 0
    if version == 2:
        assert all(r[1].startswith("open:") for r in results)


edits = st.lists(
    st.tuples(st.integers(min_value=-4096, max_value=1 << 16), st.integers(0, 255)),
    min_size=1,
    max_size=6,
)


@settings(
    max_examples=6,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(batch=st.lists(edits, min_size=40, max_size=40), version=st.sampled_from([1, 2]))
def test_random_byte_changes_fail_cleanly(containers, tmp_path, batch, version):
    # Negative positions count from the end, where the QOV2 footer and trailer live.
    results = run_child("mutate", containers[version], str(tmp_path / "m.qov"), json.dumps(batch))
    assert len(results) == len(batch)


def field_stream(ids, name="f"):
    """A field-layer batch: an item_index column holding `ids` (an Arrow array) beside a column
    of values called `name` (bytes: a name that need not be UTF-8)."""
    batch = pa.record_batch([ids, pa.array(range(len(ids)))], names=["item_index", "\x7f"])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    data = sink.getvalue().to_pybytes()
    assert data.count(b"\x7f") == 1
    return data.replace(b"\x7f", name.encode() if isinstance(name, str) else name)


LAYER = "field layer 'f' batch 0"


U32 = pa.uint32()


@pytest.mark.parametrize(
    "tree, layer, faults",
    [
        # A footer without a node list: the extension refuses it with its internal error.
        (False, None, ["cannot be opened (QovInternalError: Index must have nodes)"]),
        (True, field_stream(pa.array(["a", "b"])),
         [f"{LAYER}: item_index column holds string, not integers"]),
        (True, field_stream(pa.array([0, None], U32)),
         [f"{LAYER}: item_index column holds 1 null values"]),
        # pyarrow decodes a column's name when it is asked for it.
        (True, field_stream(pa.array([0, 1], U32), name=b"\xff"),
         [f"{LAYER}: cannot be decoded (UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff "
          "in position 0: invalid start byte)"]),
    ],
    ids=["no nodes", "string ids", "null ids", "name not utf-8"],
)
def test_verify_reports_what_the_readers_raise_as_faults(tmp_path, tree, layer, faults):
    path = tmp_path / "v.qov"
    leaf = Node(centroid=np.zeros(4, np.float32), batch_index=0, num_items=2)
    footer = Footer(embedding_dim=4, total_items=2, nodes=[leaf] if tree else None)
    layers = [] if layer is None else [
        FieldLayerData("f", [FieldDescriptor("f", "int64")], [layer])
    ]
    write_container(path, footer, [encode_batch(np.arange(2), np.eye(2, 4))], [2],
                    field_layers=layers, check_batches=False)
    assert verify_container(path).faults == faults
