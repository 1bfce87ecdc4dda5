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

Additions and deletions go through the container's journaled in-place mutations, so a process
killed at any point leaves a file holding everything it held before the call. A re-indexing writes
a new file beside the old one, flushes it and renames it over the old one only if the old file did
not change meanwhile.
"""

from __future__ import annotations

import fcntl
import os
import stat
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, Optional

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from qov_native._core import PyQovFile
from qov_native.containers import add_items
from qov_native.footer import BuildParams, FieldDescriptor, Footer, Node, read_footer
from qov_native.inputs import InputError
from qov_native.progress import progress_bar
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
    "RETIRED_LAYER",
    "StoredItems",
    "add_rows",
    "delete_items",
    "field_table",
    "layer_ids",
    "read_items",
    "reindex",
]

DELETED_LAYER = "qov.deleted"
RETIRED_LAYER = "qov.retired"
_RESERVED_PREFIX = "qov."
# Suffix of the file a re-indexing writes before renaming it over the container.
REINDEX_SUFFIX = ".reindex.tmp"

PathText = str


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


def read_items(path: PathText, progress: Optional[bool] = None) -> tuple[StoredItems, Footer]:
    """Reads every item batch of the container (base batches, then overflow batches; a later row
    for the same id replaces an earlier one) and its deletion and retirement layers."""
    f = PyQovFile.open(path)
    footer = read_footer(path)
    id_parts: list[np.ndarray] = []
    row_parts: list[np.ndarray] = []
    reads = [(f.read_base_batch, b) for b in range(f.num_base_batches)]
    reads += [(f.read_overflow_batch, b) for b in range(f.num_overflow_batches)]
    with progress_bar(len(reads), "reading the items", progress, unit="batches") as bar:
        for read, b in reads:
            ids, rows = decode_batch(read(b))
            id_parts.append(ids)
            row_parts.append(rows)
            bar.update()
    dim = f.embedding_dim
    ids = np.concatenate(id_parts) if id_parts else np.zeros(0, np.uint32)
    rows = np.concatenate(row_parts) if row_parts else np.zeros((0, dim), np.float32)
    # The last occurrence of each id: unique over the reversed order.
    unique, first_from_end = np.unique(ids[::-1], return_index=True)
    last = len(ids) - 1 - first_from_end
    items = StoredItems(
        ids=unique.astype(np.uint32),
        rows=rows[last],
        deleted=layer_ids(f, footer, DELETED_LAYER),
        retired=layer_ids(f, footer, RETIRED_LAYER),
    )
    return items, footer


def _user_layers(footer: Footer) -> list[tuple[int, str]]:
    return [
        (i, layer.name)
        for i, layer in enumerate(footer.field_layers or [])
        if layer.name and not layer.name.startswith(_RESERVED_PREFIX)
    ]


def _field_columns(path: PathText, footer: Footer) -> dict[str, tuple[np.ndarray, pa.Array]]:
    """Each field's (item ids, values), the last value written for an id winning."""
    f = PyQovFile.open(path)
    parts: dict[str, list[pa.Table]] = {}
    for i, name in _user_layers(footer):
        layer = (footer.field_layers or [])[i]
        for b in range(len(layer.batches)):
            table = decode_field_batch(f.read_field_layer_batch(i, b),
                                       what=f"field layer {name!r} batch {b}")
            if "item_index" not in table.column_names or name not in table.column_names:
                continue
            parts.setdefault(name, []).append(table.select(["item_index", name]))
    out: dict[str, tuple[np.ndarray, pa.Array]] = {}
    for name, tables in parts.items():
        table = pa.concat_tables(tables, promote_options="permissive")
        ids = table.column("item_index").to_numpy().astype(np.int64)
        unique, first_from_end = np.unique(ids[::-1], return_index=True)
        last = len(ids) - 1 - first_from_end
        out[name] = (unique, table.column(name).combine_chunks().take(pa.array(last)))
    return out


def field_table(path: PathText, live_ids: npt.NDArray[np.int64]) -> pa.Table:
    """A table with ``item_index`` (the given live ids, ascending) and one column per field layer
    name; an item without a value for a field holds null."""
    footer = read_footer(path)
    columns: dict[str, Any] = {"item_index": pa.array(live_ids.astype(np.uint32))}
    for name, (ids, values) in _field_columns(path, footer).items():
        pos = np.searchsorted(ids, live_ids)
        pos = np.minimum(pos, max(len(ids) - 1, 0))
        found = (ids[pos] == live_ids) if len(ids) else np.zeros(len(live_ids), bool)
        columns[name] = values.take(pa.array(pos, mask=~found)) if len(ids) else pa.nulls(
            len(live_ids), values.type
        )
    return pa.table(columns)


def add_rows(
    path: PathText,
    embeddings: npt.NDArray[Any],
    fields: Optional[Mapping[str, object]] = None,
    progress: Optional[bool] = None,
) -> npt.NDArray[np.int64]:
    """Appends the rows as overflow batches, then each field's values as a field layer of that
    name; returns the new ids. The rows are checked before anything is written."""
    n = len(embeddings)
    columns: dict[str, pa.Array] = {}
    for name, values in (fields or {}).items():
        if not isinstance(name, str) or not name or name.startswith(_RESERVED_PREFIX):
            raise ValueError(f"field names must be non-empty and not start with 'qov.', got {name!r}")
        column = values if isinstance(values, (pa.Array, pa.ChunkedArray)) else pa.array(values)
        if isinstance(column, pa.ChunkedArray):
            column = column.combine_chunks()
        if len(column) != n:
            raise ValueError(f"field {name!r} has {len(column)} values for {n} rows")
        columns[name] = column
    try:
        first, count = add_items(path, embeddings, source="embeddings", progress=progress)
    except InputError as e:
        raise ValueError(str(e)) from None
    ids = np.arange(first, first + count, dtype=np.int64)
    if columns:
        f = PyQovFile.open(path)
        params = read_footer(path).build_params
        compression = params.compression if params and params.compression else "none"
        for name, column in columns.items():
            batch = encode_field_batch(ids, name, column, compression=compression)
            f.append_field_layer(name, name, str(column.type), [batch])
    return ids


def delete_items(path: PathText, ids: Iterable[int], known: int) -> int:
    """Records ``ids`` as deleted (one deletion layer); returns how many were not deleted
    before. Ids at or above ``known`` (never issued) are refused before anything is written."""
    wanted = np.unique(np.asarray(list(ids) if not isinstance(ids, np.ndarray) else ids))
    if wanted.size and (wanted.dtype.kind not in "iu"):
        raise TypeError(f"ids must be integers, got dtype {wanted.dtype}")
    wanted = wanted.astype(np.int64)
    bad = wanted[(wanted < 0) | (wanted >= known)]
    if bad.size:
        shown = ", ".join(str(i) for i in bad[:5])
        raise KeyError(f"no item with id {shown}{' …' if bad.size > 5 else ''} in the collection")
    f = PyQovFile.open(path)
    footer = read_footer(path)
    already = np.union1d(layer_ids(f, footer, DELETED_LAYER), layer_ids(f, footer, RETIRED_LAYER))
    fresh = np.setdiff1d(wanted, already.astype(np.int64)).astype(np.uint32)
    if fresh.size:
        f.append_field_layer(DELETED_LAYER, "item_index", "uint32", [encode_ids_batch(fresh)])
    return int(fresh.size)


def _fingerprint(path: PathText) -> tuple[int, int, int, int, bytes]:
    st = os.stat(path)
    with open(path, "rb") as f:
        f.seek(max(st.st_size - 16, 0))
        trailer = f.read(16)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, trailer)


def reindex(
    path: PathText,
    *,
    method: str = "kmeans",
    progress: Optional[bool] = None,
) -> Footer:
    """Rewrites the container with a new tree over its live items (added rows placed in leaves,
    deleted rows dropped, ids kept), field layers carried along with their rows. The new file is
    written beside the old one, flushed, given the old one's permission bits and renamed over it;
    when the old file changed while this ran, nothing is replaced and OSError says so. A path
    that is a symbolic link stays one: the file it names is replaced."""
    path = os.path.realpath(path)
    before = _fingerprint(path)
    f = PyQovFile.open(path)
    if f.format_version != 2:
        raise OSError(
            f"compact requires QOV2; this QOV{f.format_version} file is read-only in native — "
            "rewrite it with format_version=2 to enable mutation"
        )
    items, footer = read_items(path, progress)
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
    for name, (field_ids, values) in _field_columns(path, footer).items():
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
    temp = path + REINDEX_SUFFIX
    mode = stat.S_IMODE(os.stat(path).st_mode)
    # A file a killed re-indexing left behind is ours to remove; a link there is never followed.
    try:
        if stat.S_ISREG(os.lstat(temp).st_mode):
            os.unlink(temp)
    except FileNotFoundError:
        pass
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        with os.fdopen(fd, "wb") as out:
            written = write_container(out, new_footer, batches, counts, field_layers=layers)
            out.flush()
            os.fchmod(out.fileno(), mode)
            os.fsync(out.fileno())
        # The rename happens under the container's exclusive lock, and only over the file read.
        with open(path, "rb") as locked:
            fcntl.flock(locked.fileno(), fcntl.LOCK_EX)
            if _fingerprint(path) != before or os.path.exists(path + "-journal"):
                raise OSError(f"{path}: the file changed while it was re-indexed; nothing replaced")
            os.replace(temp, path)
        directory = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise
    return written

