"""The tree builder: its structure is checked against a NumPy re-derivation of the routing codes,
centroids and variances, and its routing quality with a small best-first router written here
(sign disagreements cost the absolute projection, projections of 0 count as positive)."""

from __future__ import annotations

import heapq

import numpy as np
import pytest

from qov_native import build_tree
from qov_native.datasets import clustered_embeddings


def unit(x):
    x = np.asarray(x, np.float64)
    return x / np.linalg.norm(x, axis=-1, keepdims=True)


def code(x, planes):
    bits = (x @ planes.T) >= 0
    return (bits * (1 << np.arange(planes.shape[0], dtype=np.uint64))).sum(axis=-1)


def subtree_items(tree, v):
    node = tree.nodes[v]
    if node.is_leaf:
        return tree.leaf_items[node.batch_index]
    return np.concatenate([subtree_items(tree, c) for c in node.children])


def route(tree, q, nprobe):
    """Leaves probed best-first from the root for query q."""
    frontier, probes, tick = [(0.0, 0, tree.root)], [], 1
    while frontier and len(probes) < nprobe:
        cost, _, v = heapq.heappop(frontier)
        node = tree.nodes[v]
        if node.is_leaf:
            probes.append(v)
            continue
        proj = node.hyperplanes.reshape(node.num_bits, -1) @ q
        for bid, child in zip(node.bucket_ids, node.children):
            bits = (bid >> np.arange(node.num_bits)) & 1
            extra = np.abs(proj)[(proj >= 0) != bits.astype(bool)].sum()
            heapq.heappush(frontier, (cost + extra, tick, child))
            tick += 1
    return probes


def recall_at_10(tree, x, queries, budget):
    """Recall of the exact top 10 when leaves are probed best-first until `budget` candidates."""
    xn, qn = unit(x), unit(queries)
    truth = np.argsort(-(qn @ xn.T), axis=1)[:, :10]
    hits = 0
    for q, t in zip(qn, truth):
        cand = []
        for v in route(tree, q, len(tree.leaf_items)):
            cand.extend(tree.leaf_items[tree.nodes[v].batch_index].tolist())
            if len(cand) >= budget:
                break
        cand = np.asarray(cand)
        best = cand[np.argsort(-(xn[cand] @ q))[:10]]
        hits += len(set(best.tolist()) & set(t.tolist()))
    return hits / truth.size


@pytest.fixture(scope="module")
def data():
    return clustered_embeddings(n=3000, dim=32, clusters=24, seed=11)


def test_structure_matches_a_numpy_rederivation(data):
    tree = build_tree(data, num_bits=2, min_leaf_size=40, max_depth=6, seed=9)
    xn = unit(data)
    assert tree.root == 0 and tree.params.num_bits == 2 and tree.params.seed == 9
    all_items = np.concatenate(tree.leaf_items)
    assert sorted(all_items.tolist()) == list(range(len(data)))
    leaves = [n for n in tree.nodes if n.is_leaf]
    assert sorted(n.batch_index for n in leaves) == list(range(len(tree.leaf_items)))

    def check(v, depth):
        node = tree.nodes[v]
        items = np.sort(subtree_items(tree, v))
        assert node.num_items == len(items)
        np.testing.assert_allclose(node.centroid, unit(xn[items].mean(axis=0)), atol=1e-5)
        if node.is_leaf:
            assert node.hyperplanes is None and node.num_bits == 0
            assert len(items) <= 40 or depth == 6
            return
        assert len(items) > 40 and depth < 6
        planes = node.hyperplanes.reshape(node.num_bits, -1).astype(np.float64)
        # Orthonormal directions, orthogonal to the node's mean direction.
        np.testing.assert_allclose(planes @ planes.T, np.eye(node.num_bits), atol=1e-5)
        np.testing.assert_allclose(planes @ unit(xn[items].mean(axis=0)), 0, atol=1e-5)
        centred = xn[items] - xn[items].mean(axis=0)
        np.testing.assert_allclose(
            node.eigenvalues, ((centred @ planes.T) ** 2).mean(axis=0), rtol=1e-4
        )
        assert node.bucket_ids == sorted(set(node.bucket_ids))
        for bid, child in zip(node.bucket_ids, node.children):
            member = subtree_items(tree, child)
            assert (code(xn[member].astype(np.float32), planes.astype(np.float32)) == bid).all()
            check(child, depth + 1)

    check(tree.root, 0)


def test_splits_through_the_centre_of_an_off_centre_collection():
    # Items spread along u on one side of the origin only: a split through the origin along the
    # principal direction u would keep every item on one side.
    rng = np.random.default_rng(2)
    m, u = np.eye(16)[0], np.eye(16)[1]
    t = rng.uniform(0.0, 2.0, 2000)
    x = (m + t[:, None] * u + 0.01 * rng.standard_normal((2000, 16))).astype(np.float32)
    assert (x @ u >= 0).mean() > 0.99
    tree = build_tree(x, num_bits=1, min_leaf_size=100, max_depth=1)
    sizes = [tree.nodes[c].num_items for c in tree.nodes[tree.root].children]
    assert len(sizes) == 2 and min(sizes) > 0.3 * 2000


@pytest.mark.parametrize(
    "kwargs, leaves",
    [
        ({"max_depth": 0}, 1),  # the root is a leaf
        ({"min_leaf_size": 3000}, 1),  # too few items to split
    ],
)
def test_leaf_conditions(data, kwargs, leaves):
    tree = build_tree(data, **kwargs)
    assert len(tree.leaf_items) == leaves and tree.nodes[0].batch_index == 0


def test_identical_rows_stay_in_one_leaf():
    tree = build_tree(np.ones((500, 8), np.float32), min_leaf_size=10)
    assert len(tree.nodes) == 1 and len(tree.leaf_items[0]) == 500


@pytest.mark.parametrize(
    "kwargs",
    [{"num_bits": 0}, {"num_bits": 65}, {"max_depth": 256}, {"min_leaf_size": 0}, {"seed": -1}],
)
def test_out_of_range_parameters_are_refused(data, kwargs):
    with pytest.raises(ValueError):
        build_tree(data[:10], **kwargs)


def test_routes_queries_to_their_neighbours(data, monkeypatch):
    rng = np.random.default_rng(4)
    picks = rng.choice(len(data), 60, replace=False)
    queries = data[picks] + 0.01 * rng.standard_normal((60, 32)).astype(np.float32)
    tree = build_tree(data, num_bits=3, min_leaf_size=64)
    pca = recall_at_10(tree, data, queries, budget=150)
    assert recall_at_10(tree, data, queries, budget=len(data)) == 1.0

    # The same builder splitting along random orthonormal directions instead.
    def random_directions(xs, k, seed):
        q, _ = np.linalg.qr(np.random.default_rng(len(xs)).standard_normal((xs.shape[1], k)))
        return q.T.astype(np.float32)

    monkeypatch.setattr("qov_native.tree_builder._split_directions", random_directions)
    random_tree = build_tree(data, num_bits=3, min_leaf_size=64)
    baseline = recall_at_10(random_tree, data, queries, budget=150)
    assert pca > 0.75 and pca > baseline + 0.05
