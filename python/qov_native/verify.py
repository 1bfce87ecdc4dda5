"""Checking a .qov container from end to end: every batch read and decoded, the tree walked, every
item id accounted for.

:func:`verify_container` returns the list of faults it found, each one line naming where it is;
an empty list means the file is sound: it opens, every base and overflow batch decodes with the
row count its footer records and the file's embedding width, every stored value is finite, every
item id lies below ``total_items`` and is held exactly once, every field-layer batch decodes, and
the tree is a tree (root and children in range, no node reached twice, hyperplanes and bucket ids
of the right sizes, leaves naming batches that exist and hold the leaf's item count), no field
layer has a reserved name and no field is stored with two types, and, when the file carries
checksums (:mod:`qov_native.checksums`), the footer and every batch match their digests. A file
without checksums is checked without them, with a note saying so.

Every failure the file causes is a fault, never an exception, and the check runs in memory bounded
by the file's largest batch: batches are read one at a time, no compressed buffer is decompressed
past what the batch's rows can hold or :data:`~qov_native.writer.MAX_DECOMPRESSION_RATIO` times
its stored bytes, and the ids are accounted for over the rows the batches hold, whatever
``total_items`` the footer claims.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np
import pyarrow as pa

from qov_native._core import PyQovFile, QovInternalError
from qov_native.checksums import Checksums, digest, footer_checksums
from qov_native.footer import Footer, read_footer, read_footer_bytes
from qov_native.progress import progress_bar
from qov_native.updates import RETIRED_LAYER, field_layer_faults
from qov_native.writer import decode_batch, decode_field_batch

__all__ = ["ContainerCheck", "verify_container"]


@dataclass
class ContainerCheck:
    """What :func:`verify_container` found."""

    path: str
    faults: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    total_items: int = 0
    batches_read: int = 0

    @property
    def sound(self) -> bool:
        return not self.faults


# What a damaged file can make the readers raise. MemoryError is left out on purpose: no claim in
# the file sizes an allocation, so running out of memory says the machine cannot hold a batch the
# file really stores, not that the file is damaged.
_FILE_FAILURES = (Exception, QovInternalError)


def _first_line(e: BaseException) -> str:
    """A failure of the file as a fault's text: its class and first line. A MemoryError caught
    with the file's failures is raised again (see _FILE_FAILURES)."""
    if isinstance(e, MemoryError):
        raise e
    lines = str(e).strip().splitlines()
    return f"{type(e).__name__}: {lines[0]}" if lines else type(e).__name__


def _reason(e: BaseException, where: str) -> str:
    """A decoding failure as a fault's text: the package's own ValueError, which names ``where``
    already, by its first line without that name; any other as _first_line gives it."""
    lines = str(e).strip().splitlines()
    if type(e) is ValueError and lines:
        return lines[0].removeprefix(f"{where}: ")
    return _first_line(e)


NO_CHECKSUMS = "no checksums: the file carries none, so damage that still decodes goes unseen"


def check_footer_checksums(
    check: ContainerCheck, path: str, footer: Footer
) -> Optional[Checksums]:
    """Checks the footer's digest, and that the checksum record lists one digest per batch;
    returns the record for the batches' checks, or None (with a fault, or the note
    :data:`NO_CHECKSUMS` for a file without checksums)."""
    try:
        found = footer_checksums(read_footer_bytes(path)[1])
    except Exception as e:  # an unreadable record, or a footer that cannot be read again
        check.faults.append(f"footer: {_first_line(e)}")
        return None
    if found is None:
        check.notes.append(NO_CHECKSUMS)
        return None
    sums, computed = found
    if sums.footer != computed:
        check.faults.append(
            f"footer: checksum mismatch (stored {sums.footer:016x}, computed {computed:016x})"
        )
    layers = footer.field_layers or []
    counts = [
        ("base batches", len(sums.base), len(footer.batches or [])),
        ("overflow batches", len(sums.overflow), len(footer.overflow_batches or [])),
        ("field layers", len(sums.layers), len(layers)),
    ]
    counts += [
        (f"batches of field layer {i}", len(listed), len(layer.batches))
        for i, (listed, layer) in enumerate(zip(sums.layers, layers))
    ]
    for what, listed, held in counts:
        if listed != held:
            check.faults.append(
                f"footer: the checksum record lists {listed} digests for {held} {what}"
            )
            return None
    return sums


def check_batch_checksum(
    check: ContainerCheck, where: str, data: bytes, stored: Optional[int]
) -> None:
    """Checks one batch's bytes against its stored digest (None: the file carries none)."""
    if stored is None:
        return
    computed = digest(data)
    if computed != stored:
        check.faults.append(
            f"{where}: checksum mismatch (stored {stored:016x}, computed {computed:016x})"
        )


def _check_item_batch(
    check: ContainerCheck,
    where: str,
    data: bytes,
    recorded_rows: Optional[int],
    dim: int,
    total: int,
    held: list[np.ndarray],
) -> Optional[int]:
    """Decodes one item batch, checks it and keeps its ids below ``total`` in ``held``; returns
    its row count."""
    try:
        ids, rows = decode_batch(data, what=where)
    except _FILE_FAILURES as e:  # any decoding failure is a fault of the file
        check.faults.append(f"{where}: cannot be decoded ({_reason(e, where)})")
        return None
    check.batches_read += 1
    if recorded_rows is not None and recorded_rows != len(ids):
        check.faults.append(f"{where}: holds {len(ids)} rows but the footer records {recorded_rows}")
    if rows.shape[1] != dim:
        check.faults.append(f"{where}: rows have {rows.shape[1]} values, the file's width is {dim}")
    bad = int(np.count_nonzero(~np.isfinite(rows)))
    if bad:
        check.faults.append(f"{where}: {bad} stored values are NaN or infinite")
    out_of_range = ids >= total
    if out_of_range.any():
        check.faults.append(
            f"{where}: {int(out_of_range.sum())} item ids are not below total_items "
            f"{total} (first {int(ids[out_of_range][0])})"
        )
    held.append(ids[~out_of_range])
    return len(ids)


def _check_ids(
    check: ContainerCheck, total: int, held: list[np.ndarray], retired: list[np.ndarray]
) -> None:
    """Every id below ``total`` is held exactly once or retired, from the ids the batches hold:
    the work and memory follow the rows present, not the ``total`` the footer claims."""
    ids = np.concatenate(held) if held else np.zeros(0, np.uint32)
    held.clear()
    ids.sort()
    again = ids[1:] == ids[:-1]
    repeated_ids = np.unique(ids[1:][again])
    distinct = ids[np.concatenate(([True], ~again))] if len(ids) else ids
    del ids, again
    gone = np.concatenate(retired) if retired else np.zeros(0, np.uint32)
    gone = np.unique(gone[gone < total])
    held_retired = int(np.count_nonzero(np.isin(gone, distinct, assume_unique=True)))
    if held_retired:
        check.faults.append(f"items: {held_retired} retired item ids are still held by a batch")
    # Ascending and distinct, so id j is accounted for exactly when covered[j] == j up to it.
    covered = np.union1d(distinct, gone)
    missing = total - len(covered)
    if missing:
        gaps = np.flatnonzero(covered != np.arange(len(covered), dtype=covered.dtype))
        first = int(gaps[0]) if len(gaps) else len(covered)
        check.faults.append(f"items: {missing} item ids are held by no batch (first {first})")
    if len(repeated_ids):
        check.faults.append(
            f"items: {len(repeated_ids)} item ids are held more than once "
            f"(first {int(repeated_ids[0])})"
        )


def _check_tree(check: ContainerCheck, footer: Footer, base_rows: list[Optional[int]]) -> None:
    nodes = footer.nodes or []
    dim = footer.embedding_dim
    if not nodes:
        check.faults.append("tree: the footer has no nodes")
        return
    if footer.root >= len(nodes):
        check.faults.append(f"tree: root {footer.root} is not among the {len(nodes)} nodes")
        return
    seen = np.zeros(len(nodes), dtype=bool)
    stack = [footer.root]
    while stack:
        i = stack.pop()
        if seen[i]:
            check.faults.append(f"tree: node {i} is reached twice from the root")
            continue
        seen[i] = True
        node = nodes[i]
        if node.children:
            if len(node.bucket_ids) != len(node.children):
                check.faults.append(
                    f"tree: node {i} has {len(node.children)} children but "
                    f"{len(node.bucket_ids)} bucket ids"
                )
            planes = 0 if node.hyperplanes is None else len(node.hyperplanes)
            if not 1 <= node.num_bits <= 64 or planes < node.num_bits * dim:
                check.faults.append(
                    f"tree: node {i} has {node.num_bits} bits and {planes} hyperplane values "
                    f"for width {dim}"
                )
            for c in node.children:
                if c >= len(nodes):
                    check.faults.append(f"tree: node {i} names child {c}, which does not exist")
                else:
                    stack.append(c)
        elif node.batch_index < 0:
            if node.num_items:
                check.faults.append(f"tree: leaf {i} holds {node.num_items} items but no batch")
        elif node.batch_index >= len(base_rows):
            check.faults.append(
                f"tree: leaf {i} names base batch {node.batch_index}, which does not exist"
            )
        else:
            rows = base_rows[node.batch_index]
            if rows is not None and rows != node.num_items:
                check.faults.append(
                    f"tree: leaf {i} records {node.num_items} items but base batch "
                    f"{node.batch_index} holds {rows}"
                )


def verify_container(
    path: Union[str, "os.PathLike[str]"], *, progress: Optional[bool] = None
) -> ContainerCheck:
    """Reads and checks every part of a container; see the module docstring for what is checked.
    Every failure of the file is a fault in the result; only MemoryError is raised, when the
    machine cannot hold the file's largest batch."""
    p = os.fspath(path)
    check = ContainerCheck(p)
    try:
        f = PyQovFile.open(p)
    except _FILE_FAILURES as e:
        check.faults.append(f"cannot be opened ({_first_line(e)})")
        return check
    try:
        footer = read_footer(p)
    except _FILE_FAILURES as e:  # the extension accepted it, but the footer must decode here too
        check.faults.append(f"footer: cannot be decoded ({_first_line(e)})")
        return check
    known = len(check.faults)
    sums = check_footer_checksums(check, p, footer)
    if len(check.faults) > known:
        return check  # a damaged footer's counts and locations are not followed any further
    check.faults.extend(field_layer_faults(footer))
    total = f.total_items
    dim = f.embedding_dim
    check.total_items = total
    held: list[np.ndarray] = []
    # Ids a re-indexing dropped (deleted items) are listed in its retirement layer and held by no
    # batch on purpose.
    retired: list[np.ndarray] = []
    base_locs = footer.batches or []
    overflow_locs = footer.overflow_batches or []
    layers = footer.field_layers or []
    num_batches = len(base_locs) + len(overflow_locs) + sum(len(layer.batches) for layer in layers)
    base_rows: list[Optional[int]] = []
    with progress_bar(num_batches, "verifying batches", progress, unit="batches") as bar:
        for b, loc in enumerate(base_locs):
            base_rows.append(
                _read_and_check(check, f, "base", b, loc.num_rows, dim, total, held,
                                sums.base[b] if sums else None)
            )
            bar.update()
        for b, loc in enumerate(overflow_locs):
            _read_and_check(check, f, "overflow", b, loc.num_rows, dim, total, held,
                            sums.overflow[b] if sums else None)
            bar.update()
        for li, layer in enumerate(layers):
            for b, loc in enumerate(layer.batches):
                ids = _check_layer_batch(check, f, li, layer.name or "", b, loc.num_rows, total,
                                         sums.layers[li][b] if sums else None)
                if ids is not None and layer.name == RETIRED_LAYER:
                    retired.append(ids)
                bar.update()
    _check_tree(check, footer, base_rows)
    _check_ids(check, total, held, retired)
    return check


def _read_and_check(
    check: ContainerCheck,
    f: PyQovFile,
    kind: str,
    b: int,
    recorded: int,
    dim: int,
    total: int,
    held: list[np.ndarray],
    stored: Optional[int],
) -> Optional[int]:
    where = f"{kind} batch {b}"
    try:
        data = f.read_base_batch(b) if kind == "base" else f.read_overflow_batch(b)
    except _FILE_FAILURES as e:
        check.faults.append(f"{where}: cannot be read ({_first_line(e)})")
        return None
    check_batch_checksum(check, where, data, stored)
    return _check_item_batch(check, where, data, recorded, dim, total, held)


def _check_layer_batch(
    check: ContainerCheck,
    f: PyQovFile,
    li: int,
    name: str,
    b: int,
    recorded: int,
    total: int,
    stored: Optional[int],
) -> Optional[np.ndarray]:
    """Checks one field-layer batch; returns its item ids (uint32) when it has them."""
    where = f"field layer {name!r} batch {b}"
    try:
        data = f.read_field_layer_batch(li, b)
        check_batch_checksum(check, where, data, stored)
        table = decode_field_batch(data, what=where)
        names = table.column_names  # decoded from the stream's bytes here: UTF-8 or not
    except _FILE_FAILURES as e:  # unreadable bytes or a stream Arrow refuses
        check.faults.append(f"{where}: cannot be decoded ({_reason(e, where)})")
        return None
    check.batches_read += 1
    count = names.count("item_index")
    if count != 1:
        what = f"{count} item_index columns" if count else "no item_index column"
        check.faults.append(f"{where}: has {what}")
        return None
    if recorded and recorded != table.num_rows:
        check.faults.append(f"{where}: holds {table.num_rows} rows but the footer records {recorded}")
    column = table.column("item_index")
    if not pa.types.is_integer(column.type):
        check.faults.append(f"{where}: item_index column holds {column.type}, not integers")
        return None
    if column.null_count:
        check.faults.append(f"{where}: item_index column holds {column.null_count} null values")
        return None
    ids: np.ndarray = column.to_numpy().astype(np.int64)
    if len(ids) and (int(ids.max()) >= total or int(ids.min()) < 0):
        check.faults.append(f"{where}: item ids run past total_items {total}")
    return ids[(ids >= 0) & (ids < total)].astype(np.uint32)
