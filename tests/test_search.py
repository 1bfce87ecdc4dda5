"""PyQovSearcher: opening, the leaf cache and batch top-k search over containers.

Expected results come from a NumPy re-derivation written here from the search rules: batches
decoded by pyarrow, rows normalised in float32, the eight-lane dot product, best-first routing
with a linear frontier scan, the adaptive leaf count, and a top-k selection that puts NaN last.
"""

from __future__ import annotations

import math
import struct
import textwrap
import traceback

import numpy as np
import pyarrow as pa
import pytest

from qov_native import (
    Collection,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    build_tree,
    decode_batch,
    encode_batch,
    encode_footer,
    read_footer,
    write_container,
)
from qov_native.datasets import clustered_embeddings
from qov_native.footer import BatchLocation, BuildParams, Footer, Node

from conftest import (
    npz_with_one_and_default_workers,
    ordered_sum as seq_sum,
    pop_cheapest,
    routing_cost,
    run_with_workers,
)

F32 = np.float32
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."

# ---- Reference ----------------------------------------------------------------------------------




def dot8(rows, b):
    """Eight-lane dot products of every row of `rows` with b."""
    rows = np.atleast_2d(np.asarray(rows, F32))
    b = np.asarray(b, F32)
    m = rows.shape[1]
    m8 = m - m % 8
    if m8:
        lanes = (rows[:, :m8] * b[:m8]).reshape(len(rows), m8 // 8, 8)
        acc = seq_sum(lanes, axis=1)
    else:
        acc = np.zeros((len(rows), 8), F32)
    s = acc[:, 0]
    for j in range(1, 8):
        s = s + acc[:, j]
    for e in range(m8, m):
        s = s + rows[:, e] * b[e]
    return s


def normalise_stored(rows):
    rows = np.asarray(rows, F32).copy()
    norms = np.sqrt(seq_sum(rows * rows, axis=1))
    for i, norm in enumerate(norms):
        if norm > F32(1e-12):
            rows[i] = rows[i] * (F32(1) / norm)
    return rows


def normalise_query(x):
    x = np.asarray(x, F32)
    return x / (np.sqrt(seq_sum(x * x)) + F32(1e-12))


def resolve(mm, lo, hi, min_probes, max_probes):
    lo, hi = F32(lo), F32(hi)
    if lo >= mm:
        return max_probes
    if mm >= hi:
        return min_probes
    t = (F32(mm) - lo) / (hi - lo)
    v = (F32(min_probes) - F32(max_probes)) * t + F32(max_probes)
    return max(1, int(math.copysign(math.floor(abs(float(v)) + 0.5), v)))


def route(footer, q, nprobe=None, adaptive=None):
    """(probe list, margin, limit) of the best-first walk for the normalised query q."""
    nodes, dim = footer.nodes, footer.embedding_dim
    frontier, probes, mm = [(F32(0), footer.root)], [], F32(np.inf)
    limit = nprobe if adaptive is None else None
    while (limit is None or len(probes) < limit) and frontier:
        p, v = pop_cheapest(frontier)
        node = nodes[v]
        if not node.children:
            probes.append(v)
            if limit is None:
                limit = resolve(mm, *adaptive)
            continue
        if node.hyperplanes is None:
            continue
        proj = dot8(np.asarray(node.hyperplanes, F32)[: node.num_bits * dim].reshape(-1, dim), q)
        if p == 0:
            for a in np.abs(proj):
                if a < mm:
                    mm = a
        for bid, child in zip(node.bucket_ids, node.children):
            frontier.append((F32(p + routing_cost(proj, bid, node.num_bits)), child))
    return probes, mm, len(probes) if limit is None else limit


def top_k(candidates, k):
    """candidates: (score, id) in scoring order -> k ids and scores, NaN after every number."""
    ranked = sorted(
        enumerate(candidates), key=lambda e: (math.isnan(e[1][0]), -e[1][0], e[0])
    )[:k]
    ids = np.full(k, -1, np.int64)
    scores = np.full(k, -np.inf, F32)
    for i, (_, (score, item)) in enumerate(ranked):
        ids[i], scores[i] = item, score
    return ids, scores


def reference_search(path, queries, k=10, nprobe=256, adaptive=None):
    """Expected (indices, scores, routing) of the eager searcher; adaptive = (lo, hi, min, max)."""
    footer = read_footer(path)
    f = PyQovFile.open(path)
    dim, n = footer.embedding_dim, footer.total_items
    corpus = np.zeros((n, dim), F32)
    leaves = []
    for b in range(f.num_base_batches):
        items, rows = decode_batch(f.read_base_batch(b))
        corpus[items] = rows
        leaves.append(items)
    corpus = normalise_stored(corpus)
    out_i, out_s, stats = [], [], []
    for x in queries:
        q = normalise_query(x)
        probes, mm, limit = route(footer, q, nprobe, adaptive)
        cand = []
        for v in probes:
            b = footer.nodes[v].batch_index
            if 0 <= b < len(leaves):
                cand += list(zip(dot8(corpus[leaves[b]], q), leaves[b].tolist()))
        ids, scores = top_k(cand, k)
        out_i.append(ids)
        out_s.append(scores)
        stats.append((len(probes), len(cand), 0.0 if np.isinf(mm) else mm, limit))
    return np.array(out_i), np.array(out_s, F32), np.array(stats, np.float64)


def routing_table(routing):
    return np.stack([routing[key].astype(np.float64) for key in ROUTING_KEYS], axis=1)


ROUTING_KEYS = ["leaves_probed", "candidates_scored", "min_margin", "effective_nprobe"]

# ---- Fixtures -----------------------------------------------------------------------------------

DIM = 20  # two full blocks of eight and a tail of four


@pytest.fixture(scope="module")
def corpus():
    x = clustered_embeddings(n=700, dim=DIM, clusters=12, seed=5)
    # Values exactly representable in float16, so float16 and float32 batches hold the same numbers.
    return (x * F32(3)).astype(np.float16).astype(F32)


@pytest.fixture(scope="module")
def queries(corpus):
    rng = np.random.default_rng(8)
    q = corpus[rng.choice(len(corpus), 14, replace=False)]
    return (q + 0.2 * rng.standard_normal(q.shape)).astype(F32)


@pytest.fixture(scope="module")
def containers(corpus, tmp_path_factory):
    """The same corpus and tree stored with each quantization and compression."""
    d = tmp_path_factory.mktemp("containers")
    paths = {}
    for quant in ("float32", "float16"):
        for comp in ("none", "lz4", "zstd"):
            path = str(d / f"{quant}-{comp}.qov")
            build_qov(path, corpus, num_bits=3, min_leaf_size=24, seed=3,
                      quantization=quant, compression=comp)
            paths[quant, comp] = path
    return paths


def leaf_node(batch_index, num_items=0, dim=4):
    return Node(centroid=np.zeros(dim, F32), batch_index=batch_index, num_items=num_items)


def write_tree(path, nodes, batches, total_items, dim=4, root=0, quantization="float32"):
    """A container with a hand-made tree; batches = [(item ids, rows), ...]."""
    data = [encode_batch(ids, rows, quantization=quantization) for ids, rows in batches]
    footer = Footer(embedding_dim=dim, total_items=total_items, root=root, nodes=nodes,
                    build_params=BuildParams(num_bits=2))
    write_container(path, footer, data, [len(ids) for ids, _ in batches])
    return str(path)


def quad_tree(path, lazy=False, cache_size=0):
    """Root splitting on the signs of axes 0 and 1 into four leaves (bucket ids 0..3), leaf c
    holding items 3c .. 3c+2 in batch c."""
    planes = np.eye(4, dtype=F32)[:2].ravel()
    nodes = [Node(children=[1, 2, 3, 4], bucket_ids=[0, 1, 2, 3], hyperplanes=planes, num_bits=2,
                  centroid=np.zeros(4, F32))]
    nodes += [leaf_node(c, 3) for c in range(4)]
    rng = np.random.default_rng(1)
    batches = [(np.arange(3 * c, 3 * c + 3), rng.standard_normal((3, 4)).astype(F32))
               for c in range(4)]
    write_tree(path, nodes, batches, 12)
    return PyQovSearcher.open(str(path), lazy=lazy, cache_size=cache_size)


def toward(code):
    """A query routed first to the leaf with bucket id `code` of the quad tree."""
    return np.array([[1.0 if code & 1 else -1.0, 1.0 if code & 2 else -1.0, 0.3, 0.0]], F32)


# ---- Search results -----------------------------------------------------------------------------


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize(
    "kwargs",
    [
        {"k": 10, "nprobe": 1},
        {"k": 7, "nprobe": 5},
        {"k": 30, "nprobe": 12},
        {"k": 10, "adaptive": True},
        {"k": 5, "adaptive": True, "margin_lo": 0.05, "margin_hi": 0.3, "min_probes": 2,
         "max_probes": 9},
    ],
)
def test_matches_the_reference_search(containers, queries, lazy, kwargs):
    path = containers["float16", "zstd"]
    s = PyQovSearcher.open(path, lazy=lazy, cache_size=3)
    ids, scores, routing = s.search_batch(queries, return_routing=True, **kwargs)
    adaptive = None
    if kwargs.get("adaptive"):
        adaptive = tuple(kwargs.get(key, default) for key, default in
                         (("margin_lo", 0.01), ("margin_hi", 0.1), ("min_probes", 1),
                          ("max_probes", 5)))
    want_ids, want_scores, want_stats = reference_search(
        path, queries, k=kwargs["k"], nprobe=kwargs.get("nprobe", 256), adaptive=adaptive
    )
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(scores, want_scores)
    np.testing.assert_array_equal(routing_table(routing), want_stats)
    assert list(routing) == ROUTING_KEYS
    assert [routing[key].dtype for key in ROUTING_KEYS] == [np.uint32, np.uint32, F32, np.uint32]


def test_nan_queries_route_and_rank_like_the_reference(containers, queries):
    # NaN projections never win the frontier scan unless first in it; NaN scores rank last.
    q = queries[:4].copy()
    q[0, 3] = np.nan
    q[1, :] = np.nan
    path = containers["float32", "none"]
    want = reference_search(path, q, k=6, nprobe=5)
    for lazy in (False, True):
        ids, scores, routing = PyQovSearcher.open(path, lazy=lazy).search_batch(
            q, k=6, nprobe=5, return_routing=True
        )
        np.testing.assert_array_equal(ids, want[0])
        np.testing.assert_array_equal(scores, want[1])
        np.testing.assert_array_equal(routing_table(routing), want[2])
    assert np.isnan(scores[:2]).all() and not np.isnan(scores[2:]).any()


def test_visiting_every_leaf_is_exact_search(containers, corpus, queries):
    num_leaves = PyQovFile.open(containers["float32", "none"]).num_base_batches
    s = PyQovSearcher.open(containers["float32", "none"])
    ids, scores, routing = s.search_batch(queries, k=15, nprobe=num_leaves, return_routing=True)
    assert (routing["candidates_scored"] == len(corpus)).all()
    full = normalise_stored(corpus)
    for i, x in enumerate(queries):
        exact = dot8(full, normalise_query(x))
        order = np.argsort(-exact, kind="stable")[:15]
        np.testing.assert_array_equal(ids[i], order)
        np.testing.assert_array_equal(scores[i], exact[order])


def test_every_storage_and_both_modes_give_identical_results(containers, queries):
    results = []
    for path in containers.values():
        for lazy in (False, True):
            s = PyQovSearcher.open(path, lazy=lazy, cache_size=2)
            for kwargs in ({"nprobe": 6}, {"adaptive": True}):
                ids, scores, routing = s.search_batch(queries, k=8, return_routing=True, **kwargs)
                results.append((kwargs["nprobe"] if "nprobe" in kwargs else "adaptive",
                                ids.tobytes(), scores.tobytes(), routing_table(routing).tobytes()))
    for key in (6, "adaptive"):
        assert len({r[1:] for r in results if r[0] == key}) == 1


def split_stream(ids, rows, value_type, cuts):
    """One batch's rows written as several record batches, split at `cuts` (empty ones where two
    cuts meet)."""
    bounds = [0, *cuts, len(ids)]
    schema = pa.schema([("item_index", pa.uint32()),
                        ("embedding", pa.list_(value_type, rows.shape[1]))])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as w:
        for a, b in zip(bounds[:-1], bounds[1:]):
            values = pa.array(rows[a:b].ravel().astype(value_type.to_pandas_dtype()), value_type)
            w.write_batch(pa.record_batch(
                [pa.array(ids[a:b], pa.uint32()),
                 pa.FixedSizeListArray.from_arrays(values, rows.shape[1])], schema=schema))
    return sink.getvalue().to_pybytes()


@pytest.mark.parametrize("value_type", [pa.float32(), pa.float16()], ids=["float32", "float16"])
@pytest.mark.parametrize("cuts", [[], [0, 0], [2], [1, 1, 3]], ids=["one", "empty-first",
                                                                   "two", "with-empty"])
def test_streams_of_several_record_batches_score_like_one(tmp_path, value_type, cuts):
    # A leaf is read where it lies only when its stream holds one record batch with rows; other
    # streams are decoded. Either way eager and lazy searches (a cache too small to keep the leaves,
    # leaves read again) give the bits of a single-record container.
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((10, 9)).astype(np.float16).astype(F32)
    ids = np.array([7, 2, 9, 0, 5, 1, 8, 3, 6, 4])
    planes = np.eye(9, dtype=F32)[:1].ravel()
    nodes = [Node(children=[1, 2], bucket_ids=[0, 1], hyperplanes=planes, num_bits=1,
                  centroid=np.zeros(9, F32)), leaf_node(0, 4, 9), leaf_node(1, 6, 9)]
    footer = Footer(embedding_dim=9, total_items=10, nodes=nodes,
                    build_params=BuildParams(num_bits=1))
    quant = "float16" if value_type == pa.float16() else "float32"
    plain = str(tmp_path / "plain.qov")
    write_container(plain, footer, [encode_batch(ids[:4], rows[:4], quantization=quant),
                                    encode_batch(ids[4:], rows[4:], quantization=quant)], [4, 6])
    split = str(tmp_path / "split.qov")
    write_container(split, footer, [split_stream(ids[:4], rows[:4], value_type, cuts),
                                    split_stream(ids[4:], rows[4:], value_type, cuts)], [4, 6])
    q = rng.standard_normal((6, 9)).astype(F32)
    want = PyQovSearcher.open(plain).search_batch(q, k=5, nprobe=2)
    for path in (plain, split):
        for lazy in (False, True):
            s = PyQovSearcher.open(path, lazy=lazy, cache_size=1)
            for _ in range(2):
                got = s.search_batch(q, k=5, nprobe=2)
                np.testing.assert_array_equal(got[0], want[0])
                assert got[1].tobytes() == want[1].tobytes()


def test_results_do_not_depend_on_the_worker_count(containers, queries, tmp_path):
    np.save(tmp_path / "q.npy", np.repeat(queries, 5, axis=0))
    script = textwrap.dedent(f"""
        import sys, numpy as np
        from qov_native import PyQovSearcher
        q = np.load({str(tmp_path / "q.npy")!r})
        out = []
        for lazy in (False, True):
            s = PyQovSearcher.open({containers["float16", "lz4"]!r}, lazy=lazy, cache_size=4)
            for kw in ({{"nprobe": 7}}, {{"adaptive": True}}):
                i, d, r = s.search_batch(q, k=12, return_routing=True, **kw)
                out += [i, d] + [r[key] for key in sorted(r)]
        np.savez(sys.argv[1], *out)
    """)
    one, default = npz_with_one_and_default_workers(tmp_path, script)
    assert one.files == default.files
    for key in one.files:
        assert one[key].tobytes() == default[key].tobytes(), key


def test_scores_are_cosines_of_the_stored_rows(tmp_path):
    # A zero row stays zero (score 0); a scaled query gives the same row; NaN scores rank last.
    rows = np.array([[0, 0, 0, 0], [1, 0, 0, 0], [3, 4, 0, 0], [np.nan, 1, 0, 0]], F32)
    path = write_tree(tmp_path / "t.qov", [leaf_node(0, 4)], [(np.arange(4), rows)], 4)
    q = np.array([[0.6, 0.8, 0, 0], [1.2, 1.6, 0, 0]], F32)
    for lazy in (False, True):
        ids, scores, _ = PyQovSearcher.open(path, lazy=lazy).search_batch(q, k=6)
        np.testing.assert_array_equal(ids, [[2, 1, 0, 3, -1, -1]] * 2)
        assert scores[0, 0] == scores[1, 0] == dot8([[0.6, 0.8, 0, 0]], normalise_query(q[0]))[0]
        assert scores[0, 2] == 0.0 and np.isnan(scores[0, 3]) and (scores[:, 4:] == -np.inf).all()


def test_a_nan_query_keeps_the_scoring_order(tmp_path):
    rows = np.eye(4, dtype=F32)
    path = write_tree(tmp_path / "t.qov", [leaf_node(0, 4)], [(np.array([2, 0, 3, 1]), rows)], 4)
    ids, scores, _ = PyQovSearcher.open(path).search_batch(np.full((1, 4), np.nan, F32), k=3)
    assert ids.tolist() == [[2, 0, 3]] and np.isnan(scores).all()


def test_later_batch_wins_for_a_repeated_item_in_eager_mode(tmp_path):
    nodes = [Node(children=[1, 2], bucket_ids=[0, 1], hyperplanes=np.eye(4, dtype=F32)[0],
                  num_bits=1, centroid=np.zeros(4, F32)), leaf_node(0, 1), leaf_node(1, 1)]
    batches = [(np.array([0]), np.array([[1, 0, 0, 0]], F32)),
               (np.array([0]), np.array([[0, 1, 0, 0]], F32))]
    path = write_tree(tmp_path / "t.qov", nodes, batches, 1)
    ids, scores, _ = PyQovSearcher.open(path).search_batch(np.array([[0, 1, 0, 0]], F32), k=2)
    assert ids.tolist() == [[0, 0]] and scores.tolist() == [[1.0, 1.0]]


# ---- Edge cases of routing ----------------------------------------------------------------------


@pytest.mark.parametrize("lazy", [False, True])
def test_nprobe_zero_visits_nothing(tmp_path, lazy):
    s = quad_tree(tmp_path / "q.qov", lazy=lazy)
    ids, scores, routing = s.search_batch(toward(1), k=3, nprobe=0, return_routing=True)
    assert ids.tolist() == [[-1, -1, -1]] and (scores == -np.inf).all()
    assert routing_table(routing).tolist() == [[0, 0, 0, 0]]
    assert s.cache_len == 0


def test_a_root_leaf_resolves_to_min_probes(tmp_path):
    rows = np.eye(2, 4, dtype=F32)
    path = write_tree(tmp_path / "t.qov", [leaf_node(0, 2)], [(np.arange(2), rows)], 2)
    _, _, routing = PyQovSearcher.open(path).search_batch(
        np.ones((1, 4), F32), adaptive=True, min_probes=3, max_probes=7, return_routing=True
    )
    assert routing_table(routing).tolist() == [[1, 2, 0.0, 3]]


@pytest.mark.parametrize("margin, expected", [(0.005, 5), (0.2, 1), (0.055, 3), (0.0325, 4)])
def test_adaptive_leaf_count_interpolates_the_margin(tmp_path, margin, expected):
    nodes = [Node(children=[1, 2], bucket_ids=[0, 1], hyperplanes=np.eye(4, dtype=F32)[0],
                  num_bits=1, centroid=np.zeros(4, F32)), leaf_node(0, 1), leaf_node(1, 1)]
    path = write_tree(tmp_path / "t.qov", nodes, [(np.array([0]), np.ones((1, 4), F32))] * 2, 1)
    q = np.array([[margin, math.sqrt(1 - margin**2), 0, 0]], F32)
    _, _, routing = PyQovSearcher.open(path).search_batch(q, adaptive=True, return_routing=True)
    assert routing["effective_nprobe"].tolist() == [expected]
    assert routing["leaves_probed"].tolist() == [min(expected, 2)]
    assert routing["min_margin"][0] == pytest.approx(margin, rel=1e-5)


def test_leaves_without_a_batch_count_as_probed_only(tmp_path):
    # Leaf 2 names no batch; leaf 3 names batch 5 of 1 but records no items: both add nothing.
    nodes = [Node(children=[1, 2, 3], bucket_ids=[0, 1, 3], hyperplanes=np.eye(4, dtype=F32)[:2],
                  num_bits=2, centroid=np.zeros(4, F32)),
             leaf_node(0, 2), leaf_node(-1, 0), leaf_node(5, 0)]
    path = write_tree(tmp_path / "t.qov", nodes, [(np.arange(2), np.eye(2, 4, dtype=F32))], 2)
    for lazy in (False, True):
        s = PyQovSearcher.open(path, lazy=lazy)
        ids, _, routing = s.search_batch(toward(3), k=3, nprobe=3, return_routing=True)
        assert routing["leaves_probed"].tolist() == [3]
        assert routing["candidates_scored"].tolist() == [2]
        assert sorted(ids[0, :2].tolist()) == [0, 1] and ids[0, 2] == -1


def test_zero_queries_and_routing_off(tmp_path):
    s = quad_tree(tmp_path / "q.qov")
    ids, scores, routing = s.search_batch(np.zeros((0, 4), F32), k=5, return_routing=True)
    assert ids.shape == scores.shape == (0, 0) and ids.dtype == np.int64 and scores.dtype == F32
    assert all(routing[key].shape == (0,) for key in ROUTING_KEYS)
    assert s.search_batch(toward(0), k=2)[2] is None


# ---- Opening and the leaf cache -----------------------------------------------------------------


def overwrite_batches(path, byte=0xFF):
    """Replaces the whole batch area of a QOV2 file, keeping its footer."""
    f = PyQovFile.open(path)
    end = 8 + sum(len(f.read_base_batch(b)) for b in range(f.num_base_batches))
    with open(path, "r+b") as fh:
        fh.seek(8)
        fh.write(bytes([byte]) * (end - 8))


def test_lazy_open_reads_no_batch_and_the_cache_evicts_the_least_recently_used(tmp_path):
    path = tmp_path / "q.qov"
    s = quad_tree(path, lazy=True, cache_size=2)
    assert s.lazy and s.n == 12 and s.dim == 4 and s.cache_len == 0
    for code in (0, 1, 0, 2):  # leaves A, B, A, C
        s.search_batch(toward(code), k=1, nprobe=1)
    assert s.cache_len == 2
    overwrite_batches(str(path))
    for code in (0, 2):  # still cached
        assert s.search_batch(toward(code), k=1, nprobe=1)[0][0, 0] // 3 == code
    # Leaf D was never read: its first reading checks the batch and fails. (A leaf read before,
    # like the evicted B, is read again where its first reading found its rows: the data area of
    # the file a searcher opened never changes in place.)
    with pytest.raises(ValueError, match="^ipc StreamReader: "):
        s.search_batch(toward(3), k=1, nprobe=1)
    assert s.cache_len == 2  # a failed load inserts nothing
    # A lazy searcher opened on the damaged file opens fine: nothing is read before a search.
    PyQovSearcher.open(str(path), lazy=True)
    with pytest.raises(ValueError, match="^ipc StreamReader: "):
        PyQovSearcher.open(str(path))


def test_unbounded_cache_keeps_every_leaf(tmp_path):
    s = quad_tree(tmp_path / "q.qov", lazy=True, cache_size=0)
    s.search_batch(np.concatenate([toward(c) for c in range(4)]), k=1, nprobe=2)
    assert s.cache_len == 4
    eager = quad_tree(tmp_path / "e.qov")
    eager.search_batch(toward(0), k=1)
    assert not eager.lazy and eager.cache_len == 0


def bad_batch(kind):
    ids = pa.array([0, 1], pa.uint32())
    emb = pa.FixedSizeListArray.from_arrays(pa.array(np.zeros(8, F32)), 4)
    if kind == "int64 ids":
        columns = {"item_index": pa.array([0, 1], pa.int64()), "embedding": emb}
    elif kind == "no embedding":
        columns = {"item_index": ids, "other": emb}
    elif kind == "plain list":
        plain = pa.array([[0.0] * 4] * 2, pa.list_(pa.float32()))
        columns = {"item_index": ids, "embedding": plain}
    else:  # float64 values
        columns = {"item_index": ids,
                   "embedding": pa.FixedSizeListArray.from_arrays(pa.array(np.zeros(8)), 4)}
    batch = pa.record_batch(list(columns.values()), names=list(columns))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as w:
        w.write_batch(batch)
    return sink.getvalue().to_pybytes()


@pytest.mark.parametrize(
    "kind, message",
    [
        ("int64 ids", "item_index column missing/not u32"),
        ("no embedding", "embedding column missing/not fixed_size_list"),
        ("plain list", "embedding column missing/not fixed_size_list"),
        ("float64", "embedding values neither f16 nor f32"),
    ],
)
def test_batch_content_errors(tmp_path, kind, message):
    path = str(tmp_path / "t.qov")
    footer = Footer(embedding_dim=4, total_items=2, nodes=[leaf_node(0, 2)])
    write_container(path, footer, [bad_batch(kind)], [2], check_batches=False)
    with pytest.raises(ValueError) as eager:
        PyQovSearcher.open(path)
    assert str(eager.value) == message
    # Lazily the batch fails at the search that decodes it; the failure passed on names its class
    # once, as the raised exception's own: "ValueError: <message>" where a traceback shows it.
    searches = [lambda q: PyQovSearcher.open(path, lazy=True).search_batch(q),
                lambda q: Collection.open(path, mode="lazy").search(q)]
    for search in searches:
        with pytest.raises(ValueError) as lazy:
            search(np.ones((1, 4), F32))
        assert str(lazy.value) == message
        assert traceback.format_exception_only(lazy.value) == [f"ValueError: {message}\n"]


@pytest.mark.parametrize("first", [0, 1])
@pytest.mark.parametrize("nq", [1, 9, 20])
def test_a_failed_search_reports_the_first_failing_query(tmp_path, first, nq):
    # Two leaves whose batches fail to decode with different messages; every query probes one of
    # them. Queries run in blocks on the pool, and the error raised is that of query 0 however
    # many blocks follow it and whichever leaf the later queries meet.
    kinds = ["int64 ids", "float64"]
    messages = ["item_index column missing/not u32", "embedding values neither f16 nor f32"]
    path = str(tmp_path / "t.qov")
    nodes = [inner([1, 2], [1, 0], num_bits=1, planes=1), leaf_node(0, 2), leaf_node(1, 2)]
    footer = Footer(embedding_dim=4, total_items=2, nodes=nodes)
    write_container(path, footer, [bad_batch(kind) for kind in kinds], [2, 2],
                    check_batches=False)
    side = np.array([[1.0, 0.5, 0, 0], [-1.0, 0.5, 0, 0]], F32)  # leaf 0 first, leaf 1 first
    queries = np.concatenate([side[[first]], np.repeat(side[[1 - first]], nq - 1, axis=0)])
    s = PyQovSearcher.open(path, lazy=True)
    with pytest.raises(ValueError) as failure:
        s.search_batch(queries, nprobe=1)
    assert str(failure.value) == messages[first]
    assert s.cache_len == 0


def qov2(path, footer, data):
    """A QOV2 file holding `data` as its batch area, with `footer` as given."""
    encoded = encode_footer(footer)
    with open(path, "wb") as fh:
        fh.write(b"QOV2\0\0\0\0" + data + encoded + struct.pack("<QQ", 8 + len(data), len(encoded)))
    return str(path)


def test_read_failures(tmp_path):
    with pytest.raises(ValueError, match="^QovFile::open: No such file or directory"):
        PyQovSearcher.open(str(tmp_path / "missing.qov"))
    data = encode_batch(np.arange(2), np.eye(2, 4, dtype=F32))
    footer = Footer(embedding_dim=4, total_items=2, nodes=[leaf_node(0, 2)],
                    batches=[BatchLocation(0, len(data) + 5000, 2)])
    path = qov2(tmp_path / "t.qov", footer, data)
    with pytest.raises(ValueError) as eager:
        PyQovSearcher.open(path)
    assert str(eager.value) == "read_base_batch(0): failed to fill whole buffer"
    with pytest.raises(ValueError) as lazy:
        PyQovSearcher.open(path, lazy=True).search_batch(np.ones((1, 4), F32))
    assert str(lazy.value) == "failed to fill whole buffer"


# ---- Refused input ------------------------------------------------------------------------------


def inner(children, bucket_ids, num_bits=2, planes=2):
    return Node(children=children, bucket_ids=bucket_ids, num_bits=num_bits,
                hyperplanes=np.eye(4, dtype=F32)[:planes].ravel(), centroid=np.zeros(4, F32))


@pytest.mark.parametrize(
    "nodes, root, message",
    [
        ([leaf_node(0, 2)], 1, "invalid tree: root node 1 is out of range (the tree has 1 nodes)"),
        ([], 0, "invalid tree: root node 0 is out of range (the tree has 0 nodes)"),
        ([inner([1, 7], [0, 1]), leaf_node(0, 2)], 0,
         "invalid tree: node 0 routes to child 7 beyond the 2 nodes of the tree"),
        ([inner([1], [0]), inner([0], [1])], 0,  # a cycle back to the root
         "invalid tree: node 0 is reached twice from the root (a cycle or a shared child)"),
        ([inner([1, 2], [0, 1]), inner([3], [0]), inner([3], [0]), leaf_node(0, 2)], 0,
         "invalid tree: node 3 is reached twice from the root (a cycle or a shared child)"),
        ([inner([1], [0], num_bits=3), leaf_node(0, 2)], 0,
         "invalid tree: node 0 has 8 hyperplane values but needs 12"),
        ([inner([1], [0], num_bits=65, planes=4), leaf_node(0, 2)], 0,
         "invalid tree: node 0 has 65 hyperplanes (at most 64)"),
        ([inner([1, 2], [0, 1]), leaf_node(0, 2), leaf_node(1, 1)], 0,
         "invalid tree: node 2 holds 1 items in base batch 1 but the file has 1 base batches"),
    ],
)
def test_trees_breaking_the_routing_invariants_are_refused(tmp_path, nodes, root, message):
    path = write_tree(tmp_path / "t.qov", nodes, [(np.arange(2), np.eye(2, 4, dtype=F32))], 2,
                      root=root)
    for lazy in (False, True):
        with pytest.raises(ValueError) as e:
            PyQovSearcher.open(path, lazy=lazy)
        assert str(e.value) == message


def test_unrouted_children_and_unreachable_nodes_are_not_checked(tmp_path):
    # Node 0 lists a third child without a bucket id (never routed to); node 3 is unreachable.
    nodes = [inner([1, 2, 9], [0, 1]), leaf_node(0, 1), leaf_node(1, 1), inner([5], [0])]
    batches = [(np.array([0]), np.eye(1, 4, dtype=F32)), (np.array([1]), np.eye(1, 4, 1, F32))]
    path = write_tree(tmp_path / "t.qov", nodes, batches, 2)
    ids, _, routing = PyQovSearcher.open(path).search_batch(toward(3), k=2, nprobe=4,
                                                            return_routing=True)
    assert ids.tolist() == [[1, 0]] and routing["leaves_probed"].tolist() == [2]


def test_batches_that_do_not_fit_the_corpus(tmp_path):
    # A list size other than embedding_dim is refused in both modes; an item id beyond
    # total_items has no corpus row eagerly and is refused there, while the lazy searcher scores
    # rows as they come and returns the id.
    rows = np.eye(2, 4, dtype=F32)
    for ids, dim, eager_message, lazy_result in [
        ([0, 1], 3, "embedding list size 4 differs from the file's embedding_dim 3", None),
        ([0, 5], 4, "base batch 0 holds item id 5, not below total_items 2", [[5, 0]]),
    ]:
        path = str(tmp_path / f"t{dim}.qov")
        footer = Footer(embedding_dim=dim, total_items=2, nodes=[leaf_node(0, 2, dim)])
        write_container(path, footer, [encode_batch(np.array(ids), rows)], [2],
                        check_batches=False)
        with pytest.raises(ValueError) as eager:
            PyQovSearcher.open(path)
        assert str(eager.value) == eager_message
        lazy = PyQovSearcher.open(path, lazy=True)
        query = np.array([[0.1, 1.0, 0, 0][:dim]], F32)
        if lazy_result is None:
            with pytest.raises(ValueError) as failure:
                lazy.search_batch(query)
            assert str(failure.value) == eager_message
        else:
            assert lazy.search_batch(query, k=2)[0].tolist() == lazy_result


@pytest.mark.peak_memory
def test_a_batch_listed_many_times_is_stored_once(tmp_path):
    # The footer may list the same bytes as many base batches; every item still gets one corpus
    # row (rows appended per listing would take about 400 MB here), and results do not change.
    rng = np.random.default_rng(8)
    rows = rng.standard_normal((1000, 256)).astype(F32)
    data = encode_batch(np.arange(1000), rows)
    queries = rng.standard_normal((5, 256)).astype(F32)
    results = []
    for copies in (1, 400):
        nodes = [Node(children=list(range(1, copies + 1)), bucket_ids=list(range(copies)),
                      num_bits=0, hyperplanes=np.zeros(0, F32))]
        nodes += [leaf_node(b, 1000, 256) for b in range(copies)]
        footer = Footer(embedding_dim=256, total_items=1000, nodes=nodes,
                        batches=[BatchLocation(0, len(data), 1000)] * copies)
        path = qov2(tmp_path / f"r{copies}.qov", footer, data)
        script = textwrap.dedent("""
            import re, sys
            from qov_native import PyQovSearcher
            PyQovSearcher.open(sys.argv[1])
            # The peak of this interpreter alone (getrusage would count the forking parent's).
            with open("/proc/self/status") as f:
                print(re.search(r"VmHWM:\\s*(\\d+)", f.read()).group(1))
        """)
        peak_kib = int(run_with_workers(script, path))
        assert peak_kib < 250_000, (copies, peak_kib)
        ids, scores, _ = PyQovSearcher.open(path).search_batch(queries, k=10, nprobe=copies)
        results.append((ids[:, 0], scores[:, 0]))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_a_node_of_64_hyperplanes_routes_on_every_bit(tmp_path):
    # 64 rows alternating +e0 / -e0: a query along e0 has the bucket id 0x5555...5; its sibling
    # differs only in bit 63 and costs 1.
    planes = np.array([[1, 0, 0, 0] if j % 2 == 0 else [-1, 0, 0, 0] for j in range(64)], F32)
    exact = 0x5555_5555_5555_5555
    # Two more children differ in bits 0 and 1 (cost 2) and in bit 62 (cost 1).
    nodes = [Node(children=[1, 2, 3, 4], num_bits=64, hyperplanes=planes.ravel(),
                  bucket_ids=[exact | 1 << 63, exact, exact ^ 0b11, exact ^ 1 << 62]),
             leaf_node(0, 1), leaf_node(1, 1), leaf_node(2, 1), leaf_node(3, 1)]
    rows = [np.eye(1, 4, min(i, 3), dtype=F32) * (4 - i) for i in range(4)]
    path = write_tree(tmp_path / "t.qov", nodes, [([i], rows[i]) for i in range(4)], 4)
    q = np.array([[1, 0, 0, 0]], F32)
    for lazy in (False, True):
        s = PyQovSearcher.open(path, lazy=lazy)
        assert s.search_batch(q, k=2, nprobe=1)[0].tolist() == [[1, -1]]
        assert s.search_batch(q, k=4, nprobe=3)[0].tolist() == [[0, 1, 3, -1]]
        for nprobe in (2, 4):
            got = s.search_batch(q, k=4, nprobe=nprobe, return_routing=True)
            ids, _, routing = reference_search(path, q, k=4, nprobe=nprobe)
            np.testing.assert_array_equal(got[0], ids)
            np.testing.assert_array_equal(routing_table(got[2]), routing)


def test_equal_priorities_pop_by_frontier_position(tmp_path):
    # Rows -e0, 2e0, 2e0 and a query along e0: the root pushes leaf A (item 0) at cost 0, leaves B
    # and C (items 1, 2) at cost 2 each and node D at cost 0, whose leaves cost 0, 2 and 2 again
    # (items 3, 4, 5). Every pop fills its hole with the last entry, so among equal priorities
    # the order depends on what was taken before: A, D, 3, then C ahead of B, and 4 and 5 ahead
    # of B too.
    planes = np.array([[-1, 0, 0, 0], [2, 0, 0, 0], [2, 0, 0, 0]], F32).ravel()
    nodes = [
        Node(children=[1, 2, 3, 4], bucket_ids=[0b110, 0b010, 0b100, 0b110], num_bits=3,
             hyperplanes=planes),
        leaf_node(0, 1), leaf_node(1, 1), leaf_node(2, 1),
        Node(children=[5, 6, 7], bucket_ids=[0b110, 0b010, 0b100], num_bits=3,
             hyperplanes=planes),
        leaf_node(3, 1), leaf_node(4, 1), leaf_node(5, 1),
    ]
    path = write_tree(tmp_path / "t.qov", nodes,
                      [([i], np.eye(1, 4, 1, dtype=F32)) for i in range(6)], 6)
    q = np.array([[1, 0, 0, 0]], F32)
    for nprobe in range(1, 7):
        ids, scores, routing = reference_search(path, q, k=6, nprobe=nprobe)
        for lazy in (False, True):
            got = PyQovSearcher.open(path, lazy=lazy).search_batch(
                q, k=6, nprobe=nprobe, return_routing=True)
            np.testing.assert_array_equal(got[0], ids)
            np.testing.assert_array_equal(routing_table(got[2]), routing)
    # Equal scores keep the probe order, so the ids name the leaves in the order they were taken.
    assert reference_search(path, q, k=6, nprobe=6)[0].tolist() == [[0, 3, 2, 4, 5, 1]]


@pytest.mark.parametrize("nq, k", [(4, 2**62), (3, 2**64 // 3 + 1), (1, 2**62)])
def test_result_shapes_too_large_to_allocate_are_refused(tmp_path, nq, k):
    # nq x k places that wrap the size computations once overran the result arrays.
    path = tmp_path / "q.qov"
    quad_tree(path)
    script = textwrap.dedent("""
        import sys, numpy as np
        from qov_native import PyQovSearcher, py_dense_search_batch
        nq, k = int(sys.argv[2]), int(sys.argv[3])
        calls = [
            lambda: PyQovSearcher.open(sys.argv[1]).search_batch(np.ones((nq, 4), np.float32), k=k),
            lambda: py_dense_search_batch(
                np.ones(1, np.uint8), np.zeros(1, np.int32), np.zeros(2, np.int64),
                np.zeros(0, np.float32), np.zeros(2, np.int64), np.zeros(0, np.int64),
                np.zeros(0, np.int64), np.array([0, 3], np.int64), np.arange(3, dtype=np.int64),
                np.ones((3, 4), np.float32), np.ones((nq, 4), np.float32), k, 1),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except ValueError as e:
                print(e)
    """)
    out = run_with_workers(script, path, nq, k).splitlines()
    assert out == [f"k={k} is too large for {nq} queries"] * 2


@pytest.mark.parametrize(
    "queries, kwargs, error, message",
    [
        (np.ones((2, 4), F32), {"k": 0}, ValueError, "k must be at least 1"),
        (np.ones((2, 5), F32), {}, ValueError, "Query dimension mismatch: expected 4, got 5"),
        (np.ones((0, 3), F32), {}, ValueError, "Query dimension mismatch: expected 4, got 3"),
        (np.asfortranarray(np.ones((3, 4), F32)), {}, TypeError, NOT_CONTIGUOUS),
        (np.ones((3, 8), F32)[:, ::2], {}, TypeError, NOT_CONTIGUOUS),
        (np.ones((3, 4)), {}, TypeError, "queries"),
        (np.ones(4, F32), {}, TypeError, "queries"),
        (np.ones((1, 4), F32), {"k": -1}, OverflowError, "k"),
        (np.ones((1, 4), F32), {"adaptive": 1}, TypeError, "adaptive"),
        (np.ones((1, 4), F32), {"margin_lo": "x"}, TypeError, "margin_lo"),
        (np.ones((1, 4), F32), {"nprobes": 1}, TypeError, "nprobes"),
    ],
)
def test_argument_errors(tmp_path, queries, kwargs, error, message):
    s = quad_tree(tmp_path / "q.qov")
    with pytest.raises(error) as e:
        s.search_batch(queries, **kwargs)
    assert message in str(e.value)
    if error is TypeError and message == NOT_CONTIGUOUS:
        assert str(e.value) == NOT_CONTIGUOUS


def test_open_arguments_and_the_class_surface(tmp_path):
    path = str(tmp_path / "q.qov")
    quad_tree(path)
    with pytest.raises(TypeError, match="lazy"):
        PyQovSearcher.open(path, lazy=1)
    with pytest.raises(OverflowError, match="cache_size"):
        PyQovSearcher.open(path, True, -1)
    with pytest.raises(TypeError, match="path"):
        PyQovSearcher.open(tmp_path / "q.qov")
    with pytest.raises(TypeError):
        PyQovSearcher()
    assert PyQovSearcher.open.__text_signature__ == "(path, lazy=False, cache_size=0)"
    assert PyQovSearcher.open.__doc__.endswith(
        "Open a .qov. lazy=False preloads the whole corpus (fastest, most RAM);\n"
        "lazy=True decodes leaves on demand into a bounded LRU cache of at most\n"
        "`cache_size` leaves (0 = unbounded)."
    )
    assert PyQovSearcher.search_batch.__text_signature__ == (
        "($self, queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01, margin_hi=0.1, "
        "min_probes=1, max_probes=5, return_routing=False)"
    )
    assert PyQovSearcher.search_batch.__doc__.endswith(
        "Top-k per query. (nq, dim) f32 -> (nq, k) i64 indices / f32 scores, padded\n"
        "with (-1, -inf), plus an optional routing dict.\n\n"
        "adaptive=True resolves per-query nprobe from the primary-path margin via\n"
        "linear interpolation (margin_lo/hi, min/max_probes) \u2014 faithful to\n"
        "LazyIndex._resolve_nprobe. return_routing=True returns per-query arrays\n"
        "{leaves_probed, candidates_scored, min_margin, effective_nprobe}."
    )
    doc = "Number of leaves currently held in the lazy LRU cache."
    assert PyQovSearcher.cache_len.__doc__ == doc


# ---- The k-means tree ---------------------------------------------------------------------------


@pytest.mark.parametrize("flat_kmeans", [True, False])
def test_kmeans_tree_visits_leaves_by_centroid_similarity(
    corpus, queries, monkeypatch, flat_kmeans
):
    if not flat_kmeans:  # start the leaves from the top-down k-means used for large collections
        monkeypatch.setattr("qov_native.tree_builder._FLAT_KMEANS_LIMIT", 0)
    tree = build_tree(corpus, method="kmeans", min_leaf_size=8, seed=4)
    leaves = [v for v, node in enumerate(tree.nodes) if node.is_leaf]
    assert sorted(np.concatenate(tree.leaf_items).tolist()) == list(range(len(corpus)))
    assert 64 < len(leaves) <= math.ceil(len(corpus) / 8)  # two levels below the root
    for node in tree.nodes:
        if not node.is_leaf:
            assert 1 <= len(node.children) <= 64 and node.num_bits == len(node.children)
            assert node.bucket_ids == [1 << i for i in range(len(node.children))]
    footer = Footer(embedding_dim=DIM, total_items=len(corpus), nodes=tree.nodes)
    centroids = np.array([tree.nodes[v].centroid for v in leaves])
    rng = np.random.default_rng(2)
    probe_queries = np.concatenate([queries, corpus[rng.choice(len(corpus), 30)]])
    exact = 0
    for x in probe_queries:
        q = normalise_query(x)
        probes, _, _ = route(footer, q, nprobe=6)
        by_similarity = [leaves[i] for i in np.argsort(-(centroids @ q), kind="stable")[:6]]
        # The same six leaves; the node rows are float16 values, so leaves of nearly equal
        # similarity may come in either order.
        exact += set(probes) == set(by_similarity)
    assert exact >= 0.9 * len(probe_queries)


def test_kmeans_tree_stays_shallow_over_dense_groups():
    # The leaf centroids inside one dense group are nearly equally similar to any centre; an
    # unbalanced grouping turns such a group into a deep chain whose bottom is merged into one
    # huge leaf at max_depth. 2500 leaves fit under a root of 64 parts of at most 64 leaves.
    x = clustered_embeddings(n=20_000, dim=128)
    tree = build_tree(x, method="kmeans", min_leaf_size=8)
    depth = {tree.root: 0}
    for v, node in enumerate(tree.nodes):
        for c in node.children:
            depth[c] = depth[v] + 1
    assert max(depth.values()) == 2
    assert max(len(items) for items in tree.leaf_items) < 200


def test_kmeans_tree_containers_search_like_any_other(corpus, queries, tmp_path):
    tree = build_tree(corpus, method="kmeans", min_leaf_size=20, max_depth=1)
    assert all(tree.nodes[c].is_leaf for c in tree.nodes[0].children)  # cut below depth 1
    path = str(tmp_path / "k.qov")
    footer = Footer(embedding_dim=DIM, total_items=len(corpus), nodes=tree.nodes,
                    build_params=tree.params)
    write_container(path, footer, [encode_batch(i, corpus[i]) for i in tree.leaf_items],
                    [len(i) for i in tree.leaf_items])
    ids, scores, routing = reference_search(path, queries, k=10, nprobe=3)
    got = PyQovSearcher.open(path).search_batch(queries, k=10, nprobe=3, return_routing=True)
    np.testing.assert_array_equal(got[0], ids)
    np.testing.assert_array_equal(got[1], scores)
    np.testing.assert_array_equal(routing_table(got[2]), routing)
