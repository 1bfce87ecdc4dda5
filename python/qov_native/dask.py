"""The density fit and sharded search on a Dask cluster.

``fit`` runs the default fit of ``PyDensityClassifier`` over a chunked ``dask.array`` of rows
without ever gathering the matrix: every pass reads the chunks again on the workers, and only
small state travels (hyperplanes, bucket sums and counts, the isolation reference rows). The
results equal ``PyDensityClassifier.fit`` on the same rows in memory, bit for bit, whatever the
chunking and the number of workers:

* rows are regrouped into chunks that start at multiples of ``STAGE_ROW_ALIGNMENT`` rows, so
  every matrix product behind a hash sees exactly the rows it sees in memory;
* bucket sums, whose order of addition is fixed (row order), are folded chunk after chunk,
  carrying the running sums from one chunk to the next;
* hashing and scoring run on every chunk in parallel against the shared state.

``build_shards`` and ``ShardedCollection`` split a corpus into container shards behind one coarse
routing and search them on the workers.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import NDArray

import dask
import dask.array as da

from qov_native import _core, _stages

__all__ = [
    "DaskFit",
    "fit",
    "aligned_row_chunks",
    "build_shards",
    "ShardedCollection",
    "MANIFEST_NAME",
    "MANIFEST_VERSION",
]

_ALIGN: int = int(_stages.STAGE_ROW_ALIGNMENT)
_SEED_STEP: int = int(_stages.STAGE_STABILITY_SEED_STEP)

F32 = NDArray[np.float32]
U64 = NDArray[np.uint64]


# ---- Chunking --------------------------------------------------------------------------------


def aligned_row_chunks(chunks: Sequence[int]) -> tuple[int, ...]:
    """Row chunks covering the same rows, each starting at a multiple of the stage alignment.

    The chunk size is the typical given one rounded to a multiple of the alignment (at least
    one alignment unit); the last chunk takes the remainder. Chunks that already qualify are kept.
    """
    sizes = [int(c) for c in chunks]
    n = sum(sizes)
    if all(s % _ALIGN == 0 for s in sizes[:-1]):
        return tuple(s for s in sizes if s > 0) or (0,)
    typical = int(np.median(sizes))
    size = max(_ALIGN, (typical + _ALIGN // 2) // _ALIGN * _ALIGN)
    out = [size] * (n // size)
    if n % size:
        out.append(n % size)
    return tuple(out)


def _prepared(darr: Any, dim: int | None = None) -> Any:
    if not isinstance(darr, da.Array):
        raise TypeError(f"expected a dask.array.Array, got {type(darr).__name__}")
    if darr.ndim != 2:
        raise ValueError(f"expected a 2-dimensional array of rows, got {darr.ndim} dimensions")
    n, d = (int(v) for v in darr.shape)
    if n == 0:
        raise ValueError("Embeddings cannot be empty")
    if dim is not None and d != dim:
        raise ValueError(f"Embedding dimension mismatch: expected {dim}, got {d}")
    if darr.dtype != np.float32:
        darr = darr.astype(np.float32)  # cast chunk by chunk
    target = aligned_row_chunks(darr.chunks[0])
    if target != tuple(darr.chunks[0]) or len(darr.chunks[1]) != 1:
        darr = darr.rechunk((target, (d,)))
    return darr


def _blocks(darr: Any) -> tuple[list[Any], list[int]]:
    blocks = list(darr.to_delayed().ravel())
    offsets = [0]
    for size in darr.chunks[0][:-1]:
        offsets.append(offsets[-1] + int(size))
    return blocks, offsets


# ---- Tasks run on the workers ----------------------------------------------------------------


def _normalised(chunk: Any) -> F32:
    rows = np.ascontiguousarray(chunk, dtype=np.float32)
    return _stages.stage_normalise(rows)


def _hash_runs(chunk: Any, planes: list[F32]) -> U64:
    xn = _normalised(chunk)
    out = np.empty((len(planes), xn.shape[0]), dtype=np.uint64)
    for r, p in enumerate(planes):
        out[r] = _stages.stage_hash(xn, p)
    return out


def _bucket_counts(ids: U64) -> list[tuple[U64, NDArray[np.int64]]]:
    out = []
    for run in ids:
        keys, counts = np.unique(run, return_counts=True)
        out.append((keys.astype(np.uint64), counts.astype(np.int64)))
    return out


def _pick_rows(chunk: Any, local: NDArray[np.int64]) -> F32:
    rows = np.ascontiguousarray(np.asarray(chunk)[local], dtype=np.float32)
    return _stages.stage_normalise(rows.reshape(len(local), -1))


def _fold(chunk: Any, ids: U64, keys: list[U64], sums: list[F32]) -> list[F32]:
    xn = _normalised(chunk)
    return [
        _stages.stage_fold_sums(xn, np.ascontiguousarray(ids[r]), keys[r], sums[r])
        for r in range(len(keys))
    ]


def _final_scores(
    chunk: Any,
    first_item: int,
    state: tuple[list[F32], F32 | None, U64 | None],
) -> tuple[U64, F32, F32]:
    planes, reference, sample = state
    xn = _normalised(chunk)
    ids = np.empty((len(planes), xn.shape[0]), dtype=np.uint64)
    for r, p in enumerate(planes):
        ids[r] = _stages.stage_hash(xn, p)
    if reference is None or sample is None:
        isolation = np.zeros(xn.shape[0], dtype=np.float32)
        stability = np.ones(xn.shape[0], dtype=np.float32)
    else:
        isolation = _stages.stage_isolation_scores(xn, first_item, reference, sample)
        stability = _stages.stage_stability_scores(np.ascontiguousarray(ids[1:]))
    return ids[0].copy(), isolation, stability


def _similarities(chunk: Any, ids: U64, keys: U64, centroids: F32) -> F32:
    return _stages.stage_centroid_similarities(_normalised(chunk), ids, keys, centroids)


def _sizes(ids: U64, keys: U64, counts: NDArray[np.int64]) -> NDArray[np.uint32]:
    return counts[np.searchsorted(keys, ids)].astype(np.uint32)


def _running_sums(previous: list[float], *columns: Any) -> list[float]:
    return [
        float(_stages.stage_sum_in_order(np.ascontiguousarray(c, dtype=np.float32), start))
        for start, c in zip(previous, columns)
    ]


def _merged_counts(parts: list[list[tuple[U64, NDArray[np.int64]]]], run: int) -> tuple[U64, NDArray[np.int64]]:
    keys = np.concatenate([p[run][0] for p in parts])
    counts = np.concatenate([p[run][1] for p in parts])
    unique, inverse = np.unique(keys, return_inverse=True)
    total = np.zeros(len(unique), dtype=np.int64)
    np.add.at(total, inverse, counts)
    return unique.astype(np.uint64), total


def _shared(value: Any) -> Any:
    """Small state every chunk's task needs, placed in the graph once and sent to each worker
    once, instead of being copied into every task."""
    return dask.delayed(value, pure=True, traverse=False)


def _fold_in_row_order(
    blocks: list[Any], ids: list[Any], keys: list[U64], dim: int
) -> list[F32]:
    """Bucket sums over every chunk, chunk after chunk: each bucket's rows are added in row order."""
    state: Any = [np.zeros((len(k), dim), dtype=np.float32) for k in keys]
    fold = dask.delayed(_fold, pure=True)
    shared_keys = _shared(keys)
    for block, block_ids in zip(blocks, ids):
        state = fold(block, block_ids, shared_keys, state)
    (sums,) = dask.compute(state)
    return list(sums)


# ---- The fit ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class DaskFit:
    """Per-item metrics of a fit as dask arrays (row i of each describes row i of the input),
    the report, and the fitted hyperplanes and PCA eigenvalues."""

    bucket_ids: Any
    bucket_sizes: Any
    centroid_similarities: Any
    isolation_scores: Any
    stability_scores: Any
    report: _core.PyDensityReport
    hyperplanes: F32
    eigenvalues: list[float]


def fit(
    darr: Any,
    num_bits: int = 14,
    seed: int = 31,
    num_stability_seeds: int = 0,
    skip_isolation: bool = False,
) -> DaskFit:
    """The default fit of ``PyDensityClassifier(dim, num_bits, seed, num_stability_seeds,
    skip_isolation)`` over the rows of a chunked dask array, on the current Dask scheduler (the
    default ``distributed.Client`` when there is one).

    Any row chunking works (chunks are regrouped to aligned ones); rows of another dtype are cast
    to float32 chunk by chunk. The matrix is read once per pass and never gathered.
    """
    if not 0 <= num_bits <= 64:
        raise ValueError(
            "num_bits must be at most 64 (one bit per hyperplane in a 64-bit bucket id), "
            f"got {num_bits}"
        )
    darr = _prepared(darr)
    n, dim = (int(v) for v in darr.shape)
    blocks, offsets = _blocks(darr)
    runs = 0 if skip_isolation or num_stability_seeds <= 1 else int(num_stability_seeds)
    stage1_seeds = [seed] + [seed + _SEED_STEP * r for r in range(1, runs + 1)]

    # Pass 1: stage-1 ids of every run, bucket counts and the isolation reference rows.
    random_planes = [_stages.stage_random_hyperplanes(dim, num_bits, s) for s in stage1_seeds]
    hash_runs = dask.delayed(_hash_runs, pure=True)
    shared_planes = _shared(random_planes)
    ids1 = list(dask.persist(*[hash_runs(b, shared_planes) for b in blocks]))
    count_parts = dask.compute(*[dask.delayed(_bucket_counts)(i) for i in ids1])
    reference: F32 | None = None
    sample: U64 | None = None
    if not skip_isolation:
        sample = _stages.stage_reference_sample(n, seed)
        reference = _reference_rows(blocks, offsets, darr.chunks[0], sample, dim)

    # Pass 2: bucket sums in row order, then the PCA of the centroids of each run.
    kept: list[U64] = []
    kept_counts: list[NDArray[np.int64]] = []
    for r in range(len(stage1_seeds)):
        keys, counts = _merged_counts(list(count_parts), r)
        mask = counts >= 2
        kept.append(np.ascontiguousarray(keys[mask]))
        kept_counts.append(counts[mask])
    sums = _fold_in_row_order(blocks, ids1, kept, dim)
    del ids1
    final_planes: list[F32] = []
    variance_share = 0.0
    eigenvalues: list[float] = []
    for r in range(len(stage1_seeds)):
        centroids = _stages.stage_finish_centroids(sums[r], kept_counts[r].astype(np.uint64))
        if num_bits < centroids.shape[0]:
            planes, share, values = _stages.stage_pca(centroids, num_bits, seed, dim)
        else:
            planes, share, values = random_planes[r], 0.0, []
        final_planes.append(planes)
        if r == 0:
            variance_share, eigenvalues = share, list(values)

    # Pass 3: final ids, isolation and stability scores of every chunk.
    final = dask.delayed(_final_scores, pure=True, nout=3)
    shared = _shared((final_planes, reference, sample))
    scored = [final(b, off, shared) for b, off in zip(blocks, offsets)]
    ids_parts = list(dask.persist(*[s[0] for s in scored]))
    isolation_parts = list(dask.persist(*[s[1] for s in scored]))
    stability_parts = list(dask.persist(*[s[2] for s in scored]))
    id_counts = dask.compute(*[dask.delayed(_bucket_counts)(dask.delayed(np.atleast_2d)(i)) for i in ids_parts])
    keys, counts = _merged_counts(list(id_counts), 0)

    # Pass 4: centroids of the final buckets in row order, then sizes and similarities.
    (bucket_sums,) = _fold_in_row_order(
        blocks, [dask.delayed(np.atleast_2d)(i) for i in ids_parts], [keys], dim
    )
    centroids = _stages.stage_finish_centroids(bucket_sums, counts.astype(np.uint64))
    similarity = dask.delayed(_similarities, pure=True)
    shared_keys, shared_counts, shared_centroids = (_shared(v) for v in (keys, counts, centroids))
    sim_parts = list(
        dask.persist(
            *[similarity(b, i, shared_keys, shared_centroids) for b, i in zip(blocks, ids_parts)]
        )
    )
    size_parts = list(
        dask.persist(*[dask.delayed(_sizes)(i, shared_keys, shared_counts) for i in ids_parts])
    )

    # The report: means summed item after item in row order, as the in-memory report sums them.
    totals: Any = [0.0, 0.0, 0.0, 0.0]
    running = dask.delayed(_running_sums, pure=True)
    for parts in zip(size_parts, sim_parts, isolation_parts, stability_parts):
        totals = running(totals, *parts)
    (totals,) = dask.compute(totals)
    fn = np.float32(n)
    means = [float(np.float32(t) / fn) for t in totals]
    ordered = np.sort(counts)
    position = int(np.searchsorted(np.cumsum(ordered), n // 2, side="right"))
    report = _stages.stage_report(
        n,
        len(keys),
        float(variance_share),
        means[0],
        int(ordered[position]),
        int(ordered[-1]),
        means[1],
        means[2],
        means[3],
    )

    sizes = darr.chunks[0]

    def column(parts: list[Any], dtype: Any) -> Any:
        return da.concatenate(
            [da.from_delayed(p, shape=(int(s),), dtype=dtype) for p, s in zip(parts, sizes)]
        )

    return DaskFit(
        bucket_ids=column(ids_parts, np.uint64),
        bucket_sizes=column(size_parts, np.uint32),
        centroid_similarities=column(sim_parts, np.float32),
        isolation_scores=column(isolation_parts, np.float32),
        stability_scores=column(stability_parts, np.float32),
        report=report,
        hyperplanes=final_planes[0],
        eigenvalues=[float(v) for v in eigenvalues],
    )


def _reference_rows(
    blocks: list[Any], offsets: list[int], sizes: Sequence[int], sample: U64, dim: int
) -> F32:
    """The normalised rows of the reference sample, in sample order, picked chunk by chunk."""
    positions = sample.astype(np.int64)
    owner = np.searchsorted(np.asarray(offsets, dtype=np.int64), positions, side="right") - 1
    picks = []
    order = []
    for c, (block, first) in enumerate(zip(blocks, offsets)):
        where = np.flatnonzero(owner == c)
        if len(where) == 0:
            continue
        picks.append(dask.delayed(_pick_rows, pure=True)(block, positions[where] - first))
        order.append(where)
    rows = dask.compute(*picks)
    out = np.empty((len(sample), dim), dtype=np.float32)
    for where, part in zip(order, rows):
        out[where] = part
    return out
