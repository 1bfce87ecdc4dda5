"""Density signals built on the classifier: the bit-depth analysis with progress, a stability that
does not depend on how buckets are numbered, and a per-item outlier score.

``stability_score`` from the classifier compares raw bucket ids across reseeded fits; their
hyperplanes differ, so bit i means something else in every fit and the ids rarely agree even when
the same items stay together. :func:`reseed_stability` asks instead whether an item's bucket-mates
stay with it: for each reseeded fit it takes the Jaccard overlap of the item's bucket-mates in the
classifier's fit and in the reseeded one (1.0 when both are empty) and averages over the fits.

:func:`outlier_scores` ranks items by how unlike their surroundings they are. Its main signal is
the mean similarity to an item's nearest neighbours, searched among the item's own bucket, the
buckets one bit away and a fixed reference sample, so every item has candidates however small
its bucket; it is combined with the isolation score and the centroid similarity.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np
import numpy.typing as npt

from qov_native._core import (
    PyBitDepthStats,
    PyDensityClassifier,
    py_analyze_bit_depths,
)
from qov_native.progress import progress_bar

__all__ = [
    "analyze_bit_depths",
    "NeighbourSignals",
    "combine_outlier_signals",
    "neighbour_signals",
    "neighbourhood_similarity",
    "outlier_scores",
    "reseed_stability",
]

FloatRows = npt.NDArray[np.floating]


def analyze_bit_depths(
    embeddings: FloatRows,
    min_bits: int = 8,
    max_bits: int = 18,
    seed: int = 42,
    *,
    progress: Optional[bool] = None,
) -> list[PyBitDepthStats]:
    """:func:`py_analyze_bit_depths` one depth at a time, with a progress bar; every depth is an
    independent fit with the same seed, so the records are those of one call."""
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    out: list[PyBitDepthStats] = []
    depths = range(min_bits, max_bits)
    with progress_bar(len(depths), "analysing bit depths", progress, unit="depths") as bar:
        for b in depths:
            out.extend(py_analyze_bit_depths(x, min_bits=b, max_bits=b + 1, seed=seed))
            bar.update()
    return out


def _unit_rows(x: FloatRows) -> npt.NDArray[np.float32]:
    y = np.array(x, dtype=np.float32, order="C", copy=True)
    norms = np.sqrt(np.einsum("ij,ij->i", y, y))
    np.divide(y, norms[:, None], out=y, where=norms[:, None] > 0)
    return y


def reseed_stability(
    embeddings: FloatRows,
    bucket_ids: npt.NDArray[np.uint64],
    *,
    num_bits: int,
    seed: int = 31,
    runs: int = 3,
    progress: Optional[bool] = None,
) -> npt.NDArray[np.float32]:
    """Per item, the mean over ``runs`` reseeded default fits (seeds ``seed + 1000 * r``, r = 1
    .. runs) of the Jaccard overlap between its bucket-mates under ``bucket_ids`` and its
    bucket-mates in the reseeded fit. 1.0 means the same items always share its bucket; it does
    not matter how either fit numbers its buckets."""
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    n, d = x.shape
    ref = np.asarray(bucket_ids)
    if len(ref) != n:
        raise ValueError(f"{len(ref)} bucket ids for {n} rows")
    if runs < 1:
        return np.ones(n, dtype=np.float32)
    _, ref_group, ref_size = np.unique(ref, return_inverse=True, return_counts=True)
    total = np.zeros(n, dtype=np.float64)
    with progress_bar(runs, "reseeded fits", progress, unit="fits") as bar:
        for r in range(1, runs + 1):
            c = PyDensityClassifier(
                d, num_bits=num_bits, seed=(seed + 1000 * r) % (1 << 64), skip_isolation=True
            )
            c.fit(x)
            _, run_group, run_size = np.unique(
                c.get_bucket_ids(), return_inverse=True, return_counts=True
            )
            pair = ref_group.astype(np.int64) * (run_group.max() + 1) + run_group
            _, pair_group, pair_size = np.unique(pair, return_inverse=True, return_counts=True)
            both = pair_size[pair_group] - 1
            union = ref_size[ref_group] + run_size[run_group] - pair_size[pair_group] - 1
            total += np.where(union > 0, both / np.maximum(union, 1), 1.0)
            bar.update()
    return (total / runs).astype(np.float32)


def _sample(n: int, size: int, seed: int) -> npt.NDArray[np.int64]:
    rng = np.random.default_rng(seed)
    return np.sort(rng.choice(n, size=min(size, n), replace=False)).astype(np.int64)


def _top_k_mean(sims: npt.NDArray[np.float32], k: int) -> npt.NDArray[np.float32]:
    """Mean of the k largest entries of every row (-inf entries count as absent)."""
    k = min(k, sims.shape[1])
    top = -np.partition(-sims, k - 1, axis=1)[:, :k]
    finite = np.isfinite(top)
    total = np.where(finite, top, 0.0).sum(axis=1)
    count = finite.sum(axis=1)
    return np.where(count > 0, total / np.maximum(count, 1), 0.0).astype(np.float32)


def _neighbourhood(
    x: npt.NDArray[np.float32],
    ids: npt.NDArray[np.uint64],
    num_bits: int,
    k: int,
    max_candidates: int,
    reference_size: int,
    seed: int,
    progress: Optional[bool],
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """(k-NN similarity, mean similarity to the reference sample) per item of unit rows x."""
    n = len(x)
    rng = np.random.default_rng(seed)
    reference = _sample(n, reference_size, seed + 1)
    ref_sims = x @ x[reference].T
    ref_sims[reference, np.arange(len(reference))] = -np.inf  # an item is not its own neighbour
    finite = np.isfinite(ref_sims)
    baseline = (np.where(finite, ref_sims, 0.0).sum(axis=1) / np.maximum(finite.sum(axis=1), 1))
    take = min(k, len(reference))
    ref_top = -np.partition(-ref_sims, take - 1, axis=1)[:, :take] if take else ref_sims[:, :0]

    order = np.argsort(ids, kind="stable")
    uniq, starts, counts = np.unique(ids[order], return_index=True, return_counts=True)
    # Group index of every bucket one bit away (-1 where no such bucket exists).
    flips = np.left_shift(np.uint64(1), np.arange(min(num_bits, 64), dtype=np.uint64))
    wanted = uniq[:, None] ^ flips[None, :]
    pos = np.minimum(np.searchsorted(uniq, wanted), len(uniq) - 1)
    near = np.where(uniq[pos] == wanted, pos, -1)

    knn = np.zeros(n, dtype=np.float32)
    with progress_bar(n, "neighbourhood similarities", progress, unit="items") as bar:
        for g in range(len(uniq)):
            members = order[starts[g] : starts[g] + counts[g]]
            others = [order[starts[h] : starts[h] + counts[h]] for h in near[g] if h >= 0]
            rest = np.concatenate(others) if others else members[:0]
            room = max_candidates - len(members)
            if len(rest) > room:
                rest = rest[np.sort(rng.choice(len(rest), size=max(room, 0), replace=False))]
            own = members[:max_candidates]
            cand = np.concatenate([own, rest])
            sims = x[members] @ x[cand].T
            m = min(len(members), len(own))
            sims[np.arange(m), np.arange(m)] = -np.inf
            knn[members] = _top_k_mean(np.concatenate([sims, ref_top[members]], axis=1), k)
            bar.update(len(members))
    return knn, baseline.astype(np.float32)


def neighbourhood_similarity(
    embeddings: FloatRows,
    bucket_ids: npt.NDArray[np.uint64],
    *,
    num_bits: int,
    k: int = 10,
    max_candidates: int = 512,
    reference_size: int = 256,
    seed: int = 0,
    progress: Optional[bool] = None,
) -> npt.NDArray[np.float32]:
    """Per item, the mean cosine similarity to its ``k`` most similar other items among the
    candidates: the members of its bucket and of the buckets whose ids differ in one of the low
    ``num_bits`` bits (at most ``max_candidates`` of them, a seeded sample of the neighbouring
    buckets' members when there are more), plus a seeded reference sample of ``reference_size``
    items shared by all, so that an item alone in its region still has candidates."""
    x = _unit_rows(embeddings)
    ids = _check_ids(bucket_ids, len(x), k)
    return _neighbourhood(x, ids, num_bits, k, max_candidates, reference_size, seed, progress)[0]


class NeighbourSignals(NamedTuple):
    neighbour_similarity: npt.NDArray[np.float32]
    reference_similarity: npt.NDArray[np.float32]


def neighbour_signals(
    embeddings: FloatRows,
    bucket_ids: npt.NDArray[np.uint64],
    *,
    num_bits: int,
    k: int = 10,
    seed: int = 0,
    progress: Optional[bool] = None,
) -> NeighbourSignals:
    """The k-NN similarity of :func:`neighbourhood_similarity` together with each item's mean
    similarity to the reference sample, the two signals :func:`outlier_scores` combines."""
    x = _unit_rows(embeddings)
    ids = _check_ids(bucket_ids, len(x), k)
    return NeighbourSignals(*_neighbourhood(x, ids, num_bits, k, 512, 256, seed, progress))


def _check_ids(bucket_ids: npt.NDArray[np.uint64], n: int, k: int) -> npt.NDArray[np.uint64]:
    ids = np.asarray(bucket_ids, dtype=np.uint64)
    if len(ids) != n:
        raise ValueError(f"{len(ids)} bucket ids for {n} rows")
    if n == 0:
        raise ValueError("Embeddings cannot be empty")
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    return ids


def outlier_scores(
    embeddings: FloatRows,
    classifier: Optional[PyDensityClassifier] = None,
    *,
    num_bits: int = 14,
    seed: int = 31,
    k: int = 10,
    progress: Optional[bool] = None,
) -> npt.NDArray[np.float32]:
    """Per item, how much more it resembles the collection at large than its own nearest
    neighbours: the mean similarity to a reference sample minus the k-NN similarity of
    :func:`neighbourhood_similarity`. Higher is more outlying; typical items score well below 0.

    Uses the buckets of ``classifier`` when it is fitted on these rows (otherwise fits one with
    ``num_bits`` and ``seed``, without isolation or stability scores).
    """
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    if classifier is None or not classifier.is_fitted():
        classifier = PyDensityClassifier(x.shape[1], num_bits=num_bits, seed=seed,
                                         skip_isolation=True)
        with progress_bar(None, "fitting the classifier", progress) as bar:
            classifier.fit(x)
            bar.update()
    ids = _check_ids(classifier.get_bucket_ids(), len(x), k)
    planes = classifier.get_hyperplanes()
    bits = 64 if planes is None else max(int(planes.shape[0]), 1)
    signals = neighbour_signals(x, ids, num_bits=bits, k=k, seed=seed, progress=progress)
    return combine_outlier_signals(*signals)


def combine_outlier_signals(
    neighbour_similarity: npt.NDArray[np.floating],
    reference_similarity: npt.NDArray[np.floating],
) -> npt.NDArray[np.float32]:
    """The outlier score of :func:`outlier_scores` from its two signals."""
    return (np.asarray(reference_similarity) - np.asarray(neighbour_similarity)).astype(np.float32)
