"""The best-first frontier: its heap pops entries in exactly the order of a front-to-back scan.

The scan (conftest.pop_cheapest) takes the smallest priority, the first position among equals, a
NaN only at position 0, and fills the hole with the last entry, so positions and therefore ties
depend on the whole history of pushes and pops. Random histories of pushes and pops over
priorities full of ties, signed zeros, infinities and NaNs must pop the same nodes in the same
order. A node with 120,000 children, every one of them probed, must route and score exactly.
"""

from __future__ import annotations

import numpy as np
import pytest

from qov_native import py_dense_search_batch

from conftest import _testing, pop_cheapest
from test_search_dense import NAMES, flat

F32 = np.float32
NAN = float("nan")
INF = float("inf")


def scan_pops(priorities, pops):
    """What the frontier hook should return, by the scan rule."""
    frontier, out = [], []

    def take(count):
        for _ in range(count):
            if not frontier:
                return
            out.append(pop_cheapest(frontier)[1])

    for i, (p, count) in enumerate(zip(priorities, pops)):
        frontier.append((F32(p), i))
        take(int(count))
    take(len(priorities))
    return out


def frontier_pops(priorities, pops):
    return _testing.frontier_pops(np.asarray(priorities, F32), np.asarray(pops, np.uint8)).tolist()


@pytest.mark.parametrize(
    "priorities, pops",
    [
        ([3, 1, 2, 1, 0.5], [0] * 5),                        # ties: first position wins
        ([0, 2, 2, 2, 2, 1], [0, 0, 0, 0, 0, 1]),            # a pop moves the last entry forward
        ([1, 5, 5, 4, 5, 5], [0, 0, 0, 1, 0, 0]),            # the moved 5 now comes first of the 5s
        ([-0.0, 0.0, -0.0, 0.0], [0] * 4),                   # signed zeros are equal
        ([NAN, 1, 0], [0, 0, 0]),                            # NaN at position 0 pops first
        ([1, NAN, NAN, 2], [0, 0, 0, 1]),                    # a NaN reaches position 0 later
        ([NAN, NAN, NAN], [0, 0, 0]),
        ([INF, 3, INF, NAN, -INF], [0, 1, 0, 0, 0]),
        ([2.0], [1]),
    ],
)
def test_pop_order_cases(priorities, pops):
    assert frontier_pops(priorities, pops) == scan_pops(priorities, pops)


@pytest.mark.parametrize("seed", range(12))
def test_random_histories_pop_like_the_scan(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    values = np.array([0.0, -0.0, 0.25, 0.5, 1.0, 1.5, INF, NAN, 3.0], F32)
    weights = np.array([4, 2, 3, 3, 3, 2, 1, 1 if seed % 3 else 0, 1], float)
    priorities = rng.choice(values, n, p=weights / weights.sum())
    if seed % 2:  # mostly distinct priorities, few ties
        priorities = np.where(rng.random(n) < 0.7, rng.random(n).astype(F32), priorities)
    pops = rng.choice([0, 0, 1, 1, 2, 3], n)
    assert frontier_pops(priorities, pops) == scan_pops(priorities, pops)


def test_a_node_of_120000_leaves_probed_in_full_is_exact_search():
    """One internal node routes to 120,000 leaves of one row each; probing them all visits every
    row once, so the result is exact cosine search."""
    dim, leaves = 17, 120_000
    rng = np.random.default_rng(5)
    emb = rng.standard_normal((leaves, dim)).astype(F32)
    root = (dim, np.eye(dim, dtype=F32), [(b, b + 1) for b in range(leaves)], None)
    t = flat([root] + [(0, None, [], [b]) for b in range(leaves)], dim)
    queries = rng.standard_normal((3, dim)).astype(F32)
    ids, scores = py_dense_search_batch(*(t[name] for name in NAMES), emb, queries, 10, leaves)
    cos = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ (
        emb / np.linalg.norm(emb, axis=1, keepdims=True)).T
    np.testing.assert_array_equal(ids, np.argsort(-cos, axis=1)[:, :10])
    np.testing.assert_allclose(scores, np.sort(cos, axis=1)[:, ::-1][:, :10], rtol=1e-5)
