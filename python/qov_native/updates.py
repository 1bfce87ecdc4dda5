"""Changing a container that a :class:`qov_native.Collection` searches: adding rows, deleting items,
re-indexing, and reading the per-item fields that filters test.

Everything here is written in the container's own format, so the file stays readable by
:class:`qov_native.PyQovFile` and searchable by :class:`qov_native.PyQovSearcher`:

* added rows are overflow item batches (ids following the file's last item id), and their field
  values are field layers named after the field, holding ``item_index`` and the field's column;
* deleted ids are field layers named ``"qov.deleted"`` with one ``item_index`` column: the rows
  stay in the file until a re-indexing drops them;
* a re-indexing rewrites the file with a new tree over the live items, which keep their ids; the
  ids it dropped are listed in one ``"qov.retired"`` layer, so that an id is never issued twice and
  a deleted id stays deleted.

Field names are checked: ``item_index``, ``embedding`` and names starting with ``qov.`` belong to
the container. A field keeps one Arrow type: values added to an existing field must have its type
or convert to it without loss (see :func:`conform_field`).

Additions and deletions go through the container's journaled in-place mutations, so a process
killed at any point leaves a file holding everything it held before the call; one that finds the
file changed by another writer since it read it writes nothing and runs again on the new state.
Reading goes through one state of the file (:mod:`qov_native.snapshot`). A re-indexing reads one
state, writes the new file beside the old one, and then, under the container's exclusive lock,
appends to it whatever other writers added or deleted since that state before renaming it over
the old file.
"""

from __future__ import annotations

import os
import stat
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Iterable, Iterator, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from qov_native._core import PyQovFile
from qov_native.checksums import KEY as CHECKSUM_KEY
from qov_native.containers import append_rows
from qov_native.footer import BuildParams, FieldDescriptor, Footer, Node
from qov_native.inputs import InputError
from qov_native.progress import progress_bar
from qov_native.snapshot import FieldLayerInfo, FileSnapshot, Snapshot, locked, write_pinned
from qov_native.tree_builder import build_tree
from qov_native.writer import (
    FieldLayerData,
    decode_batch,
    decode_field_batch,
    encode_batch,
    encode_field_batch,
    encode_ids_batch,
    write_container,
)

__all__ = [
    "DELETED_LAYER",
    "RESERVED_FIELD_NAMES",
    "RETIRED_LAYER",
    "StoredItems",
    "add_rows",
    "check_field_name",
    "conform_field",
    "delete_items",
    "field_layer_faults",
    "field_table",
    "layer_ids",
    "live_ids",
    "read_items",
    "reindex",
]

DELETED_LAYER = "qov.deleted"
RETIRED_LAYER = "qov.retired"
# Names a field cannot take: the item batches' columns and the prefix of the package's own layers.
RESERVED_FIELD_NAMES = ("item_index", "embedding")
RESERVED_PREFIX = "qov."
# Suffix of the file a re-indexing writes (beside the container, under a name of its own) before
# renaming it over the container.
REINDEX_SUFFIX = ".reindex.tmp"
# Re-indexings started again when another compaction or re-indexing replaced the file meanwhile.
REINDEX_ATTEMPTS = 3

PathText = str
# What the readers take: a path (one state of the file is read) or a state already open.
Source = Union[PathText, Snapshot]


def is_reserved(name: str) -> bool:
    """Whether ``name`` cannot be a field's name (see the module)."""
    return not name or name in RESERVED_FIELD_NAMES or name.startswith(RESERVED_PREFIX)


def check_field_name(name: object) -> None:
    """Refuses a field name that is not a non-empty string or is reserved, with a ValueError
    naming it."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"field names must be non-empty strings, got {name!r}")
    if is_reserved(name):
        raise ValueError(
            f"field name {name!r} is reserved: {', '.join(RESERVED_FIELD_NAMES)} and names "
            f"starting with {RESERVED_PREFIX!r} belong to the container's own columns and layers"
        )


@contextmanager
def _state(source: Source) -> Iterator[Snapshot]:
    if isinstance(source, str):
        with FileSnapshot.open(source) as snapshot:
            yield snapshot
    else:
        yield source


def _ids_in_layers(snapshot: Snapshot, name: str) -> npt.NDArray[np.uint32]:
    """Every item id the layers called ``name`` list, ascending, each once."""
    parts = [np.zeros(0, np.uint32)]
    for i, (layer, _, batches) in enumerate(snapshot.field_layers):
        if layer != name:
            continue
        for b in range(batches):
            table = decode_field_batch(snapshot.read_field_layer_batch(i, b),
                                       what=f"field layer {name!r} batch {b}")
            parts.append(table.column("item_index").to_numpy().astype(np.uint32))
    return np.unique(np.concatenate(parts))


def layer_ids(f: PyQovFile, footer: Footer, name: str) -> npt.NDArray[np.uint32]:
    """Every item id the layers called ``name`` list."""
    parts = [np.zeros(0, np.uint32)]
    for i, layer in enumerate(footer.field_layers or []):
        if layer.name != name:
            continue
        for b in range(len(layer.batches)):
            table = decode_field_batch(f.read_field_layer_batch(i, b),
                                       what=f"field layer {name!r} batch {b}")
            parts.append(table.column("item_index").to_numpy().astype(np.uint32))
    return np.unique(np.concatenate(parts))


@dataclass
class StoredItems:
    """Every row a container stores, the last row written for each id: ``ids`` ascending (uint32)
    and ``rows`` (float32, as stored), with the ids recorded as ``deleted`` (rows still stored)
    and ``retired`` (rows dropped by a re-indexing), both ascending."""

    ids: npt.NDArray[np.uint32]
    rows: npt.NDArray[np.float32]
    deleted: npt.NDArray[np.uint32]
    retired: npt.NDArray[np.uint32]

    def live(self) -> npt.NDArray[np.bool_]:
        """Which of ``ids`` are not deleted."""
        return ~np.isin(self.ids, self.deleted)


def read_items(source: Source, progress: Optional[bool] = None) -> StoredItems:
    """Reads every item batch of one state of the container (base batches, then overflow
    batches; a later row for the same id replaces an earlier one) and its deletion and retirement
    layers."""
    with _state(source) as snapshot:
        id_parts: list[np.ndarray] = []
        row_parts: list[np.ndarray] = []
        reads = [(snapshot.read_base_batch, b) for b in range(snapshot.num_base_batches)]
        reads += [(snapshot.read_overflow_batch, b) for b in range(snapshot.num_overflow_batches)]
        with progress_bar(len(reads), "reading the items", progress, unit="batches") as bar:
            for read, b in reads:
                ids, rows = decode_batch(read(b))
                id_parts.append(ids)
                row_parts.append(rows)
                bar.update()
        dim = snapshot.dim
        ids = np.concatenate(id_parts) if id_parts else np.zeros(0, np.uint32)
        rows = np.concatenate(row_parts) if row_parts else np.zeros((0, dim), np.float32)
        # The last occurrence of each id: unique over the reversed order.
        unique, first_from_end = np.unique(ids[::-1], return_index=True)
        last = len(ids) - 1 - first_from_end
        return StoredItems(
            ids=unique.astype(np.uint32),
            rows=rows[last],
            deleted=_ids_in_layers(snapshot, DELETED_LAYER),
            retired=_ids_in_layers(snapshot, RETIRED_LAYER),
        )


def live_ids(snapshot: Snapshot) -> npt.NDArray[np.int64]:
    """The ids below the state's item count that are neither deleted nor retired, ascending:
    every item a sound container holds and searches may return."""
    gone = np.union1d(
        _ids_in_layers(snapshot, DELETED_LAYER), _ids_in_layers(snapshot, RETIRED_LAYER)
    )
    return np.setdiff1d(np.arange(snapshot.n, dtype=np.int64), gone.astype(np.int64))


def _user_layers(layers: list[FieldLayerInfo]) -> list[tuple[int, str]]:
    """The field layers holding a field's values: those whose name is not reserved (layers a
    damaged file holds under a reserved name are left out)."""
    return [(i, name) for i, (name, _, _) in enumerate(layers) if not is_reserved(name)]


def _stored_types(layers: list[FieldLayerInfo], name: str) -> list[str]:
    """The Arrow types a field is stored with, as the footer records them, each once and in the
    order they first appear; a layer holding only nulls gives no type."""
    types: list[str] = []
    for i, layer in _user_layers(layers):
        if layer != name:
            continue
        for field, arrow_type in layers[i][1]:
            if field == name and arrow_type != "null" and arrow_type not in types:
                types.append(arrow_type)
    return types


def field_layer_faults(footer: Footer) -> list[str]:
    """What makes a container's field layers unusable, one line each: layers under a reserved
    name (item_index, embedding, or the package's prefix other than its own deletion and
    retirement layers) and fields stored with more than one Arrow type."""
    layers = [
        (
            layer.name or "",
            [(d.name or "", d.arrow_type or "") for d in layer.fields],
            len(layer.batches),
        )
        for layer in footer.field_layers or []
    ]
    faults: list[str] = []
    reserved: dict[str, int] = {}
    for name, _, _ in layers:
        if is_reserved(name) and name not in (DELETED_LAYER, RETIRED_LAYER):
            reserved[name] = reserved.get(name, 0) + 1
    for name, count in reserved.items():
        faults.append(
            f"field layer {name!r}: the name is reserved for the container's own columns and "
            f"layers ({count} layer{'s' if count > 1 else ''})"
        )
    names = dict.fromkeys(name for _, name in _user_layers(layers))
    for name in names:
        types = _stored_types(layers, name)
        if len(types) > 1:
            faults.append(f"field {name!r}: stored with {len(types)} types ({', '.join(types)})")
    return faults


def _arrow_type(text: str) -> Optional[pa.DataType]:
    try:
        return pa.type_for_alias(text)
    except (ValueError, KeyError):
        return None


def _converts_without_loss(given: pa.DataType, target: pa.DataType) -> bool:
    """Whether every value of type ``given`` has an equal value of type ``target`` (integers are
    checked value by value when cast, so they are accepted here)."""
    t = pa.types
    if t.is_null(given) or (t.is_integer(given) and t.is_integer(target)):
        return True
    if t.is_floating(given) and t.is_floating(target):
        return bool(given.bit_width <= target.bit_width)
    if t.is_integer(given) and t.is_floating(target):
        # Floats hold every integer of up to 11, 24 or 53 bits exactly.
        return bool(given.bit_width <= {16: 8, 32: 16, 64: 32}[target.bit_width])
    pairs = {(pa.string(), pa.large_string()), (pa.large_string(), pa.string()),
             (pa.binary(), pa.large_binary()), (pa.large_binary(), pa.binary())}
    return (given, target) in pairs


def conform_field(name: str, column: pa.Array, stored: list[str]) -> pa.Array:
    """The values to add to field ``name``, whose layers hold the Arrow types ``stored``: the
    column as it is when the field is new or has its type; otherwise cast to the field's type
    when that loses nothing (integers into any integer type their values fit, smaller floats and
    integers into wider floats, nulls into anything, string and binary into their large forms and
    back). Anything else raises ValueError naming the field, its type and the values' type."""
    if len(stored) > 1:
        raise ValueError(
            f"field {name!r} is stored with {len(stored)} types in the container "
            f"({', '.join(stored)}); no values can be added to it"
        )
    if not stored or str(column.type) == stored[0]:
        return column
    target = _arrow_type(stored[0])
    if target is not None and _converts_without_loss(column.type, target):
        try:
            return column.cast(target, safe=True)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            raise ValueError(
                f"field {name!r} holds {stored[0]} values in the container; the values given "
                f"({column.type}) do not all fit in {stored[0]}"
            ) from None
    raise ValueError(
        f"field {name!r} holds {stored[0]} values in the container; the values given are "
        f"{column.type}, which do not convert to {stored[0]} without loss"
    )


def _field_columns(snapshot: Snapshot) -> dict[str, tuple[np.ndarray, pa.Array]]:
    """Each field's (item ids, values), the last value written for an id winning. A field whose
    layers hold types no common type covers raises ValueError naming it."""
    layers = snapshot.field_layers
    parts: dict[str, list[pa.Table]] = {}
    for i, name in _user_layers(layers):
        for b in range(layers[i][2]):
            table = decode_field_batch(snapshot.read_field_layer_batch(i, b),
                                       what=f"field layer {name!r} batch {b}")
            if "item_index" not in table.column_names or name not in table.column_names:
                continue
            parts.setdefault(name, []).append(table.select(["item_index", name]))
    out: dict[str, tuple[np.ndarray, pa.Array]] = {}
    for name, tables in parts.items():
        try:
            table = pa.concat_tables(tables, promote_options="permissive")
        except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
            types = list(dict.fromkeys(str(t.schema.field(name).type) for t in tables))
            raise ValueError(
                f"field {name!r} is stored with {len(types)} types in the container "
                f"({', '.join(types)}) and cannot be read as one column; rebuild the container "
                "without it"
            ) from None
        ids = table.column("item_index").to_numpy().astype(np.int64)
        unique, first_from_end = np.unique(ids[::-1], return_index=True)
        last = len(ids) - 1 - first_from_end
        out[name] = (unique, table.column(name).combine_chunks().take(pa.array(last)))
    return out


def field_table(source: Source, live: npt.NDArray[np.int64]) -> pa.Table:
    """A table with ``item_index`` (the given live ids, ascending) and one column per field of one
    state of the container; an item without a value for a field holds null."""
    with _state(source) as snapshot:
        fields = _field_columns(snapshot)
    columns: dict[str, Any] = {"item_index": pa.array(live.astype(np.uint32))}
    for name, (ids, values) in fields.items():
        pos = np.searchsorted(ids, live)
        pos = np.minimum(pos, max(len(ids) - 1, 0))
        found = (ids[pos] == live) if len(ids) else np.zeros(len(live), bool)
        columns[name] = values.take(pa.array(pos, mask=~found)) if len(ids) else pa.nulls(
            len(live), values.type
        )
    return pa.table(columns)


def add_rows(
    path: PathText,
    embeddings: npt.NDArray[Any],
    fields: Optional[Mapping[str, object]] = None,
    progress: Optional[bool] = None,
) -> npt.NDArray[np.int64]:
    """Appends the rows as overflow batches, then each field's values as a field layer of that
    name; returns the new ids. The rows, the field names and the fields' types (against the
    state the rows are added to, see :func:`conform_field`) are checked before anything is
    written."""
    n = len(embeddings)
    columns: dict[str, pa.Array] = {}
    for name, values in (fields or {}).items():
        check_field_name(name)
        column = values if isinstance(values, (pa.Array, pa.ChunkedArray)) else pa.array(values)
        if isinstance(column, pa.ChunkedArray):
            column = column.combine_chunks()
        if len(column) != n:
            raise ValueError(f"field {name!r} has {len(column)} values for {n} rows")
        columns[name] = column

    def conformed(snapshot: FileSnapshot) -> dict[str, pa.Array]:
        layers = snapshot.field_layers
        return {
            name: conform_field(name, column, _stored_types(layers, name))
            for name, column in columns.items()
        }

    def write_rows(
        f: PyQovFile, snapshot: FileSnapshot
    ) -> tuple[PyQovFile, str, int, int, dict[str, pa.Array]]:
        values = conformed(snapshot)
        try:
            first, count = append_rows(f, snapshot.footer, embeddings, progress=progress)
        except InputError as e:
            raise ValueError(str(e)) from None
        params = snapshot.footer.build_params
        compression = params.compression if params and params.compression else "none"
        return f, compression, first, count, values

    handle, compression, first, count, values = write_pinned(path, write_rows)
    ids = np.arange(first, first + count, dtype=np.int64)
    for name, column in values.items():
        try:
            # The handle follows its own writes: this fails only when another writer came between.
            batch = encode_field_batch(ids, name, column, compression=compression)
            handle.append_field_layer(name, name, str(column.type), [batch])
        except OSError:

            def write_field(f: PyQovFile, snapshot: FileSnapshot, name: str = name) -> PyQovFile:
                stored = _stored_types(snapshot.field_layers, name)
                column = conform_field(name, columns[name], stored)
                batch = encode_field_batch(ids, name, column, compression=compression)
                f.append_field_layer(name, name, str(column.type), [batch])
                return f

            handle = write_pinned(path, write_field)
    return ids


def delete_items(path: PathText, ids: Iterable[int], known: int) -> int:
    """Records ``ids`` as deleted (one deletion layer); returns how many were not deleted
    before. Ids at or above ``known`` (never issued) are refused before anything is written."""
    wanted = np.unique(np.asarray(list(ids) if not isinstance(ids, np.ndarray) else ids))
    if wanted.size and (wanted.dtype.kind not in "iu"):
        raise TypeError(f"ids must be integers, got dtype {wanted.dtype}")
    # Checked in the ids' own type: an unsigned id beyond int64 must be named as given, not as
    # the negative number a cast would make of it.
    outside = wanted >= known
    if wanted.dtype.kind == "i":
        outside |= wanted < 0
    bad = wanted[outside]
    if bad.size:
        shown = ", ".join(str(i) for i in bad[:5])
        raise KeyError(f"no item with id {shown}{' …' if bad.size > 5 else ''} in the collection")
    wanted = wanted.astype(np.int64)

    def write(f: PyQovFile, snapshot: FileSnapshot) -> int:
        already = np.union1d(
            _ids_in_layers(snapshot, DELETED_LAYER), _ids_in_layers(snapshot, RETIRED_LAYER)
        )
        fresh = np.setdiff1d(wanted, already.astype(np.int64)).astype(np.uint32)
        if fresh.size:
            f.append_field_layer(DELETED_LAYER, "item_index", "uint32", [encode_ids_batch(fresh)])
        return int(fresh.size)

    return write_pinned(path, write)


# ---- Re-indexing --------------------------------------------------------------------------------


def _write_reindexed(
    snapshot: FileSnapshot, method: str, progress: Optional[bool]
) -> tuple[str, os.stat_result]:
    """Writes the re-indexed container of one state to a new file beside it and flushes it;
    returns its path and what it is (so that only this file is ever removed)."""
    items = read_items(snapshot, progress)
    footer = snapshot.footer
    live = items.live()
    ids = items.ids[live].astype(np.int64)
    rows = items.rows[live]
    retired = np.union1d(items.retired, items.deleted).astype(np.uint32)
    params = footer.build_params
    quantization = params.quantization if params and params.quantization else "float16"
    compression = params.compression if params and params.compression else "none"
    dim = footer.embedding_dim
    batches: list[bytes] = []
    counts: list[int] = []
    layers: list[FieldLayerData] = []
    if len(ids):
        tree = build_tree(
            rows,
            max_depth=params.max_depth if params else 10,
            num_bits=max(1, params.num_bits) if params else 3,
            min_leaf_size=max(1, params.min_leaf_size) if params else 128,
            seed=params.seed if params else 42,
            method=method,
            progress=progress,
        )
        nodes, root, leaf_rows = tree.nodes, tree.root, tree.leaf_items
        tree_params = tree.params
        tree_params.quantization = quantization
        tree_params.compression = compression
    else:
        nodes, root, leaf_rows = [Node()], 0, []
        tree_params = params if params is not None else BuildParams()
    with progress_bar(len(ids), "encoding batches", progress, unit="items") as bar:
        for positions in leaf_rows:
            batches.append(
                encode_batch(
                    ids[positions], rows[positions], quantization=quantization,
                    compression=compression,
                )
            )
            counts.append(len(positions))
            bar.update(len(positions))
    for name, (field_ids, values) in _field_columns(snapshot).items():
        pos = np.searchsorted(field_ids, ids)
        pos = np.minimum(pos, len(field_ids) - 1)
        found = field_ids[pos] == ids
        column = values.take(pa.array(pos, mask=~found))
        layers.append(
            FieldLayerData(
                name=name,
                fields=[FieldDescriptor(name, str(values.type))],
                batches=[
                    encode_field_batch(
                        ids[positions], name, column.take(pa.array(positions)),
                        compression=compression,
                    )
                    for positions in leaf_rows
                ],
                num_rows=counts,
            )
        )
    if retired.size:
        layers.append(
            FieldLayerData(
                name=RETIRED_LAYER,
                fields=[FieldDescriptor("item_index", "uint32")],
                batches=[encode_ids_batch(retired)],
            )
        )
    new_footer = Footer(
        embedding_dim=dim,
        total_items=footer.total_items,
        root=root,
        nodes=nodes,
        build_params=tree_params,
        metadata=list(footer.metadata or []),
    )
    # A name of its own, created exclusively and never through a link: whatever lies beside the
    # container (another re-indexing's file, one a killed re-indexing left) is never touched.
    directory, base = os.path.split(snapshot.path)
    fd, temp = tempfile.mkstemp(suffix=REINDEX_SUFFIX, prefix=base + ".", dir=directory)
    made = os.fstat(fd)
    try:
        with os.fdopen(fd, "wb") as out:
            write_container(out, new_footer, batches, counts, field_layers=layers)
            out.flush()
            os.fchmod(out.fileno(), stat.S_IMODE(snapshot.mode))
            os.fsync(out.fileno())
    except BaseException:
        _remove_own(temp, made)
        raise
    return temp, made


def _remove_own(path: str, made: os.stat_result) -> None:
    """Removes the file this process created at ``path``, and nothing else found there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if (st.st_dev, st.st_ino) == (made.st_dev, made.st_ino):
        os.unlink(path)


def _follows(now: Footer, then: Footer) -> bool:
    """Whether footer ``now`` is footer ``then`` with batches and layers appended: what in-place
    mutations make of a file (they also change the metadata and the tree, which a re-indexing
    takes from the newer footer and rebuilds)."""
    def key(locs: Optional[list[Any]]) -> list[tuple[int, int, int]]:
        return [(b.offset, b.length, b.num_rows) for b in locs or []]

    def layers(f: Footer) -> list[tuple[Any, ...]]:
        return [
            (layer.name, [(d.name, d.arrow_type) for d in layer.fields], key(layer.batches))
            for layer in f.field_layers or []
        ]

    old_overflow, old_layers = key(then.overflow_batches), layers(then)
    return (
        now.embedding_dim == then.embedding_dim
        and now.total_items >= then.total_items
        and key(now.batches) == key(then.batches)
        and key(now.overflow_batches)[: len(old_overflow)] == old_overflow
        and layers(now)[: len(old_layers)] == old_layers
    )


def _replay(now: FileSnapshot, then: FileSnapshot, temp: str) -> None:
    """Appends to the re-indexed file ``temp`` (written from state ``then``) what the container's
    writers added since (state ``now``): the overflow batches and field layers that follow those
    of ``then``, as they are stored, and the newer metadata. Added rows stay outside the new tree,
    scored exactly, until the next re-indexing; a field's layers keep their order, so the last
    value written for an item still wins."""
    current, read = now.footer, then.footer
    overflow = (current.overflow_batches or [])[len(read.overflow_batches or []) :]
    appended = (current.field_layers or [])[len(read.field_layers or []) :]
    # The checksum record is the writers' own: the appends below keep the new file's current.
    metadata = {k: v for k, v in current.metadata_dict().items() if k != CHECKSUM_KEY}
    earlier = {k: v for k, v in read.metadata_dict().items() if k != CHECKSUM_KEY}
    if not overflow and not appended and metadata == earlier:
        return
    f = PyQovFile.open(temp)
    if overflow:
        f.append_items([now.read(b) for b in overflow], [b.num_rows for b in overflow])
    # Layers of the same name and descriptor become one layer, their batches in order.
    grouped: dict[tuple[str, str, str], list[bytes]] = {}
    for layer in appended:
        field = layer.fields[0] if layer.fields else FieldDescriptor(layer.name, "")
        key = (layer.name or "", field.name or "", field.arrow_type or "")
        grouped.setdefault(key, []).extend(now.read(b) for b in layer.batches)
    for (name, field_name, arrow_type), data in grouped.items():
        f.append_field_layer(name, field_name, arrow_type, data)
    if metadata != earlier:
        f.update_metadata(metadata)
    if f.total_items != current.total_items:
        raise OSError(
            f"{then.path}: the additions made during the re-indexing give {f.total_items} items, "
            f"the file holds {current.total_items}; nothing replaced"
        )


def _install(then: FileSnapshot, temp: str) -> bool:
    """Under the container's exclusive lock: when the path still names the file state ``then``
    was read from, appends the changes made since to ``temp``, flushes it and renames it over the
    container. Returns False, leaving everything as it is, when the file was replaced (or changed
    otherwise than by appending) meanwhile."""
    path = then.path
    with locked(path, exclusive=True) as fd:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != (then.device, then.inode):
            return False
        with FileSnapshot(os.dup(fd), path) as now:
            if now.format_version != 2 or not _follows(now.footer, then.footer):
                return False
            _replay(now, then, temp)
        flushed = os.open(temp, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.fsync(flushed)
        finally:
            os.close(flushed)
        os.replace(temp, path)
        directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    return True


def reindex(
    path: PathText,
    *,
    method: str = "kmeans",
    progress: Optional[bool] = None,
) -> None:
    """Rewrites the container with a new tree over its live items (added rows placed in leaves,
    deleted rows dropped, ids kept), field layers carried along with their rows.

    One state of the file is read and re-indexed into a new file beside it (a name of its own,
    created exclusively), which is flushed and given the old file's permission bits. Then, under
    the container's exclusive lock, whatever was added or deleted since that state is appended to
    the new file as stored (added rows outside the tree), and the new file is flushed and renamed
    over the old one. When another compaction or re-indexing replaced the file meanwhile, the work
    starts again on the new file, at most ``REINDEX_ATTEMPTS`` times in all; then OSError says
    that nothing was replaced. A path that is a symbolic link stays one: the file it names is
    replaced."""
    path = os.path.realpath(path)
    for _ in range(REINDEX_ATTEMPTS):
        with FileSnapshot.open(path) as snapshot:
            if snapshot.format_version != 2:
                raise OSError(
                    f"compact requires QOV2; this QOV{snapshot.format_version} file is read-only "
                    "in native — rewrite it with format_version=2 to enable mutation"
                )
            temp, made = _write_reindexed(snapshot, method, progress)
            try:
                if _install(snapshot, temp):
                    return
            finally:
                _remove_own(temp, made)
    raise OSError(
        f"{path}: the file was replaced by another compaction or re-indexing each of the "
        f"{REINDEX_ATTEMPTS} times it was re-indexed; nothing replaced"
    )
