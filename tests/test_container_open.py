"""Opening containers and reading them back: the byte layouts of the three versions, the
footer decoding rules, the error table with its exact messages and the binding surface of
PyQovFile. Files are assembled here byte by byte (with the Python footer encoder), so the layout
under test is derived independently of the extension's reader."""

from __future__ import annotations

import struct

import numpy as np
import pytest

import qov_native._core as core
from conftest import footer_of_bare_nodes
from qov_native import PyQovFile, QovInternalError
from qov_native.footer import (
    BatchLocation,
    BuildParams,
    FieldDescriptor,
    FieldLayer,
    Footer,
    Node,
    decode_footer,
    encode_footer,
    read_footer,
)


def leaf(batch_index=0, dim=4, **kw) -> Node:
    return Node(centroid=np.zeros(dim, np.float32), batch_index=batch_index, **kw)


def qov2_bytes(footer: Footer, data: bytes = b"", footer_pad: bytes = b"") -> bytes:
    """A QOV2 file: header, data area, footer (plus optional trailing bytes), trailer."""
    enc = encode_footer(footer) + footer_pad
    return b"QOV2\0\0\0\0" + data + enc + struct.pack("<QQ", 8 + len(data), len(enc))


def header_file(version: int, footer_bytes: bytes, data: bytes, num_chunks: int = 0) -> bytes:
    """A QOV1/QOV3 file with the batch area on the next 4096-byte boundary after the footer."""
    header_len = 16 if version == 1 else 32
    header = bytearray(header_len)
    header[:4] = b"QOV%d" % version
    header[4:12] = struct.pack("<Q", len(footer_bytes))
    if version == 3:
        header[12:14] = struct.pack("<H", num_chunks)
    end = header_len + len(footer_bytes)
    data_start = (end + 4095) // 4096 * 4096
    return bytes(header) + footer_bytes + b"\0" * (data_start - end) + data


def one_batch_footer(length: int, **kw) -> Footer:
    return Footer(
        embedding_dim=4,
        total_items=3,
        nodes=[leaf()],
        batches=[BatchLocation(0, length, 3)],
        **kw,
    )


@pytest.fixture
def write(tmp_path):
    counter = iter(range(10_000))

    def _write(content: bytes, name: str | None = None) -> str:
        path = tmp_path / (name or f"f{next(counter)}.qov")
        path.write_bytes(content)
        return str(path)

    return _write


# ---- Error table -------------------------------------------------------------------------------


def test_open_errors_have_exact_messages(write):
    zstd = header_file(
        1, encode_footer(one_batch_footer(0, build_params=BuildParams(compression="zstd"))), b""
    )
    chunked = header_file(3, encode_footer(one_batch_footer(0)), b"", num_chunks=2)
    cases = [
        (b"QOV", "File too small for a QOV magic"),
        (b"QOV2", "File too small for QOV2"),
        (b"QOV2" + b"\0" * 19, "File too small for QOV2"),
        (b"QOV3" + b"\0" * 16, "File too small for QOV3 header"),
        (b"QOV1" + b"\0" * 11, "File too small for QOV1 header"),
        (b"PK\x03\x04" + b"\0" * 40, "Invalid magic: expected QOV1/QOV2/QOV3, got [80, 75, 3, 4]"),
        (b"qov2" + b"\0" * 40, "Invalid magic: expected QOV1/QOV2/QOV3, got [113, 111, 118, 50]"),
        # Footer running past the end of the file, from the trailer and from the header.
        (b"QOV2\0\0\0\0" + struct.pack("<QQ", 8, 17), "failed to fill whole buffer"),
        (b"QOV2\0\0\0\0" + struct.pack("<QQ", 8, 1 << 62), "failed to fill whole buffer"),
        (b"QOV2\0\0\0\0" + struct.pack("<QQ", (1 << 64) - 8, 16), "failed to fill whole buffer"),
        (b"QOV1" + struct.pack("<Q", 1 << 63) + b"\0" * 4, "failed to fill whole buffer"),
        (
            chunked,
            "QOV3 file is split into 2 chunks; only single-chunk QOV3 is supported \u2014 "
            "concatenate the .qov.N chunks first",
        ),
        (
            zstd,
            'QOV1 file has compression="zstd"; only uncompressed batches are supported by the '
            "native reader",
        ),
    ]
    for content, message in cases:
        with pytest.raises(OSError) as info:
            PyQovFile.open(write(content))
        assert str(info.value) == message, content[:16]


def test_open_of_a_missing_path_reports_the_system_error(tmp_path):
    with pytest.raises(OSError) as info:
        PyQovFile.open(str(tmp_path / "missing.qov"))
    assert str(info.value) == "No such file or directory (os error 2)"
    with pytest.raises(OSError) as info:
        PyQovFile.open(str(tmp_path))
    assert str(info.value) == "Is a directory (os error 21)"


@pytest.mark.parametrize(
    "footer_bytes",
    [b"", b"\0" * 3, b"\xff" * 64, encode_footer(one_batch_footer(0))[:-8]],
    ids=["empty", "three-bytes", "garbage", "cut-short"],
)
def test_footer_failing_verification_is_a_parse_error(write, footer_bytes):
    content = b"QOV2\0\0\0\0" + footer_bytes + struct.pack("<QQ", 8, len(footer_bytes))
    with pytest.raises(OSError, match="^FlatBuffers parse error: "):
        PyQovFile.open(write(content))


def test_compression_value_is_shown_escaped(write):
    params = BuildParams(compression='a"b\\c\nd\x01')
    content = header_file(3, encode_footer(one_batch_footer(0, build_params=params)), b"")
    with pytest.raises(OSError) as info:
        PyQovFile.open(write(content))
    assert str(info.value) == (
        'QOV3 file has compression="a\\"b\\\\c\\nd\\u{1}"; only uncompressed batches are '
        "supported by the native reader"
    )


@pytest.mark.parametrize("version", [1, 2, 3])
def test_index_without_nodes_raises_the_internal_error(write, version):
    footer = Footer(embedding_dim=4, nodes=None)
    content = (
        qov2_bytes(footer) if version == 2 else header_file(version, encode_footer(footer), b"")
    )
    with pytest.raises(QovInternalError, match="^Index must have nodes$") as info:
        PyQovFile.open(write(content))
    assert not isinstance(info.value, Exception)


def test_hostile_footers_are_refused_before_decoding(write):
    # One node with a 4 MB hyperplane vector listed 1000 times in `nodes`: 4 GB once decoded.
    import flatbuffers

    b = flatbuffers.Builder(0)
    planes = b.CreateNumpyVector(np.zeros(1 << 20, dtype="<f4"))
    b.StartObject(9)
    b.PrependUOffsetTRelativeSlot(1, planes, 0)
    node = b.EndObject()
    b.StartVector(4, 1000, 4)
    for _ in range(1000):
        b.PrependUOffsetTRelative(node)
    nodes = b.EndVector()
    b.StartObject(11)
    b.PrependUOffsetTRelativeSlot(5, nodes, 0)
    b.Finish(b.EndObject())
    shared = bytes(b.Output())
    # 200000 nodes without centroids in a 65535-wide index: 52 GB of zero centroids.
    zeros = footer_of_bare_nodes(200_000)
    for footer_bytes in (shared, zeros):
        content = b"QOV2\0\0\0\0" + footer_bytes + struct.pack("<QQ", 8, len(footer_bytes))
        with pytest.raises(OSError, match="^FlatBuffers parse error: apparent size exceeds"):
            PyQovFile.open(write(content))


def test_footer_strings_must_be_utf8(write):
    footer = one_batch_footer(0, metadata=[("k", "v")])
    content = bytearray(qov2_bytes(footer))
    pos = content.index(b"\0k\0") + 1
    content[pos] = 0xFF
    with pytest.raises(OSError, match="^FlatBuffers parse error: a string is not valid UTF-8$"):
        PyQovFile.open(write(bytes(content)))


# ---- Layouts -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "version, footer_len, data_start",
    [(1, 100, 4096), (1, 4080, 4096), (1, 4081, 8192), (3, 4064, 4096), (3, 4065, 8192)],
)
def test_header_versions_start_their_batch_area_on_4096_byte_boundaries(
    write, version, footer_len, data_start
):
    batch = bytes(range(256)) * 3
    # The smallest footer that names one batch, padded to the length under test.
    minimal = Footer(
        nodes=[Node()],
        batches=[BatchLocation(0, len(batch), 3)],
        build_params=None,
        metadata=None,
        overflow_batches=None,
        field_layers=None,
        version=None,
    )
    enc = encode_footer(minimal)
    assert len(enc) <= footer_len
    footer_bytes = enc + b"\0" * (footer_len - len(enc))
    header_len = 16 if version == 1 else 32
    content = bytearray(data_start + len(batch))
    content[:4] = b"QOV%d" % version
    content[4:12] = struct.pack("<Q", footer_len)
    content[header_len : header_len + footer_len] = footer_bytes
    content[data_start:] = batch
    f = PyQovFile.open(write(bytes(content)))
    assert f.format_version == version
    assert f.read_base_batch(0) == batch


@pytest.mark.parametrize("num_chunks", [0, 1])
def test_single_chunk_qov3_opens(write, num_chunks):
    f = PyQovFile.open(
        write(header_file(3, encode_footer(one_batch_footer(5)), b"abcde", num_chunks))
    )
    assert (f.format_version, f.read_base_batch(0)) == (3, b"abcde")


def test_qov2_reads_batches_relative_to_byte_8_and_trusts_only_the_trailer(write):
    data = b"A" * 10 + b"B" * 7 + b"C" * 3
    footer = Footer(
        embedding_dim=4,
        total_items=9,
        nodes=[leaf()],
        batches=[BatchLocation(0, 10, 4), BatchLocation(10, 7, 5)],
        overflow_batches=[BatchLocation(17, 3, 0), BatchLocation(17, 0, 0)],
        field_layers=[FieldLayer("f", [FieldDescriptor("x", "int32")], [BatchLocation(10, 7, 0)])],
    )
    # Extra bytes after the footer are covered by footer_len and ignored by the reader.
    f = PyQovFile.open(write(qov2_bytes(footer, data, footer_pad=b"\xee" * 13)))
    assert [f.read_base_batch(0), f.read_base_batch(1)] == [b"A" * 10, b"B" * 7]
    assert [f.read_overflow_batch(0), f.read_overflow_batch(1)] == [b"C" * 3, b""]
    assert f.read_field_layer_batch(0, 0) == b"B" * 7


def test_batches_past_the_end_fail_without_allocating(write):
    footer = Footer(
        embedding_dim=4,
        nodes=[leaf()],
        batches=[
            BatchLocation(0, 4, 1),
            BatchLocation(0, 1 << 62, 1),
            BatchLocation((1 << 64) - 4, 8, 1),
            BatchLocation(1 << 40, 0, 0),
        ],
    )
    f = PyQovFile.open(write(qov2_bytes(footer, b"abcd")))
    assert f.read_base_batch(0) == b"abcd"
    for idx in (1, 2):
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            f.read_base_batch(idx)
    assert f.read_base_batch(3) == b""


def test_reads_see_the_file_as_it_is_now(write):
    path = write(qov2_bytes(one_batch_footer(3), b"xyz"))
    f = PyQovFile.open(path)
    with open(path, "r+b") as raw:
        raw.seek(8)
        raw.write(b"XYZ")
    assert f.read_base_batch(0) == b"XYZ"
    import os

    os.remove(path)
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        f.read_base_batch(0)
    # Indices out of range are refused without going to the file.
    with pytest.raises(IndexError):
        f.read_base_batch(1)


# ---- Footer decoding rules ---------------------------------------------------------------------


def test_properties_follow_the_footer(write):
    footer = Footer(
        embedding_dim=384,
        total_items=400,
        nodes=[leaf(dim=384)],
        batches=[BatchLocation(0, 0, 300)],
        overflow_batches=[BatchLocation(0, 0, 60), BatchLocation(0, 0, 40)],
        metadata=[("a", "1"), ("b", "x"), ("a", "2"), ("c", None), (None, "v")],
        field_layers=[FieldLayer("one"), FieldLayer("two")],
    )
    f = PyQovFile.open(write(qov2_bytes(footer)))
    assert (f.total_items, f.embedding_dim) == (400, 384)
    assert (f.num_base_batches, f.num_overflow_batches, f.num_field_layers) == (1, 2, 2)
    assert f.field_layer_names == ["one", "two"]
    assert f.metadata == {"a": "2", "b": "x"}
    assert f.fragmentation == pytest.approx(0.25)
    m = f.metadata
    m["a"] = "changed"
    assert f.metadata["a"] == "2"


@pytest.mark.parametrize(
    "total, overflow_rows, expected", [(0, [5], 0.0), (3, [1], np.float32(1) / np.float32(3))]
)
def test_fragmentation_is_a_single_precision_ratio(write, total, overflow_rows, expected):
    footer = Footer(
        embedding_dim=4,
        total_items=total,
        nodes=[leaf()],
        overflow_batches=[BatchLocation(0, 0, r) for r in overflow_rows],
    )
    assert PyQovFile.open(write(qov2_bytes(footer))).fragmentation == float(expected)


def test_repr_fills_the_template(write, tmp_path, monkeypatch):
    footer = Footer(
        embedding_dim=384,
        total_items=1000,
        nodes=[leaf(dim=384)],
        batches=[BatchLocation(0, 0, 250)] * 4,
        field_layers=[FieldLayer("cid")],
    )
    write(qov2_bytes(footer), name="x.qov")
    monkeypatch.chdir(tmp_path)
    f = PyQovFile.open("x.qov")
    assert (
        repr(f)
        == "QovFile(path='x.qov', items=1000, dim=384, base_batches=4, overflow=0, layers=1)"
    )
    assert f.path == "x.qov"


def test_absent_build_params_read_as_the_defaults(write):
    f = PyQovFile.open(
        write(header_file(1, encode_footer(one_batch_footer(0, build_params=None)), b""))
    )
    assert f.format_version == 1
    # The defaults become visible once the footer is written back by a QOV2 rewrite.
    f2 = write(qov2_bytes(one_batch_footer(0, build_params=None)))
    PyQovFile.open(f2).update_tree()
    assert read_footer(f2).build_params == BuildParams(10, 3, 4, 42, "float16", "none")
    f3 = write(qov2_bytes(one_batch_footer(0, build_params=BuildParams(5, 0, 0, 0, None, None))))
    PyQovFile.open(f3).update_tree()
    assert read_footer(f3).build_params == BuildParams(5, 0, 0, 0, "float16", "none")


def test_tree_decoding_rules_survive_a_rewrite(write):
    """Decode (extension) -> encode (extension) -> decode (Python) of the odd cases."""
    dim = 3
    nodes = [
        # Three children but only two bucket ids: the third child cannot be routed to.
        Node(
            children=[1, 2, 3],
            bucket_ids=[1, 0, 7],
            hyperplanes=np.arange(3, dtype=np.float32),
            num_bits=1,
            centroid=np.ones(dim, np.float32),
            eigenvalues=np.array([0.5], np.float32),
            num_items=9,
            depth=7,
        ),
        Node(batch_index=-5, centroid=None, num_items=4, depth=1),  # no centroid, negative index
        Node(batch_index=0, centroid=np.full(dim, 2.0, np.float32), num_items=5),
        Node(children=[4], bucket_ids=[3], centroid=np.zeros(dim, np.float32)),  # no hyperplanes
        Node(centroid=np.zeros(dim, np.float32), hyperplanes=np.zeros(0, np.float32)),
    ]
    nodes[0].bucket_ids = [1, 0]
    footer = Footer(
        embedding_dim=dim,
        total_items=9,
        root=0,
        nodes=nodes,
        batches=[BatchLocation(0, 0, 5)],
        version="1.7",
        num_leaves=99,
        metadata=[("k", "v1"), ("k", "v2")],
    )
    path = write(qov2_bytes(footer))
    PyQovFile.open(path).update_tree()
    back = read_footer(path)
    assert back.version == "2.0"
    assert back.num_leaves == 3  # nodes 1, 2 and 4: leaves, counted whether or not they hold items
    assert back.metadata == [("k", "v2")]
    n0, n1, n2, n3, n4 = back.nodes
    assert (n0.children, n0.bucket_ids, n0.depth, n0.num_bits, n0.num_items) == (
        [1, 2, 3],
        [1, 0],
        0,
        1,
        9,
    )
    np.testing.assert_array_equal(n0.hyperplanes, [0, 1, 2])
    np.testing.assert_array_equal(n0.eigenvalues, [0.5])
    assert n1.batch_index == -1 and n1.depth == 0
    np.testing.assert_array_equal(n1.centroid, np.zeros(dim))
    assert n2.batch_index == 0
    np.testing.assert_array_equal(n2.centroid, [2, 2, 2])
    assert n3.hyperplanes is None and n3.eigenvalues is None
    assert n4.hyperplanes is not None and len(n4.hyperplanes) == 0


# ---- Binding surface ---------------------------------------------------------------------------


def test_signatures_docstrings_and_registration_order():
    assert PyQovFile.__doc__ == (
        "Python wrapper for QovFile. QOV2 opens read-write; QOV1/QOV3 open read-only\n"
        "(append/update/compact raise on them)."
    )
    signatures = {
        "open": "(path)",
        "read_base_batch": "($self, batch_idx)",
        "read_overflow_batch": "($self, batch_idx)",
        "read_field_layer_batch": "($self, layer_idx, batch_idx)",
        "append_items": "($self, batch_data, num_rows)",
        "append_field_layer": "($self, name, field_name, arrow_type, batch_data)",
        "update_metadata": "($self, updates)",
        "update_tree": "($self)",
        "compact": "($self)",
    }
    for name, sig in signatures.items():
        assert getattr(PyQovFile, name).__text_signature__ == sig
    assert PyQovFile.open.__doc__.endswith("Open an existing QOV file (QOV1, QOV2, or QOV3).")
    assert PyQovFile.compact.__doc__.endswith(
        "Compact the file: merge overflow batches into base batches.\n"
        "Full rewrite \u2014 use when fragmentation is high."
    )
    docs = {
        "format_version": "File format version: 1, 2, or 3. Mutations require 2.",
        "total_items": "Total items in the file.",
        "fragmentation": "Fragmentation ratio (overflow_items / total_items).",
        "metadata": "Metadata as a Python dict.",
        "path": "File path.",
    }
    for name, doc in docs.items():
        assert getattr(PyQovFile, name).__doc__ == doc
    with pytest.raises(TypeError):
        PyQovFile()
    names = [n for n in vars(core) if n.startswith(("Py", "py_"))]
    assert names.index("PyQovFile") == names.index("py_build_knn_graph") + 1


def test_argument_errors(write):
    footer = Footer(
        embedding_dim=4,
        nodes=[leaf()],
        batches=[BatchLocation(0, 1, 1)],
        field_layers=[FieldLayer("f", [], [BatchLocation(0, 1, 0)])],
    )
    f = PyQovFile.open(write(qov2_bytes(footer, b"z")))
    with pytest.raises(TypeError, match="path"):
        PyQovFile.open(write(qov2_bytes(footer, b"z")).encode())
    with pytest.raises(OverflowError, match="batch_idx"):
        f.read_base_batch(-1)
    with pytest.raises(TypeError, match="batch_idx"):
        f.read_base_batch(0.0)
    out_of_range = [
        (lambda: f.read_base_batch(1), "batch_idx 1 out of range: the file has 1 base batches"),
        (
            lambda: f.read_overflow_batch(0),
            "batch_idx 0 out of range: the file has 0 overflow batches",
        ),
        (
            lambda: f.read_field_layer_batch(1, 0),
            "layer_idx 1 out of range: the file has 1 field layers",
        ),
        (
            lambda: f.read_field_layer_batch(0, 1),
            "batch_idx 1 out of range: field layer 0 has 1 batches",
        ),
    ]
    for call, message in out_of_range:
        with pytest.raises(IndexError) as info:
            call()
        assert str(info.value) == message
    assert f.read_field_layer_batch(layer_idx=0, batch_idx=0) == b"z"
    with pytest.raises(TypeError):
        f.read_base_batch(0, batch_idx=0)


def test_python_decoder_reads_what_the_python_encoder_wrote():
    footer = Footer(
        embedding_dim=2,
        total_items=5,
        root=1,
        nodes=[
            leaf(dim=2, num_items=5),
            Node(
                children=[0],
                bucket_ids=[(1 << 64) - 1],
                hyperplanes=np.ones(2, np.float32),
                num_bits=1,
                centroid=np.ones(2, np.float32),
            ),
        ],
        batches=[BatchLocation(1 << 40, 7, 5)],
        build_params=BuildParams(1, 2, 3, (1 << 64) - 1, "float32", "lz4"),
        metadata=[("a", "b")],
        field_layers=[FieldLayer("l", [FieldDescriptor("x", "int32")], [BatchLocation(1, 2, 3)])],
    )
    back = decode_footer(encode_footer(footer))
    assert back.num_leaves == 1
    back.num_leaves = None
    assert back.nodes[1].bucket_ids == [(1 << 64) - 1]
    assert back.root == 1 and back.build_params == footer.build_params
    assert back.batches == footer.batches and back.field_layers == footer.field_layers
