"""Counts whose allocation sizes cannot exist: a product of rows and runs (stability scores, the
ensemble's votes) that wraps around 2^64 or exceeds any allocation is refused with ValueError
before anything changes; one that is representable but far beyond memory raises MemoryError.
Counts a container file claims size nothing the file's bytes cannot back."""

import struct

import flatbuffers
import numpy as np
import pyarrow as pa
import pytest

from qov_native import (
    Collection,
    PyDensityClassifier,
    PyQovFile,
    PyQovSearcher,
    decode_batch,
    verify_container,
    write_container,
)
from qov_native.footer import FieldDescriptor, Footer, Node
from qov_native.updates import DELETED_LAYER
from qov_native.writer import (
    FieldLayerData,
    check_batch,
    check_field_batch,
    encode_batch,
    encode_ids_batch,
)

from conftest import footer_of_bare_nodes, run_with_workers


def rows(n, d=16):
    return np.random.default_rng(3).standard_normal((n, d)).astype(np.float32)


def state(c):
    return (c.is_fitted(), c.get_bucket_ids().tolist(), c.get_stability_scores().tolist(),
            c.get_isolation_scores().tolist(), str(c.report()))


# (rows, count, exception, message fragment). 16 x 2^63 and 8 x (2^61 + 1) wrap around 2^64
# (to 0 and to 8); 1 x 2^61 ids are 2^64 bytes; 1 x 2^50 ids fit the size type but no memory.
CASES = [
    (16, 2**63, ValueError, "16 x 9223372036854775808 values"),
    (8, 2**61 + 1, ValueError, "8 x 2305843009213693953 values"),
    (1, 2**61, ValueError, "1 x 2305843009213693952 values"),
    # The allocator is made to fail here: a sanitizer's allocator ends the process instead.
    pytest.param(1, 2**50, MemoryError, None, marks=pytest.mark.beyond_memory),
]


@pytest.mark.parametrize("n, seeds, error, fragment", CASES)
def test_stability_runs_beyond_memory_are_refused(n, seeds, error, fragment):
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=seeds)
    with pytest.raises(error, match=fragment):
        c.fit(rows(n))
    assert not c.is_fitted()


@pytest.mark.parametrize("n, seeds, error, fragment", CASES)
def test_ensemble_votes_beyond_memory_are_refused(n, seeds, error, fragment):
    c = PyDensityClassifier(16, num_bits=4)
    c.fit(rows(32))
    before = state(c)
    with pytest.raises(error, match=fragment):
        c.fit_ensemble(rows(n), num_seeds=seeds)
    assert state(c) == before


@pytest.mark.parametrize("method, args", [
    ("fit", ()), ("fit_raw_pca", ()), ("fit_itq", (3,)), ("fit_iterative", (2,)),
    ("fit_hierarchical", (2, 2)), ("fit_with_hyperplanes", (rows(4),)),
])
def test_every_scored_fit_checks_the_stability_runs_first(method, args):
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=2**61 + 1)
    with pytest.raises(ValueError, match="Stability scoring needs 8 x 2305843009213693953"):
        getattr(c, method)(rows(8), *args)
    assert not c.is_fitted()


def test_skipped_scores_need_no_room_for_stability_runs():
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=2**63, skip_isolation=True)
    c.fit(rows(16))
    assert c.is_fitted()
    assert np.all(c.get_stability_scores() == 1.0)


def test_saved_state_with_wrapping_hyperplane_counts_is_refused():
    # A state whose hyperplane rows x width wraps to 0 values (4 x 2^62) must not pass as a
    # classifier whose hyperplanes hold nothing: reading them would run far past the bytes.
    c = PyDensityClassifier(16, num_bits=4)
    c.fit(rows(32))
    state = bytearray(c._export_state())
    dim_at, rows_at, cols_at = 8, 72, 80
    assert int.from_bytes(state[dim_at:dim_at + 8], "little") == 16
    assert int.from_bytes(state[rows_at:rows_at + 8], "little") == 4
    assert int.from_bytes(state[cols_at:cols_at + 8], "little") == 16
    wide = (2**62).to_bytes(8, "little")
    state[dim_at:dim_at + 8] = wide
    state[cols_at:cols_at + 8] = wide
    del state[len(state) - 4 * 16 * 4:]  # the hyperplanes' own bytes
    target = PyDensityClassifier(16, num_bits=4)
    with pytest.raises(ValueError, match="Invalid classifier state: counts run past the end"):
        target._import_state(bytes(state))
    assert not target.is_fitted()


# ---- Claims in a container file ----------------------------------------------------------------
# A file's counts (total_items, a record batch's rows, a compressed buffer's decompressed length)
# are claims: no reader sizes an allocation by one before the file's bytes back it. A batch's
# compressed buffers may claim at most MAX_DECOMPRESSION_RATIO (1,000) decompressed bytes per byte
# the batch is long, in the searchers (C++) and in Python's decoding, checks and verify alike.


def zstd_zeros(n):
    """A Zstandard frame of n zero bytes in run-length blocks: 4 bytes per 128 KiB."""
    frame = bytearray(struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", n))
    left = n
    while True:
        size = min(left, 1 << 17)
        left -= size
        frame += (size << 3 | 1 << 1 | (left == 0)).to_bytes(3, "little") + b"\0"
        if left == 0:
            return bytes(frame)


def zero_batch(rows, dim, values_claim=None):
    """One Arrow IPC stream of `rows` rows of zeros (item ids and float32 values), its buffers
    compressed as tightly as Zstandard allows, so that a few kilobytes decompress to `rows` x
    (dim + 1) x 4 bytes; `values_claim` replaces the decompressed length the values buffer
    records. Written by hand: a real compressor would need the whole decompressed size in memory."""
    schema = pa.schema([("item_index", pa.uint32()), ("embedding", pa.list_(pa.float32(), dim))])
    sink = pa.BufferOutputStream()
    pa.ipc.new_stream(sink, schema).close()
    head = sink.getvalue().to_pybytes()[:-8]  # the schema message, without the end marker
    values = 4 * rows * dim
    # Buffers: ids' validity, ids, the list's validity, the values' validity, the values.
    contents = [None, (4 * rows, 4 * rows), None, None, (values, values_claim or values)]
    body, entries = b"", []
    for content in contents:
        data = b"" if content is None else struct.pack("<q", content[1]) + zstd_zeros(content[0])
        entries.append((len(body), len(data)))
        body += data + b"\0" * (-len(data) % 8)
    b = flatbuffers.Builder(256)
    b.StartObject(2)
    b.PrependInt8Slot(0, 1, 0)  # BodyCompression.codec = ZSTD
    compression = b.EndObject()
    vectors = []
    for pairs in (entries, [(rows, 0), (rows, 0), (rows * dim, 0)]):  # Buffer and FieldNode structs
        b.StartVector(16, len(pairs), 8)
        for first, second in reversed(pairs):
            b.PrependInt64(second)
            b.PrependInt64(first)
        vectors.append(b.EndVector())
    b.StartObject(4)  # RecordBatch
    b.PrependInt64Slot(0, rows, 0)
    b.PrependUOffsetTRelativeSlot(1, vectors[1], 0)
    b.PrependUOffsetTRelativeSlot(2, vectors[0], 0)
    b.PrependUOffsetTRelativeSlot(3, compression, 0)
    batch = b.EndObject()
    b.StartObject(4)  # Message
    b.PrependInt16Slot(0, 4, 0)  # metadata version 5
    b.PrependUint8Slot(1, 3, 0)  # a RecordBatch header
    b.PrependUOffsetTRelativeSlot(2, batch, 0)
    b.PrependInt64Slot(3, len(body), 0)
    b.Finish(b.EndObject())
    meta = bytes(b.Output())
    meta += b"\0" * (-len(meta) % 8)
    end = struct.pack("<Ii", 0xFFFFFFFF, 0)
    return head + struct.pack("<Ii", 0xFFFFFFFF, len(meta)) + meta + body + end


def bomb_container(path, rows, dim, values_claim=None):
    """A container whose one batch is zero_batch(rows, dim, values_claim); returns the batch."""
    data = zero_batch(rows, dim, values_claim)
    leaf = Node(centroid=np.zeros(dim, np.float32), batch_index=0, num_items=rows)
    footer = Footer(embedding_dim=dim, total_items=1, nodes=[leaf])
    write_container(path, footer, [data], [rows], check_batches=False)
    return data


# 4 MiB of values and 64 KiB of ids from about a kilobyte.
BOMB_ROWS, BOMB_DIM = 1 << 14, 64


def over_ratio(claimed, stored):
    return (f"record batch 0 buffer 4 brings the decompressed bytes claimed to {claimed}, more "
            f"than 1000 times the {stored} bytes stored")


def failure(call):
    """The message of the ValueError `call` raises, or None when it returns."""
    try:
        call()
    except ValueError as e:
        return str(e)
    return None


def readers(path, dim):
    """Every reader of a container's batches: name -> a call reading the file at `path`."""
    q = np.ones((1, dim), np.float32)
    return {
        "eager searcher": lambda: PyQovSearcher.open(path).search_batch(q),
        "lazy searcher": lambda: PyQovSearcher.open(path, lazy=True).search_batch(q),
        "eager collection": lambda: Collection.open(path).search(q),
        "lazy collection": lambda: Collection.open(path, mode="lazy").search(q),
    }


def test_a_decompression_bomb_is_refused_before_it_is_decompressed(tmp_path):
    path = str(tmp_path / "bomb.qov")
    data = bomb_container(path, BOMB_ROWS, BOMB_DIM)
    claimed = 4 * BOMB_ROWS * (BOMB_DIM + 1)
    assert claimed > 1000 * len(data)
    text = over_ratio(claimed, len(data))
    for name, read in readers(path, BOMB_DIM).items():
        assert failure(read) == "ipc batch: " + text, name
    assert failure(lambda: decode_batch(data)) == "batch: " + text
    assert failure(lambda: check_batch(data, BOMB_ROWS, BOMB_DIM)) == "batch: " + text
    assert verify_container(path).faults == [f"base batch 0: cannot be decoded ({text})",
                                             "items: 1 item ids are held by no batch (first 0)"]
    # The same bytes as a field layer's batch, beside a sound base batch.
    layered = str(tmp_path / "layer.qov")
    leaf = Node(centroid=np.zeros(4, np.float32), batch_index=0, num_items=1)
    write_container(layered, Footer(embedding_dim=4, total_items=1, nodes=[leaf]),
                    [encode_batch([0], np.ones((1, 4)))], [1],
                    field_layers=[FieldLayerData("f", [FieldDescriptor("f", "float")], [data])],
                    check_batches=False)
    assert verify_container(layered).faults == [
        f"field layer 'f' batch 0: cannot be decoded ({text})"
    ]
    assert failure(lambda: check_field_batch(data, None)) == "field batch: " + text
    with Collection.open(layered) as c:
        assert failure(c.fields) == f"field layer 'f' batch 0: {text}"


def test_dictionaries_count_towards_the_ratio(tmp_path):
    # A batch with a dictionary-encoded column beside its own: the dictionary (one string of
    # 8 MiB of zeros) is decompressed by the stream reader as well, so its claims count too.
    label = pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int32()),
                                           pa.array(["\0" * (8 << 20)]))
    embedding = pa.FixedSizeListArray.from_arrays(pa.array(np.ones(8, np.float32)), 4)
    batch = pa.record_batch([pa.array([0, 1], pa.uint32()), embedding, label],
                            names=["item_index", "embedding", "label"])
    sink = pa.BufferOutputStream()
    options = pa.ipc.IpcWriteOptions(compression="zstd")
    with pa.ipc.new_stream(sink, batch.schema, options=options) as writer:
        writer.write_batch(batch)
    data = sink.getvalue().to_pybytes()
    path = str(tmp_path / "d.qov")
    leaf = Node(centroid=np.zeros(4, np.float32), batch_index=0, num_items=2)
    write_container(path, Footer(embedding_dim=4, total_items=2, nodes=[leaf]), [data], [2],
                    check_batches=False)
    # Its offsets (two of 4 bytes) and its characters.
    text = (f"dictionary batch 0 buffer 2 brings the decompressed bytes claimed to "
            f"{8 + (8 << 20)}, more than 1000 times the {len(data)} bytes stored")
    for name, read in readers(path, 4).items():
        assert failure(read) == "ipc batch: " + text, name
    assert failure(lambda: decode_batch(data)) == "batch: " + text


@pytest.mark.parametrize("excess", [0, 1])
def test_the_ratio_limit_is_the_same_in_every_reader(tmp_path, excess):
    # The values buffer claims exactly what brings the batch to 1,000 times its length, or one
    # byte more. At the limit the claim passes (and the frame, which holds more, fails to fit);
    # one byte over, the C++ and the Python readers both refuse it before decompressing.
    stored = len(zero_batch(BOMB_ROWS, BOMB_DIM))
    at_limit = 1000 * stored - 4 * BOMB_ROWS
    path = str(tmp_path / "c.qov")
    data = bomb_container(path, BOMB_ROWS, BOMB_DIM, values_claim=at_limit + excess)
    assert len(data) == stored
    refused = over_ratio(1000 * stored + excess, stored)
    messages = [failure(read) for read in readers(path, BOMB_DIM).values()]
    messages.append(failure(lambda: decode_batch(data)))
    assert all(m is not None for m in messages)
    assert [m.endswith(refused) for m in messages] == [bool(excess)] * len(messages), messages


def claims_container(path, dim=4):
    """A container whose footer claims 2^31 items while its batch holds three rows: items 0,
    2^31 - 2 and 2^31 - 1, the second deleted (as Collection.delete records it)."""
    total = 1 << 31
    ids = np.array([0, total - 2, total - 1], np.uint32)
    rows = np.array([[1, 0], [1, 1], [0, 1]], np.float32) @ np.eye(2, dim, dtype=np.float32)
    leaf = Node(centroid=np.zeros(dim, np.float32), batch_index=0, num_items=3)
    footer = Footer(embedding_dim=dim, total_items=total, nodes=[leaf])
    deleted = FieldLayerData(DELETED_LAYER, [FieldDescriptor("item_index", "uint32")],
                             [encode_ids_batch(ids[1:2])], [1])
    write_container(path, footer, [encode_batch(ids, rows, quantization="float32")], [3],
                    field_layers=[deleted])
    return total


def test_a_footer_claiming_2_31_items_costs_only_the_rows_present(tmp_path):
    # verify used to count the ids in an array of total_items entries (16 GiB here), and
    # Collection kept its deletions and its rows per item id up to the largest (2 and 8 GiB).
    path = str(tmp_path / "claims.qov")
    total = claims_container(path)
    assert verify_container(path).faults == [
        f"items: {total - 3} item ids are held by no batch (first 1)"
    ]
    q = np.eye(1, 4, dtype=np.float32)
    for lazy in (False, True):
        ids = PyQovSearcher.open(path, lazy=lazy).search_batch(q, k=3)[0]
        assert ids.tolist() == [[0, total - 2, total - 1]]
    for mode in ("eager", "lazy"):
        with Collection.open(path, mode=mode) as c:
            assert c.search(q, k=3).ids.tolist() == [[0, total - 1, -1]]


# Reads a container with every reader (failures of the file are expected) and prints how far the
# interpreter's peak resident memory rose above where it stood once everything was imported.
READ_EVERYTHING = r"""
import re, sys
import numpy as np
from qov_native import Collection, PyQovSearcher, verify_container

def status(field):
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\s*(\d+)", f.read()).group(1))

path, dim = sys.argv[1], int(sys.argv[2])
q = np.ones((1, dim), np.float32)
start = status("VmRSS")
verify_container(path)
for lazy in (False, True):
    try:
        PyQovSearcher.open(path, lazy=lazy).search_batch(q)
    except ValueError:
        pass
for mode in ("eager", "lazy"):
    try:
        with Collection.open(path, mode=mode) as c:
            c.search(q)
    except ValueError:
        pass
print(status("VmHWM") - start)
"""


@pytest.mark.peak_memory
@pytest.mark.parametrize("kind", ["bomb", "claims"])
def test_reading_a_hostile_file_stays_within_its_bytes(tmp_path, kind):
    # A 17 KB batch decompressing to 520 MiB (the searchers decoded and copied it, verify too);
    # a footer claiming 2^31 items (verify's id counts, Collection's per-id tables).
    path = str(tmp_path / f"{kind}.qov")
    if kind == "bomb":
        rows, dim = 1 << 21, 64
        bomb_container(path, rows, dim)
    else:
        dim = 4
        claims_container(path, dim)
    growth_kib = int(run_with_workers(READ_EVERYTHING, path, dim))
    assert growth_kib < 100_000, growth_kib


def test_a_small_footer_cannot_claim_much_once_decoded(tmp_path):
    # One node table without a centroid, listed 300 times in a 65535-wide index: about 1.3 KB
    # that decoding would turn into 300 zero centroids of 256 KiB (79 MB). A footer may claim
    # 1,000 bytes per byte of its own, 64 MiB in any case.
    footer = footer_of_bare_nodes(300)
    assert 300 * 65535 * 4 > 64 << 20 > 1000 * len(footer)
    path = tmp_path / "f.qov"
    path.write_bytes(b"QOV2\0\0\0\0" + footer + struct.pack("<QQ", 8, len(footer)))
    message = f"FlatBuffers parse error: apparent size exceeds {64 << 20} bytes"
    with pytest.raises(OSError) as refused:
        PyQovFile.open(str(path))
    assert str(refused.value) == message
    assert verify_container(path).faults == [f"cannot be opened (OSError: {message})"]
