"""The tree builder's loops in the core (nearest centroids, spherical k-means, sign codes) against
NumPy re-derivations, their determinism across runs and worker counts, and the trees built with
them: every item in exactly one leaf, and containers that both searchers accept."""

from __future__ import annotations

import gc
import re
import textwrap
import threading
import tracemalloc
import weakref

import numpy as np
import pytest

from qov_native import PyQovSearcher, _treebuild, build_qov, build_tree, py_dense_search_batch
from qov_native import tree_builder
from qov_native.tree_builder import normalise_rows
from qov_native.datasets import clustered_embeddings

from conftest import npz_with_one_and_default_workers
from test_search_dense import NAMES, flatten_built

F32 = np.float32


def small_ints(rng, shape, spread=3):
    """Float32 values that are small integers: every product and sum of a few hundred of them
    is exact, so any summation order gives the same result and ties are real ties."""
    return rng.integers(-spread, spread + 1, shape).astype(F32)


# ---- Nearest centroids -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, k, dim, duplicates",
    [
        (1, 1, 1, 0),  # one row, one centroid
        (300, 7, 5, 3),  # ties by repeated centroids: the lowest index wins
        (700, 2500, 12, 40),  # more centroids than one product panel, rows over several blocks
        (5, 1, 384, 0),
    ],
)
def test_nearest_centroid_is_the_argmax_with_ties_to_the_lowest_index(rows, k, dim, duplicates):
    rng = np.random.default_rng(rows + k)
    x = small_ints(rng, (rows, dim))
    c = small_ints(rng, (k, dim))
    for i in range(duplicates):  # copies of earlier centroids further down the table
        c[k - 1 - i] = c[i % max(1, k // 2)]
    products = x.astype(np.float64) @ c.T.astype(np.float64)
    index, similarity = _treebuild.nearest_centroids(x, c)
    assert index.dtype == np.int64 and similarity.dtype == F32
    np.testing.assert_array_equal(index, np.argmax(products, axis=1))  # first maximum
    np.testing.assert_array_equal(similarity, products.max(axis=1).astype(F32))


def test_nearest_centroid_on_real_valued_rows_reaches_the_maximum():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((2000, 33)).astype(F32)
    c = rng.standard_normal((300, 33)).astype(F32)
    products = x.astype(np.float64) @ c.T.astype(np.float64)
    index, similarity = _treebuild.nearest_centroids(x, c)
    chosen = products[np.arange(len(x)), index]
    np.testing.assert_allclose(chosen, products.max(axis=1), rtol=0, atol=1e-4)
    np.testing.assert_allclose(similarity, chosen, rtol=0, atol=1e-4)


def test_strided_input_is_read_as_its_values():
    rng = np.random.default_rng(8)
    x = small_ints(rng, (50, 20))
    c = small_ints(rng, (9, 10))
    got, _ = _treebuild.nearest_centroids(x[:, ::2], c)
    want, _ = _treebuild.nearest_centroids(np.ascontiguousarray(x[:, ::2]), c)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _treebuild.nearest_centroids(np.ones((3, 4), F32), np.ones((2, 5), F32)),
         ValueError, "rows and centroids must have the same number of columns"),
        (lambda: _treebuild.nearest_centroids(np.ones((3, 4), F32), np.ones((0, 4), F32)),
         ValueError, "centroids must have at least one row"),
        (lambda: _treebuild.nearest_centroids(np.ones((3, 0), F32), np.ones((2, 0), F32)),
         ValueError, "rows must have between 1 and 2^31 - 1 columns"),
        (lambda: _treebuild.nearest_centroids(np.ones((3, 4)), np.ones((2, 4), F32)),
         TypeError, "rows"),
        (lambda: _treebuild.spherical_kmeans(np.ones((0, 4), F32), np.zeros(1, np.int64), 5),
         ValueError, "k-means needs at least one row"),
        (lambda: _treebuild.spherical_kmeans(np.ones((3, 4), F32), np.zeros(0, np.int64), 5),
         ValueError, "k-means needs at least one cluster"),
        (lambda: _treebuild.spherical_kmeans(np.ones((3, 4), F32), np.array([0, 3]), 5),
         ValueError, "starts holds 3, outside [0, 3)"),
        (lambda: _treebuild.spherical_kmeans(np.ones((3, 4), F32), np.array([0, 1]), -1),
         OverflowError, "iterations"),
        (lambda: _treebuild.sign_codes(np.ones((3, 4), F32), np.ones((65, 4), F32)),
         ValueError, "planes must have between 1 and 64 rows"),
        (lambda: _treebuild.sign_codes(np.ones((3, 4), F32), np.ones((2, 3), F32)),
         ValueError, "rows and planes must have the same number of columns"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


@pytest.mark.parametrize("per_row", [1, 2, 4])
def test_nearest_in_groups_picks_the_best_centroid_of_the_candidate_groups(per_row):
    rng = np.random.default_rng(per_row)
    x = small_ints(rng, (600, 9))
    c = small_ints(rng, (40, 9))
    c[30:35] = c[5:10]  # ties across groups: the lowest index wins
    bounds = np.array([0, 3, 3, 12, 20, 31, 40], np.int64)  # group 1 owns nothing
    candidates = rng.integers(0, 6, (600, per_row)).astype(np.int64)
    candidates[:, 0] = rng.choice([0, 2, 3, 4, 5], 600)  # every row has a group with centroids
    products = x.astype(np.float64) @ c.T.astype(np.float64)
    want = np.empty(600, np.int64)
    for i, groups in enumerate(candidates):
        allowed = np.concatenate([np.arange(bounds[g], bounds[g + 1]) for g in groups])
        allowed = np.unique(allowed)  # ascending, so argmax keeps the lowest index on a tie
        want[i] = allowed[np.argmax(products[i, allowed])]
    got = _treebuild.nearest_in_groups(x, c, bounds, candidates)
    np.testing.assert_array_equal(got, want)


def test_cluster_directions_are_the_unit_sums_of_the_members():
    rng = np.random.default_rng(6)
    x = small_ints(rng, (500, 7))
    assign = rng.integers(0, 12, 500).astype(np.int64)
    assign[assign == 4] = 5  # cluster 4 stays empty
    directions, counts = _treebuild.cluster_directions(x, assign, 12)
    np.testing.assert_array_equal(counts, np.bincount(assign, minlength=12))
    sums = np.zeros((12, 7))
    np.add.at(sums, assign, x.astype(np.float64))
    norms = np.linalg.norm(sums, axis=1, keepdims=True)
    want = np.where(norms > 0, sums / np.where(norms > 0, norms, 1), 0)
    np.testing.assert_allclose(directions, want, rtol=1e-6, atol=0)
    assert not directions[4].any()


def test_grouped_kmeans_is_the_kmeans_of_every_group_on_its_own(unit_rows):
    rng = np.random.default_rng(1)
    group = rng.integers(0, 5, len(unit_rows))
    order = np.argsort(group, kind="stable").astype(np.int64)
    bounds = np.concatenate([[0], np.cumsum(np.bincount(group, minlength=5))]).astype(np.int64)
    k = [3, 9, 1, 20, 6]
    first = [starts(int(bounds[g + 1] - bounds[g]), k[g], g) for g in range(5)]
    start_bounds = np.concatenate([[0], np.cumsum(k)]).astype(np.int64)
    table, assign = _treebuild.grouped_spherical_kmeans(
        unit_rows, order, bounds, np.concatenate(first), start_bounds, 12
    )
    offset = 0
    for g in range(5):
        rows = order[bounds[g] : bounds[g + 1]]
        c, a = _treebuild.spherical_kmeans(unit_rows[rows], first[g], 12)
        assert table[offset : offset + len(c)].tobytes() == c.tobytes()
        np.testing.assert_array_equal(assign[rows], a + offset)
        offset += len(c)
    assert offset == len(table)


@pytest.mark.parametrize(
    "call",
    [
        lambda x, s: _treebuild.nearest_centroids(x, np.eye(24, dtype=F32)[:5], s),
        lambda x, s: _treebuild.spherical_kmeans(x, starts(len(x), 30, 2), 12, s),
        lambda x, s: _treebuild.grouped_spherical_kmeans(
            x, np.arange(len(x)), np.array([0, 1000, len(x)]), starts(1000, 20, 3),
            np.array([0, 10, 20]), 12, s),
        lambda x, s: _treebuild.cluster_directions(x, np.arange(len(x)) % 7, 7, s),
    ],
    ids=["nearest", "kmeans", "grouped", "directions"],
)
def test_scales_stand_for_the_scaled_rows(call):
    # Rows of four values +-1 have norm 2, so their unit rows are exact; rows scaled by powers of
    # two scale every product exactly. With their inverse norms as scales, they must give the
    # results of the unit rows bit for bit.
    rng = np.random.default_rng(1)
    unit = np.zeros((3000, 24), F32)
    for row in unit:
        row[rng.choice(24, 4, replace=False)] = rng.choice([-0.5, 0.5], 4)
    rows = (unit * 2.0 ** rng.integers(-8, 9, (len(unit), 1))).astype(F32)
    scales = _treebuild.inverse_norms(rows)
    for got, want in zip(call(rows, scales), call(unit, None)):
        assert got.tobytes() == want.tobytes()
    with pytest.raises(ValueError, match="scales must have one value per row"):
        call(rows, scales[1:])


def test_inverse_norms_are_zero_where_a_row_has_no_direction():
    rows = np.array([[3, 4], [0, 0], [np.inf, 0], [np.nan, 1], [3e38, 3e38]], F32)
    want = np.array([0.2, 0, 0, 0, 1 / (3e38 * np.sqrt(2))], F32)  # no overflow in the norm
    np.testing.assert_array_equal(_treebuild.inverse_norms(rows), want)


@pytest.mark.parametrize(
    "order, bounds, first, start_bounds, message",
    [
        ([0, 1, 1, 3], [0, 2, 4], [0, 0], [0, 1, 2], "the groups must list every row exactly once"),
        ([0, 1, 2, 3], [0, 2, 2, 4], [0, 0, 0], [0, 1, 2, 3], "every group must hold at least"),
        ([0, 1, 2, 3], [0, 2, 4], [0], [0, 1, 1], "every group needs at least one cluster"),
        ([0, 1, 2, 3], [0, 2, 3], [0, 0], [0, 1, 2], "the groups must cover the rows"),
        ([0, 1, 2, -3], [0, 2, 4], [0, 0], [0, 1, 2], "order holds -3, outside [0, 4)"),
        ([0, 1, 2, 3], [0, 4], [0, 0], [0, 1, 2], "bounds and start_bounds must hold one value"),
        ([0, 1, 2, 3], [0, 2, 4], [0, 2], [0, 1, 2], "start row 2 is out of range for 2 rows"),
        ([0, 1, 2, 3], [0, 2, 4], [0, 1], [0, 1, 1], "start_bounds must end at the number"),
    ],
)
def test_grouped_kmeans_refuses_broken_groups(order, bounds, first, start_bounds, message):
    x = np.eye(4, dtype=F32)
    arrays = [np.asarray(v, np.int64) for v in (order, bounds, first, start_bounds)]
    with pytest.raises(ValueError, match=re.escape(message)):
        _treebuild.grouped_spherical_kmeans(x, *arrays, 5)


# ---- Sign codes --------------------------------------------------------------------------------


@pytest.mark.parametrize("rows, planes, dim", [(1, 1, 3), (2500, 64, 16), (40, 7, 384)])
def test_sign_codes_match_numpy_with_zero_counted_positive(rows, planes, dim):
    rng = np.random.default_rng(planes)
    x = small_ints(rng, (rows, dim), spread=1)  # many projections are exactly 0
    p = small_ints(rng, (planes, dim), spread=1)
    bits = (x.astype(np.float64) @ p.T.astype(np.float64)) >= 0
    want = (bits.astype(np.uint64) << np.arange(planes, dtype=np.uint64)).sum(
        axis=1, dtype=np.uint64
    )
    got = _treebuild.sign_codes(x, p)
    assert got.dtype == np.uint64
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(tree_builder.sign_codes(x, p), want)


# ---- Spherical k-means -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def unit_rows():
    return normalise_rows(clustered_embeddings(n=3000, dim=24, clusters=15, seed=3))


def starts(n, k, seed):
    return np.random.default_rng(seed).choice(n, size=k, replace=False).astype(np.int64)


@pytest.mark.parametrize("k", [1, 15, 200])
def test_kmeans_assigns_every_row_to_its_nearest_unit_centroid(unit_rows, k):
    centroids, assign = _treebuild.spherical_kmeans(unit_rows, starts(len(unit_rows), k, 7), 12)
    assert 1 <= len(centroids) <= k and centroids.shape[1] == unit_rows.shape[1]
    np.testing.assert_allclose(np.linalg.norm(centroids, axis=1), 1.0, atol=1e-5)
    assert sorted(np.unique(assign).tolist()) == list(range(len(centroids)))  # none empty
    index, _ = _treebuild.nearest_centroids(unit_rows, centroids)
    np.testing.assert_array_equal(assign, index)


def test_kmeans_drops_the_clusters_that_end_empty():
    # Identical rows tie with every centroid: all go to the first, the others are dropped.
    x = np.tile(normalise_rows(np.arange(1, 9, dtype=F32)[None]), (20, 1))
    centroids, assign = _treebuild.spherical_kmeans(x, np.arange(5, dtype=np.int64), 12)
    assert len(centroids) == 1 and assign.tolist() == [0] * 20
    # More clusters asked for than rows: at most one per row.
    centroids, assign = tree_builder._spherical_kmeans(np.eye(4, dtype=F32), 9, 1)
    assert len(centroids) == 4 and sorted(assign.tolist()) == [0, 1, 2, 3]


def test_kmeans_depends_on_the_start_rows_only(unit_rows):
    first = _treebuild.spherical_kmeans(unit_rows, starts(len(unit_rows), 40, 11), 12)
    again = _treebuild.spherical_kmeans(unit_rows.copy(), starts(len(unit_rows), 40, 11), 12)
    other = _treebuild.spherical_kmeans(unit_rows, starts(len(unit_rows), 40, 12), 12)
    assert first[0].tobytes() == again[0].tobytes()
    np.testing.assert_array_equal(first[1], again[1])
    assert first[0].tobytes() != other[0].tobytes()


def test_calls_from_several_threads_agree_with_one(unit_rows):
    # The calls release the interpreter lock; concurrent callers must not disturb each other.
    first = starts(len(unit_rows), 30, 2)
    want = _treebuild.spherical_kmeans(unit_rows, first, 12)
    results: list = [None] * 4

    def work(i):
        results[i] = _treebuild.spherical_kmeans(unit_rows, first, 12)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert got[0].tobytes() == want[0].tobytes()
        np.testing.assert_array_equal(got[1], want[1])


# ---- Trees -------------------------------------------------------------------------------------

TREE_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from qov_native import build_tree, tree_builder
    from qov_native.datasets import clustered_embeddings
    method, limit, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    tree_builder._FLAT_KMEANS_LIMIT = limit
    x = clustered_embeddings(n=6000, dim=48, clusters=30, seed=5)
    tree = build_tree(x, method=method, min_leaf_size=25, seed=3)
    arrays = {f"leaf{i}": items for i, items in enumerate(tree.leaf_items)}
    def bits(v):
        return np.asarray([] if v is None else v, np.float32).view(np.uint32).astype(np.uint64)
    for i, node in enumerate(tree.nodes):
        arrays[f"node{i}"] = np.concatenate([
            bits(node.hyperplanes), bits(node.centroid), bits(node.eigenvalues),
            np.asarray(node.bucket_ids, np.uint64), np.asarray(node.children, np.uint64)])
    np.savez(target, **arrays)
    """
)


@pytest.mark.parametrize(
    "method, flat_limit",
    [("kmeans", 10**12), ("kmeans", 0), ("pca", 0)],
    ids=["kmeans-flat", "kmeans-two-level", "pca"],
)
def test_trees_are_the_same_for_one_and_several_workers(tmp_path, method, flat_limit):
    one, default = npz_with_one_and_default_workers(tmp_path, TREE_SCRIPT, method, flat_limit)
    assert sorted(one.files) == sorted(default.files)
    assert len([f for f in one.files if f.startswith("leaf")]) > 10
    for name in one.files:
        np.testing.assert_array_equal(one[name], default[name], err_msg=name)


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(4)
    x = clustered_embeddings(n=2500, dim=32, clusters=20, seed=9)
    return (x * rng.uniform(0.5, 3.0, (len(x), 1))).astype(F32)


@pytest.mark.parametrize("method", ["kmeans", "pca"])
def test_the_float32_copy_and_the_scales_are_freed_when_the_build_returns(
    corpus, monkeypatch, method
):
    # Arrays as long as the input must not outlive the build waiting for a garbage collection
    # (build_qov encodes its batches right after): with the collector off, they are gone on return.
    held = []
    inverse_norms = _treebuild.inverse_norms

    def tracked(rows):
        out = inverse_norms(rows)
        held.extend([weakref.ref(rows), weakref.ref(out)])
        return out

    monkeypatch.setattr(tree_builder._treebuild, "inverse_norms", tracked)
    gc.disable()
    try:
        tree = build_tree(corpus.astype(np.float64), method=method, min_leaf_size=20, seed=1)
        assert len(held) == 2 and all(ref() is None for ref in held)
    finally:
        gc.enable()
    assert len(tree.leaf_items) > 1


@pytest.mark.parametrize(
    "method, flat_limit",
    [("kmeans", 10**12), ("kmeans", 0), ("pca", 0)],
    ids=["kmeans-flat", "kmeans-two-level", "pca"],
)
def test_the_tree_depends_on_the_rows_directions_only(corpus, monkeypatch, method, flat_limit):
    # Rows scaled by powers of two have bit-identical unit rows, so every step (which scales the
    # rows it reads by their inverse norms) must build the very same tree.
    monkeypatch.setattr(tree_builder, "_FLAT_KMEANS_LIMIT", flat_limit)
    factors = 2.0 ** np.random.default_rng(3).integers(-6, 7, (len(corpus), 1))
    one = build_tree(corpus, method=method, min_leaf_size=20, seed=1)
    other = build_tree((corpus * factors).astype(F32), method=method, min_leaf_size=20, seed=1)
    assert len(one.leaf_items) == len(other.leaf_items) > 1
    for a, b in zip(one.leaf_items, other.leaf_items):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(one.nodes, other.nodes):
        np.testing.assert_array_equal(a.centroid, b.centroid)
        np.testing.assert_array_equal(a.hyperplanes, b.hyperplanes)


@pytest.mark.parametrize("flat_limit", [10**12, 0], ids=["flat", "two-level"])
def test_the_kmeans_build_makes_no_copy_of_the_rows(monkeypatch, flat_limit):
    # The builder reads float32 input in place: the arrays it makes with NumPy (per-row indices,
    # samples, one node's rows at a time) stay well below the input's size (at 384 values a row,
    # as embeddings have), where a normalised copy alone would reach it.
    monkeypatch.setattr(tree_builder, "_FLAT_KMEANS_LIMIT", flat_limit)
    x = clustered_embeddings(n=40_000, dim=384, clusters=50, seed=1).astype(F32)
    tracemalloc.start()
    try:
        tree = build_tree(x, method="kmeans", min_leaf_size=200, seed=1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(tree.leaf_items) > 100
    assert peak < 0.5 * x.nbytes


@pytest.mark.parametrize(
    "method, flat_limit",
    [("kmeans", 10**12), ("kmeans", 0), ("pca", 0)],
    ids=["kmeans-flat", "kmeans-two-level", "pca"],
)
def test_built_trees_hold_every_item_once_and_both_searchers_accept_them(
    corpus, tmp_path, monkeypatch, method, flat_limit
):
    monkeypatch.setattr(tree_builder, "_FLAT_KMEANS_LIMIT", flat_limit)
    tree = build_tree(corpus, method=method, min_leaf_size=20, seed=1)
    items = np.concatenate(tree.leaf_items)
    assert sorted(items.tolist()) == list(range(len(corpus)))
    assert all(len(i) and np.all(np.diff(i.astype(np.int64)) > 0) for i in tree.leaf_items)
    leaves = [n for n in tree.nodes if n.is_leaf]
    assert sorted(n.batch_index for n in leaves) == list(range(len(tree.leaf_items)))
    # Probing every leaf, both searchers find the exact top 10.
    queries = corpus[::97] + np.float32(0.01)
    unit = normalise_rows(corpus)
    q = normalise_rows(queries)
    truth = np.argsort(-(q @ unit.T), axis=1, kind="stable")[:, :10]
    everything = len(tree.leaf_items)
    ids, _ = py_dense_search_batch(
        *(flatten_built(tree)[n] for n in NAMES), corpus, queries, 10, everything
    )
    assert np.mean(np.sort(ids, axis=1) == np.sort(truth, axis=1)) > 0.99
    path = str(tmp_path / "t.qov")
    build_qov(path, corpus, min_leaf_size=20, seed=1, method=method, quantization="float32")
    found = PyQovSearcher.open(path).search_batch(queries, k=10, nprobe=everything)[0]
    assert np.mean(np.sort(found, axis=1) == np.sort(truth, axis=1)) > 0.99
    np.testing.assert_array_equal(found, ids)


@pytest.mark.parametrize(
    "value, quantization",
    [(np.nan, "float32"), (np.inf, "float16"), (1e5, "float16"), (1e300, "float32")],
)
def test_build_qov_refuses_rows_it_could_not_store_as_given(tmp_path, value, quantization):
    x = clustered_embeddings(n=50, dim=8).astype(np.float64)
    x[[7, 30], 3] = value
    with pytest.raises(ValueError, match=rf"2 rows hold .* {quantization} \(first at row 7\)"):
        build_qov(tmp_path / "c.qov", x, quantization=quantization)
    assert not (tmp_path / "c.qov").exists()


@pytest.mark.parametrize(
    "rows, value, refused",
    [
        (70_000, -np.inf, True),  # in the second block of rows checked, the first is clean
        (50, 65_519.0, False),  # beyond the largest float16, but rounds to it
        (50, -65_519.0, False),
        (50, 65_520.0, True),  # rounds to infinity
    ],
)
def test_build_qov_checks_every_row_against_the_float16_range(tmp_path, rows, value, refused):
    x = np.random.default_rng(2).standard_normal((rows, 4)).astype(F32)
    bad = rows - 3
    x[bad, 1] = value
    path = tmp_path / "c.qov"
    if refused:
        with pytest.raises(ValueError, match=rf"^1 rows hold .* \(first at row {bad}\)$"):
            build_qov(path, x, min_leaf_size=5_000)
        assert not path.exists()
    else:
        build_qov(path, x, min_leaf_size=5_000)
        stored = PyQovSearcher.open(str(path)).search_batch(x[bad : bad + 1], k=1, nprobe=64)
        assert stored[0][0, 0] == bad
