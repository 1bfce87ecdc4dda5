"""py_dense_search_batch: best-first search over a tree flattened into CSR arrays.

Expected results come from a NumPy re-derivation of the rules (sequential float32 sums, corpus
rows divided by their own norm plus 1e-12 when scored, linear frontier scan, NaN ranked last).
"""

from __future__ import annotations

import math
import re
import textwrap

import numpy as np
import pytest

from qov_native import build_tree, py_dense_search_batch
from qov_native.datasets import clustered_embeddings

from conftest import (
    npz_with_one_and_default_workers,
    ordered_sum as seq_sum,
    pop_cheapest,
    routing_cost,
)

F32 = np.float32
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NAMES = ["is_leaf", "num_bits", "hp_off", "hp_data", "child_off", "child_ids", "child_bids",
         "leaf_off", "leaf_items"]




def flat(nodes, dim):
    """CSR arrays from [(num_bits, hyperplanes (b, dim) or None, [(bid, child)], items or None)];
    a node with items (a list) is a leaf."""
    arrays = {name: [] for name in NAMES}
    hp, ch, li = [0], [0], [0]
    for bits, planes, children, items in nodes:
        arrays["is_leaf"].append(1 if items is not None else 0)
        arrays["num_bits"].append(bits)
        flat_planes = [] if planes is None else np.asarray(planes, F32).ravel().tolist()
        arrays["hp_data"] += flat_planes
        hp.append(hp[-1] + len(flat_planes))
        arrays["child_ids"] += [c for _, c in children]
        arrays["child_bids"] += [np.int64(np.uint64(b)) for b, _ in children]
        ch.append(ch[-1] + len(children))
        arrays["leaf_items"] += list(items or [])
        li.append(li[-1] + len(items or []))
    arrays["hp_off"], arrays["child_off"], arrays["leaf_off"] = hp, ch, li
    dtypes = {"is_leaf": np.uint8, "num_bits": np.int32, "hp_data": F32}
    return {name: np.asarray(v, dtypes.get(name, np.int64)) for name, v in arrays.items()}


def flatten_built(tree):
    nodes = []
    for node in tree.nodes:
        if node.is_leaf:
            nodes.append((0, None, [], tree.leaf_items[node.batch_index].tolist()))
        else:
            planes = np.asarray(node.hyperplanes, F32).reshape(node.num_bits, -1)
            nodes.append((node.num_bits, planes, list(zip(node.bucket_ids, node.children)), None))
    return flat(nodes, tree.embedding_dim)


def reference(t, emb, queries, k, nprobe):
    dim = emb.shape[1]
    out_i = np.full((len(queries), k), -1, np.int64)
    out_s = np.full((len(queries), k), -np.inf, F32)
    for qi, x in enumerate(queries):
        q = x / (np.sqrt(seq_sum(x * x)) + F32(1e-12))
        frontier, probes = [(F32(0), 0)], []
        while len(probes) < nprobe and frontier:
            p, v = pop_cheapest(frontier)
            if t["is_leaf"][v] == 1:
                probes.append(v)
                continue
            bits = int(t["num_bits"][v])
            planes = t["hp_data"][t["hp_off"][v]:][: bits * dim].reshape(bits, dim)
            proj = seq_sum(planes * q, axis=1)
            for c in range(t["child_off"][v], t["child_off"][v + 1]):
                cost = routing_cost(proj, int(np.uint64(t["child_bids"][c])), bits)
                frontier.append((F32(cost + p), int(t["child_ids"][c])))
        cand = []
        for v in probes:
            for m in t["leaf_items"][t["leaf_off"][v]:t["leaf_off"][v + 1]]:
                r = emb[m]
                score = seq_sum(q * r) / (np.sqrt(seq_sum(r * r)) + F32(1e-12))
                cand.append((F32(score), int(m)))
        ranked = sorted(enumerate(cand), key=lambda e: (math.isnan(e[1][0]), -e[1][0], e[0]))[:k]
        for i, (_, (score, m)) in enumerate(ranked):
            out_i[qi, i], out_s[qi, i] = m, score
    return out_i, out_s


def search(t, emb, queries, k, nprobe):
    return py_dense_search_batch(*(t[name] for name in NAMES), emb, queries, k, nprobe)


@pytest.fixture(scope="module")
def built():
    x = clustered_embeddings(n=600, dim=19, clusters=10, seed=4)
    rng = np.random.default_rng(3)
    emb = (x * rng.uniform(0.5, 4.0, (len(x), 1))).astype(F32)  # rows of many lengths
    tree = build_tree(emb, num_bits=3, min_leaf_size=30, seed=2)
    queries = (emb[rng.choice(len(emb), 10)] + 0.3 * rng.standard_normal((10, 19))).astype(F32)
    return flatten_built(tree), emb, queries, len(tree.leaf_items)


@pytest.mark.parametrize("k, nprobe", [(10, 1), (5, 4), (25, 9)])
def test_matches_the_reference(built, k, nprobe):
    t, emb, queries, _ = built
    ids, scores = search(t, emb, queries, k, nprobe)
    want_ids, want_scores = reference(t, emb, queries, k, nprobe)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)
    assert ids.dtype == np.int64 and scores.dtype == F32


def test_visiting_every_leaf_is_exact_cosine_search(built):
    t, emb, queries, leaves = built
    ids, scores = search(t, emb, queries, 12, leaves)
    cos = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ (
        emb / np.linalg.norm(emb, axis=1, keepdims=True)).T
    np.testing.assert_array_equal(ids, np.argsort(-cos, axis=1)[:, :12])
    np.testing.assert_allclose(scores, np.sort(cos, axis=1)[:, ::-1][:, :12], rtol=1e-5)


def two_leaf_root():
    """Root with hyperplanes e0, e1 and leaves with bucket ids 1 (items 0, 1) and 2 (item 2)."""
    return flat([(2, np.eye(2, 3), [(1, 1), (2, 2)], None), (0, None, [], [0, 1]),
                 (0, None, [], [2])], 3)


def test_routing_costs_the_disagreeing_projections():
    emb = np.array([[1, 0, 0], [0, 0, 1], [0, 1, 0]], F32)
    q = np.array([[0.6, -0.8, 0]], F32)
    ids, _ = search(two_leaf_root(), emb, q, 3, 1)  # only the leaf with id 1 (cost 0)
    assert ids.tolist() == [[0, 1, -1]]
    ids, _ = search(two_leaf_root(), emb, q, 3, 2)  # then the leaf with id 2 (cost 1.4)
    assert ids.tolist() == [[0, 1, 2]]


def test_a_node_of_64_hyperplanes_routes_on_every_bit():
    # 64 rows alternating +e0 / -e0: a query along e0 has the bucket id 0x5555...5 (bit j set for
    # even j). Its sibling differs only in bit 63 (stored as a negative int64) and costs 1.
    planes = np.array([[1, 0, 0] if j % 2 == 0 else [-1, 0, 0] for j in range(64)], F32)
    exact = 0x5555_5555_5555_5555
    t = flat([(64, planes, [(exact | 1 << 63, 1), (exact, 2)], None), (0, None, [], [0]),
              (0, None, [], [1])], 3)
    emb = np.eye(2, 3, dtype=F32)
    q = np.array([[1, 0, 0]], F32)
    assert search(t, emb, q, 2, 1)[0].tolist() == [[1, -1]]
    assert search(t, emb, q, 2, 2)[0].tolist() == [[0, 1]]


def test_scores_are_cosines_of_unnormalised_rows():
    emb = np.array([[1, 2, 2], [3, 6, 6], [0, 0, 0], [np.nan, 0, 0], [-1, 0, 0]], F32)
    t = flat([(0, None, [], [3, 2, 4, 1, 0])], 3)  # a single leaf holding every row
    ids, scores = search(t, emb, np.array([[2, 4, 4], [1, 2, 2]], F32), 7, 5)
    assert ids[0].tolist() == [1, 0, 2, 4, 3, -1, -1]  # equal cosines in scoring order
    np.testing.assert_allclose(scores[0, :2], 1.0, rtol=1e-6)
    assert scores[0, 2] == 0.0 and scores[0, 3] == pytest.approx(-1 / 3)
    assert np.isnan(scores[0, 4]) and (scores[0, 5:] == -np.inf).all()
    np.testing.assert_array_equal(scores[0], scores[1])


def test_nprobe_zero_and_zero_queries():
    emb = np.eye(3, dtype=F32)
    ids, scores = search(two_leaf_root(), emb, np.ones((2, 3), F32), 2, 0)
    assert ids.tolist() == [[-1, -1]] * 2 and (scores == -np.inf).all()
    ids, scores = search(two_leaf_root(), emb, np.zeros((0, 3), F32), 4, 3)
    assert ids.shape == scores.shape == (0, 0)


def broken(name, value):
    t = two_leaf_root()
    t[name] = np.asarray(value, t[name].dtype)
    return t


@pytest.mark.parametrize(
    "t, message",
    [
        (broken("leaf_off", [0, 0, 3, 2]), "leaf_off decreases at node 2"),
        (broken("leaf_off", [0, 0, 2, 4]), "leaf_off ends at 4 beyond its 3 values"),
        (broken("hp_off", [-1, 6, 6, 6]), "hp_off[0] is negative"),
        (broken("child_off", [0, 2, 2]), "child_off has 3 entries, expected 4"),
        (broken("leaf_items", [0, 1, 3]), "node 2 holds item 3, not a row of the 3 corpus rows"),
        (broken("leaf_items", [0, -1, 2]), "node 1 holds item -1, not a row of the 3 corpus rows"),
        (broken("child_ids", [1, 3]), "node 0 has child 3 outside the 3 nodes"),
        (broken("child_ids", [1, 0]), "node 0 is reached twice from the root"),
        (broken("child_ids", [1, 1]), "node 1 is reached twice from the root"),
        (broken("num_bits", [-1, 0, 0]), "node 0 has num_bits -1 (0 to 64 allowed)"),
        (broken("num_bits", [65, 0, 0]), "node 0 has num_bits 65 (0 to 64 allowed)"),
        (broken("num_bits", [3, 0, 0]), "node 0 has 6 hyperplane values but needs 9"),
        (broken("num_bits", [2, 0]), "num_bits has 2 entries for 3 nodes"),
        (broken("child_bids", [1]), "child_ids has 2 entries but child_bids has 1"),
        (broken("is_leaf", []), "the tree has no nodes"),
    ],
)
def test_broken_flattenings_are_refused(t, message):
    with pytest.raises(ValueError, match="^" + re.escape("invalid flattened tree: " + message)):
        search(t, np.eye(3, dtype=F32), np.ones((1, 3), F32), 2, 5)


@pytest.mark.parametrize(
    "k, queries, message",
    [(0, np.ones((1, 3), F32), "k must be at least 1"),
     (2, np.ones((1, 4), F32), "Query dimension mismatch: expected 3, got 4")],
)
def test_k_and_query_width(k, queries, message):
    with pytest.raises(ValueError, match=message):
        search(two_leaf_root(), np.eye(3, dtype=F32), queries, k, 1)


@pytest.mark.parametrize("name", NAMES + ["embeddings", "queries"])
def test_every_array_is_type_checked_and_read_in_place_only(name):
    t = two_leaf_root()
    args = dict(t, embeddings=np.eye(3, dtype=F32), queries=np.ones((2, 3), F32))
    wrong = dict(args)
    wrong[name] = args[name].astype(np.float64 if args[name].dtype != np.float64 else F32)
    with pytest.raises(TypeError, match=name):
        py_dense_search_batch(**wrong, k=2, nprobe=2)
    strided = dict(args)
    strided[name] = np.repeat(args[name], 2, axis=-1)[..., ::2]  # same values, every other slot
    assert not strided[name].flags.c_contiguous
    with pytest.raises(TypeError) as e:
        py_dense_search_batch(**strided, k=2, nprobe=2)
    assert str(e.value) == NOT_CONTIGUOUS


def test_integer_arguments_and_signature():
    t = two_leaf_root()
    with pytest.raises(OverflowError, match="nprobe"):
        search(t, np.eye(3, dtype=F32), np.ones((1, 3), F32), 1, -1)
    assert py_dense_search_batch.__text_signature__ == (
        "(is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, leaf_off, "
        "leaf_items, embeddings, queries, k, nprobe)"
    )
    assert py_dense_search_batch.__doc__.endswith(
        "Flat tree (CSR) + dense corpus + queries -> (indices, scores) top-k per query."
    )


def test_results_do_not_depend_on_the_worker_count(built, tmp_path):
    t, emb, queries, _ = built
    np.savez(tmp_path / "in.npz", emb=emb, q=np.repeat(queries, 6, axis=0), **t)
    script = textwrap.dedent(f"""
        import sys, numpy as np
        from qov_native import py_dense_search_batch
        d = np.load({str(tmp_path / "in.npz")!r})
        names = {NAMES!r}
        i, s = py_dense_search_batch(*(d[n] for n in names), d["emb"], d["q"], 9, 5)
        np.savez(sys.argv[1], i=i, s=s)
    """)
    one, default = npz_with_one_and_default_workers(tmp_path, script)
    assert one["i"].tobytes() == default["i"].tobytes()
    assert one["s"].tobytes() == default["s"].tobytes()
