"""``Collection``: searching and changing a container with one call per batch of queries.

A ``Collection`` opens a ``.qov`` container once and answers top-k cosine-similarity searches with
the same core searcher as :class:`qov_native.PyQovSearcher`: with ``scoring="exact"`` it returns
exactly what ``PyQovSearcher`` returns for the same arguments. On top of that it takes any float
array of queries (one query as a 1-D row), paths as ``os.PathLike``, a worker count per collection
or per call, and an opt-in compressed scoring (``scoring="int8"``) that scores the candidates on
int8 codes of the rows and re-scores a short list exactly.

A collection also sees the whole file, where ``PyQovSearcher`` reads only the batches its tree's
leaves name: rows added since the tree was built (``add``, or ``PyQovFile.append_items``) are
scored exactly for every query and merged into the results, deleted items (``delete``) never
appear, and ``search(filter=...)`` returns only items that pass a mask, a set of ids or a
predicate over the field layers. ``compact(reindex=True)`` rebuilds the tree over the live items.

A collection reads the file as it was when it was opened (or last refreshed, or changed through
it): rows, deletions, field values and filters all come from that one state, whatever other
handles and processes write meanwhile; :meth:`Collection.refresh` moves it to the latest state.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import Any, Iterable, Literal, Mapping, NamedTuple, Optional, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from numpy.typing import ArrayLike, NDArray

from qov_native import updates
from qov_native._collection import CollectionSearcher
from qov_native.snapshot import write_pinned

__all__ = ["Collection", "RoutingStats", "SearchResult"]

_MODES = ("eager", "lazy")
_SCORINGS = ("exact", "int8")


class RoutingStats(NamedTuple):
    """Per-query routing statistics, one entry per query."""

    leaves_probed: NDArray[np.uint32]
    candidates_scored: NDArray[np.uint32]
    min_margin: NDArray[np.float32]
    effective_nprobe: NDArray[np.uint32]


class SearchResult(NamedTuple):
    """The k best items of each query, best first: ``ids`` (int64, -1 where there is no result)
    and their ``scores`` (float32 cosines, -inf where there is no result), of shape (nq, k), or
    (k,) for one query given as a 1-D row; ``routing`` when asked for, else None."""

    ids: NDArray[np.int64]
    scores: NDArray[np.float32]
    routing: Optional[RoutingStats]


# What search(filter=...) takes: a boolean mask over item ids, allowed ids, or a predicate.
Filter = Union[NDArray[np.bool_], Iterable[int], pc.Expression]


def _workers(value: Optional[int], name: str) -> int:
    """A worker count as the extension takes it: None becomes 0 (the pool's own count)."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int or None, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _query_matrix(queries: ArrayLike) -> tuple[NDArray[np.float32], bool]:
    """The queries as a C-ordered float32 matrix, and whether they came as one 1-D row."""
    array = np.asarray(queries)
    if array.dtype.kind != "f":
        raise TypeError(f"queries must be a floating-point array, got dtype {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"queries must have 1 or 2 dimensions, got {array.ndim}")
    one = array.ndim == 1
    with np.errstate(over="ignore"):
        matrix = np.ascontiguousarray(array.reshape(1, -1) if one else array, dtype=np.float32)
    return matrix, one


def _check_directions(matrix: NDArray[np.float32]) -> None:
    """Refuses query rows without a direction (NaN or infinite values, or all zeros): they have
    no cosine with any row."""
    for bad, what in (
        (~np.isfinite(matrix).all(axis=1), "hold NaN or infinite values (as float32)"),
        (~matrix.any(axis=1), "are all zeros"),
    ):
        if bad.any():
            where = np.flatnonzero(bad)
            raise ValueError(
                f"queries: {len(where)} of {len(matrix)} rows {what} (first at row {where[0]})"
            )


class Collection:
    """A ``.qov`` container opened for search.

    ``mode="eager"`` decodes the whole corpus at opening; ``mode="lazy"`` decodes leaves as
    searches reach them, into a least-recently-used cache of at most ``cache_size`` leaves
    (0: unbounded). ``scoring="int8"`` (eager only; lazy opening refuses it with ValueError)
    quantises the unit rows once at opening, one symmetric scale per dimension, scores every
    candidate on the int8 codes, keeps the best max(2k, 16) of them and re-scores those exactly:
    every returned score is the exact score of its id, and equal scores keep the exact search's
    order. ``num_threads`` caps the workers of each search (None: the worker pool's count); the
    results never depend on it.
    """

    def __init__(
        self, searcher: CollectionSearcher, path: str, mode: str, cache_size: int = 0
    ) -> None:
        self._searcher: Optional[CollectionSearcher] = searcher
        self._path = path
        self._mode = mode
        self._cache_size = cache_size
        self._fields: Optional[pa.Table] = None

    @classmethod
    def open(
        cls,
        path: Union[str, os.PathLike[str]],
        mode: Literal["eager", "lazy"] = "eager",
        cache_size: int = 0,
        scoring: Literal["exact", "int8"] = "exact",
        num_threads: Optional[int] = None,
        verify: bool = False,
    ) -> Collection:
        """Opens the container at ``path`` for search (see the class). With ``verify=True`` the
        file's checksums are checked as the searcher reads it: the footer's at opening, each
        batch's at its first reading (all at opening when eager, a leaf's at the first search
        that reaches it when lazy); a mismatch raises ValueError naming the file and the batch,
        and a file without checksums is refused."""
        if mode not in _MODES:
            raise ValueError(f"mode must be 'eager' or 'lazy', got {mode!r}")
        if scoring not in _SCORINGS:
            raise ValueError(f"scoring must be 'exact' or 'int8', got {scoring!r}")
        text = os.fspath(path)
        searcher = CollectionSearcher.open(
            text,
            lazy=mode == "lazy",
            cache_size=cache_size,
            scoring=scoring,
            num_threads=_workers(num_threads, "num_threads"),
            verify=verify,
        )
        return cls(searcher, text, mode, cache_size)

    def _open_searcher(self) -> CollectionSearcher:
        if self._searcher is None:
            raise ValueError("the collection is closed")
        return self._searcher

    def search(
        self,
        queries: ArrayLike,
        k: int = 10,
        nprobe: int = 256,
        adaptive: bool = False,
        margin_lo: float = 0.01,
        margin_hi: float = 0.1,
        min_probes: int = 1,
        max_probes: int = 5,
        return_routing: bool = False,
        num_threads: Optional[int] = None,
        filter: Optional[Filter] = None,
    ) -> SearchResult:
        """The ``k`` best items of each query (rows of ``queries``, any float dtype; one query may
        be a 1-D row, which gives 1-D ``ids`` and ``scores``). Each query collects ``nprobe``
        leaves best-first through the tree, or with ``adaptive=True`` a count interpolated from
        its routing margin between ``min_probes`` (margin at least ``margin_hi``) and
        ``max_probes`` (margin at most ``margin_lo``). ``num_threads`` overrides the collection's
        worker count for this call.

        ``filter`` keeps only some items: a boolean array with one flag per item id (length
        ``n``), a set (or any iterable, or integer array) of allowed ids, or a
        ``pyarrow.compute`` expression over the field layers' columns (see :meth:`fields`).
        Only passing items are scored; probing goes on past the leaf count (doubling it) until
        ``k`` passing items were scored or every leaf was probed, so a selective filter returns
        full lists while matches exist. When fewer items pass than the probed leaves would
        hold, they are all scored exactly instead (``leaves_probed`` is then 0). A filter that
        passes nothing gives rows of -1 and -inf."""
        searcher = self._open_searcher()
        matrix, one = _query_matrix(queries)
        if matrix.shape[1] == searcher.dim:  # another width is refused by the searcher
            _check_directions(matrix)
        workers = (
            searcher.num_threads if num_threads is None else _workers(num_threads, "num_threads")
        )
        allowed = None if filter is None else self._allowed(filter)
        nothing_passes = allowed is not None and not allowed.any()
        nq = len(matrix)
        if nothing_passes:
            # No leaf needs to be read (a lazy search would read every one); the arguments are
            # still checked by a search of no queries.
            matrix = matrix[:0]
        ids, scores, routing = searcher.search_batch(
            matrix,
            k=k,
            nprobe=nprobe,
            adaptive=adaptive,
            margin_lo=margin_lo,
            margin_hi=margin_hi,
            min_probes=min_probes,
            max_probes=max_probes,
            return_routing=return_routing,
            num_threads=workers,
            allowed=allowed,
        )
        if nothing_passes and nq > 0:
            ids = np.full((nq, k), -1, np.int64)
            scores = np.full((nq, k), -np.inf, np.float32)
            if routing is not None:
                zeros = np.zeros(nq, np.uint32)
                routing = (zeros, zeros.copy(), np.zeros(nq, np.float32), zeros.copy())
        stats = None if routing is None else RoutingStats(*routing)
        if one:
            return SearchResult(ids[0], scores[0], stats)
        return SearchResult(ids, scores, stats)

    def _allowed(self, filter: Filter) -> NDArray[np.uint8]:
        """The filter as one uint8 flag per item id."""
        n = self._open_searcher().n
        if isinstance(filter, pc.Expression):
            table = self.fields()
            try:
                kept = table.filter(filter).column("item_index").to_numpy()
            except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError, KeyError) as e:
                raise ValueError(f"the filter cannot be evaluated over the fields: {e}") from None
            mask = np.zeros(n, np.uint8)
            mask[kept.astype(np.int64)] = 1
            return mask
        if isinstance(filter, np.ndarray) and filter.dtype == np.bool_:
            if filter.shape != (n,):
                raise ValueError(
                    f"a boolean filter needs one flag per item id, shape ({n},), got {filter.shape}"
                )
            return np.ascontiguousarray(filter).view(np.uint8)
        ids = np.asarray(list(filter) if not isinstance(filter, np.ndarray) else filter)
        if ids.size and ids.dtype.kind not in "iu":
            raise TypeError(
                "filter must be a boolean mask, integer ids or a pyarrow.compute expression, "
                f"got values of dtype {ids.dtype}"
            )
        ids = ids.astype(np.int64).ravel()
        mask = np.zeros(n, np.uint8)
        mask[ids[(ids >= 0) & (ids < n)]] = 1
        return mask

    def refresh(self) -> None:
        """Opens the file again with the same settings: searches, filters, :meth:`fields` and
        :meth:`get` see what other handles and processes changed since the collection was opened
        (until then they all read the file as it was at opening)."""
        self._reopen()

    def _reopen(self) -> None:
        """Opens the file again with the same settings: searches see the change just made."""
        old = self._open_searcher()
        self._searcher = CollectionSearcher.open(
            self._path,
            lazy=self.lazy,
            cache_size=self._cache_size,
            scoring="int8" if old.scoring == "int8" else "exact",
            num_threads=old.num_threads,
            verify=old.verify,
        )
        self._fields = None

    def add(
        self,
        embeddings: ArrayLike,
        fields: Optional[Mapping[str, Any]] = None,
        progress: Optional[bool] = None,
    ) -> NDArray[np.int64]:
        """Appends rows (any float array of shape (m, dim), checked for width and finite values
        before anything is written) and returns their item ids, which follow the file's last id.
        ``fields`` maps a field name to m values (anything ``pyarrow.array`` takes) stored as a
        field layer of that name: ``item_index``, ``embedding`` and names starting with ``qov.``
        are refused, and values for a field the file holds must have its type or convert to it
        without loss (they are cast; see :func:`qov_native.updates.conform_field`), else
        ValueError before anything is written. The rows are searchable at once, scored exactly
        for every query until :meth:`compact` places them in leaves. The file stays readable by
        ``PyQovFile``. Rows are written before fields: a process killed in between leaves the
        rows without field values (they read as null). When another writer changes the file
        between the reading of its last id and the writing, nothing is written and the rows get
        the ids after the new last one."""
        self._open_searcher()
        array = np.asarray(embeddings)
        if array.dtype.kind != "f":
            raise TypeError(f"embeddings must be a floating-point array, got dtype {array.dtype}")
        if array.ndim == 1:
            array = array.reshape(1, -1)
        try:
            ids = updates.add_rows(self._path, array, fields, progress)
        finally:
            self._reopen()
        return ids

    def delete(self, ids: Union[int, Iterable[int], NDArray[np.integer[Any]]]) -> int:
        """Records the items as deleted: searches never return them again and :meth:`get`
        refuses them. Returns how many were not deleted before; deleting an id again is a
        no-op, and an id the collection never issued raises KeyError before anything is
        written. The rows stay in the file until ``compact(reindex=True)`` drops them."""
        searcher = self._open_searcher()
        wanted: Iterable[int] = [int(ids)] if isinstance(ids, (int, np.integer)) else ids
        try:
            count = updates.delete_items(self._path, wanted, searcher.n)
        finally:
            self._reopen()
        return count

    def compact(
        self, reindex: bool = True, method: str = "kmeans", progress: Optional[bool] = None
    ) -> None:
        """Rewrites the file through a temporary file that is renamed over it (the original is
        untouched until then; its permission bits are kept). ``reindex=True`` builds a new tree
        (``method`` as in ``build_qov``) over the live items, so added rows are placed in leaves
        and deleted rows dropped, ids and field values kept; what other writers add, delete or
        change in the metadata meanwhile is carried into the new file (added rows outside the
        tree until the next re-indexing), and a file another compaction replaced meanwhile is
        re-indexed again (at most three times in all; then OSError, nothing replaced).
        ``reindex=False`` runs ``PyQovFile.compact`` (overflow batches become base batches,
        still outside the tree). Either way, a write another writer came before is run again."""
        self._open_searcher()
        try:
            if reindex:
                updates.reindex(self._path, method=method, progress=progress)
            else:
                write_pinned(self._path, lambda f, _: f.compact())
        finally:
            self._reopen()

    def fields(self) -> pa.Table:
        """The field layers as one table over the live items: ``item_index`` (ascending) and one
        column per field name (null where an item has no value). Filter expressions are
        evaluated over this table. Like searches, it reads the file as the collection opened it
        (see :meth:`refresh`); layers under a reserved name are left out, and a field stored
        with types no common type covers raises ValueError naming it."""
        if self._fields is None:
            searcher = self._open_searcher()
            self._fields = updates.field_table(searcher, updates.live_ids(searcher))
        return self._fields

    def get(self, ids: Union[int, Iterable[int], NDArray[np.integer[Any]]]) -> NDArray[np.float32]:
        """The stored embeddings (float32, as stored: not normalised) of live items, one row per
        id in the given order (one 1-D row for one int id); KeyError for an id that is deleted
        or not held. Reads every item batch of the file as the collection opened it."""
        self._open_searcher()
        one = isinstance(ids, (int, np.integer))
        if isinstance(ids, (int, np.integer)):
            wanted = np.asarray([int(ids)])
        elif isinstance(ids, np.ndarray):
            wanted = np.asarray(ids)
        else:
            wanted = np.asarray(list(ids))
        wanted = wanted.astype(np.int64).ravel()
        items = updates.read_items(self._open_searcher())
        live = items.live()
        held = items.ids[live].astype(np.int64)
        pos = np.searchsorted(held, wanted)
        ok = (pos < len(held)) & (held[np.minimum(pos, max(len(held) - 1, 0))] == wanted)
        if not np.all(ok):
            bad = ", ".join(str(i) for i in wanted[~ok][:5])
            raise KeyError(f"no live item with id {bad} (deleted or never stored)")
        rows: NDArray[np.float32] = items.rows[live][pos]
        return rows[0] if one else rows

    @property
    def fragmentation(self) -> float:
        """The share of stored rows that slow searches down: rows outside the tree (added since
        it was built, scored exactly for every query) plus deleted rows still stored, over the
        stored rows. Re-index with ``compact()`` when it grows (see the README)."""
        s = self._open_searcher()
        stored = s.stored_rows
        return 0.0 if stored == 0 else min(1.0, (s.unrouted_rows + len(s.deleted_ids)) / stored)

    @property
    def deleted_ids(self) -> NDArray[np.int64]:
        """The ids recorded as deleted whose rows are still stored, ascending."""
        return self._open_searcher().deleted_ids.astype(np.int64)

    @property
    def n(self) -> int:
        """The container's total item count."""
        return self._open_searcher().n

    @property
    def dim(self) -> int:
        """The embedding width."""
        return self._open_searcher().dim

    @property
    def mode(self) -> str:
        """"eager" or "lazy"."""
        return self._mode

    @property
    def lazy(self) -> bool:
        """Whether leaves are decoded on demand."""
        return self._mode == "lazy"

    @property
    def path(self) -> str:
        """The path the container was opened from."""
        return self._path

    @property
    def scoring(self) -> str:
        """"exact" or "int8"."""
        return self._open_searcher().scoring

    @property
    def num_threads(self) -> Optional[int]:
        """The collection's worker count; None when searches use the worker pool's count."""
        count = self._open_searcher().num_threads
        return None if count == 0 else count

    @property
    def cache_len(self) -> int:
        """Leaves held in the lazy cache (0 when eager)."""
        return self._open_searcher().cache_len

    @property
    def closed(self) -> bool:
        """Whether close() has released the searcher."""
        return self._searcher is None

    def close(self) -> None:
        """Releases the decoded corpus or the leaf cache; later searches raise ValueError."""
        self._searcher = None

    def __enter__(self) -> Collection:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._searcher is None else f"scoring={self._searcher.scoring!r}"
        return f"Collection({self._path!r}, mode={self._mode!r}, {state})"
