"""Checksums of batches and footers: damage that still decodes is caught by verify and by searchers
opened with verify=True, every writer and mutation keeps the digests current, and files without
checksums stay readable."""

from __future__ import annotations

import struct

import numpy as np
import pytest

from qov_native import (
    Collection,
    PyQovFile,
    build_qov,
    decode_batch,
    encode_batch,
    encode_field_batch,
    verify_container,
    write_container,
)
from qov_native.checksums import KEY, format_checksums, parse_checksums
from qov_native.cli import main as qov_main
from qov_native.footer import read_footer, read_footer_bytes
from qov_native.verify import NO_CHECKSUMS

DIM = 8
N = 64
FLIPS_PER_REGION = 32


def corpus() -> np.ndarray:
    return np.random.default_rng(11).standard_normal((N, DIM)).astype(np.float32)


def small_container(path, version: int = 2) -> None:
    """A few base batches with a field layer beside them; QOV2 files also get an overflow batch and
    a deletion layer, both written by the extension's mutations."""
    x = corpus()
    build_qov(path, x, min_leaf_size=16, format_version=version, metadata={"m": "v"},
              fields={"f": np.arange(N, dtype=np.int32)})
    if version == 2:
        extra = np.random.default_rng(12).standard_normal((4, DIM)).astype(np.float32)
        PyQovFile.open(str(path)).append_items([encode_batch(np.arange(N, N + 4), extra)], [4])
        with Collection.open(path) as c:
            c.delete([3])


def regions(path) -> list[tuple[str, int, int]]:
    """(name as verify names it, first byte, length) of every part of the file a reader reads."""
    version, footer_bytes, data_start = read_footer_bytes(path)
    footer = read_footer(path)
    out = [(f"base batch {b}", data_start + loc.offset, loc.length)
           for b, loc in enumerate(footer.batches)]
    out += [(f"overflow batch {b}", data_start + loc.offset, loc.length)
            for b, loc in enumerate(footer.overflow_batches)]
    out += [(f"field layer {layer.name!r} batch {b}", data_start + loc.offset, loc.length)
            for layer in footer.field_layers for b, loc in enumerate(layer.batches)]
    with open(path, "rb") as f:
        data = f.read()
    if version == 2:
        (footer_offset,) = struct.unpack_from("<Q", data, len(data) - 16)
        out += [("footer", footer_offset, len(footer_bytes)), ("trailer", len(data) - 16, 16)]
    else:  # the footer after a 16- or 32-byte header, whose bytes 4 to 11 hold its length
        out += [("footer", 16 if version == 1 else 32, len(footer_bytes)), ("header", 4, 8)]
    return out


def flipped(data: bytes, bit: int) -> bytes:
    out = bytearray(data)
    out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


def damage(path, where: str, byte: int = -20) -> None:
    """Flips the lowest bit of one byte of the part of the file named `where` (the last one of
    that name: layers may share a name)."""
    start, length = [(s, n) for name, s, n in regions(path) if name == where][-1]
    with open(path, "r+b") as f:
        f.seek(start + byte % length)
        value = f.read(1)[0]
        f.seek(start + byte % length)
        f.write(bytes([value ^ 1]))


def mismatch(check, where: str) -> bool:
    return any(fault.startswith(f"{where}: checksum mismatch (stored ") for fault in check.faults)


# Flipped validity bits make decoded item ids NaN before verify reports them.
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("version", [2, 1, 3])
def test_every_sampled_bit_flip_is_reported_by_verify_and_the_verifying_searcher(
    tmp_path, version
):
    """Bit flips across every batch, the footer and the trailer or header: verify reports each
    one and names the part it hit, and an eager collection opened with verify=True refuses the
    file, naming the batch, wherever it reads the damaged bytes (field layers other than deletions
    are never read by a searcher)."""
    source = tmp_path / "source.qov"
    small_container(source, version)
    original = source.read_bytes()
    assert verify_container(source).sound
    rng = np.random.default_rng(version)
    path = tmp_path / "flipped.qov"
    parts = regions(source)
    assert len(parts) >= 8
    for where, start, length in parts:
        for bit in rng.choice(8 * length, size=min(FLIPS_PER_REGION, 8 * length), replace=False):
            path.write_bytes(flipped(original, 8 * start + int(bit)))
            check = verify_container(path)
            if "batch" in where:
                assert mismatch(check, where), (where, int(bit), check.faults)
            else:
                assert any(fault.startswith(("footer:", "cannot be opened"))
                           for fault in check.faults), (where, int(bit), check.faults)
            if where.startswith("field layer 'f'"):
                continue
            expected = f"{where}: checksum mismatch" if "batch" in where else None
            with pytest.raises(ValueError, match=expected):
                Collection.open(path, verify=True).close()


def test_lazy_collection_checks_a_leaf_at_its_first_reading(tmp_path):
    path = tmp_path / "c.qov"
    small_container(path)
    x = corpus()
    with Collection.open(path, mode="lazy") as c:
        found = c.search(x, k=1, nprobe=1)
    ids = found.ids[:, 0]
    # The leaf of base batch 0 holds the best match of some rows and not of others.
    held = set(decode_batch(PyQovFile.open(str(path)).read_base_batch(0))[0].tolist())
    inside = [i for i in range(N) if ids[i] == i and i in held]
    outside = [i for i in range(N) if ids[i] == i and i not in held]
    assert inside and outside
    damage(path, "base batch 0")

    lazy = Collection.open(path, mode="lazy", verify=True)  # reads no batch of the tree
    assert lazy.cache_len == 0
    lazy.search(x[outside], k=1, nprobe=1)
    cached = lazy.cache_len
    for _ in range(2):  # refused at every reading, never cached
        with pytest.raises(
            ValueError, match=rf"^{path}: base batch 0: checksum mismatch \(stored [0-9a-f]{{16}}, "
        ):
            lazy.search(x[inside[:1]], k=1, nprobe=1)
        assert lazy.cache_len == cached > 0
    # Without verification the damaged leaf is searched as it is.
    with Collection.open(path, mode="lazy") as unchecked:
        unchecked.search(x[inside], k=1, nprobe=1)
    with pytest.raises(ValueError, match=rf"^{path}: base batch 0: checksum mismatch"):
        Collection.open(path, verify=True)  # eager: at opening


def keeps_current(path) -> None:
    check = verify_container(path)
    assert check.sound and check.notes == [], check.faults + check.notes
    with Collection.open(path, verify=True):
        pass
    with Collection.open(path, mode="lazy", verify=True) as c:
        c.search(corpus(), k=3, nprobe=1000)


def append_items(path):
    f = PyQovFile.open(str(path))
    ids = np.arange(f.total_items, f.total_items + 3)
    f.append_items([encode_batch(ids, np.ones((3, DIM), np.float32))], [3])
    return f"overflow batch {f.num_overflow_batches - 1}"


def append_field_layer(path):
    batch = encode_field_batch(np.arange(N), "g", np.arange(N))
    PyQovFile.open(str(path)).append_field_layer("g", "g", "int64", [batch, batch])
    return "field layer 'g' batch 1"


def update_metadata(path):
    PyQovFile.open(str(path)).update_metadata({"stage": "2", "m": "w"})
    return None


def update_tree(path):
    PyQovFile.open(str(path)).update_tree()
    return None


def compact(path):
    base = len(read_footer(path).batches)
    PyQovFile.open(str(path)).compact()
    return f"base batch {base}"  # the former overflow batch


def collection_add_and_delete(path):
    with Collection.open(path) as c:
        c.add(np.full((2, DIM), 0.5, np.float32), fields={"f": [7, 8]})
        c.delete([0, N + 5])
    return "field layer 'qov.deleted' batch 0"


def reindex(path):
    with Collection.open(path) as c:
        c.compact(reindex=True)
    return "base batch 0"


@pytest.mark.parametrize(
    "mutate",
    [append_items, append_field_layer, update_metadata, update_tree, compact,
     collection_add_and_delete, reindex],
)
def test_mutations_keep_the_checksums_current(tmp_path, mutate):
    path = tmp_path / "c.qov"
    small_container(path)
    written = mutate(path)
    keeps_current(path)
    assert parse_checksums(PyQovFile.open(str(path)).metadata[KEY])  # still one record
    if written is not None:  # the batch the mutation wrote is covered
        damage(path, written)
        assert mismatch(verify_container(path), written)


def test_compaction_carries_digests_over_without_recomputing_them(tmp_path):
    path = tmp_path / "c.qov"
    small_container(path)
    damage(path, "base batch 1")
    damage(path, "overflow batch 0")
    PyQovFile.open(str(path)).compact()
    base = len(read_footer(path).batches)
    check = verify_container(path)
    assert mismatch(check, "base batch 1") and mismatch(check, f"base batch {base - 1}")
    assert not mismatch(check, "footer") and len(check.faults) == 2, check.faults


def test_files_without_checksums_stay_readable_and_are_written_without_them(tmp_path, capsys):
    source = tmp_path / "source.qov"
    build_qov(source, corpus(), min_leaf_size=16)
    footer = read_footer(source)
    f = PyQovFile.open(str(source))
    path = tmp_path / "plain.qov"
    footer.metadata = [(k, v) for k, v in footer.metadata if k != KEY]
    write_container(
        path,
        footer,
        [f.read_base_batch(b) for b in range(f.num_base_batches)],
        [loc.num_rows for loc in footer.batches],
        checksums=False,
    )
    check = verify_container(path)
    assert check.sound and check.notes == [NO_CHECKSUMS]
    assert qov_main(["verify", str(path), "-q"]) == 0
    assert f"note: {NO_CHECKSUMS}" in capsys.readouterr().out
    with pytest.raises(ValueError, match=rf"^{path}: the file carries no checksums"):
        Collection.open(path, verify=True)
    for mutate in (append_items, append_field_layer, update_metadata, compact):
        mutate(path)
        assert KEY not in PyQovFile.open(str(path)).metadata
    check = verify_container(path)
    assert check.sound and check.notes == [NO_CHECKSUMS]


def without_last_base_digest(record: str) -> str:
    sums = parse_checksums(record)
    sums.base.pop()
    return format_checksums(sums)


@pytest.mark.parametrize(
    "entry, fault",
    [
        (lambda r: ("qov.xxh2", r), "footer holds a damaged checksum record"),
        (lambda r: (KEY, r.replace("xxh3/1", "xxh3/3")), "version is '3'"),
        (lambda r: (KEY, r.replace(" base ", " bass ")), 'expected "base"'),
        (lambda r: (KEY, r[:-1] + "G"), "is not a digest of 16 lowercase hexadecimal digits"),
        (lambda r: (KEY, without_last_base_digest(r)), "digests for {n} base batches"),
    ],
    ids=["key", "version", "word", "digit", "count"],
)
def test_a_damaged_checksum_record_is_a_fault_not_a_missing_one(tmp_path, entry, fault):
    source = tmp_path / "source.qov"
    x = corpus()
    build_qov(source, x, min_leaf_size=16)
    footer = read_footer(source)
    f = PyQovFile.open(str(source))
    batches = [f.read_base_batch(b) for b in range(f.num_base_batches)]
    record = footer.metadata_dict()[KEY]
    footer.metadata = [entry(record)]
    path = tmp_path / "forged.qov"
    write_container(path, footer, batches, [loc.num_rows for loc in footer.batches],
                    checksums=False)
    check = verify_container(path)
    fault = fault.format(n=len(batches))
    assert not check.sound and any(fault in x for x in check.faults), check.faults
    assert check.notes == []
    with pytest.raises(ValueError, match=rf"^{path}: footer: "):
        Collection.open(path, verify=True)
    if entry(record)[0] == KEY:
        with pytest.raises(OSError, match="cannot be kept current"):
            PyQovFile.open(str(path)).update_metadata({"a": "b"})


def test_update_metadata_refuses_the_checksum_key(tmp_path):
    path = tmp_path / "c.qov"
    small_container(path)
    before = path.read_bytes()
    f = PyQovFile.open(str(path))
    with pytest.raises(OSError, match='the key "qov.xxh3" is reserved'):
        f.update_metadata({"a": "1", KEY: format_checksums(parse_checksums(f.metadata[KEY]))})
    assert path.read_bytes() == before and "a" not in f.metadata
