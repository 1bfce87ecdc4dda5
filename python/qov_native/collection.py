"""``Collection``: searching a container with one call per batch of queries.

A ``Collection`` opens a ``.qov`` container once and answers top-k cosine-similarity searches with
the same core searcher as :class:`qov_native.PyQovSearcher`: with ``scoring="exact"`` it returns
exactly what ``PyQovSearcher`` returns for the same arguments. On top of that it takes any float
array of queries (one query as a 1-D row), paths as ``os.PathLike``, a worker count per collection
or per call, and an opt-in compressed scoring (``scoring="int8"``) that scores the candidates on
int8 codes of the rows and re-scores a short list exactly.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import Literal, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from qov_native._collection import CollectionSearcher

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
    matrix = np.ascontiguousarray(array.reshape(1, -1) if one else array, dtype=np.float32)
    return matrix, one


class Collection:
    """A ``.qov`` container opened for search.

    ``mode="eager"`` decodes the whole corpus at opening; ``mode="lazy"`` decodes leaves as
    searches reach them, into a least-recently-used cache of at most ``cache_size`` leaves
    (0: unbounded). ``scoring="int8"`` (eager only; lazy opening refuses it with ValueError)
    quantises the unit rows once at opening, one symmetric scale per dimension, scores every
    candidate on the int8 codes, keeps the best max(4k, 32) of them and re-scores those exactly:
    every returned score is the exact score of its id, and equal scores keep the exact search's
    order. ``num_threads`` caps the workers of each search (None: the worker pool's count); the
    results never depend on it.
    """

    def __init__(self, searcher: CollectionSearcher, path: str, mode: str) -> None:
        self._searcher: Optional[CollectionSearcher] = searcher
        self._path = path
        self._mode = mode

    @classmethod
    def open(
        cls,
        path: Union[str, os.PathLike[str]],
        mode: Literal["eager", "lazy"] = "eager",
        cache_size: int = 0,
        scoring: Literal["exact", "int8"] = "exact",
        num_threads: Optional[int] = None,
    ) -> Collection:
        """Opens the container at ``path`` for search (see the class)."""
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
        )
        return cls(searcher, text, mode)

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
    ) -> SearchResult:
        """The ``k`` best items of each query (rows of ``queries``, any float dtype; one query may
        be a 1-D row, which gives 1-D ``ids`` and ``scores``). Each query collects ``nprobe``
        leaves best-first through the tree, or with ``adaptive=True`` a count interpolated from
        its routing margin between ``min_probes`` (margin at least ``margin_hi``) and
        ``max_probes`` (margin at most ``margin_lo``). ``num_threads`` overrides the collection's
        worker count for this call."""
        searcher = self._open_searcher()
        matrix, one = _query_matrix(queries)
        workers = (
            searcher.num_threads if num_threads is None else _workers(num_threads, "num_threads")
        )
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
        )
        stats = None if routing is None else RoutingStats(*routing)
        if one:
            return SearchResult(ids[0], scores[0], stats)
        return SearchResult(ids, scores, stats)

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
