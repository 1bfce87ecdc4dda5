"""Writing .qov containers: Arrow IPC batches, the three file layouts, and one call that turns an
embedding matrix into a searchable container.

Layouts (all integers little-endian):

* QOV2 (writable): ``"QOV2"``, four zero bytes, the batches back to back from byte 8, the footer
  right after the last batch, then ``footer_offset`` and ``footer_len`` as u64 each.
* QOV1: ``"QOV1"``, ``footer_len`` (u64) at byte 4, zero bytes up to the 16-byte header's end, the
  footer, zero padding to the next multiple of 4096, then the batches.
* QOV3: as QOV1 with a 32-byte header and ``num_chunks`` (u16) at byte 12.

Batch offsets in the footer count from the start of the batch area (byte 8 for QOV2, the
4096-byte boundary after the footer for QOV1/QOV3). Base batches come first, then overflow
batches, then the batches of each field layer in order.

A batch is one Arrow IPC stream with an ``item_index`` column (uint32) and an ``embedding`` column
(fixed-size list of float16 or float32), optionally with LZ4-frame or Zstandard body compression.
The extension's reader opens QOV1/QOV3 files only when their footer declares no compression.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from typing import BinaryIO, Mapping, Optional, Sequence, Union

import flatbuffers
import numpy as np
import numpy.typing as npt
import pyarrow as pa
from flatbuffers import number_types as nt
from flatbuffers.table import Table

from qov_native.checksums import Checksums, digest, encode_footer_with_checksums
from qov_native.footer import (
    BatchLocation,
    BuildParams,
    FieldDescriptor,
    FieldLayer,
    Footer,
    encode_footer,
)
from qov_native.progress import progress_bar
from qov_native.tree_builder import BuiltTree, build_tree

__all__ = [
    "MAX_DECOMPRESSION_RATIO",
    "FieldLayerData",
    "build_qov",
    "check_batch",
    "check_field_batch",
    "decode_batch",
    "decode_field_batch",
    "encode_batch",
    "encode_field_batch",
    "encode_ids_batch",
    "write_container",
]

DATA_ALIGNMENT = 4096
_HEADER_LEN = {1: 16, 3: 32}
_COMPRESSION = {"none": None, "lz4": "lz4", "zstd": "zstd"}
_QUANTIZATION = {"float16": np.float16, "float32": np.float32}
# The largest finite value of each stored type: anything within it is stored finite.
_LARGEST_STORED = {
    "float16": float(np.finfo(np.float16).max),
    "float32": float(np.finfo(np.float32).max),
}
# The most decompressed bytes the compressed buffers of a batch (any batch of the file) may claim
# in all, per byte the batch occupies in the file; the searchers' decoder applies the same limit.
# Arrow allocates each buffer's claimed length before decompressing into it, so this bounds what
# a few bytes of a highly compressible stream can make a reader allocate. Embeddings compress far
# less (ten distinct rows repeated thousands of times, with their item ids, about 130:1).
MAX_DECOMPRESSION_RATIO = 1000
# What pyarrow raises for bytes it cannot read as a stream: its own errors, and OSError for a
# body that fails to decompress (the bytes are in memory, so no OSError comes from a device).
_UNREADABLE = (pa.ArrowException, OSError)
BytesLike = Union[bytes, bytearray, memoryview]
# What build_qov takes as embeddings: a float matrix (NumPy or anything np.asarray reads as one)
# or an Arrow fixed-size list array, chunked or not.
_Embeddings = Union[npt.ArrayLike, "pa.Array", "pa.ChunkedArray"]


@dataclass
class FieldLayerData:
    """A field layer to write: its name, its field descriptors and its batches' bytes."""

    name: str
    fields: list[FieldDescriptor]
    batches: list[bytes] = field(default_factory=list)
    num_rows: Optional[list[int]] = None  # per batch; 0 when not given


def _ipc_bytes(batch: pa.RecordBatch, compression: str) -> bytes:
    if compression not in _COMPRESSION:
        raise ValueError(f"compression must be one of {sorted(_COMPRESSION)}, got {compression!r}")
    sink = pa.BufferOutputStream()
    options = pa.ipc.IpcWriteOptions(compression=_COMPRESSION[compression])
    with pa.ipc.new_stream(sink, batch.schema, options=options) as writer:
        writer.write_batch(batch)
    data: bytes = sink.getvalue().to_pybytes()
    return data


def encode_batch(
    item_index: np.ndarray,
    embeddings: np.ndarray,
    *,
    quantization: str = "float16",
    compression: str = "none",
) -> bytes:
    """One Arrow IPC stream holding ``item_index`` (uint32) and ``embedding`` (fixed-size list of
    float16 or float32, as ``quantization`` says), with the body compression ``"none"``, ``"lz4"``
    (LZ4 frame) or ``"zstd"``."""
    if quantization not in _QUANTIZATION:
        raise ValueError(f"quantization must be 'float16' or 'float32', got {quantization!r}")
    ids = np.asarray(item_index)
    emb = np.asarray(embeddings)
    if emb.ndim != 2 or ids.ndim != 1 or len(ids) != len(emb):
        raise ValueError("item_index must be 1-D and embeddings 2-D with one row per item")
    values = pa.array(np.ascontiguousarray(emb, dtype=_QUANTIZATION[quantization]).ravel())
    column = pa.FixedSizeListArray.from_arrays(values, emb.shape[1])
    batch = pa.record_batch(
        [pa.array(ids.astype(np.uint32), type=pa.uint32()), column],
        names=["item_index", "embedding"],
    )
    return _ipc_bytes(batch, compression)


def encode_field_batch(
    item_index: np.ndarray, name: str, values: object, *, compression: str = "none"
) -> bytes:
    """One Arrow IPC stream holding ``item_index`` (uint32) and one column ``name`` of per-item
    values (anything ``pyarrow.array`` accepts)."""
    column = values if isinstance(values, (pa.Array, pa.ChunkedArray)) else pa.array(values)
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    ids = pa.array(np.asarray(item_index).astype(np.uint32), type=pa.uint32())
    if len(ids) != len(column):
        raise ValueError("item_index and values must have the same length")
    return _ipc_bytes(pa.record_batch([ids, column], names=["item_index", name]), compression)


def encode_ids_batch(item_index: np.ndarray, *, compression: str = "none") -> bytes:
    """One Arrow IPC stream holding only an ``item_index`` column (uint32): the batches of the
    layers that list item ids (deletions, retired ids)."""
    ids = pa.array(np.asarray(item_index).astype(np.uint32), type=pa.uint32())
    return _ipc_bytes(pa.record_batch([ids], names=["item_index"]), compression)


def decode_batch(data: BytesLike, *, what: str = "batch") -> tuple[np.ndarray, np.ndarray]:
    """Reads a batch back: (item ids as uint32, embeddings as float32 of shape (rows, dim)).

    Raises ValueError naming ``what`` for bytes that are not one Arrow IPC stream with an
    ``item_index`` column and an ``embedding`` column of fixed-size lists, and, before anything is
    decompressed, for a compressed buffer claiming more decompressed bytes than its rows can hold
    or than :data:`MAX_DECOMPRESSION_RATIO` allows the stream (the searchers' rule)."""
    try:
        schema = pa.ipc.open_stream(pa.py_buffer(data)).schema
    except _UNREADABLE as e:
        raise ValueError(f"{what}: not a readable Arrow IPC stream: {e}") from e
    names = schema.names
    if "item_index" not in names:
        raise ValueError(f"{what}: needs an item_index column")
    if "embedding" not in names or not pa.types.is_fixed_size_list(schema.field("embedding").type):
        raise ValueError(f"{what}: needs an embedding column of fixed-size lists")
    dim = schema.field("embedding").type.list_size
    table = _read_batch(data, what, 4 * max(dim, 1))
    ids = table.column("item_index").combine_chunks()
    emb = table.column("embedding").combine_chunks()
    values = emb.flatten().to_numpy(zero_copy_only=False).astype(np.float32)
    return ids.to_numpy(zero_copy_only=False).astype(np.uint32), values.reshape(len(emb), dim)


def decode_field_batch(data: BytesLike, *, what: str = "field batch") -> pa.Table:
    """Reads a field-layer batch back as a table. Raises ValueError naming ``what`` for bytes that
    are not one Arrow IPC stream, and, before anything is decompressed, for compressed buffers
    claiming more than :data:`MAX_DECOMPRESSION_RATIO` times the stream's length."""
    return _read_batch(data, what, None)


# Slots of the Arrow IPC metadata tables read by _check_compressed_sizes (the vtable offset of
# field i is 4 + 2i): Message { version, header_type, header, ... },
# RecordBatch { length, nodes, buffers, compression, ... } and DictionaryBatch { id, data, ... }.
_MESSAGE_HEADER_TYPE = 1
_MESSAGE_HEADER = 2
_BATCH_LENGTH = 0
_BATCH_BUFFERS = 2
_BATCH_COMPRESSION = 3
_DICTIONARY_DATA = 1
_HEADER_TYPES = {"dictionary": 2, "record batch": 3}


def _slot(table: Table, field_id: int) -> int:
    offset: int = table.Offset(4 + 2 * field_id)
    return offset


def _check_compressed_sizes(data: BytesLike, largest: Optional[int], what: str) -> None:
    """Refuses, before anything is decompressed, a compressed body buffer whose recorded
    decompressed length (the 8 bytes that start it; -1 for one stored as is) exceeds ``largest``
    bytes per row of its record batch (when given), or brings the decompressed bytes the stream's
    buffers claim in all (dictionary batches included) past :data:`MAX_DECOMPRESSION_RATIO` times
    the stream's length."""
    stored = memoryview(data).nbytes
    budget = stored * MAX_DECOMPRESSION_RATIO
    claimed_in_all = 0
    reader = pa.ipc.MessageReader.open_stream(pa.py_buffer(data))
    counts = {"dictionary": 0, "record batch": 0}  # each kind counted from 0, as read
    while True:
        try:
            message = reader.read_next_message()
        except StopIteration:
            return
        kind = message.type
        if kind not in _HEADER_TYPES:
            continue
        place = f"{'dictionary batch' if kind == 'dictionary' else kind} {counts[kind]}"
        counts[kind] += 1
        # pyarrow has verified the metadata flatbuffer, so its tables can be read as they are.
        meta = message.metadata.to_pybytes()
        root = Table(meta, flatbuffers.encode.Get(nt.UOffsetTFlags.packer_type, meta, 0))
        slot = _slot(root, _MESSAGE_HEADER_TYPE)
        if slot == 0 or root.Get(nt.Uint8Flags, root.Pos + slot) != _HEADER_TYPES[kind]:
            continue
        slot = _slot(root, _MESSAGE_HEADER)
        if slot == 0:
            continue
        batch = Table(meta, root.Indirect(root.Pos + slot))
        if kind == "dictionary":
            slot = _slot(batch, _DICTIONARY_DATA)
            if slot == 0:
                continue
            batch = Table(meta, batch.Indirect(batch.Pos + slot))
        buffers_slot = _slot(batch, _BATCH_BUFFERS)
        if _slot(batch, _BATCH_COMPRESSION) == 0 or buffers_slot == 0:
            continue  # an uncompressed body is read in place
        length_slot = _slot(batch, _BATCH_LENGTH)
        rows = batch.Get(nt.Int64Flags, batch.Pos + length_slot) if length_slot else 0
        # A dictionary's values are not embedding rows: only the stream's budget bounds them.
        limit = None if largest is None or kind == "dictionary" else max(rows, 0) * largest + 64
        body = message.body.to_pybytes() if message.body is not None else b""
        start = batch.Vector(buffers_slot)
        for b in range(batch.VectorLen(buffers_slot)):
            offset, length = struct.unpack_from("<qq", meta, start + 16 * b)
            if offset < 0 or length < 8 or offset + length > len(body):
                continue  # empty, or out of the body: the stream reader refuses the latter
            (claimed,) = struct.unpack_from("<q", body, offset)
            if claimed == -1:
                continue
            if claimed < 0 or (limit is not None and claimed > limit):
                raise ValueError(
                    f"{what}: {place} buffer {b} claims {claimed} decompressed bytes, "
                    f"more than its {rows} rows can hold"
                )
            if claimed > budget - claimed_in_all:
                raise ValueError(
                    f"{what}: {place} buffer {b} brings the decompressed bytes claimed to "
                    f"{claimed_in_all + claimed}, more than {MAX_DECOMPRESSION_RATIO} times the "
                    f"{stored} bytes stored"
                )
            claimed_in_all += claimed


def _read_batch(data: BytesLike, what: str, largest: Optional[int]) -> pa.Table:
    """The record batches of one IPC stream as a table; ValueError naming ``what`` when the bytes
    are not one, or when a compressed buffer claims more than ``largest`` bytes per row (when
    given) or the stream's buffers more than :data:`MAX_DECOMPRESSION_RATIO` times its length."""
    try:
        _check_compressed_sizes(data, largest, what)
        return pa.ipc.open_stream(pa.py_buffer(data)).read_all()
    except _UNREADABLE as e:
        raise ValueError(f"{what}: not a readable Arrow IPC stream: {e}") from e


def _check_item_index(table: pa.Table, num_rows: Optional[int], what: str) -> None:
    if num_rows is not None and table.num_rows != num_rows:
        raise ValueError(f"{what}: holds {table.num_rows} rows, but {num_rows} are declared")
    names = table.column_names
    if "item_index" not in names or table.schema.field("item_index").type != pa.uint32():
        raise ValueError(f"{what}: needs an item_index column of type uint32")
    nulls = table.column("item_index").null_count
    if nulls:
        raise ValueError(f"{what}: item_index column holds {nulls} null values")


def check_batch(data: BytesLike, num_rows: int, embedding_dim: int, *, what: str = "batch") -> None:
    """Refuses bytes that a searcher would not read back as the batch they are declared to be:
    one Arrow IPC stream with ``num_rows`` rows in all, an ``item_index`` column (uint32) and an
    ``embedding`` column (fixed-size list of ``embedding_dim`` float16 or float32 values), neither
    holding a null, and no compressed buffer claiming more bytes than its rows can hold. Raises
    ValueError naming ``what``."""
    table = _read_batch(data, what, 4 * max(embedding_dim, 1))
    _check_item_index(table, num_rows, what)
    field = table.schema.field("embedding") if "embedding" in table.column_names else None
    if field is None or not pa.types.is_fixed_size_list(field.type):
        raise ValueError(f"{what}: needs an embedding column of fixed-size lists")
    if field.type.value_type not in (pa.float16(), pa.float32()):
        raise ValueError(
            f"{what}: embedding values must be float16 or float32, got {field.type.value_type}"
        )
    if field.type.list_size != embedding_dim:
        raise ValueError(
            f"{what}: embedding list size {field.type.list_size} differs from the container's "
            f"embedding_dim {embedding_dim}"
        )
    for chunk in table.column("embedding").chunks:
        nulls = chunk.null_count or chunk.flatten().null_count
        if nulls:
            raise ValueError(f"{what}: embedding column holds {nulls} null values")


def check_field_batch(
    data: BytesLike, num_rows: Optional[int], *, what: str = "field batch"
) -> None:
    """Refuses bytes that are not one Arrow IPC stream with an ``item_index`` column (uint32,
    without nulls) and, when ``num_rows`` is given, that many rows. Raises ValueError naming
    ``what``."""
    # A field column may hold values of any size (strings, lists): no row width bounds its buffers,
    # only the stream's length does.
    table = decode_field_batch(data, what=what)
    _check_item_index(table, num_rows, what)


def _locations(
    batches: Sequence[BytesLike], num_rows: Sequence[int], start: int
) -> tuple[list[BatchLocation], int]:
    if len(batches) != len(num_rows):
        raise ValueError(f"{len(batches)} batches but {len(num_rows)} row counts")
    out = []
    for data, rows in zip(batches, num_rows):
        out.append(BatchLocation(offset=start, length=len(data), num_rows=int(rows)))
        start += len(data)
    return out, start


def _check_all_batches(
    dim: int,
    batches: Sequence[BytesLike],
    num_rows: Sequence[int],
    overflow_batches: Sequence[BytesLike],
    overflow_rows: Sequence[int],
    field_layers: Sequence[FieldLayerData],
) -> None:
    for kind, data, rows in (("batch", batches, num_rows),
                             ("overflow batch", overflow_batches, overflow_rows)):
        if len(data) != len(rows):
            raise ValueError(f"{len(data)} batches but {len(rows)} row counts")
        for i, (chunk, count) in enumerate(zip(data, rows)):
            check_batch(chunk, int(count), dim, what=f"{kind} {i}")
    for layer in field_layers:
        counts = layer.num_rows if layer.num_rows is not None else [None] * len(layer.batches)
        if len(counts) != len(layer.batches):
            raise ValueError(f"{len(layer.batches)} batches but {len(counts)} row counts")
        for i, (chunk, declared) in enumerate(zip(layer.batches, counts)):
            check_field_batch(chunk, declared, what=f"field layer {layer.name!r} batch {i}")


def write_container(
    path: Union[str, os.PathLike[str], BinaryIO],
    footer: Footer,
    batches: Sequence[BytesLike],
    num_rows: Sequence[int],
    *,
    overflow_batches: Sequence[BytesLike] = (),
    overflow_rows: Sequence[int] = (),
    field_layers: Sequence[FieldLayerData] = (),
    format_version: int = 2,
    num_chunks: int = 1,
    check_batches: bool = True,
    checksums: bool = True,
) -> Footer:
    """Writes a container with the given batches to ``path`` (or an open binary file, from its
    start) and returns the footer as written.

    ``footer`` supplies the tree, the build parameters, the metadata and the counts; its batch
    lists are replaced by the locations of the batches written here. ``num_chunks`` is written
    into QOV3 headers only.

    Before anything is written, every base and overflow batch must pass :func:`check_batch` with
    its declared row count and the footer's ``embedding_dim``, and every field-layer batch
    :func:`check_field_batch` (ValueError otherwise). ``check_batches=False`` writes the bytes as
    given, for building damaged files on purpose.

    With ``checksums`` (the default) the footer carries the XXH3-64 digest of every batch and of
    the footer itself in its metadata entry ``"qov.xxh3"`` (see :mod:`qov_native.checksums`),
    replacing any entry the given footer has under that key; ``checksums=False`` writes the footer
    as given, as a writer without checksums would.
    """
    if format_version not in (1, 2, 3):
        raise ValueError(f"format_version must be 1, 2 or 3, got {format_version}")
    if check_batches:
        _check_all_batches(footer.embedding_dim, batches, num_rows, overflow_batches,
                           overflow_rows, field_layers)
    base, pos = _locations(batches, num_rows, 0)
    overflow, pos = _locations(overflow_batches, overflow_rows, pos)
    layers = []
    for layer in field_layers:
        rows = layer.num_rows if layer.num_rows is not None else [0] * len(layer.batches)
        locs, pos = _locations(layer.batches, rows, pos)
        layers.append(FieldLayer(name=layer.name, fields=list(layer.fields), batches=locs))
    footer.batches = base
    footer.overflow_batches = overflow
    footer.field_layers = layers
    if checksums:
        sums = Checksums(
            base=[digest(b) for b in batches],
            overflow=[digest(b) for b in overflow_batches],
            layers=[[digest(b) for b in layer.batches] for layer in field_layers],
        )
        encoded = encode_footer_with_checksums(footer, sums)
    else:
        encoded = encode_footer(footer)
    data = [*batches, *overflow_batches, *(b for layer in field_layers for b in layer.batches)]

    if isinstance(path, (str, os.PathLike)):
        with open(path, "wb") as f:
            _write_layout(f, format_version, num_chunks, encoded, data)
    else:
        _write_layout(path, format_version, num_chunks, encoded, data)
    return footer


def _write_layout(
    f: BinaryIO, format_version: int, num_chunks: int, encoded: bytes, data: Sequence[BytesLike]
) -> None:
    """Writes one of the three layouts to an open binary file, from its current position (0)."""
    if format_version == 2:
        f.write(b"QOV2\0\0\0\0")
        for chunk in data:
            f.write(chunk)
        footer_offset = f.tell()
        f.write(encoded)
        f.write(struct.pack("<QQ", footer_offset, len(encoded)))
    else:
        header_len = _HEADER_LEN[format_version]
        header = bytearray(header_len)
        header[0:4] = b"QOV%d" % format_version
        header[4:12] = struct.pack("<Q", len(encoded))
        if format_version == 3:
            header[12:14] = struct.pack("<H", num_chunks)
        f.write(header)
        f.write(encoded)
        end = header_len + len(encoded)
        f.write(b"\0" * (-end % DATA_ALIGNMENT))
        for chunk in data:
            f.write(chunk)


def _as_matrix(embeddings: _Embeddings) -> np.ndarray:
    """A 2-D NumPy view or copy of NumPy input, an Arrow fixed-size list array (chunked or not),
    or a sequence of rows."""
    if isinstance(embeddings, pa.ChunkedArray):
        embeddings = embeddings.combine_chunks()
    if isinstance(embeddings, pa.FixedSizeListArray):
        dim = embeddings.type.list_size
        values = embeddings.flatten().to_numpy(zero_copy_only=False)
        matrix: np.ndarray = values.reshape(len(embeddings), dim)
        return matrix
    if isinstance(embeddings, pa.Array):
        raise TypeError(f"expected a FixedSizeListArray of embeddings, got {embeddings.type}")
    x = np.asarray(embeddings)
    if x.ndim != 2:
        raise ValueError(f"embeddings must be 2-D (rows, dim), got shape {x.shape}")
    if not np.issubdtype(x.dtype, np.floating):
        raise TypeError(f"embeddings must hold floating-point values, got {x.dtype}")
    return x


def _check_storable(x: np.ndarray, quantization: str) -> None:
    """Refuses rows holding NaN or infinity, or values beyond the stored type's range (which it
    would store as infinity), naming how many rows and the first."""
    bad: list[np.ndarray] = []
    largest = _LARGEST_STORED[quantization]
    for start in range(0, len(x), 1 << 16):
        chunk = np.asarray(x[start : start + (1 << 16)])
        # Values within the stored type's largest finite value keep finite: a chunk's minimum and
        # maximum tell (NaN fails both comparisons) without converting it.
        if chunk.size == 0 or -largest <= chunk.min() and chunk.max() <= largest:
            continue
        with np.errstate(over="ignore", invalid="ignore"):
            stored = chunk.astype(_QUANTIZATION[quantization])
        rows = np.flatnonzero(~np.isfinite(stored).all(axis=1))
        if rows.size:
            bad.append(rows + start)
    if bad:
        where = np.concatenate(bad)
        raise ValueError(
            f"{len(where)} rows hold NaN, infinity or values beyond the range of {quantization} "
            f"(first at row {int(where[0])})"
        )


def build_qov(
    path: Union[str, os.PathLike[str]],
    embeddings: _Embeddings,
    *,
    max_depth: int = 10,
    num_bits: int = 3,
    min_leaf_size: int = 128,
    seed: int = 42,
    quantization: str = "float16",
    compression: str = "none",
    format_version: int = 2,
    metadata: Optional[Mapping[str, str]] = None,
    fields: Optional[Mapping[str, object]] = None,
    progress: Optional[bool] = None,
    method: str = "kmeans",
) -> Footer:
    """Builds an LSH tree over ``embeddings`` and writes a searchable container to ``path``.

    ``embeddings`` is a float array of shape (n, dim) or an Arrow fixed-size list array; item i is
    row i. Every leaf of the tree gets one base batch with its items, stored as ``quantization``
    ("float16" or "float32") with body ``compression`` ("none", "lz4" or "zstd"). ``fields`` maps
    a name to n per-item values: each becomes a field layer whose batches follow the base batches
    (same items, same order), with columns ``item_index`` and the name. Returns the footer written.
    ``progress`` shows bars for the tree build and the batch encoding (see ``qov_native.progress``);
    ``method`` is the tree's construction, as in :func:`build_tree`: by default the k-means tree
    (leaves of about ``min_leaf_size`` items, visited by their centroids' similarity to the
    query), which needs far fewer candidates than the sign-code tree (``"pca"``) for the same
    recall on both clustered and real text-embedding collections, and builds faster.
    """
    if quantization not in _QUANTIZATION:
        raise ValueError(f"quantization must be 'float16' or 'float32', got {quantization!r}")
    if compression not in _COMPRESSION:
        raise ValueError(f"compression must be one of {sorted(_COMPRESSION)}, got {compression!r}")
    from qov_native.updates import check_field_name  # updates builds on this module

    for name in fields or {}:
        check_field_name(name)
    x = _as_matrix(embeddings)
    _check_storable(x, quantization)
    tree: BuiltTree = build_tree(
        x,
        max_depth=max_depth,
        num_bits=num_bits,
        min_leaf_size=min_leaf_size,
        seed=seed,
        method=method,
        progress=progress,
    )
    batches = []
    with progress_bar(len(x), "encoding batches", progress, unit="items") as bar:
        for items in tree.leaf_items:
            batches.append(
                encode_batch(items, x[items], quantization=quantization, compression=compression)
            )
            bar.update(len(items))
    rows = [len(items) for items in tree.leaf_items]
    layers = []
    for name, values in (fields or {}).items():
        column = values if isinstance(values, (pa.Array, pa.ChunkedArray)) else pa.array(values)
        if isinstance(column, pa.ChunkedArray):
            column = column.combine_chunks()
        if len(column) != len(x):
            raise ValueError(f"field {name!r} has {len(column)} values for {len(x)} items")
        layers.append(
            FieldLayerData(
                name=name,
                fields=[FieldDescriptor(name, str(column.type))],
                batches=[
                    encode_field_batch(
                        items, name, column.take(pa.array(items)), compression=compression
                    )
                    for items in tree.leaf_items
                ],
                num_rows=rows,
            )
        )
    params = tree.params
    params.quantization = quantization
    params.compression = compression
    footer = Footer(
        embedding_dim=tree.embedding_dim,
        total_items=len(x),
        root=tree.root,
        nodes=tree.nodes,
        build_params=params,
        metadata=list((metadata or {}).items()),
    )
    return write_container(
        path, footer, batches, rows, field_layers=layers, format_version=format_version
    )
