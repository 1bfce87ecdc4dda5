"""k-nearest-neighbour graph and Louvain communities.

Expected values come from a plain Python re-derivation of the graph and the sweep, written from
their definitions: similarities accumulated in float32 from index 0, a stable descending sort,
symmetrisation by list snapshots with linear membership tests, and the float64 local-moving sweep
with linear candidate search. The native code selects neighbours block by block on the worker pool
and keeps dense lookup tables, so agreement bit for bit checks the selection, tie breaking, the
mirroring order and every gain computation.
"""

import collections
import math
import textwrap

import numpy as np
import pytest

import qov_native
from qov_native import py_build_knn_graph, py_louvain_communities, py_louvain_from_centroids

from conftest import run_with_workers

F32 = np.float32


# ---- Reference re-derivation ---------------------------------------------------------------


def ref_similarities(x):
    """All pairwise dot products, each summed in float32 strictly in index order from 0."""
    x = np.asarray(x, dtype=F32)
    n, d = x.shape
    s = np.zeros((n, n), F32)
    for t in range(d):
        s = s + np.outer(x[:, t], x[:, t])
    return s


def ref_knn_graph(x, k):
    n = x.shape[0]
    s = ref_similarities(x)
    k_eff = 0 if n <= 1 else min(n - 1, k)
    lists = []
    for i in range(n):
        others = [j for j in range(n) if j != i]
        others = sorted(others, key=lambda j: -float(s[i, j]))  # stable: ties keep increasing j
        lists.append([(j, float(s[i, j])) for j in others[:k_eff]])
    for j in range(n):
        for t, w in list(lists[j]):  # snapshot of list j
            if all(nb != j for nb, _ in lists[t]):
                lists[t].append((j, w))
    return lists


def ref_adjacency(n, edges):
    lists = [[] for _ in range(n)]
    for s, t, w in edges:
        w = float(F32(w))
        lists[s].append((t, w))
        lists[t].append((s, w))
    return lists


def ref_louvain(n, lists, resolution):
    if n == 0:
        return [], 0
    degree = []
    for adj in lists:
        k_i = -0.0
        for _, w in adj:
            k_i += float(F32(w))
        degree.append(k_i)
    m = sum(degree, 0.0) / 2
    if not lists or m < 1e-12:
        return [0] * n, 1
    total = list(degree)
    inv_m = 1.0 / m
    inv_2m2 = 1.0 / ((m + m) * m)
    gamma = float(F32(resolution))
    community = list(range(n))
    for _ in range(20):
        moves = 0
        for i in range(n):
            k_i = degree[i]
            if k_i == 0.0:
                continue
            c = community[i]
            w_own = 0.0
            candidates = []
            for j, w in lists[i]:
                w = float(F32(w))
                if community[j] == c:
                    w_own += w
                    continue
                for entry in candidates:
                    if entry[0] == community[j]:
                        entry[1] += w
                        break
                else:
                    candidates.append([community[j], w])
            candidates.sort(key=lambda e: e[0])
            own = w_own * inv_m - (k_i * gamma) * (total[c] - k_i) * inv_2m2
            best, best_gain = None, 0.0
            for cand, w_cand in candidates:
                gain = w_cand * inv_m - total[cand] * (k_i * gamma) * inv_2m2 - own
                if gain > best_gain:
                    best, best_gain = cand, gain
            if best is not None:
                total[c] -= k_i
                total[best] += k_i
                community[i] = best
                moves += 1
        if moves == 0:
            break
    sizes = collections.Counter(community)
    order = sorted(sorted(sizes), key=lambda c: -sizes[c])
    renamed = {c: pos for pos, c in enumerate(order)}
    return [renamed[c] for c in community], len(order)


def unit_rows(n, d, seed, clusters=6, spread=0.3):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, d))
    x = centres[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, d))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x, dtype=F32)


def grid_rows(n, d, seed):
    """Rows of small integers: exact similarities, many exact ties and duplicate rows."""
    rng = np.random.default_rng(seed)
    return rng.integers(-1, 2, (n, d)).astype(F32)


def as_pairs(graph):
    return [[(j, w) for j, w in adj] for adj in graph]


def assert_communities(result, expected_ids, expected_count):
    ids, count = result
    assert isinstance(ids, np.ndarray) and ids.dtype == np.uint32 and ids.flags.c_contiguous
    assert ids.tolist() == list(expected_ids)
    assert type(count) is int and count == expected_count


# ---- k-nearest-neighbour graph -------------------------------------------------------------


def test_three_rows_with_one_neighbour_are_mirrored():
    # Rows 0 and 1 choose each other; row 2 chooses row 1, which gets row 2 mirrored onto its list.
    x = np.array([[1.0, 0.0], [0.8, 0.6], [0.0, 1.0]], dtype=F32)
    w01 = float(F32(0.8))
    w12 = float(F32(0.6))
    assert py_build_knn_graph(x, k=1) == [[(1, w01)], [(0, w01), (2, w12)], [(1, w12)]]


@pytest.mark.parametrize(
    "x, k, expected",
    [
        (np.ones((1, 4), F32), 15, [[]]),
        (np.array([[1, 0], [0.6, 0.8]], F32), 15, [[(1, float(F32(0.6)))], [(0, float(F32(0.6)))]]),
        (np.zeros((0, 3), F32), 15, []),
        (np.array([[1, 0], [0, 1], [1, 1]], F32), 0, [[], [], []]),
        # zero width: every similarity is the empty sum, so the order is the row order
        # and row 3, chosen by nobody, is mirrored onto the lists of rows 0 and 1
        (np.zeros((4, 0), F32), 2, [[(1, 0.0), (2, 0.0), (3, 0.0)], [(0, 0.0), (2, 0.0), (3, 0.0)],
                                    [(0, 0.0), (1, 0.0)], [(0, 0.0), (1, 0.0)]]),
    ],
    ids=["one-row", "two-rows", "no-rows", "k-zero", "zero-width"],
)
def test_knn_graph_small_cases(x, k, expected):
    assert py_build_knn_graph(x, k) == expected


@pytest.mark.parametrize(
    "rows, k",
    [
        (unit_rows(40, 8, seed=1), 1),
        (unit_rows(40, 8, seed=2), 5),
        (unit_rows(40, 8, seed=3), 39),
        (unit_rows(40, 8, seed=4), 1000),
        (np.zeros((6, 3), F32), 2),  # zero vectors: all similarities 0, ties everywhere
        # several row blocks, exact ties across blocks, duplicate rows
        (grid_rows(900, 4, seed=5), 7),
        (grid_rows(300, 3, seed=6), 40),
        (unit_rows(530, 16, seed=7), 15),
    ],
    ids=["k1", "k5", "k-all", "k-over", "zeros", "ties-k7", "ties-k40", "blocks-k15"],
)
def test_knn_graph_matches_reference(rows, k):
    assert py_build_knn_graph(rows, k) == ref_knn_graph(rows, k)


def test_row_with_nan_lists_its_candidates_in_row_order():
    x = unit_rows(12, 4, seed=15)
    x[5, 2] = np.nan
    graph = py_build_knn_graph(x, 3)
    # Every similarity of row 5 is NaN, so the stable order of its candidates is the row order.
    assert [j for j, _ in graph[5][:3]] == [0, 1, 2]
    assert all(math.isnan(w) for _, w in graph[5])


def test_knn_graph_does_not_normalise_or_modify_its_input():
    x = unit_rows(30, 5, seed=8) * F32(3.0)
    before = x.copy()
    assert py_build_knn_graph(x, 4) == ref_knn_graph(x, 4)
    np.testing.assert_array_equal(x, before)


# ---- Communities on an explicit edge list --------------------------------------------------

TRIANGLE = [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)]


def shifted(edges, by):
    return [(s + by, t + by, w) for s, t, w in edges]


@pytest.mark.parametrize(
    "n, edges, resolution, expected_ids, expected_count",
    [
        (0, [], 1.0, [], 0),
        (3, [], 1.0, [0, 0, 0], 1),
        (6, TRIANGLE + shifted(TRIANGLE, 3), 1.0, [0, 0, 0, 1, 1, 1], 2),
        # equal sizes: the community holding node 0 comes first whatever the node numbering
        (6, [(1, 3, 1.0), (3, 5, 1.0), (1, 5, 1.0), (0, 2, 1.0), (2, 4, 1.0), (0, 4, 1.0)], 1.0,
         [0, 1, 0, 1, 0, 1], 2),
        # a node without edges keeps its own community, numbered after the larger ones
        (7, shifted(TRIANGLE, 1) + shifted(TRIANGLE, 4), 1.0, [2, 0, 0, 0, 1, 1, 1], 3),
        # larger communities come first
        (5, [(3, 4, 1.0)] + TRIANGLE, 1.0, [0, 0, 0, 1, 1], 2),
        # a very large resolution keeps every node alone, numbered in node order
        (6, TRIANGLE + shifted(TRIANGLE, 3), 1e6, [0, 1, 2, 3, 4, 5], 6),
        # total weight below the threshold: a single community
        (4, [(0, 1, 1e-13), (2, 3, 1e-13)], 1.0, [0, 0, 0, 0], 1),
        # negative total weight: a single community as well
        (3, [(0, 1, -1.0), (1, 2, -2.0)], 1.0, [0, 0, 0], 1),
    ],
    ids=["empty", "no-edges", "two-triangles", "interleaved", "isolated", "by-size",
         "high-resolution", "tiny-weight", "negative-weight"],
)
def test_communities_cases(n, edges, resolution, expected_ids, expected_count):
    assert_communities(py_louvain_communities(n, edges, resolution), expected_ids, expected_count)


def random_edges(seed, n, count):
    rng = np.random.default_rng(seed)
    edges = []
    for _ in range(count):
        s, t = (int(v) for v in rng.integers(0, n, 2))
        edges.append((s, t, float(rng.choice([0.5, 1.0, 2.0, 0.1 * rng.random()]))))
    return edges


@pytest.mark.parametrize("resolution", [0.0, 0.5, 1.0, 2.5])
@pytest.mark.parametrize(
    "n, edges",
    [
        (12, random_edges(1, 12, 30)),
        (40, random_edges(2, 40, 60)),  # sparse: isolated nodes and chains
        (25, random_edges(3, 25, 200)),  # dense, with duplicates
        (8, random_edges(4, 8, 20) + [(2, 2, 3.0), (5, 5, 0.5)]),  # self loops
        (10, random_edges(5, 10, 25) + [(0, 1, -0.75), (3, 7, -2.0)]),  # negative weights
        (6, TRIANGLE + shifted(TRIANGLE, 3) + [(0, 3, float("nan"))]),  # NaN is used as it is
    ],
    ids=["small", "sparse", "dense", "self-loops", "negative", "nan"],
)
def test_communities_match_reference(n, edges, resolution):
    expected = ref_louvain(n, ref_adjacency(n, edges), resolution)
    assert_communities(py_louvain_communities(n, edges, resolution), *expected)


def test_sweep_stops_after_twenty_passes():
    # Negative weights make this graph flip between two states forever: node 0 alternates between
    # the communities of nodes 3 and 4. Stopping after pass 19 or 21 would leave node 0 with node
    # 3; after pass 20 it sits with node 4.
    edges = [(0, 3, 1.0), (1, 0, -0.5), (1, 4, 2.0), (1, 2, 0.5), (4, 0, 1.0), (4, 4, -0.5),
             (0, 2, -1.0), (0, 0, -0.5), (4, 3, 1.0), (4, 2, -1.0), (0, 1, 1.0), (1, 1, -1.0),
             (3, 0, 0.5)]
    assert ref_louvain(5, ref_adjacency(5, edges), 2.0) == ([0, 0, 0, 1, 0], 2)
    assert_communities(py_louvain_communities(5, edges, 2.0), [0, 0, 0, 1, 0], 2)


@pytest.mark.parametrize(
    "edges, message",
    [
        ([(0, 5, 1.0)], "Edge (0, 5) out of bounds for n=2"),
        ([(2, 0, 1.0)], "Edge (2, 0) out of bounds for n=2"),
        # edges are checked in list order; the first bad one is reported
        ([(0, 1, 1.0), (7, 9, 1.0), (3, 0, 1.0)], "Edge (7, 9) out of bounds for n=2"),
    ],
)
def test_out_of_bounds_edge(edges, message):
    with pytest.raises(ValueError) as err:
        py_louvain_communities(2, edges)
    assert str(err.value) == message


def test_node_count_beyond_32_bit_ids_is_refused():
    with pytest.raises(ValueError, match="4294967297"):
        py_louvain_communities(2**32 + 1, [])


# ---- Graph and communities together ---------------------------------------------------------


@pytest.mark.parametrize(
    "rows, k, resolution",
    [
        (unit_rows(60, 6, seed=11), 15, 1.0),
        (unit_rows(300, 12, seed=12, clusters=9), 5, 1.0),
        (unit_rows(300, 12, seed=13), 15, 0.3),
        (grid_rows(280, 4, seed=14), 6, 1.0),
    ],
)
def test_from_centroids_is_graph_then_communities(rows, k, resolution):
    n = rows.shape[0]
    expected = ref_louvain(n, ref_knn_graph(rows, k), resolution)
    assert_communities(py_louvain_from_centroids(rows, k, resolution), *expected)


def test_from_centroids_without_rows():
    # No rows: nothing to check, whatever the layout of the empty array.
    empty = np.zeros((3, 0), F32).T
    assert_communities(py_louvain_from_centroids(empty), [], 0)
    assert_communities(py_louvain_from_centroids(np.zeros((0, 8), F32)), [], 0)


def test_results_do_not_depend_on_the_number_of_workers():
    script = textwrap.dedent(
        """
        import hashlib, numpy as np
        from qov_native import py_build_knn_graph, py_louvain_from_centroids
        from qov_native.datasets import clustered_embeddings
        x = clustered_embeddings(n=900, dim=24, clusters=12, seed=3)
        ties = np.random.default_rng(4).integers(-1, 2, (700, 3)).astype(np.float32)
        h = hashlib.sha256()
        for rows, k in ((x, 15), (ties, 9)):
            h.update(repr(py_build_knn_graph(rows, k)).encode())
            ids, count = py_louvain_from_centroids(rows, k)
            h.update(ids.tobytes() + str(count).encode())
        print(h.hexdigest())
        """
    )
    digests = [run_with_workers(script, workers=w).strip() for w in (1, 2, 3, None)]
    assert len(set(digests)) == 1 and len(digests[0]) == 64


# ---- Arguments, errors and documentation ----------------------------------------------------

GRAPH_FUNCTIONS = [py_build_knn_graph, py_louvain_from_centroids]


@pytest.mark.parametrize("fn", GRAPH_FUNCTIONS)
@pytest.mark.parametrize(
    "centroids",
    [
        np.asfortranarray(unit_rows(5, 3, seed=1)),
        unit_rows(10, 3, seed=1)[::2],
        unit_rows(5, 6, seed=1)[:, ::2],
    ],
    ids=["fortran", "row-stride", "column-stride"],
)
def test_non_contiguous_centroids_are_refused(fn, centroids):
    with pytest.raises(ValueError) as err:
        fn(centroids)
    assert str(err.value) == "Centroids array must be contiguous"


@pytest.mark.parametrize("fn", GRAPH_FUNCTIONS)
@pytest.mark.parametrize(
    "centroids",
    [np.zeros((3, 2), np.float64), np.zeros(4, F32), [[1.0, 0.0], [0.0, 1.0]], None],
    ids=["float64", "one-dim", "list", "none"],
)
def test_centroids_must_be_a_float32_matrix(fn, centroids):
    with pytest.raises(TypeError, match="'centroids'"):
        fn(centroids)


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: py_build_knn_graph(np.eye(3, dtype=F32), -1), OverflowError, "'k'"),
        (lambda: py_build_knn_graph(np.eye(3, dtype=F32), k=2.0), TypeError, "'k'"),
        (lambda: py_louvain_from_centroids(np.eye(3, dtype=F32), 2, "x"), TypeError,
         "'resolution'"),
        (lambda: py_louvain_communities(-1, []), OverflowError, "'n'"),
        (lambda: py_louvain_communities(2**64, []), OverflowError, "'n'"),
        (lambda: py_louvain_communities(3, "012"), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, 5), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, (e for e in TRIANGLE)), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [(0, 1)]), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [(0, 1, 1.0, 2.0)]), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, ["abc"]), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [(0, -1, 1.0)]), OverflowError, "'edges'"),
        (lambda: py_louvain_communities(3, [(2**32, 0, 1.0)]), OverflowError, "'edges'"),
        (lambda: py_louvain_communities(3, [(0, 1.0, 1.0)]), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [(0, 1, "w")]), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [], resolution=None), TypeError, "'resolution'"),
        (lambda: py_louvain_communities(3), TypeError, "'edges'"),
        (lambda: py_louvain_communities(3, [], 1.0, 4), TypeError, "py_louvain_communities"),
        (lambda: py_louvain_communities(3, [], gamma=1.0), TypeError, "gamma"),
        (lambda: py_louvain_communities(3, [], n=3), TypeError, "'n'"),
    ],
)
def test_argument_conversion_errors(call, error, name):
    with pytest.raises(error, match=name):
        call()


def test_conversion_comes_before_the_edge_checks():
    # Arguments are converted first; the bounds of the edges are checked only afterwards.
    with pytest.raises(TypeError, match="'resolution'"):
        py_louvain_communities(2, [(0, 9, 1.0)], resolution="high")
    with pytest.raises(TypeError, match="'edges'"):
        py_louvain_communities(2, [(0, 9, 1.0), (0, 1, "w")])


def test_accepted_argument_forms():
    expected = ([0, 0, 0, 1, 1, 1], 2)
    plain = TRIANGLE + shifted(TRIANGLE, 3)
    forms = [
        py_louvain_communities(6, plain),
        py_louvain_communities(edges=plain, n=6, resolution=1),
        py_louvain_communities(np.uint64(6), [list(e) for e in plain]),
        py_louvain_communities(6, tuple((np.uint32(s), np.int64(t), F32(w)) for s, t, w in plain)),
    ]
    for result in forms:
        assert_communities(result, *expected)
    x = unit_rows(20, 4, seed=9)
    assert py_build_knn_graph(centroids=x, k=np.uint8(3)) == ref_knn_graph(x, 3)
    by_keyword = py_louvain_from_centroids(resolution=0.5, k=4, centroids=x)
    assert_communities(by_keyword, *ref_louvain(20, ref_knn_graph(x, 4), 0.5))


def test_default_arguments():
    # k = 15 and resolution = 1.0 when left out
    x = unit_rows(50, 5, seed=10)
    graph = ref_knn_graph(x, 15)
    assert py_build_knn_graph(x) == graph
    assert_communities(py_louvain_from_centroids(x), *ref_louvain(50, graph, 1.0))
    edges = random_edges(6, 10, 20)
    expected = ref_louvain(10, ref_adjacency(10, edges), 1.0)
    assert_communities(py_louvain_communities(10, edges), *expected)


@pytest.mark.parametrize(
    "fn, signature, first_line",
    [
        (py_build_knn_graph, "(centroids, k=15)", "Build a KNN graph from embeddings."),
        (py_louvain_communities, "(n, edges, resolution=1.0)",
         "Run Louvain community detection on a weighted adjacency list."),
        (py_louvain_from_centroids, "(centroids, k=15, resolution=1.0)",
         "Build a KNN graph from embeddings and run Louvain community detection."),
    ],
)
def test_signatures_and_docstrings(fn, signature, first_line):
    assert fn.__text_signature__ == signature
    assert fn.__doc__.splitlines()[0] == first_line
    assert getattr(qov_native, fn.__name__) is fn


def test_docstrings_describe_the_arguments():
    assert "This is the main entry point for computing communities from leaf centroids." in (
        py_louvain_from_centroids.__doc__)
    for fn in GRAPH_FUNCTIONS:
        assert "2D numpy array of L2-normalized centroids, shape (n, dim)" in fn.__doc__
    assert "List of (src, dst, weight) tuples" in py_louvain_communities.__doc__
    for fn in (py_louvain_communities, py_louvain_from_centroids):
        assert "Modularity resolution parameter (default 1.0)" in fn.__doc__
