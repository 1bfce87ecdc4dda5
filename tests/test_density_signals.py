"""Density signals built on the classifier: neighbourhood similarity, outlier scores, the
reseed-invariant stability, and the bit-depth analysis run depth by depth."""

import numpy as np
import pytest

from qov_native import PyDensityClassifier, py_analyze_bit_depths
from qov_native.datasets import clustered_embeddings
from qov_native.density import (
    analyze_bit_depths,
    neighbour_signals,
    neighbourhood_similarity,
    outlier_scores,
    reseed_stability,
)


def unit(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def exact_knn_similarity(x, k):
    s = unit(x.astype(np.float64)) @ unit(x.astype(np.float64)).T
    np.fill_diagonal(s, -np.inf)
    return -np.sort(-s, axis=1)[:, :k].mean(axis=1)


@pytest.mark.parametrize("k", [1, 5, 10])
def test_neighbourhood_covering_everything_is_exact_knn(k):
    # With one bit every bucket neighbours the other, so all items are candidates.
    x = clustered_embeddings(n=300, dim=16, clusters=5, seed=4)
    ids = (unit(x)[:, 0] > 0).astype(np.uint64)
    got = neighbourhood_similarity(x, ids, num_bits=1, k=k, max_candidates=1000,
                                   reference_size=0, progress=False)
    np.testing.assert_allclose(got, exact_knn_similarity(x, k), atol=1e-5)


def test_neighbourhood_of_a_lone_item_uses_the_reference_sample():
    x = clustered_embeddings(n=200, dim=16, seed=4)
    ids = np.arange(200, dtype=np.uint64) * 4  # every item alone, no bucket one bit away
    got = neighbourhood_similarity(x, ids, num_bits=1, k=3, reference_size=200, progress=False)
    np.testing.assert_allclose(got, exact_knn_similarity(x, 3), atol=1e-5)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda x: neighbourhood_similarity(x, np.zeros(5, np.uint64), num_bits=4), "5 bucket ids"),
        (lambda x: neighbourhood_similarity(x, np.zeros(len(x), np.uint64), num_bits=4, k=0),
         "k must be at least 1"),
        (lambda x: reseed_stability(x, np.zeros(3, np.uint64), num_bits=4), "3 bucket ids"),
    ],
)
def test_signal_arguments_are_checked(call, message):
    with pytest.raises(ValueError, match=message):
        call(clustered_embeddings(n=40, dim=8))


def test_outlier_scores_put_planted_rows_first():
    rng = np.random.default_rng(1)
    x = clustered_embeddings(n=2000, dim=48, clusters=16, seed=2)
    stacked = np.concatenate([x, rng.standard_normal((20, 48))]).astype(np.float32)
    order = rng.permutation(len(stacked))
    rows = np.ascontiguousarray(stacked[order])
    truth = order >= len(x)
    c = PyDensityClassifier(48, num_bits=8)
    c.fit(rows)
    scores = outlier_scores(rows, c, progress=False)
    assert set(np.argsort(-scores)[:20]) == set(np.flatnonzero(truth))
    # Without a classifier one is fitted; the signals are those of neighbour_signals.
    alone = outlier_scores(rows, num_bits=8, progress=False)
    assert set(np.argsort(-alone)[:20]) == set(np.flatnonzero(truth))
    knn, reference = neighbour_signals(rows, c.get_bucket_ids(), num_bits=8, seed=31,
                                       progress=False)
    np.testing.assert_array_equal(scores, reference - knn)


def test_reseed_stability_does_not_depend_on_bucket_numbering():
    x = clustered_embeddings(n=600, dim=24, clusters=6, seed=8)
    c = PyDensityClassifier(24, num_bits=5, seed=31, skip_isolation=True)
    c.fit(x)
    ids = c.get_bucket_ids()
    base = reseed_stability(x, ids, num_bits=5, seed=31, runs=2)
    # Renumbering the buckets (any one-to-one map) changes nothing.
    uniq, inverse = np.unique(ids, return_inverse=True)
    renamed = (np.uint64(1) << np.uint64(40)) + np.random.default_rng(3).permutation(len(uniq))[
        inverse
    ].astype(np.uint64)
    np.testing.assert_array_equal(reseed_stability(x, renamed, num_bits=5, seed=31, runs=2), base)
    assert ((base >= 0) & (base <= 1)).all()


def test_reseed_stability_against_the_reseeded_fit_itself_is_one():
    x = clustered_embeddings(n=400, dim=16, seed=9)
    # The first reseeded fit uses seed + 1000: give it the ids of that very fit.
    c = PyDensityClassifier(16, num_bits=6, seed=1031, skip_isolation=True)
    c.fit(x)
    stability = reseed_stability(x, c.get_bucket_ids(), num_bits=6, seed=31, runs=1)
    np.testing.assert_array_equal(stability, np.ones(400, np.float32))


def test_reseed_stability_counts_the_share_of_mates_kept():
    # Two items that share a bucket in the reference but are split in every reseeded fit score
    # 0; an item alone in both scores 1. Built by hand from a reference that merges buckets.
    x = clustered_embeddings(n=300, dim=16, clusters=3, seed=10)
    c = PyDensityClassifier(16, num_bits=4, seed=1031, skip_isolation=True)
    c.fit(x)
    run_ids = c.get_bucket_ids()
    merged = np.zeros_like(run_ids)  # every item in one reference bucket
    got = reseed_stability(x, merged, num_bits=4, seed=31, runs=1)
    _, inverse, counts = np.unique(run_ids, return_inverse=True, return_counts=True)
    np.testing.assert_allclose(got, (counts[inverse] - 1) / (len(x) - 1), rtol=1e-6)


def test_bit_depths_one_at_a_time_match_one_call():
    x = clustered_embeddings(n=500, dim=16, seed=12)
    ours = analyze_bit_depths(x, 5, 9, seed=3, progress=False)
    theirs = py_analyze_bit_depths(x, 5, 9, seed=3)
    assert [repr(s) for s in ours] == [repr(s) for s in theirs]
    assert [str(s) for s in ours] == [str(s) for s in theirs]
