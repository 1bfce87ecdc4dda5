"""Batches are checked where users write them and refused where the searchers read them.

The Python writer refuses, before it creates the file, any batch that is not one Arrow IPC stream
of the container's batch format with its declared row count, the container's dimension and no
nulls in item_index or the embedding column. The searchers refuse null slots (whose values are not
ids or coordinates) and compressed buffers that claim more decompressed bytes than their record
batch's rows can hold, before decompressing them."""

import struct

import numpy as np
import pyarrow as pa
import pytest

from qov_native import PyQovSearcher, build_qov
from qov_native.footer import FieldDescriptor, Footer, Node
from qov_native.writer import FieldLayerData, encode_batch, encode_field_batch, write_container

F32 = np.float32
DIM = 7


def stream(columns, names, compression=None):
    batch = pa.record_batch(columns, names=names)
    sink = pa.BufferOutputStream()
    options = pa.ipc.IpcWriteOptions(compression=compression)
    with pa.ipc.new_stream(sink, batch.schema, options=options) as w:
        w.write_batch(batch)
    return sink.getvalue().to_pybytes()


def embedding_column(rows, dim=DIM, values_type=pa.float32(), mask=None, value_nulls=()):
    flat = [float(v) for v in np.ones(rows * dim)]
    for i in value_nulls:
        flat[i] = None
    values = pa.array(flat, values_type)
    return pa.FixedSizeListArray.from_arrays(values, dim, mask=mask)


def batch(ids=(0, 1, 2), ids_type=pa.uint32(), id_nulls=False, **embedding):
    id_values = [None if id_nulls and i == 1 else v for i, v in enumerate(ids)]
    return stream([pa.array(id_values, ids_type), embedding_column(len(ids), **embedding)],
                  ["item_index", "embedding"])


def bomb(claim, rows=3, compression="zstd"):
    """A compressed batch whose embedding values buffer claims `claim` decompressed bytes."""
    data = encode_batch(np.arange(rows), np.ones((rows, DIM)), quantization="float32",
                        compression=compression)
    reader = pa.ipc.MessageReader.open_stream(pa.py_buffer(data))
    reader.read_next_message()
    body = reader.read_next_message().body.to_pybytes()
    prefix = struct.pack("<q", rows * DIM * 4)
    at = body.find(prefix)
    assert at >= 0 and body.find(prefix, at + 1) == -1
    at += data.find(body)
    return data[:at] + struct.pack("<q", claim) + data[at + 8:]


def footer(total_items=3, dim=DIM):
    node = Node(centroid=np.zeros(dim, F32), batch_index=0, num_items=total_items)
    return Footer(embedding_dim=dim, total_items=total_items, nodes=[node])


NULL_ROW = pa.array([False, True, False])

# (batch bytes, declared rows, message) of batches the writer refuses.
REFUSED = {
    "not arrow": (b"not an arrow stream", 1200, "batch 0: not a readable Arrow IPC stream"),
    "row count": (batch(), 4, "batch 0: holds 3 rows, but 4 are declared"),
    "int64 ids": (batch(ids_type=pa.int64()), 3,
                  "batch 0: needs an item_index column of type uint32"),
    "null id": (batch(id_nulls=True), 3, "batch 0: item_index column holds 1 null values"),
    "null row": (batch(mask=NULL_ROW), 3, "batch 0: embedding column holds 1 null values"),
    "null value": (batch(value_nulls=(5, 9)), 3, "batch 0: embedding column holds 2 null values"),
    "dimension": (batch(dim=DIM + 1), 3,
                  "batch 0: embedding list size 8 differs from the container's embedding_dim 7"),
    "float64": (batch(values_type=pa.float64()), 3,
                "batch 0: embedding values must be float16 or float32, got double"),
    "no embedding": (stream([pa.array([0, 1, 2], pa.uint32())], ["item_index"]), 3,
                     "batch 0: needs an embedding column of fixed-size lists"),
    "bomb": (bomb(2**31), 3, "batch 0: record batch 0 buffer 4 claims 2147483648 decompressed"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_writer_refuses_before_creating_the_file(tmp_path, case):
    data, rows, message = REFUSED[case]
    path = tmp_path / "c.qov"
    with pytest.raises(ValueError, match="^" + message):
        write_container(path, footer(), [data], [rows])
    assert not path.exists()


def test_writer_checks_overflow_and_field_layer_batches(tmp_path):
    good = batch()
    path = tmp_path / "c.qov"
    with pytest.raises(ValueError, match="^overflow batch 1: item_index column holds 1 null"):
        write_container(path, footer(), [good], [3], overflow_batches=[good, batch(id_nulls=True)],
                        overflow_rows=[3, 3])
    tag = [FieldDescriptor("tag", "string")]
    null_ids = stream([pa.array([0, None, 2], pa.uint32()), pa.array(["a", "b", "c"])],
                      ["item_index", "tag"])
    for layer, message in [
        (FieldLayerData("tag", tag, [null_ids], [3]),
         "field layer 'tag' batch 0: item_index column holds 1 null values"),
        (FieldLayerData("tag", tag, [encode_field_batch(np.arange(3), "tag", ["a"] * 3)], [2]),
         "field layer 'tag' batch 0: holds 3 rows, but 2 are declared"),
    ]:
        with pytest.raises(ValueError, match="^" + message):
            write_container(path, footer(), [good], [3], field_layers=[layer])
    assert not path.exists()


@pytest.mark.parametrize("compression", ["none", "lz4", "zstd"])
@pytest.mark.parametrize("quantization", ["float16", "float32"])
@pytest.mark.parametrize("values", ["zeros", "random"])
def test_writer_accepts_every_batch_it_encodes(tmp_path, compression, quantization, values):
    # Zeros compress to a sliver of their size: the bound follows the rows, not the ratio.
    rng = np.random.default_rng(2)
    x = np.zeros((300, DIM), F32) if values == "zeros" else rng.standard_normal((300, DIM))
    path = tmp_path / "c.qov"
    build_qov(path, x.astype(F32), min_leaf_size=16, quantization=quantization,
              compression=compression, fields={"n": list(range(300))})
    ids, _, _ = PyQovSearcher.open(str(path)).search_batch(np.ones((1, DIM), F32), k=3)
    assert ids.shape == (1, 3) and (ids >= 0).all()


def test_writer_keeps_writing_damaged_files_on_request(tmp_path):
    path = tmp_path / "c.qov"
    write_container(path, footer(), [b"not an arrow stream"], [1200], check_batches=False)
    assert path.exists()


# (batch bytes, message of the searchers' refusal).
UNREADABLE = {
    "null id": (batch(id_nulls=True), "item_index column holds 1 null values"),
    "null row": (batch(mask=NULL_ROW), "embedding column holds 1 null values"),
    "null value": (batch(value_nulls=(4,)), "embedding column holds 1 null values"),
    "bomb": (bomb(2**31), "ipc batch: record batch 0 buffer 4 claims 2147483648 decompressed "
                          "bytes, more than 3 rows of dimension 7 can hold"),
    "lz4 bomb": (bomb(2**40, compression="lz4"),
                 "ipc batch: record batch 0 buffer 4 claims 1099511627776 decompressed bytes, "
                 "more than 3 rows of dimension 7 can hold"),
    "negative claim": (bomb(-2), "ipc batch: record batch 0 buffer 4 claims -2 decompressed "
                                 "bytes, more than 3 rows of dimension 7 can hold"),
}


@pytest.mark.parametrize("case", sorted(UNREADABLE))
def test_searchers_refuse_nulls_and_oversized_buffers(tmp_path, case):
    data, message = UNREADABLE[case]
    path = str(tmp_path / "c.qov")
    write_container(path, footer(), [data], [3], check_batches=False)
    with pytest.raises(ValueError) as eager:
        PyQovSearcher.open(path)
    assert str(eager.value) == message
    lazy = PyQovSearcher.open(path, lazy=True)
    with pytest.raises(ValueError) as failure:
        lazy.search_batch(np.ones((1, DIM), F32))
    assert str(failure.value) == message


def test_a_buffer_within_its_rows_still_decodes(tmp_path):
    # The bound is the batch's own need: the exact decompressed length passes, and claiming less
    # than the frame holds is the codec's failure, not a refusal of the claim.
    path = str(tmp_path / "c.qov")
    write_container(path, footer(), [bomb(3 * DIM * 4)], [3])
    ids, _, _ = PyQovSearcher.open(path).search_batch(np.ones((1, DIM), F32), k=3)
    assert sorted(ids[0].tolist()) == [0, 1, 2]
