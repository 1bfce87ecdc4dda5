"""Round trips between the Python writer and the extension's reader, and between the two footer
encoders: write -> open -> read, and mutate (extension encoder) -> reopen (both decoders)."""

from __future__ import annotations

import os

import numpy as np
import pyarrow as pa
import pytest

from qov_native import PyQovFile, build_qov, decode_batch, encode_batch, encode_field_batch
from qov_native.checksums import KEY, format_checksums, parse_checksums
from qov_native.footer import read_footer, read_footer_bytes
from qov_native.writer import DATA_ALIGNMENT


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((6, 24)).astype(np.float32)
    x = centres[rng.integers(0, 6, 700)] + 0.3 * rng.standard_normal((700, 24)).astype(np.float32)
    return x.astype(np.float32)


def read_all_items(f: PyQovFile, dim: int) -> tuple[np.ndarray, np.ndarray]:
    ids, rows = [], []
    for b in range(f.num_base_batches):
        i, e = decode_batch(f.read_base_batch(b))
        assert e.shape[1] == dim
        ids.append(i)
        rows.append(e)
    return np.concatenate(ids), np.concatenate(rows)


def metadata_but_footer_digest(footer):
    """The metadata with the checksum record's footer digest left out: another encoder's footer
    bytes have another digest, while every batch digest must be carried unchanged."""
    out = footer.metadata_dict()
    if KEY in out:
        sums = parse_checksums(out[KEY])
        sums.footer = 0
        out[KEY] = format_checksums(sums)
    return out


def assert_same_footer(a, b):
    """Field-by-field equality of two decoded footers, arrays compared exactly."""
    assert (a.embedding_dim, a.total_items, a.root) == (b.embedding_dim, b.total_items, b.root)
    assert a.batches == b.batches and a.overflow_batches == b.overflow_batches
    assert a.field_layers == b.field_layers and a.build_params == b.build_params
    assert metadata_but_footer_digest(a) == metadata_but_footer_digest(b)
    assert len(a.nodes) == len(b.nodes)
    for x, y in zip(a.nodes, b.nodes):
        assert (x.children, x.bucket_ids, x.num_bits, x.num_items, x.batch_index) == (
            y.children,
            y.bucket_ids,
            y.num_bits,
            y.num_items,
            y.batch_index,
        )
        for name in ("hyperplanes", "centroid", "eigenvalues"):
            u, v = getattr(x, name), getattr(y, name)
            assert (u is None) == (v is None), name
            if u is not None:
                np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize(
    "version, quantization, compression",
    [
        (2, "float16", "none"),
        (2, "float32", "lz4"),
        (2, "float16", "zstd"),
        (1, "float32", "none"),
        (3, "float16", "none"),
    ],
)
def test_written_containers_read_back_item_for_item(
    tmp_path, corpus, version, quantization, compression
):
    path = str(tmp_path / "c.qov")
    footer = build_qov(
        path,
        corpus,
        num_bits=2,
        min_leaf_size=40,
        quantization=quantization,
        compression=compression,
        format_version=version,
        metadata={"source": "test", "ünï": "çødé"},
    )
    f = PyQovFile.open(path)
    assert (f.format_version, f.total_items, f.embedding_dim) == (version, 700, 24)
    assert f.num_base_batches == sum(1 for n in footer.nodes if n.is_leaf) > 4
    assert f.metadata == {"source": "test", "ünï": "çødé", KEY: footer.metadata_dict()[KEY]}
    assert f.fragmentation == 0.0
    ids, rows = read_all_items(f, 24)
    assert sorted(ids.tolist()) == list(range(700))
    expected = corpus.astype(np.float16).astype(np.float32) if quantization == "float16" else corpus
    np.testing.assert_array_equal(rows, expected[ids])
    # Each leaf names the batch holding exactly its items.
    for node in footer.nodes:
        if node.is_leaf:
            leaf_ids, _ = decode_batch(f.read_base_batch(node.batch_index))
            assert len(leaf_ids) == node.num_items
    # The stored batch is the compressed encoding, not the plain one.
    batch = f.read_base_batch(0)
    leaf_ids, _ = decode_batch(batch)
    plain = encode_batch(leaf_ids, corpus[leaf_ids], quantization=quantization)
    assert (batch == plain) == (compression == "none")
    assert_same_footer(read_footer(path), footer)


def test_header_versions_put_the_batches_on_a_4096_byte_boundary(tmp_path, corpus):
    path = str(tmp_path / "c.qov")
    footer = build_qov(path, corpus[:50], format_version=3)
    version, footer_bytes, data_start = read_footer_bytes(path)
    assert (version, data_start % DATA_ALIGNMENT) == (3, 0)
    with open(path, "rb") as raw:
        head = raw.read(data_start + 8)
    assert head[12:14] == b"\x01\x00" and head[32 : 32 + len(footer_bytes)] == footer_bytes
    assert set(head[32 + len(footer_bytes) : data_start]) <= {0}
    assert footer.batches[0].offset == 0
    assert PyQovFile.open(path).read_base_batch(0)[:8] == head[data_start:]


def test_arrow_input_gives_the_same_container_as_numpy(tmp_path, corpus):
    a, b = str(tmp_path / "a.qov"), str(tmp_path / "b.qov")
    build_qov(a, corpus)
    arrow = pa.FixedSizeListArray.from_arrays(pa.array(corpus.ravel()), 24)
    build_qov(b, pa.chunked_array([arrow.slice(0, 300), arrow.slice(300)]))
    assert open(a, "rb").read() == open(b, "rb").read()


def test_field_layers_follow_the_base_batches(tmp_path, corpus):
    path = str(tmp_path / "c.qov")
    labels = np.arange(700, dtype=np.int32) * 3
    build_qov(path, corpus, min_leaf_size=100, fields={"label": labels})
    f = PyQovFile.open(path)
    assert f.field_layer_names == ["label"]
    footer = read_footer(path)
    assert footer.field_layers[0].fields[0].arrow_type == "int32"
    for b in range(f.num_base_batches):
        ids, _ = decode_batch(f.read_base_batch(b))
        table = pa.ipc.open_stream(f.read_field_layer_batch(0, b)).read_all()
        np.testing.assert_array_equal(table.column("item_index").to_numpy(), ids)
        np.testing.assert_array_equal(table.column("label").to_numpy(), labels[ids])


def test_extension_rewrite_preserves_the_python_footer(tmp_path, corpus):
    """Python encoder -> extension decoder -> extension encoder -> Python decoder."""
    path = str(tmp_path / "c.qov")
    written = build_qov(
        path,
        corpus,
        num_bits=3,
        min_leaf_size=30,
        metadata={"k": "v"},
        fields={"f": np.ones(700, np.float32)},
    )
    PyQovFile.open(path).update_tree()
    rewritten = read_footer(path)
    assert rewritten.version == "2.0"
    assert rewritten.num_leaves == sum(1 for n in written.nodes if n.is_leaf)
    assert_same_footer(rewritten, written)


def test_mutated_containers_reopen_with_everything_in_place(tmp_path, corpus):
    path = str(tmp_path / "c.qov")
    build_qov(path, corpus[:500], min_leaf_size=60, quantization="float32")
    f = PyQovFile.open(path)
    base_before = [f.read_base_batch(i) for i in range(f.num_base_batches)]
    extra = [
        encode_batch(np.arange(500, 600), corpus[500:600], quantization="float32"),
        encode_batch(
            np.arange(600, 700), corpus[600:700], quantization="float16", compression="zstd"
        ),
    ]
    f.append_items(extra, [100, 100])
    cid = encode_field_batch(np.arange(700), "cid", pa.array(np.arange(700) % 5, type=pa.int32()))
    f.append_field_layer("community_id", "cid", "int32", [cid])
    f.update_metadata({"stage": "appended"})
    assert (f.total_items, f.fragmentation) == (700, pytest.approx(200 / 700))

    reopened = PyQovFile.open(path)
    assert (reopened.total_items, reopened.num_overflow_batches) == (700, 2)
    ids, rows = decode_batch(reopened.read_overflow_batch(1))
    np.testing.assert_array_equal(ids, np.arange(600, 700))
    np.testing.assert_array_equal(rows, corpus[600:700].astype(np.float16).astype(np.float32))
    assert reopened.read_field_layer_batch(0, 0) == cid
    assert reopened.metadata["stage"] == "appended"

    before_compact = read_footer(path)
    reopened.compact()
    after = PyQovFile.open(path)
    assert (after.num_base_batches, after.num_overflow_batches, after.fragmentation) == (
        len(base_before) + 2,
        0,
        0.0,
    )
    assert [after.read_base_batch(i) for i in range(len(base_before))] == base_before
    assert [after.read_base_batch(len(base_before) + i) for i in range(2)] == extra
    ids, rows = read_all_items(after, 24)
    assert sorted(ids.tolist()) == list(range(700))
    compacted = read_footer(path)
    # The tree, the counts and the metadata are carried through the rewrite unchanged.
    before_compact.batches = compacted.batches
    before_compact.overflow_batches = compacted.overflow_batches
    before_compact.field_layers[0].batches = compacted.field_layers[0].batches
    # The digests move with their batches: the former overflow batches' follow the base ones'.
    sums = parse_checksums(before_compact.metadata_dict()[KEY])
    sums.base += sums.overflow
    sums.overflow = []
    before_compact.metadata = [(k, v) for k, v in before_compact.metadata if k != KEY]
    before_compact.metadata.append((KEY, format_checksums(sums)))
    assert_same_footer(compacted, before_compact)
    assert (
        os.path.getsize(path)
        == compacted.batches[-1].offset
        + 8
        + len(extra[-1])
        + len(cid)
        + len(read_footer_bytes(path)[1])
        + 16
    )
