"""Mutations of QOV2 containers: appends, metadata updates, footer rewrites and compaction. The
resulting files are checked byte by byte against layouts derived here, and their footers are read
back with the Python decoder (independent of the extension's encoder)."""

from __future__ import annotations

import contextlib
import os
import resource
import signal
import stat
import struct

import numpy as np
import pytest

from qov_native import PyQovFile
from qov_native.footer import (
    BatchLocation,
    FieldDescriptor,
    FieldLayer,
    Footer,
    Node,
    encode_footer,
    read_footer,
)

MUTATIONS = {
    "append_items": lambda f: f.append_items([b"x"], [1]),
    "append_field_layer": lambda f: f.append_field_layer("l", "x", "int32", [b"y"]),
    "update_metadata": lambda f: f.update_metadata({"a": "1"}),
    "update_tree": lambda f: f.update_tree(),
    "compact": lambda f: f.compact(),
}


def trailer(path) -> tuple[int, int]:
    with open(path, "rb") as f:
        f.seek(-16, os.SEEK_END)
        return struct.unpack("<QQ", f.read(16))


def assert_footer_is_last(path):
    """The file ends with the footer followed by its trailer, nothing after."""
    offset, length = trailer(path)
    assert os.path.getsize(path) == offset + length + 16


def make_qov2(
    path, batches, *, total_items=None, overflow=(), layers=(), metadata=(), footer_pad=b""
):
    """A QOV2 file with opaque batch bytes; `overflow` and each layer's batches follow the base
    batches in the data area."""
    pos = 0
    data = b""

    def place(chunks):
        nonlocal pos, data
        locs = []
        for chunk, rows in chunks:
            locs.append(BatchLocation(pos, len(chunk), rows))
            pos += len(chunk)
            data += chunk
        return locs

    base = place(batches)
    over = place(overflow)
    field_layers = [
        FieldLayer(name, [FieldDescriptor(n, t)], place([(b, 0) for b in bs]))
        for name, n, t, bs in layers
    ]
    footer = Footer(
        embedding_dim=4,
        total_items=(
            sum(r for _, r in batches) + sum(r for _, r in overflow)
            if total_items is None
            else total_items
        ),
        nodes=[Node(centroid=np.zeros(4, np.float32), batch_index=0)],
        batches=base,
        overflow_batches=over,
        field_layers=field_layers,
        metadata=list(metadata),
    )
    enc = encode_footer(footer) + footer_pad
    with open(path, "wb") as f:
        f.write(b"QOV2\0\0\0\0" + data + enc + struct.pack("<QQ", 8 + len(data), len(enc)))
    return str(path)


@pytest.fixture
def qov2(tmp_path):
    return make_qov2(tmp_path / "c.qov", [(b"B" * 4992, 30)])


def test_append_items_writes_after_the_old_footer_with_offsets_from_byte_8(qov2):
    assert trailer(qov2)[0] == 5000
    f = PyQovFile.open(qov2)
    batch = bytes(range(200)) * 5
    f.append_items([batch], [10])
    assert (f.total_items, f.num_overflow_batches) == (40, 1)
    assert f.fragmentation == pytest.approx(10 / 40)
    assert trailer(qov2)[0] == 6000
    assert_footer_is_last(qov2)
    footer = read_footer(qov2)
    assert footer.overflow_batches == [BatchLocation(4992, 1000, 10)]
    assert footer.total_items == 40
    with open(qov2, "rb") as raw:
        raw.seek(5000)
        assert raw.read(1000) == batch
    again = PyQovFile.open(qov2)
    assert again.read_overflow_batch(0) == batch
    assert again.read_base_batch(0) == b"B" * 4992
    assert (again.total_items, again.fragmentation) == (40, pytest.approx(0.25))


def test_several_appends_continue_back_to_back(qov2):
    f = PyQovFile.open(qov2)
    f.append_items([b"a" * 3, b"", b"b" * 5], [1, 0, 2])
    f.append_items([b"c" * 7], num_rows=[4])
    footer = read_footer(qov2)
    assert footer.overflow_batches == [
        BatchLocation(4992, 3, 1),
        BatchLocation(4995, 0, 0),
        BatchLocation(4995, 5, 2),
        BatchLocation(5000, 7, 4),
    ]
    assert trailer(qov2)[0] == 8 + 5007
    reopened = PyQovFile.open(qov2)
    assert [reopened.read_overflow_batch(i) for i in range(4)] == [b"aaa", b"", b"bbbbb", b"c" * 7]
    assert reopened.total_items == 37


def test_empty_append_rewrites_the_footer_in_place_and_cuts_the_file(tmp_path):
    # Another producer left 500 spare bytes inside footer_len; the rewrite drops them.
    path = make_qov2(tmp_path / "p.qov", [(b"data", 1)], footer_pad=b"\0" * 500)
    old_offset, old_len = trailer(path)
    f = PyQovFile.open(path)
    f.append_items([], [])
    offset, length = trailer(path)
    assert offset == old_offset and length < old_len
    assert_footer_is_last(path)
    assert PyQovFile.open(path).read_base_batch(0) == b"data"


def test_metadata_updates_replace_values_and_shrink_the_file(qov2):
    f = PyQovFile.open(qov2)
    f.update_metadata({"a": "1", "long": "v" * 5000})
    size = os.path.getsize(qov2)
    f.update_metadata({"a": "2", "long": "short"})
    assert os.path.getsize(qov2) < size - 4000
    assert_footer_is_last(qov2)
    assert PyQovFile.open(qov2).metadata == {"a": "2", "long": "short"}
    assert read_footer(qov2).metadata_dict() == {"a": "2", "long": "short"}
    assert f.metadata == {"a": "2", "long": "short"}


def test_append_field_layer_adds_one_descriptor_and_its_batches(qov2):
    f = PyQovFile.open(qov2)
    b1, b2 = b"first-batch", b"second"
    f.append_field_layer("community_id", "cid", "int32", [b1, b2])
    f.append_field_layer("empty", "e", "float32", [])
    assert f.field_layer_names == ["community_id", "empty"]
    reopened = PyQovFile.open(qov2)
    assert [reopened.read_field_layer_batch(0, i) for i in range(2)] == [b1, b2]
    layers = read_footer(qov2).field_layers
    assert layers[0] == FieldLayer(
        "community_id",
        [FieldDescriptor("cid", "int32")],
        [BatchLocation(4992, len(b1), 0), BatchLocation(4992 + len(b1), len(b2), 0)],
    )
    assert layers[1] == FieldLayer("empty", [FieldDescriptor("e", "float32")], [])
    assert reopened.total_items == 30


def test_compaction_moves_overflow_behind_the_base_batches(tmp_path):
    base = [(b"b0" * 50, 3), (b"b1" * 7, 2)]
    overflow = [(b"o0" * 9, 4), (b"o1", 1)]
    layer = ("cid", "c", "int32", [b"L0" * 4, b"L1"])
    path = make_qov2(
        tmp_path / "c.qov", base, overflow=overflow, layers=[layer], metadata=[("m", "v")]
    )
    f = PyQovFile.open(path)
    assert f.fragmentation == pytest.approx(5 / 10)
    f.compact()
    assert (f.num_base_batches, f.num_overflow_batches, f.fragmentation) == (4, 0, 0.0)
    chunks = [b for b, _ in base] + [b for b, _ in overflow] + layer[3]
    with open(path, "rb") as raw:
        content = raw.read()
    offset, length = trailer(path)
    assert content[:offset] == b"QOV2\0\0\0\0" + b"".join(chunks)
    assert_footer_is_last(path)
    footer = read_footer(path)
    starts = np.cumsum([0] + [len(c) for c in chunks])
    assert footer.batches == [
        BatchLocation(int(starts[i]), len(chunks[i]), r) for i, (_, r) in enumerate(base + overflow)
    ]
    assert footer.overflow_batches == []
    assert footer.field_layers[0].batches == [
        BatchLocation(int(starts[4 + i]), len(chunks[4 + i]), 0) for i in range(2)
    ]
    assert footer.total_items == 10 and footer.metadata_dict() == {"m": "v"}
    reopened = PyQovFile.open(path)
    assert [reopened.read_base_batch(i) for i in range(4)] == chunks[:4]
    assert [reopened.read_field_layer_batch(0, i) for i in range(2)] == chunks[4:]
    assert not os.path.exists(tmp_path / "c.qov.compact.tmp")


def test_compaction_without_overflow_touches_nothing(tmp_path):
    path = make_qov2(tmp_path / "c.qov", [(b"abc", 1)])
    before = open(path, "rb").read()
    mtime = os.stat(path).st_mtime_ns
    PyQovFile.open(path).compact()
    assert open(path, "rb").read() == before and os.stat(path).st_mtime_ns == mtime
    assert os.listdir(tmp_path) == ["c.qov"]


def test_compaction_keeps_the_permission_bits(tmp_path):
    path = make_qov2(tmp_path / "c.qov", [(b"abc", 1)], overflow=[(b"d", 1)])
    os.chmod(path, 0o640)
    PyQovFile.open(path).compact()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


@contextlib.contextmanager
def file_size_limit(limit):
    """New file contents stop at `limit` bytes: a write past it fails with EFBIG."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


def test_failed_compaction_leaves_the_file_and_the_object_untouched(tmp_path):
    path = make_qov2(tmp_path / "c.qov", [(b"abc" * 20, 1)], overflow=[(b"d", 1)])
    before = open(path, "rb").read()
    f = PyQovFile.open(path)
    # The rewrite fails after the checks, while its batches are copied.
    with file_size_limit(32):
        with pytest.raises(OSError, match=r"^File too large \(os error 27\)$"):
            f.compact()
    assert open(path, "rb").read() == before and os.listdir(tmp_path) == ["c.qov"]
    assert (f.num_base_batches, f.num_overflow_batches) == (1, 1)
    f.compact()
    assert PyQovFile.open(path).num_base_batches == 2


def test_compaction_through_a_symbolic_link_rewrites_the_file_it_names(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "links").mkdir()
    target = make_qov2(tmp_path / "data" / "c.qov", [(b"abc", 1)], overflow=[(b"d", 1)])
    link = tmp_path / "links" / "c.qov"
    link.symlink_to(target)
    f = PyQovFile.open(str(link))
    f.compact()
    assert os.readlink(link) == target
    assert sorted(os.listdir(tmp_path / "data")) == ["c.qov"]
    assert sorted(os.listdir(tmp_path / "links")) == ["c.qov"]
    compacted = PyQovFile.open(target)
    assert (compacted.num_base_batches, compacted.num_overflow_batches) == (2, 0)
    # Later writes through the link reach the same file.
    f.append_items([b"e"], [1])
    assert PyQovFile.open(target).read_overflow_batch(0) == b"e"
    assert open(link, "rb").read() == open(target, "rb").read()


@pytest.mark.parametrize("name", ["c.qov", "corpus.a", "data", ".hidden"])
def test_compaction_never_removes_or_writes_an_existing_file(tmp_path, name):
    path = make_qov2(tmp_path / name, [(b"abc", 1)], overflow=[(b"d", 1)])
    # Files at the names a temporary file might once have had, of this container and another's.
    planted = {
        f"{name}.compact.tmp",
        os.path.splitext(name)[0] + ".qov.compact.tmp",
        "corpus.qov.compact.tmp",
    }
    for other in planted:
        (tmp_path / other).write_bytes(b"unrelated " + other.encode())
    PyQovFile.open(path).compact()
    assert PyQovFile.open(path).num_base_batches == 2
    assert sorted(os.listdir(tmp_path)) == sorted({name, *planted})
    for other in planted:
        assert (tmp_path / other).read_bytes() == b"unrelated " + other.encode()


def test_compaction_with_an_unreadable_batch_fails_before_creating_the_temporary_file(tmp_path):
    path = make_qov2(tmp_path / "c.qov", [(b"abc", 1)], overflow=[(b"d", 1)])
    # Point the overflow batch past the end of the file.
    footer = read_footer(path)
    footer.overflow_batches = [BatchLocation(10_000, 5, 1)]
    enc = encode_footer(footer)
    with open(path, "wb") as f:
        f.write(b"QOV2\0\0\0\0abcd" + enc + struct.pack("<QQ", 12, len(enc)))
    before = open(path, "rb").read()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        PyQovFile.open(path).compact()
    assert open(path, "rb").read() == before
    assert os.listdir(tmp_path) == ["c.qov"]


@pytest.mark.parametrize("version", [1, 3])
@pytest.mark.parametrize("operation", sorted(MUTATIONS))
def test_read_only_versions_refuse_every_mutation(tmp_path, version, operation):
    enc = encode_footer(
        Footer(embedding_dim=4, nodes=[Node()], overflow_batches=[BatchLocation(0, 0, 1)])
    )
    header = bytearray(16 if version == 1 else 32)
    header[:4] = b"QOV%d" % version
    header[4:12] = struct.pack("<Q", len(enc))
    path = tmp_path / "r.qov"
    content = bytes(header) + enc + b"\0" * 5000
    path.write_bytes(content)
    f = PyQovFile.open(str(path))
    with pytest.raises(OSError) as info:
        MUTATIONS[operation](f)
    assert str(info.value) == (
        f"{operation} requires QOV2; this QOV{version} file is read-only in native \u2014 "
        "rewrite it with format_version=2 to enable mutation"
    )
    assert path.read_bytes() == content
    assert f.metadata == {} and f.num_overflow_batches == 1


def test_invalid_append_arguments_change_nothing(qov2):
    before = open(qov2, "rb").read()
    f = PyQovFile.open(qov2)
    with pytest.raises(OSError) as info:
        f.append_items([b"a", b"b"], [1])
    assert str(info.value) == "append_items: batch_data has 2 entries but num_rows has 1"
    for args, error in [
        (([b"a"], [1 << 32]), OverflowError),
        (([b"a"], [-1]), OverflowError),
        (([b"a"], ["1"]), TypeError),
        ((["a"], [1]), TypeError),
        ((b"a", [1]), TypeError),
    ]:
        with pytest.raises(error):
            f.append_items(*args)
    with pytest.raises(TypeError, match="updates"):
        f.update_metadata({"a": 1})
    with pytest.raises(TypeError, match="updates"):
        f.update_metadata([("a", "b")])
    with pytest.raises(TypeError, match="batch_data"):
        f.append_field_layer("n", "f", "int32", "not a list")
    assert open(qov2, "rb").read() == before
    assert (f.total_items, f.num_overflow_batches, f.metadata) == (30, 0, {})


def test_mutations_on_a_vanished_file_report_the_system_error(qov2):
    f = PyQovFile.open(qov2)
    os.remove(qov2)
    for operation in ("append_items", "append_field_layer", "update_metadata", "update_tree"):
        with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
            MUTATIONS[operation](f)
    assert (f.num_overflow_batches, f.num_field_layers, f.metadata, f.total_items) == (0, 0, {}, 30)
    assert not os.path.exists(qov2)


def test_a_footer_offset_inside_the_header_is_never_written_over(tmp_path):
    # The trailer places the footer at byte 4, over the header's zero padding: readable, but a
    # mutation writing there would destroy the header.
    enc = encode_footer(Footer(embedding_dim=4, nodes=[Node()]))
    path = tmp_path / "h.qov"
    content = b"QOV2" + enc + struct.pack("<QQ", 4, len(enc))
    path.write_bytes(content)
    f = PyQovFile.open(str(path))
    with pytest.raises(
        OSError, match="^Footer offset 4 lies inside the QOV2 header; refusing to write$"
    ):
        f.update_tree()
    assert path.read_bytes() == content
