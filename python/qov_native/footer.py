"""The footer of a .qov container in Python: its records, an encoder and a decoder.

The footer is one FlatBuffers buffer (namespace ``qov.schema.v_2``, root table ``Index``, no file
identifier, no size prefix). This module writes and reads it with the FlatBuffers runtime alone,
field by field, independently of the extension module's codec: each one checks the other.

Every record mirrors a schema table. Optional parts are ``None`` when absent, so a footer can be
written exactly as another producer might have written it (a node without a centroid, an index
without build parameters, metadata pairs missing a key or a value).
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from typing import Any, Optional, Union

import flatbuffers
import numpy as np
import numpy.typing as npt
from flatbuffers import number_types as nt
from flatbuffers.table import Table

from qov_native._collection import footer_bytes

__all__ = [
    "BatchLocation",
    "BuildParams",
    "FieldDescriptor",
    "FieldLayer",
    "Footer",
    "Node",
    "decode_footer",
    "encode_footer",
    "read_footer",
    "read_footer_bytes",
]

# A file path as open() takes it.
_Path = Union[str, "os.PathLike[str]"]

# Vtable slot of field id i: 4 + 2 * i.
_INDEX_VERSION, _INDEX_DIM, _INDEX_TOTAL, _INDEX_LEAVES, _INDEX_ROOT = range(5)
_INDEX_NODES, _INDEX_BATCHES, _INDEX_PARAMS, _INDEX_METADATA = range(5, 9)
_INDEX_OVERFLOW, _INDEX_LAYERS = 9, 10
_NODE_CHILDREN, _NODE_HYPERPLANES, _NODE_NUM_BITS, _NODE_BIDS, _NODE_CENTROID = range(5)
_NODE_NUM_ITEMS, _NODE_BATCH_INDEX, _NODE_DEPTH, _NODE_EIGENVALUES = range(5, 9)


@dataclass
class BatchLocation:
    """Where one batch lives: ``offset`` counts from the file's data start."""

    offset: int = 0
    length: int = 0
    num_rows: int = 0


@dataclass
class FieldDescriptor:
    name: Optional[str] = ""
    arrow_type: Optional[str] = ""


@dataclass
class FieldLayer:
    name: Optional[str] = ""
    fields: list[FieldDescriptor] = field(default_factory=list)
    batches: list[BatchLocation] = field(default_factory=list)


@dataclass
class BuildParams:
    """Parameters the tree was built with. ``None`` strings are left out of the footer."""

    max_depth: int = 0
    num_bits: int = 0
    min_leaf_size: int = 0
    seed: int = 0
    quantization: Optional[str] = "float16"
    compression: Optional[str] = "none"


@dataclass
class Node:
    """One tree node. ``bucket_ids[i]`` routes to ``children[i]``: bit j of a bucket id is set
    when a query's projection on hyperplane row j is >= 0. ``hyperplanes`` holds ``num_bits``
    rows of ``embedding_dim`` values, row-major."""

    children: list[int] = field(default_factory=list)
    hyperplanes: Optional[np.ndarray] = None
    num_bits: int = 0
    bucket_ids: list[int] = field(default_factory=list)
    centroid: Optional[np.ndarray] = None
    num_items: int = 0
    batch_index: int = -1
    depth: int = 0
    eigenvalues: Optional[np.ndarray] = None

    @property
    def is_leaf(self) -> bool:
        return not self.children


@dataclass
class Footer:
    """The ``Index`` table. ``num_leaves`` is computed when ``None``: the nodes without children."""

    embedding_dim: int = 0
    total_items: int = 0
    root: int = 0
    nodes: Optional[list[Node]] = field(default_factory=list)
    batches: Optional[list[BatchLocation]] = field(default_factory=list)
    build_params: Optional[BuildParams] = field(default_factory=BuildParams)
    metadata: Optional[list[tuple[Optional[str], Optional[str]]]] = field(default_factory=list)
    overflow_batches: Optional[list[BatchLocation]] = field(default_factory=list)
    field_layers: Optional[list[FieldLayer]] = field(default_factory=list)
    version: Optional[str] = "2.0"
    num_leaves: Optional[int] = None

    def metadata_dict(self) -> dict[str, str]:
        """Metadata as a reader sees it: complete pairs only, a later key replacing an earlier."""
        out: dict[str, str] = {}
        for key, value in self.metadata or []:
            if key is not None and value is not None:
                out[key] = value
        return out


# ---- Encoding ------------------------------------------------------------------------------------


def _float_vector(b: flatbuffers.Builder, values: npt.ArrayLike) -> int:
    offset: int = b.CreateNumpyVector(np.ascontiguousarray(values, dtype="<f4").ravel())
    return offset


def _offset_vector(b: flatbuffers.Builder, offsets: list[int]) -> int:
    b.StartVector(4, len(offsets), 4)
    for off in reversed(offsets):
        b.PrependUOffsetTRelative(off)
    offset: int = b.EndVector()
    return offset


def _optional_string(b: flatbuffers.Builder, s: Optional[str]) -> Optional[int]:
    if s is None:
        return None
    offset: int = b.CreateString(s)
    return offset


def _encode_location(b: flatbuffers.Builder, loc: BatchLocation) -> int:
    b.StartObject(3)
    b.PrependUint64Slot(0, loc.offset, 0)
    b.PrependUint64Slot(1, loc.length, 0)
    b.PrependUint32Slot(2, loc.num_rows, 0)
    offset: int = b.EndObject()
    return offset


def _encode_locations(b: flatbuffers.Builder, locs: Optional[list[BatchLocation]]) -> Optional[int]:
    if locs is None:
        return None
    return _offset_vector(b, [_encode_location(b, loc) for loc in locs])


def _encode_node(b: flatbuffers.Builder, node: Node) -> int:
    children = (
        b.CreateNumpyVector(np.asarray(node.children, dtype="<u4")) if node.children else None
    )
    hyperplanes = None if node.hyperplanes is None else _float_vector(b, node.hyperplanes)
    bids = (
        b.CreateNumpyVector(np.asarray(node.bucket_ids, dtype="<u8")) if node.bucket_ids else None
    )
    centroid = None if node.centroid is None else _float_vector(b, node.centroid)
    eigenvalues = None if node.eigenvalues is None else _float_vector(b, node.eigenvalues)
    b.StartObject(9)
    if children is not None:
        b.PrependUOffsetTRelativeSlot(_NODE_CHILDREN, children, 0)
    if hyperplanes is not None:
        b.PrependUOffsetTRelativeSlot(_NODE_HYPERPLANES, hyperplanes, 0)
    b.PrependUint8Slot(_NODE_NUM_BITS, node.num_bits, 0)
    if bids is not None:
        b.PrependUOffsetTRelativeSlot(_NODE_BIDS, bids, 0)
    if centroid is not None:
        b.PrependUOffsetTRelativeSlot(_NODE_CENTROID, centroid, 0)
    b.PrependUint32Slot(_NODE_NUM_ITEMS, node.num_items, 0)
    b.PrependInt32Slot(_NODE_BATCH_INDEX, node.batch_index, -1)
    b.PrependUint8Slot(_NODE_DEPTH, node.depth, 0)
    if eigenvalues is not None:
        b.PrependUOffsetTRelativeSlot(_NODE_EIGENVALUES, eigenvalues, 0)
    offset: int = b.EndObject()
    return offset


def _encode_layer(b: flatbuffers.Builder, layer: FieldLayer) -> int:
    name = _optional_string(b, layer.name)
    fields = []
    for d in layer.fields:
        fname = _optional_string(b, d.name)
        ftype = _optional_string(b, d.arrow_type)
        b.StartObject(2)
        if fname is not None:
            b.PrependUOffsetTRelativeSlot(0, fname, 0)
        if ftype is not None:
            b.PrependUOffsetTRelativeSlot(1, ftype, 0)
        fields.append(b.EndObject())
    field_vector = _offset_vector(b, fields)
    batches = _encode_locations(b, layer.batches)
    b.StartObject(3)
    if name is not None:
        b.PrependUOffsetTRelativeSlot(0, name, 0)
    b.PrependUOffsetTRelativeSlot(1, field_vector, 0)
    if batches is not None:
        b.PrependUOffsetTRelativeSlot(2, batches, 0)
    offset: int = b.EndObject()
    return offset


def encode_footer(footer: Footer) -> bytes:
    """Encodes a footer as a FlatBuffers ``Index`` buffer (no identifier, no size prefix)."""
    b = flatbuffers.Builder(4096)
    nodes = None
    if footer.nodes is not None:
        nodes = _offset_vector(b, [_encode_node(b, n) for n in footer.nodes])
    batches = _encode_locations(b, footer.batches)
    overflow = _encode_locations(b, footer.overflow_batches)
    layers = None
    if footer.field_layers is not None:
        layers = _offset_vector(b, [_encode_layer(b, layer) for layer in footer.field_layers])
    params = None
    if footer.build_params is not None:
        p = footer.build_params
        quantization = _optional_string(b, p.quantization)
        compression = _optional_string(b, p.compression)
        b.StartObject(6)
        b.PrependUint8Slot(0, p.max_depth, 0)
        b.PrependUint8Slot(1, p.num_bits, 0)
        b.PrependUint32Slot(2, p.min_leaf_size, 0)
        b.PrependUint64Slot(3, p.seed, 0)
        if quantization is not None:
            b.PrependUOffsetTRelativeSlot(4, quantization, 0)
        if compression is not None:
            b.PrependUOffsetTRelativeSlot(5, compression, 0)
        params = b.EndObject()
    metadata = None
    if footer.metadata is not None:
        pairs = []
        for key, value in footer.metadata:
            k = _optional_string(b, key)
            v = _optional_string(b, value)
            b.StartObject(2)
            if k is not None:
                b.PrependUOffsetTRelativeSlot(0, k, 0)
            if v is not None:
                b.PrependUOffsetTRelativeSlot(1, v, 0)
            pairs.append(b.EndObject())
        metadata = _offset_vector(b, pairs)
    version = _optional_string(b, footer.version)
    num_leaves = footer.num_leaves
    if num_leaves is None:
        num_leaves = sum(1 for n in footer.nodes or [] if n.is_leaf)

    b.StartObject(11)
    for slot, off in (
        (_INDEX_VERSION, version),
        (_INDEX_NODES, nodes),
        (_INDEX_BATCHES, batches),
        (_INDEX_PARAMS, params),
        (_INDEX_METADATA, metadata),
        (_INDEX_OVERFLOW, overflow),
        (_INDEX_LAYERS, layers),
    ):
        if off is not None:
            b.PrependUOffsetTRelativeSlot(slot, off, 0)
    b.PrependUint16Slot(_INDEX_DIM, footer.embedding_dim, 0)
    b.PrependUint64Slot(_INDEX_TOTAL, footer.total_items, 0)
    b.PrependUint32Slot(_INDEX_LEAVES, num_leaves, 0)
    b.PrependUint32Slot(_INDEX_ROOT, footer.root, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


# ---- Decoding ------------------------------------------------------------------------------------


class _Reader:
    """Field access on one table of a FlatBuffers buffer, by field id."""

    def __init__(self, buf: bytearray, pos: int) -> None:
        self._t = Table(buf, pos)

    def _off(self, fid: int) -> int:
        offset: int = self._t.Offset(4 + 2 * fid)
        return offset

    def scalar(self, fid: int, flags: Any, default: int) -> int:
        """An integer field (`flags` names its FlatBuffers type), `default` when absent."""
        off = self._off(fid)
        if off == 0:
            return default
        value: int = self._t.Get(flags, self._t.Pos + off)
        return value

    def string(self, fid: int) -> Optional[str]:
        off = self._off(fid)
        return None if off == 0 else self._t.String(self._t.Pos + off).decode("utf-8")

    def table(self, fid: int) -> Optional["_Reader"]:
        off = self._off(fid)
        return None if off == 0 else _Reader(self._t.Bytes, self._t.Indirect(self._t.Pos + off))

    def numbers(self, fid: int, flags: Any) -> Optional[np.ndarray]:
        off = self._off(fid)
        if off == 0:
            return None
        values: np.ndarray = self._t.GetVectorAsNumpy(flags, off).copy()
        return values

    def tables(self, fid: int) -> Optional[list["_Reader"]]:
        off = self._off(fid)
        if off == 0:
            return None
        start = self._t.Vector(off)
        return [
            _Reader(self._t.Bytes, self._t.Indirect(start + 4 * i))
            for i in range(self._t.VectorLen(off))
        ]


def _decode_locations(tables: Optional[list[_Reader]]) -> Optional[list[BatchLocation]]:
    if tables is None:
        return None
    return [
        BatchLocation(
            t.scalar(0, nt.Uint64Flags, 0),
            t.scalar(1, nt.Uint64Flags, 0),
            t.scalar(2, nt.Uint32Flags, 0),
        )
        for t in tables
    ]


def _decode_node(t: _Reader) -> Node:
    children = t.numbers(_NODE_CHILDREN, nt.Uint32Flags)
    bids = t.numbers(_NODE_BIDS, nt.Uint64Flags)
    return Node(
        children=[] if children is None else [int(c) for c in children],
        hyperplanes=t.numbers(_NODE_HYPERPLANES, nt.Float32Flags),
        num_bits=t.scalar(_NODE_NUM_BITS, nt.Uint8Flags, 0),
        bucket_ids=[] if bids is None else [int(v) for v in bids],
        centroid=t.numbers(_NODE_CENTROID, nt.Float32Flags),
        num_items=t.scalar(_NODE_NUM_ITEMS, nt.Uint32Flags, 0),
        batch_index=t.scalar(_NODE_BATCH_INDEX, nt.Int32Flags, -1),
        depth=t.scalar(_NODE_DEPTH, nt.Uint8Flags, 0),
        eigenvalues=t.numbers(_NODE_EIGENVALUES, nt.Float32Flags),
    )


def decode_footer(data: bytes) -> Footer:
    """Decodes an ``Index`` buffer written by any producer; absent parts come back as ``None``.

    Meant for footers from trusted files: it does not verify the buffer.
    """
    buf = bytearray(data)
    root = _Reader(buf, flatbuffers.encode.Get(nt.UOffsetTFlags.packer_type, buf, 0))
    nodes = root.tables(_INDEX_NODES)
    params_table = root.table(_INDEX_PARAMS)
    params = None
    if params_table is not None:
        params = BuildParams(
            max_depth=params_table.scalar(0, nt.Uint8Flags, 0),
            num_bits=params_table.scalar(1, nt.Uint8Flags, 0),
            min_leaf_size=params_table.scalar(2, nt.Uint32Flags, 0),
            seed=params_table.scalar(3, nt.Uint64Flags, 0),
            quantization=params_table.string(4),
            compression=params_table.string(5),
        )
    metadata = root.tables(_INDEX_METADATA)
    layers = root.tables(_INDEX_LAYERS)
    return Footer(
        embedding_dim=root.scalar(_INDEX_DIM, nt.Uint16Flags, 0),
        total_items=root.scalar(_INDEX_TOTAL, nt.Uint64Flags, 0),
        root=root.scalar(_INDEX_ROOT, nt.Uint32Flags, 0),
        nodes=None if nodes is None else [_decode_node(n) for n in nodes],
        batches=_decode_locations(root.tables(_INDEX_BATCHES)),
        build_params=params,
        metadata=None if metadata is None else [(kv.string(0), kv.string(1)) for kv in metadata],
        overflow_batches=_decode_locations(root.tables(_INDEX_OVERFLOW)),
        field_layers=(
            None
            if layers is None
            else [
                FieldLayer(
                    name=layer.string(0),
                    fields=[
                        FieldDescriptor(d.string(0), d.string(1)) for d in layer.tables(1) or []
                    ],
                    batches=_decode_locations(layer.tables(2)) or [],
                )
                for layer in layers
            ]
        ),
        version=root.string(_INDEX_VERSION),
        num_leaves=root.scalar(_INDEX_LEAVES, nt.Uint32Flags, 0),
    )


# ---- Reading a file's footer ------------------------------------------------------------------


def read_footer_bytes(path: _Path) -> tuple[int, bytes, int]:
    """(format version, raw footer bytes, data start) of a container, located from its magic:
    the trailer for QOV2, the header for QOV1/QOV3. A QOV2 footer is located by the extension,
    as opening does: under the container's shared lock, and for a file that a mutation left half
    written, the footer from before that mutation (which its rollback journal holds), the one
    :class:`PyQovFile` presents."""
    with open(path, "rb") as f:
        magic = f.read(4)
        if magic == b"QOV2":
            version, footer, start, _, _ = footer_bytes(os.fspath(path))
            return version, footer, start
        if magic in (b"QOV1", b"QOV3"):
            header_len = 16 if magic == b"QOV1" else 32
            (length,) = struct.unpack("<Q", f.read(8))
            f.seek(header_len)
            end = header_len + length
            return int(magic[3:]), f.read(length), -(-end // 4096) * 4096
    raise ValueError(f"not a .qov container: magic {magic!r}")


def read_footer(path: _Path) -> Footer:
    """The decoded footer of a container file."""
    return decode_footer(read_footer_bytes(path)[1])
