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
import stat
from dataclasses import dataclass
from typing import Any, Callable, Sequence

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

    Every boundary between two given chunks that is not a multiple of the alignment is replaced
    by the multiples just below and just above it: the rows between them (at most one alignment
    unit) become a small chunk of their own that joins the two given chunks, and every other new
    chunk lies inside one given chunk, so Dask hands it over as a view of that chunk instead of
    copying it. Chunks that already qualify are kept.
    """
    sizes = [int(c) for c in chunks]
    n = sum(sizes)
    bounds = {0, n}
    edge = 0
    for size in sizes[:-1]:
        edge += size
        bounds.add(edge // _ALIGN * _ALIGN)
        bounds.add(min(n, -(-edge // _ALIGN) * _ALIGN))
    ordered = sorted(bounds)
    return tuple(b - a for a, b in zip(ordered, ordered[1:])) or (0,)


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
    rows = np.require(chunk, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    return _stages.stage_normalise(rows)


def _hash_runs(chunk: Any, planes: list[F32], picks: NDArray[np.int64]) -> tuple[U64, F32]:
    """Stage-1 ids of every run, and the normalised rows at the local positions `picks`."""
    xn = _normalised(chunk)
    out = np.empty((len(planes), xn.shape[0]), dtype=np.uint64)
    for r, p in enumerate(planes):
        out[r] = _stages.stage_hash(xn, p)
    return out, np.ascontiguousarray(xn[picks])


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


def _isolation(
    chunk: Any, lo: int, hi: int, first_item: int, state: tuple[F32, U64]
) -> F32:
    """Isolation scores of rows lo..hi of a chunk (a stretch starting at a multiple of the
    alignment, so every product sees the rows it sees in memory)."""
    reference, sample = state
    rows = np.asarray(chunk)[lo:hi]
    return _stages.stage_isolation_scores(_normalised(rows), first_item, reference, sample)


def _final_ids(chunk: Any, planes: list[F32], stability: bool) -> tuple[U64, F32]:
    """Final ids of a chunk, and its stability scores (ones when there are no stability runs)."""
    xn = _normalised(chunk)
    ids = np.empty((len(planes), xn.shape[0]), dtype=np.uint64)
    for r, p in enumerate(planes):
        ids[r] = _stages.stage_hash(xn, p)
    if stability:
        scores = _stages.stage_stability_scores(np.ascontiguousarray(ids[1:]))
    else:
        scores = np.ones(xn.shape[0], dtype=np.float32)
    return ids[0].copy(), scores


def _similarities(chunk: Any, ids: U64, keys: U64, centroids: F32) -> F32:
    return _stages.stage_centroid_similarities(_normalised(chunk), ids, keys, centroids)


def _sizes(ids: U64, keys: U64, counts: NDArray[np.int64]) -> NDArray[np.uint32]:
    return counts[np.searchsorted(keys, ids)].astype(np.uint32)


def _running_sums(previous: list[float], *columns: Any) -> list[float]:
    return [
        float(_stages.stage_sum_in_order(np.ascontiguousarray(c, dtype=np.float32), start))
        for start, c in zip(previous, columns)
    ]


def _merged_counts(
    parts: list[list[tuple[U64, NDArray[np.int64]]]], run: int
) -> tuple[U64, NDArray[np.int64]]:
    keys = np.concatenate([p[run][0] for p in parts])
    counts = np.concatenate([p[run][1] for p in parts])
    unique, inverse = np.unique(keys, return_inverse=True)
    total = np.zeros(len(unique), dtype=np.int64)
    np.add.at(total, inverse, counts)
    return unique.astype(np.uint64), total


# Tasks whose results stay on the workers (persisted) get fresh keys on every call, so a fit never
# returns results a previous fit left on the cluster; the chained and gathered ones are pure.


# The tasks that consume a chunk run before any further chunk is read: a worker with a chunk in
# hand and a free thread would otherwise go on reading chunks, which then wait in its memory. The
# isolation scores, the bulk of a fit's work, run beside the row-order sums and give way to them:
# they keep a worker busy while the row-order sums walk from chunk to chunk.
def _first() -> Any:
    return dask.annotate(priority=2)


def _background() -> Any:
    return dask.annotate(priority=1)


# Rows per isolation task: small enough that a worker busy with one frees up soon for the next
# step of a row-order sum, and that the last tasks of a pass spread over every worker.
_ISOLATION_ROWS = 2 * _ALIGN


def _shared(value: Any) -> Any:
    """Small state every chunk's task needs, placed in the graph once and sent to each worker
    once, instead of being copied into every task."""
    return dask.delayed(value, pure=True, traverse=False)


# Bytes of chunks a pass may read ahead of the tasks that consume them, when that is more than
# two chunks per worker thread.
_READ_AHEAD_BYTES = 256 << 20


def _client() -> Any:
    """The default distributed client, or None when there is none."""
    try:
        from distributed import get_client

        return get_client()
    except (ImportError, ValueError):
        return None


def _window(chunk_bytes: int, client: Any) -> int:
    """Chunks a pass reads at a time: two per worker thread, so every thread reads while the
    others compute, or as many as fit in _READ_AHEAD_BYTES when more do."""
    threads = os.cpu_count() or 1
    if client is not None:
        threads = sum(client.nthreads().values()) or threads
    return max(2 * threads, _READ_AHEAD_BYTES // max(1, chunk_bytes))


Build = Callable[[int, int, Any], tuple[list[list[Any]], Any]]


def _in_windows(count: int, chunk_bytes: int, build: Build, carry: Any = None) -> tuple[
    list[list[Any]], Any
]:
    """Runs a pass over `count` chunks a window at a time, and returns each chunk's results and
    the final carry.

    `build(start, stop, carry)` returns the tasks of chunks start..stop (a list per chunk) and
    the carry after them (state a row-order sum passes from window to window, or None). Chunks
    handed to the scheduler all at once are read as soon as a worker is free, long before their
    tasks can run (a row-order sum takes them one after another), and wait in the workers'
    memory. So on a distributed cluster a window is handed over once the one before the
    previous has finished (one window read while another is computed), and elsewhere each
    window is computed before the next: a worker holds a few windows, whatever the row count."""
    client = _client()
    window = _window(chunk_bytes, client)
    results: list[list[Any]] = []
    pending: list[list[Any]] = []
    for start in range(0, count, window):
        stop = min(count, start + window)
        lazy, carry = build(start, stop, carry)
        if client is not None and len(pending) >= 2:
            _wait(pending[-2])
            pending = pending[-1:]
        carry, *done = dask.persist(carry, *[t for tasks in lazy for t in tasks])
        pending.append([carry, *done])
        for tasks in lazy:
            results.append(done[: len(tasks)])
            done = done[len(tasks) :]
    return results, carry


def _wait(persisted: list[Any]) -> None:
    from distributed import futures_of, wait

    wait(futures_of(persisted))


def _fold_in_row_order(
    blocks: list[Any],
    ids: list[Any],
    keys: list[U64],
    dim: int,
    chunk_rows: int,
    beside: Sequence[Sequence[Any]],
) -> tuple[list[F32], list[list[Any]]]:
    """Bucket sums over every chunk, chunk after chunk: each bucket adds its rows in row order.
    `beside[i]` lists further tasks on chunk i, handed over with it so they share its reading
    and keep the other workers busy while the sums walk along; their results come back per
    chunk."""
    fold = dask.delayed(_fold, pure=True)
    shared_keys = _shared(keys)

    def build(start: int, stop: int, state: Any) -> tuple[list[list[Any]], Any]:
        with _first():
            for block, block_ids in zip(blocks[start:stop], ids[start:stop]):
                state = fold(block, block_ids, shared_keys, state)
        return [list(b) for b in beside[start:stop]], state

    zeros = [np.zeros((len(k), dim), dtype=np.float32) for k in keys]
    results, state = _in_windows(len(blocks), chunk_rows * dim * 4, build, zeros)
    return list(dask.compute(state)[0]), results


def _parallel(
    blocks: list[Any], dim: int, chunk_rows: int, tasks: Callable[[int], list[Any]]
) -> list[list[Any]]:
    """The tasks of every chunk (`tasks(i)`, a list), a window of chunks at a time."""

    def build(start: int, stop: int, carry: Any) -> tuple[list[list[Any]], Any]:
        return [tasks(i) for i in range(start, stop)], carry

    return _in_windows(len(blocks), chunk_rows * dim * 4, build)[0]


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
    if num_bits < 0 or seed < 0 or num_stability_seeds < 0:
        raise OverflowError("num_bits, seed and num_stability_seeds must not be negative")
    if num_bits > 64:
        raise ValueError(
            "num_bits must be at most 64 (one bit per hyperplane in a 64-bit bucket id), "
            f"got {num_bits}"
        )
    darr = _prepared(darr)
    n, dim = (int(v) for v in darr.shape)
    blocks, offsets = _blocks(darr)
    runs = 0 if skip_isolation or num_stability_seeds <= 1 else int(num_stability_seeds)
    # Seeds are 64-bit and wrap around, as in the extension.
    stage1_seeds = [seed] + [(seed + _SEED_STEP * r) % (1 << 64) for r in range(1, runs + 1)]

    # Every pass reads the chunks a window at a time (_in_windows); its widest chunk sets the
    # window.
    widest = max(int(c) for c in darr.chunks[0])
    sizes = [int(c) for c in darr.chunks[0]]

    # Pass 1: stage-1 ids of every run, bucket counts and the isolation reference rows.
    random_planes = [_stages.stage_random_hyperplanes(dim, num_bits, s) for s in stage1_seeds]
    sample: U64 | None = None
    if not skip_isolation:
        sample = _stages.stage_reference_sample(n, seed)
    layout = _sample_layout(offsets, sample if sample is not None else np.zeros(0, np.uint64))
    hash_runs = dask.delayed(_hash_runs, pure=False, nout=2)
    shared_planes = _shared(random_planes)

    def first_hash(i: int) -> list[Any]:
        with _first():
            return list(hash_runs(blocks[i], shared_planes, layout[i][1]))

    hashed = _parallel(blocks, dim, widest, first_hash)
    ids1, picked = [h[0] for h in hashed], [h[1] for h in hashed]
    count_parts = dask.compute(*[dask.delayed(_bucket_counts)(i) for i in ids1])
    reference: F32 | None = None
    if sample is not None:
        reference = _assembled(layout, dask.compute(*picked), dim)
    del picked

    # The isolation scores, most of a fit's work, need only the reference rows: they are
    # computed in pieces beside the passes that follow (a quarter of the rows beside each),
    # sharing their reads and keeping busy the workers that a row-order sum leaves idle.
    beside: list[list[list[Any]]] = [[[] for _ in blocks] for _ in range(4)]
    if reference is not None and sample is not None:
        isolation = dask.delayed(_isolation, pure=False)
        shared_reference = _shared((reference, sample))
        rows_beside = [0] * len(beside)
        with _background():
            for i, (b, off, size) in enumerate(zip(blocks, offsets, sizes)):
                side = rows_beside.index(min(rows_beside))
                rows_beside[side] += size
                beside[side][i] = [
                    isolation(b, lo, min(lo + _ISOLATION_ROWS, size), off + lo, shared_reference)
                    for lo in range(0, size, _ISOLATION_ROWS)
                ]

    # Pass 2: bucket sums in row order, then the PCA of the centroids of each run.
    kept: list[U64] = []
    kept_counts: list[NDArray[np.int64]] = []
    for r in range(len(stage1_seeds)):
        keys, counts = _merged_counts(list(count_parts), r)
        mask = counts >= 2
        kept.append(np.ascontiguousarray(keys[mask]))
        kept_counts.append(counts[mask])
    sums, isolated = _fold_in_row_order(blocks, ids1, kept, dim, widest, beside[0])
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

    # Pass 3: final ids and stability scores of every chunk.
    final = dask.delayed(_final_ids, pure=False, nout=2)
    shared_final = _shared(final_planes)

    def final_ids(i: int) -> list[Any]:
        with _first():
            return [*final(blocks[i], shared_final, sample is not None), *beside[1][i]]

    scored = _parallel(blocks, dim, widest, final_ids)
    ids_parts, stability_parts = [s[0] for s in scored], [s[1] for s in scored]
    isolated = [a or b[2:] for a, b in zip(isolated, scored)]
    id_counts = dask.compute(
        *[dask.delayed(_bucket_counts)(dask.delayed(np.atleast_2d)(i)) for i in ids_parts]
    )
    keys, counts = _merged_counts(list(id_counts), 0)

    # Pass 4: centroids of the final buckets in row order, then sizes and similarities.
    (bucket_sums,), folded = _fold_in_row_order(
        blocks, [dask.delayed(np.atleast_2d)(i) for i in ids_parts], [keys], dim, widest, beside[2]
    )
    isolated = [a or b for a, b in zip(isolated, folded)]
    centroids = _stages.stage_finish_centroids(bucket_sums, counts.astype(np.uint64))
    similarity = dask.delayed(_similarities, pure=False)
    shared_keys, shared_counts, shared_centroids = (_shared(v) for v in (keys, counts, centroids))

    def similarities(i: int) -> list[Any]:
        with _first():
            return [
                similarity(blocks[i], ids_parts[i], shared_keys, shared_centroids),
                dask.delayed(_sizes)(ids_parts[i], shared_keys, shared_counts),
                *beside[3][i],
            ]

    last = _parallel(blocks, dim, widest, similarities)
    sim_parts, size_parts = [x[0] for x in last], [x[1] for x in last]
    isolated = [a or b[2:] for a, b in zip(isolated, last)]
    isolation_parts: list[Any]
    if reference is None or sample is None:
        isolation_parts = [dask.delayed(np.zeros, pure=True)(s, np.float32) for s in sizes]
    else:
        concatenate = dask.delayed(np.concatenate, pure=False)
        isolation_parts = list(dask.persist(*[concatenate(p) for p in isolated]))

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


_Layout = list[tuple[NDArray[np.int64], NDArray[np.int64]]]


def _sample_layout(offsets: list[int], sample: U64) -> _Layout:
    """For every chunk: the positions in `sample` of the items it holds, and their rows in it."""
    positions = sample.astype(np.int64)
    owner = np.searchsorted(np.asarray(offsets, dtype=np.int64), positions, side="right") - 1
    layout = []
    for c, first in enumerate(offsets):
        where = np.flatnonzero(owner == c)
        layout.append((where, positions[where] - first))
    return layout


def _assembled(layout: _Layout, parts: Sequence[F32], dim: int) -> F32:
    """The picked rows of every chunk put back in sample order."""
    out = np.empty((sum(len(w) for w, _ in layout), dim), dtype=np.float32)
    for (where, _), part in zip(layout, parts):
        out[where] = part
    return out


def _reference_rows(blocks: list[Any], offsets: list[int], sample: U64, dim: int) -> F32:
    """The normalised rows of the listed items, in list order, picked chunk by chunk."""
    layout = _sample_layout(offsets, sample)
    pick = dask.delayed(_pick_rows, pure=True)
    parts = dask.compute(*[pick(b, local) for b, (_, local) in zip(blocks, layout)])
    return _assembled(layout, parts, dim)


# ---- Sharded containers ----------------------------------------------------------------------

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "qov_native.shards"
MANIFEST_VERSION = 1


def _normalised_rows(x: Any) -> F32:
    from qov_native.tree_builder import normalise_rows

    return np.ascontiguousarray(normalise_rows(np.asarray(x, dtype=np.float32)))


def _cells(rows: F32, centroids: F32) -> NDArray[np.int64]:
    """The coarse cell of every row: its most similar centroid (the lowest index on ties)."""
    if len(rows) == 0:
        return np.zeros(0, np.int64)
    cells: NDArray[np.int64] = np.argmax(_normalised_rows(rows) @ centroids.T, axis=1).astype(
        np.int64
    )
    return cells


def _split_by_cell(chunk: Any, first_item: int, centroids: F32) -> list[tuple[F32, U64]]:
    rows = np.ascontiguousarray(chunk, dtype=np.float32)
    cell = _cells(rows, centroids)
    items = np.arange(first_item, first_item + len(rows), dtype=np.uint64)
    return [(rows[cell == c], items[cell == c]) for c in range(len(centroids))]


def _file_digest(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _write_shard(
    directory: str, name: str, cell: int, params: dict[str, Any], *parts: list[tuple[F32, U64]]
) -> dict[str, Any]:
    from qov_native.writer import build_qov

    rows = np.concatenate([p[cell][0] for p in parts])
    items = np.concatenate([p[cell][1] for p in parts])
    path = os.path.join(directory, name + ".qov")
    ids_path = os.path.join(directory, name + ".ids.npy")
    build_qov(path, rows, **params)
    np.save(ids_path, items)
    return {
        "path": name + ".qov",
        "ids": name + ".ids.npy",
        "items": int(len(items)),
        "bytes": os.path.getsize(path),
        "sha256": _file_digest(path),
    }


def build_shards(
    darr: Any,
    directory: str | os.PathLike[str],
    num_shards: int = 8,
    *,
    sample_size: int = 20_000,
    num_bits: int = 3,
    max_depth: int = 10,
    min_leaf_size: int = 128,
    seed: int = 42,
    quantization: str = "float16",
    compression: str = "none",
) -> str:
    """Writes the rows of a chunked dask array as ``num_shards`` containers plus a manifest into
    ``directory`` and returns the manifest's path.

    One coarse routing, a spherical k-means of a sample of the rows into ``num_shards`` cells, is
    shared by every shard: shard c holds the rows whose most similar centroid is c, written on the
    workers in parallel as an ordinary container (``PyQovFile`` and ``PyQovSearcher`` open it)
    with the tree parameters given. Item i of a shard is row ``ids[i]`` of the input (a uint64 file
    next to the container); search results name input rows. The manifest (JSON, versioned) lists
    the shards with their sizes, digests and item offsets, the routing centroids and the build
    parameters. Cells the sample leaves empty, or that receive no rows, are dropped.
    """
    from qov_native.tree_builder import _spherical_kmeans

    if num_shards < 1:
        raise ValueError(f"num_shards must be at least 1, got {num_shards}")
    darr = _prepared(darr)
    n, dim = (int(v) for v in darr.shape)
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    blocks, offsets = _blocks(darr)

    rng = np.random.default_rng(seed)
    take = min(n, max(sample_size, num_shards))
    positions = np.sort(rng.choice(n, size=take, replace=False)).astype(np.uint64)
    sample = _reference_rows(blocks, offsets, positions, dim)
    centroids, _ = _spherical_kmeans(_normalised_rows(sample), min(num_shards, len(sample)), seed)
    centroids = np.ascontiguousarray(centroids, dtype=np.float32)

    split = dask.delayed(_split_by_cell, pure=True)
    shared_centroids = _shared(centroids)
    parts = [split(b, off, shared_centroids) for b, off in zip(blocks, offsets)]
    params = dict(
        num_bits=num_bits,
        max_depth=max_depth,
        min_leaf_size=min_leaf_size,
        seed=seed,
        quantization=quantization,
        compression=compression,
    )
    counts = dask.compute(*[dask.delayed(lambda p: [len(c[1]) for c in p])(p) for p in parts])
    per_cell = np.sum(np.asarray(counts, dtype=np.int64), axis=0)
    cells = [c for c in range(len(centroids)) if per_cell[c] > 0]
    write = dask.delayed(_write_shard, pure=False)
    entries = dask.compute(
        *[write(directory, f"shard-{s:04d}", c, params, *parts) for s, c in enumerate(cells)]
    )
    shards = []
    offset = 0
    for entry in entries:
        shards.append({**entry, "item_offset": offset})
        offset += int(entry["items"])
    manifest = {
        "format": MANIFEST_FORMAT,
        "version": MANIFEST_VERSION,
        "num_items": n,
        "embedding_dim": dim,
        "shards": shards,
        "routing": {"kind": "spherical-kmeans", "centroids": centroids[cells].tolist()},
        "build": {**params, "num_shards": num_shards, "sample_size": take},
    }
    path = os.path.join(directory, MANIFEST_NAME)
    with open(path + ".tmp", "w") as f:
        json.dump(manifest, f)
    os.replace(path + ".tmp", path)
    return path


# ---- Reading a manifest ----

# A manifest is untrusted input: every field is checked before it sizes or indexes anything, and
# the shard files it names are looked up only inside its folder (links are followed, but never
# out of it), so that nothing about a file outside the folder is read or reported.

_SHARD_FIELDS = ("path", "ids", "items", "bytes", "sha256", "item_offset")
_MAX_SHARD_ITEMS = (1 << 32) - 1  # the item ids of a container are 32-bit
_MAX_DIM = 0xFFFF  # the widest rows a container holds
_MAX_LINKS = 40  # links followed while looking a shard file up, as the kernel allows


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _int_field(where: str, name: str, value: Any, low: int, high: int) -> int:
    if not _is_int(value) or not low <= value <= high:
        raise ValueError(f"{where}: {name} must be an integer in {low}..{high}, got {value!r}")
    return int(value)


def _relative_name(where: str, name: str, value: Any) -> str:
    """A shard file's name as the manifest gives it: a relative path of plain names separated by
    '/', with no '.' or '..' (it stays inside the manifest's folder, in subfolders or not)."""
    if not isinstance(value, str):
        raise ValueError(f"{where}: {name} must be a string, got {value!r}")
    parts = value.split("/")
    if any(p in ("", ".", "..") for p in parts) or "\\" in value or "\0" in value:
        raise ValueError(
            f"{where}: {name} {value!r} must be a relative path inside the manifest's folder "
            "(plain names separated by '/', no '.' or '..')"
        )
    return value


class _Refused(Exception):
    """A shard file's name leads out of the manifest's folder, or through too many links."""


def _look_up(root: str, name: str) -> tuple[str, os.stat_result | None]:
    """The file ``name`` (a checked relative name) denotes under the folder ``root`` (a resolved
    path), with its status (None when it does not exist). Links are followed one component at a
    time; _Refused is raised as soon as one leads out of ``root``, before anything outside it is
    looked at."""
    below: list[str] = []
    todo = name.split("/")[::-1]
    links = 0
    while todo:
        part = todo.pop()
        if part in ("", "."):
            continue
        if part == "..":
            if not below:
                raise _Refused("leads out of the manifest's folder")
            below.pop()
            continue
        path = os.path.join(root, *below, part)
        try:
            status = os.lstat(path)
        except (FileNotFoundError, NotADirectoryError):
            return path, None
        if not stat.S_ISLNK(status.st_mode):
            below.append(part)
            continue
        links += 1
        if links > _MAX_LINKS:
            raise _Refused(f"goes through more than {_MAX_LINKS} links")
        target = os.readlink(path)
        if os.path.isabs(target):
            inside = root.rstrip(os.sep) + os.sep
            if not (target + os.sep).startswith(inside):
                raise _Refused("leads out of the manifest's folder")
            below = []
            target = target[len(inside) :]
        todo.extend(target.split("/")[::-1])
    path = os.path.join(root, *below)
    return path, os.lstat(path)


def _shard_file(
    root: str, where: str, name: str, nbytes: int | None = None
) -> tuple[str, os.stat_result]:
    """The path (links resolved) and status of an existing regular file the manifest names,
    checked against its recorded size when one is given."""
    try:
        path, status = _look_up(root, name)
    except _Refused as e:
        raise ValueError(f"{where} {e}") from None
    except OSError as e:
        raise ValueError(f"{where} cannot be looked up: {e.strerror or e}") from None
    if status is None:
        raise FileNotFoundError(f"{where} is missing")
    if not stat.S_ISREG(status.st_mode):
        raise ValueError(f"{where} is not a regular file")
    if nbytes is not None and status.st_size != nbytes:
        raise ValueError(
            f"{where} is damaged: {status.st_size} bytes, the manifest records {nbytes}"
        )
    return path, status


def _checked_entry(manifest: str, index: int, entry: Any, offset: int) -> dict[str, Any]:
    where = f"{manifest}: shard {index}"
    if not isinstance(entry, dict):
        raise ValueError(f"{where} must be an object, got {type(entry).__name__}")
    missing = [f for f in _SHARD_FIELDS if f not in entry]
    if missing:
        raise ValueError(f"{where} lacks {', '.join(missing)}")
    path = _relative_name(where, "path", entry["path"])
    where = f"{manifest}: shard {index} ({path})"
    ids = _relative_name(where, "ids", entry["ids"])
    if ids == path:
        raise ValueError(f"{where}: ids names the container itself")
    digest = entry["sha256"]
    if not isinstance(digest, str) or len(digest) != 64 or digest.strip("0123456789abcdef"):
        raise ValueError(f"{where}: sha256 must be 64 lowercase hexadecimal digits")
    items = _int_field(where, "items", entry["items"], 1, _MAX_SHARD_ITEMS)
    if not _is_int(entry["item_offset"]) or entry["item_offset"] != offset:
        raise ValueError(
            f"{where}: item_offset must be {offset} (the items of the shards before it), "
            f"got {entry['item_offset']!r}"
        )
    return {
        **entry,
        "path": path,
        "ids": ids,
        "items": items,
        "bytes": _int_field(where, "bytes", entry["bytes"], 1, (1 << 63) - 1),
        "sha256": digest,
    }


def _checked_manifest(manifest: str, data: Any) -> tuple[dict[str, Any], list[dict[str, Any]], F32]:
    """The manifest, its shard entries and its routing centroids, each field checked."""
    if not isinstance(data, dict) or data.get("format") != MANIFEST_FORMAT:
        raise ValueError(f"{manifest} is not a shard manifest")
    version = data.get("version")
    if not _is_int(version) or version != MANIFEST_VERSION:
        raise ValueError(
            f"shard manifest version {version} is not supported "
            f"(this qov_native reads version {MANIFEST_VERSION})"
        )
    missing = [f for f in ("num_items", "embedding_dim", "shards", "routing") if f not in data]
    if missing:
        raise ValueError(f"{manifest} lacks {', '.join(missing)}")
    num_items = _int_field(manifest, "num_items", data["num_items"], 1, (1 << 63) - 1)
    dim = _int_field(manifest, "embedding_dim", data["embedding_dim"], 1, _MAX_DIM)
    listed = data["shards"]
    if not isinstance(listed, list) or not listed:
        raise ValueError(f"{manifest}: shards must be a non-empty list")
    shards = []
    offset = 0
    for i, entry in enumerate(listed):
        shards.append(_checked_entry(manifest, i, entry, offset))
        offset += shards[-1]["items"]
    if offset != num_items:
        raise ValueError(
            f"{manifest}: the shards hold {offset} items, num_items records {num_items}"
        )
    names: dict[str, int] = {}
    for i, entry in enumerate(shards):
        for field in ("path", "ids"):
            other = names.setdefault(entry[field], i)
            if other != i:
                raise ValueError(
                    f"{manifest}: shards {other} and {i} both name {entry[field]!r}"
                )
    routing = data["routing"]
    rows = routing.get("centroids") if isinstance(routing, dict) else None
    if (
        not isinstance(rows, list)
        or len(rows) != len(shards)
        or not all(isinstance(r, list) and len(r) == dim for r in rows)
    ):
        raise ValueError(
            f"{manifest}: routing centroids must be {len(shards)} rows (one per shard) "
            f"of {dim} numbers"
        )
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for r in rows for v in r):
        raise ValueError(f"{manifest}: routing centroids must hold numbers only")
    with np.errstate(over="ignore"):
        try:
            centroids = np.asarray(rows, dtype=np.float32).reshape(len(shards), dim)
        except OverflowError:
            raise ValueError(f"{manifest}: routing centroids hold a number too large") from None
        norms = np.linalg.norm(centroids, axis=1)
    bad = np.flatnonzero(~(np.isfinite(norms) & (norms > 0)))
    if len(bad):
        raise ValueError(
            f"{manifest}: routing centroid {int(bad[0])} is zero, not finite or too large"
        )
    return data, shards, np.ascontiguousarray(centroids)


def _opened_digest(path: str, status: os.stat_result) -> str:
    """The SHA-256 digest of the file just looked up, read through a descriptor that is checked
    to be that same file (a name swapped for a link or another file in between is refused)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
    with os.fdopen(fd, "rb") as f:
        now = os.fstat(fd)
        if (now.st_dev, now.st_ino, now.st_size) != (
            status.st_dev,
            status.st_ino,
            status.st_size,
        ):
            raise OSError("the file changed while it was opened")
        h = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _item_ids(path: str, items: int, num_items: int) -> U64:
    """The item ids file of a shard: ``items`` uint64 input rows below ``num_items``. Its header
    is checked against the file before anything is copied (the file is mapped, not read)."""
    mapped = np.load(path, mmap_mode="r", allow_pickle=False)
    if not isinstance(mapped, np.ndarray):
        mapped.close()
        raise ValueError("is not a .npy array")
    if mapped.dtype != np.dtype(np.uint64) or mapped.shape != (items,):
        raise ValueError(
            f"holds {mapped.dtype} values of shape {mapped.shape}, not {items} uint64 ids"
        )
    ids = np.array(mapped, dtype=np.uint64)
    del mapped
    if int(ids.max()) >= num_items:
        raise ValueError(f"names row {int(ids.max())}, past the {num_items} input rows")
    return ids


# Shards opened by this process, kept for later searches: (container, ids file, digest and the
# sizes they were checked against) -> (searcher, item ids).
_OPEN_SHARDS: dict[tuple[str, str, str, int, int, int], tuple[Any, U64]] = {}


def _shard_files(
    manifest: str, root: str, index: int, entry: dict[str, Any]
) -> tuple[str, os.stat_result, str]:
    """The container of shard ``index`` (its path and status) and its ids file, looked up."""
    where = f"{manifest}: shard {index} ({entry['path']})"
    path, status = _shard_file(root, where, entry["path"], entry["bytes"])
    ids, _ = _shard_file(root, f"{where}: its ids file ({entry['ids']})", entry["ids"])
    return path, status, ids


def _open_shard(
    manifest: str, root: str, index: int, entry: dict[str, Any], dim: int, num_items: int
) -> tuple[Any, U64]:
    where = f"{manifest}: shard {index} ({entry['path']})"
    path, status, ids_path = _shard_files(manifest, root, index, entry)
    key = (path, ids_path, entry["sha256"], entry["items"], dim, num_items)
    if key in _OPEN_SHARDS:
        return _OPEN_SHARDS[key]
    try:
        digest = _opened_digest(path, status)
    except OSError as e:
        raise ValueError(f"{where} cannot be read: {e.strerror or e}") from None
    if digest != entry["sha256"]:
        raise ValueError(f"{where} is damaged: its contents differ from the manifest")
    try:
        searcher = _core.PyQovSearcher.open(path)
    except (OSError, ValueError) as e:
        raise ValueError(f"{where} cannot be opened: {e}") from e
    if (searcher.n, searcher.dim) != (entry["items"], dim):
        raise ValueError(
            f"{where} holds {searcher.n} items of {searcher.dim} values, the manifest records "
            f"{entry['items']} of {dim}"
        )
    try:
        ids = _item_ids(ids_path, entry["items"], num_items)
    except (OSError, ValueError) as e:
        raise ValueError(f"{where}: its ids file ({entry['ids']}) {e}") from None
    _OPEN_SHARDS[key] = (searcher, ids)
    return searcher, ids


def _search_shard(
    manifest: str,
    root: str,
    index: int,
    entry: dict[str, Any],
    sizes: tuple[int, int],
    queries: F32,
    k: int,
    nprobe: int,
) -> tuple[NDArray[np.int64], F32, NDArray[np.int64]]:
    searcher, ids = _open_shard(manifest, root, index, entry, *sizes)
    # Arrays arrive from the network possibly misaligned; the searcher reads aligned rows.
    rows = np.require(queries, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    local, scores, routing = searcher.search_batch(rows, k=k, nprobe=nprobe, return_routing=True)
    found = local >= 0
    out = np.full(local.shape, -1, np.int64)
    out[found] = ids[local[found]].astype(np.int64)
    return out, scores, routing["candidates_scored"].astype(np.int64)


class ShardedCollection:
    """The shards written by ``build_shards``, searched on the workers of a Dask cluster.

    Each shard is opened at most once per worker and kept there; a shard's searches go to the
    same worker while it lives (another one takes over when it does not).

    The manifest is checked field by field, and its shard files must be regular files inside
    its folder (subfolders included, links followed only while they stay inside) of the sizes
    it records; every worker checks them again, and a shard's digest, before opening it.
    """

    def __init__(self, directory_or_manifest: str | os.PathLike[str], client: Any = None) -> None:
        path = os.fspath(directory_or_manifest)
        if os.path.isdir(path):
            path = os.path.join(path, MANIFEST_NAME)
        with open(path, "rb") as f:
            try:
                data = json.load(f)
            except (ValueError, RecursionError) as e:
                raise ValueError(f"{path} is not a shard manifest: {e}") from None
        manifest, shards, centroids = _checked_manifest(path, data)
        self.path = path
        self.directory = os.path.realpath(os.path.dirname(os.path.abspath(path)))
        self.manifest: dict[str, Any] = manifest
        self.shards: list[dict[str, Any]] = shards
        self.centroids = centroids
        self.dim = int(manifest["embedding_dim"])
        # Two entries naming one file (through links, say) would search its items twice.
        named: dict[str, str] = {}
        for i, entry in enumerate(shards):
            container, _, ids = _shard_files(path, self.directory, i, entry)
            for field, file in (("path", container), ("ids", ids)):
                owner = f"{field} of shard {i}"
                if named.setdefault(file, owner) != owner:
                    raise ValueError(
                        f"{path}: the {owner} ({entry[field]}) is the same file as the "
                        f"{named[file]}"
                    )
        if client is None:
            from distributed import get_client

            client = get_client()
        self.client = client

    @property
    def num_items(self) -> int:
        return int(self.manifest["num_items"])

    def _queries(self, queries: Any) -> F32:
        """The query rows as float32, each of the shards' width and with a direction: a row that
        is zero, holds NaN or infinity, or is too large to normalise matches nothing."""
        q = np.ascontiguousarray(np.atleast_2d(np.asarray(queries, dtype=np.float32)))
        if q.ndim != 2 or q.shape[1] != self.dim:
            raise ValueError(
                f"queries must be rows of {self.dim} values, got an array of shape {q.shape}"
            )
        with np.errstate(over="ignore", invalid="ignore"):
            norms = np.linalg.norm(q, axis=1)
        bad = np.flatnonzero(~(np.isfinite(norms) & (norms > 0)))
        if len(bad):
            raise ValueError(
                f"{len(bad)} of {len(q)} query rows are zero, hold NaN or infinity or are too "
                f"large to normalise (the first is row {int(bad[0])})"
            )
        return q

    def route(self, queries: Any, shards_per_query: int | None = None) -> NDArray[np.int64]:
        """The shards each query is sent to, most similar coarse cell first: (nq, p)."""
        q = _normalised_rows(self._queries(queries))
        p = len(self.shards) if shards_per_query is None else shards_per_query
        if not 1 <= p <= len(self.shards):
            raise ValueError(f"shards_per_query must be in 1..{len(self.shards)}, got {p}")
        sims = q @ self.centroids.T
        return np.argsort(-sims, axis=1, kind="stable")[:, :p].astype(np.int64)

    def search(
        self,
        queries: Any,
        k: int = 10,
        nprobe: int = 8,
        shards_per_query: int | None = None,
    ) -> tuple[NDArray[np.int64], F32]:
        """Top-k over the shards: (ids, scores) of shape (nq, k), ids naming input rows (int64,
        -1 where there is no result), scores the shards' cosines (float32, -inf there), ordered by
        score descending then id ascending. Each query goes to its ``shards_per_query`` closest
        cells (every shard by default) and probes ``nprobe`` leaves in each."""
        ids, scores, _ = self.search_with_candidates(queries, k, nprobe, shards_per_query)
        return ids, scores

    def search_with_candidates(
        self,
        queries: Any,
        k: int = 10,
        nprobe: int = 8,
        shards_per_query: int | None = None,
    ) -> tuple[NDArray[np.int64], F32, NDArray[np.int64]]:
        """``search`` plus the number of items each query scored over all its shards."""
        q = self._queries(queries)
        if k < 1:
            raise ValueError("k must be at least 1")
        routes = self.route(q, shards_per_query)
        workers = sorted(self.client.scheduler_info()["workers"])
        futures = {}
        for s, entry in enumerate(self.shards):
            members = np.flatnonzero((routes == s).any(axis=1))
            if len(members) == 0:
                continue
            futures[s] = (
                members,
                self.client.submit(
                    _search_shard,
                    self.path,
                    self.directory,
                    s,
                    entry,
                    (self.dim, self.num_items),
                    q[members],
                    k,
                    nprobe,
                    workers=[workers[s % len(workers)]] if workers else None,
                    allow_other_workers=True,
                    pure=False,
                    key=f"search-shard-{s}-{os.urandom(8).hex()}",
                ),
            )
        results = self.client.gather([f for _, f in futures.values()])
        nq = len(q)
        ids_parts: list[list[NDArray[np.int64]]] = [[] for _ in range(nq)]
        score_parts: list[list[F32]] = [[] for _ in range(nq)]
        candidates = np.zeros(nq, np.int64)
        for (members, _), (ids, scores, scored) in zip(futures.values(), results):
            candidates[members] += scored
            for row, member in enumerate(members.tolist()):
                ids_parts[member].append(ids[row])
                score_parts[member].append(scores[row])
        out_ids = np.full((nq, k), -1, np.int64)
        out_scores = np.full((nq, k), -np.inf, np.float32)
        for query in range(nq):
            if not ids_parts[query]:
                continue
            ids = np.concatenate(ids_parts[query])
            scores = np.concatenate(score_parts[query])
            keep = ids >= 0
            ids, scores = ids[keep], scores[keep]
            order = np.lexsort((ids, -scores))[:k]
            out_ids[query, : len(order)] = ids[order]
            out_scores[query, : len(order)] = scores[order]
        return out_ids, out_scores, candidates
