"""Collection: the search entry point beside PyQovSearcher, its argument handling, and int8
compressed scoring (exact re-scoring of a short list, recall against exact scoring, the int8
kernels in every variant)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qov_native
from qov_native import Collection, PyQovSearcher, RoutingStats, SearchResult, build_qov
from qov_native.datasets import clustered_embeddings
from qov_native._collection import CollectionSearcher

from conftest import TESTING_MODULE_BUILT, TESTING_MODULE_MISSING
from conftest import _testing as kt

F32 = np.float32
DIM = 45  # the int8 rows pad to 64 values; the eight-lane sums have a tail of five
ROUTING_KEYS = ["leaves_probed", "candidates_scored", "min_margin", "effective_nprobe"]


@pytest.fixture(scope="module")
def corpus():
    return clustered_embeddings(n=3000, dim=DIM, clusters=16, seed=11)


@pytest.fixture(scope="module")
def queries(corpus):
    rng = np.random.default_rng(2)
    q = corpus[rng.choice(len(corpus), 60, replace=False)]
    return (q + 0.15 * rng.standard_normal(q.shape)).astype(F32)


@pytest.fixture(scope="module")
def container(corpus, tmp_path_factory):
    path = tmp_path_factory.mktemp("collection") / "c.qov"
    build_qov(path, corpus, num_bits=3, min_leaf_size=40, seed=4, quantization="float32")
    return path


@pytest.fixture(scope="module")
def exact(container):
    return Collection.open(container)


@pytest.fixture(scope="module")
def lazy_exact(container):
    return Collection.open(container, mode="lazy")


@pytest.fixture(scope="module")
def int8(container):
    return Collection.open(container, scoring="int8")


def assert_same_bits(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()


# ---- The same searcher as PyQovSearcher ------------------------------------------------------


@pytest.mark.parametrize("mode", ["eager", "lazy"])
@pytest.mark.parametrize(
    "kwargs",
    [
        {"k": 10, "nprobe": 3},
        {"k": 25, "nprobe": 40},
        {"k": 7, "adaptive": True, "margin_lo": 0.02, "margin_hi": 0.3, "max_probes": 9},
    ],
)
def test_exact_scoring_returns_what_the_designed_searcher_returns(container, queries, mode,
                                                                  kwargs):
    lazy = mode == "lazy"
    expected = PyQovSearcher.open(str(container), lazy=lazy, cache_size=3).search_batch(
        queries, return_routing=True, **kwargs)
    with Collection.open(container, mode=mode, cache_size=3) as c:
        got = c.search(queries, return_routing=True, **kwargs)
    assert isinstance(got, SearchResult) and isinstance(got.routing, RoutingStats)
    assert_same_bits(got.ids, expected[0])
    assert_same_bits(got.scores, expected[1])
    for key in ROUTING_KEYS:
        assert_same_bits(getattr(got.routing, key), expected[2][key])


@pytest.mark.parametrize("scoring", ["exact", "int8"])
def test_results_do_not_depend_on_the_worker_count(container, queries, scoring):
    runs = []
    for per_object in (None, 1, 2):
        c = Collection.open(container, scoring=scoring, num_threads=per_object)
        assert c.num_threads == per_object
        for per_call in (None, 1, 3):
            r = c.search(np.repeat(queries, 3, axis=0), k=12, nprobe=9, return_routing=True,
                         num_threads=per_call)
            runs.append((r.ids.tobytes(), r.scores.tobytes(),
                         b"".join(a.tobytes() for a in r.routing)))
    assert len(set(runs)) == 1


@pytest.mark.parametrize("scoring", ["exact", "int8"])
@pytest.mark.parametrize("added", [False, True], ids=["base", "with-added-rows"])
def test_a_batch_gives_every_query_what_it_gets_alone(tmp_path, scoring, added):
    # Eager batches are scored a block of queries at a time, leaf by leaf. Every row three times
    # over and queries scoring every row alike (equal scores ranked by each query's own scoring
    # order), more queries than one block holds; a filter passing everything takes the path that
    # scores query by query. The collection's searcher is called directly: it still scores the
    # queries with no direction that Collection.search refuses.
    base = clustered_embeddings(n=400, dim=DIM, clusters=8, seed=6)
    path = tmp_path / "c.qov"
    build_qov(path, np.concatenate([base, base[::-1], base]), num_bits=3, min_leaf_size=30,
              seed=2, quantization="float32")
    rng = np.random.default_rng(4)
    q = base[rng.choice(len(base), 700)]
    q[::2] += 0.1 * rng.standard_normal(q[::2].shape).astype(F32)
    # Queries with no direction score every row alike: the first rows in scoring order win.
    q[1], q[350] = 0.0, np.nan
    if added:
        with Collection.open(path) as c:
            c.add(base[:50])
    s = CollectionSearcher.open(str(path), scoring=scoring)

    def search(searcher, queries, **kwargs):
        return searcher.search_batch(np.ascontiguousarray(queries), k=12, nprobe=7,
                                     return_routing=True, **kwargs)

    batch = search(s, q)
    one_by_one = search(s, q, allowed=np.ones(s.n, np.uint8))
    for got, want in zip(batch[:2] + batch[2], one_by_one[:2] + one_by_one[2]):
        assert_same_bits(got, want)
    for i in (0, 1, 350, 699):
        alone = search(s, q[i : i + 1])
        assert_same_bits(alone[0][0], batch[0][i])
        assert_same_bits(alone[1][0], batch[1][i])
    if scoring == "exact":
        lazy = search(CollectionSearcher.open(str(path), lazy=True, cache_size=2), q)
        assert_same_bits(lazy[0], batch[0])
        assert_same_bits(lazy[1], batch[1])


# ---- Compressed scoring ------------------------------------------------------------------------


def exact_scores_by_id(exact, queries):
    """Every item's exact score for each query: the exact searcher visiting every leaf."""
    r = exact.search(queries, k=exact.n, nprobe=10**6)
    table = np.full((len(queries), exact.n), np.nan, F32)
    for row, (ids, scores) in enumerate(zip(r.ids, r.scores)):
        table[row, ids] = scores
    return table


@pytest.mark.parametrize("k, nprobe", [(1, 2), (10, 8), (10, 60), (40, 30)])
def test_int8_returns_the_exact_score_of_every_id(exact, int8, queries, k, nprobe):
    got = int8.search(queries, k=k, nprobe=nprobe, return_routing=True)
    table = exact_scores_by_id(exact, queries)
    rows = np.arange(len(queries))[:, None]
    assert (got.ids >= 0).all()
    assert_same_bits(got.scores, table[rows, got.ids])
    # Best first, each id once.
    assert (np.diff(got.scores, axis=1) <= 0).all()
    assert all(len(set(row)) == k for row in got.ids)
    # The candidates the routing collects are the exact search's.
    ref = exact.search(queries, k=k, nprobe=nprobe, return_routing=True)
    for key in ROUTING_KEYS:
        assert_same_bits(getattr(got.routing, key), getattr(ref.routing, key))
    # Int8 can only miss items: its k-th score never beats the exact k-th score.
    assert (got.scores[:, -1] <= ref.scores[:, -1]).all()


def test_int8_recall_against_exact_scoring_is_high(exact, int8, queries):
    for nprobe in (4, 16, 64):
        ref = exact.search(queries, k=10, nprobe=nprobe)
        got = int8.search(queries, k=10, nprobe=nprobe)
        recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ref.ids, got.ids)])
        assert recall >= 0.9, (nprobe, recall)


def test_int8_with_no_more_candidates_than_the_short_list_is_exact_scoring(exact, int8, queries):
    # k=100 keeps a short list of 200, more than two leaves hold.
    ref = exact.search(queries, k=100, nprobe=2, return_routing=True)
    assert ref.routing.candidates_scored.max() <= 200
    got = int8.search(queries, k=100, nprobe=2)
    assert_same_bits(got.ids, ref.ids)
    assert_same_bits(got.scores, ref.scores)


def test_int8_keeps_the_exact_order_of_equal_scores(tmp_path):
    # Every row five times: equal scores everywhere, ranked by scoring order.
    base = clustered_embeddings(n=120, dim=DIM, clusters=6, seed=3)
    x = np.repeat(base, 5, axis=0)
    path = tmp_path / "ties.qov"
    build_qov(path, x, num_bits=2, min_leaf_size=100, seed=1, quantization="float32")
    q = base[[0, 17, 60, 119]]
    ref = Collection.open(path).search(q, k=5, nprobe=4, return_routing=True)
    assert (ref.routing.candidates_scored > 32).all()
    got = Collection.open(path, scoring="int8").search(q, k=5, nprobe=4)
    assert_same_bits(got.ids, ref.ids)
    assert_same_bits(got.scores, ref.scores)


def test_int8_nan_and_zero_queries_rank_like_exact_scoring(container, queries):
    # A query with no direction scores every row alike (0 or NaN): the first candidates in
    # scoring order come back, as from exact scoring. (Collection.search refuses such queries;
    # its searcher, called directly, scores them.)
    q = np.stack([np.zeros(DIM, F32), np.full(DIM, np.nan, F32), queries[0]])
    ref = CollectionSearcher.open(str(container)).search_batch(q, k=6, nprobe=5)
    got = CollectionSearcher.open(str(container), scoring="int8").search_batch(q, k=6, nprobe=5)
    assert_same_bits(got[0], ref[0])
    assert_same_bits(got[1], ref[1])


# ---- Arguments -------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.float32])
def test_any_float_queries_are_cast_to_float32(exact, queries, dtype):
    q = queries.astype(dtype)
    ref = exact.search(np.ascontiguousarray(q.astype(F32)), k=5, nprobe=6)
    got = exact.search(q, k=5, nprobe=6)
    assert_same_bits(got.ids, ref.ids)
    assert_same_bits(got.scores, ref.scores)
    # Other layouts too: a transposed copy's transpose, a strided view.
    strided = np.asfortranarray(q)[::1]
    assert_same_bits(exact.search(strided, k=5, nprobe=6).ids, ref.ids)


def test_one_query_as_a_row_gives_one_dimensional_results(int8, queries):
    many = int8.search(queries[:3], k=8, nprobe=5, return_routing=True)
    one = int8.search(queries[1], k=8, nprobe=5, return_routing=True)
    assert one.ids.shape == (8,) and one.scores.shape == (8,)
    assert_same_bits(one.ids, many.ids[1])
    assert_same_bits(one.scores, many.scores[1])
    assert one.routing is not None
    assert one.routing.leaves_probed.shape == (1,)
    assert one.routing.leaves_probed[0] == many.routing.leaves_probed[1]


@pytest.mark.parametrize(
    "queries, error, message",
    [
        (np.zeros((2, DIM), np.int64), TypeError, "floating-point array, got dtype int64"),
        (np.zeros((2, DIM), np.complex64), TypeError, "floating-point array"),
        ([[1, 2]], TypeError, "floating-point array"),
        (np.zeros((1, 2, DIM), F32), ValueError, "1 or 2 dimensions, got 3"),
        (np.float32(1.0), ValueError, "1 or 2 dimensions, got 0"),
        (np.zeros((2, DIM + 1), F32), ValueError, f"expected {DIM}, got {DIM + 1}"),
        # Rows without a direction: no cosine with anything.
        (np.where(np.arange(5)[:, None] % 2, np.nan, np.ones((5, DIM))), ValueError,
         r"queries: 2 of 5 rows hold NaN or infinite values \(as float32\) \(first at row 1\)"),
        (np.where(np.arange(DIM) == 3, 1e300, np.ones((3, DIM))), ValueError,
         r"3 of 3 rows hold NaN or infinite values \(as float32\) \(first at row 0\)"),
        (np.where(np.arange(4)[:, None] >= 2, 0.0, np.ones((4, DIM), F32)), ValueError,
         r"queries: 2 of 4 rows are all zeros \(first at row 2\)"),
        (np.zeros(DIM, np.float16), ValueError, r"1 of 1 rows are all zeros \(first at row 0\)"),
    ],
    ids=["integers", "complex", "list of integers", "3-D", "scalar", "wide", "nan",
         "beyond float32", "zeros", "one zero row"],
)
def test_queries_that_cannot_be_searched(exact, lazy_exact, queries, error, message):
    for c in (exact, lazy_exact):
        with pytest.raises(error, match=message):
            c.search(queries)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"mode": "mapped"}, ValueError, "mode must be 'eager' or 'lazy', got 'mapped'"),
        ({"scoring": "int4"}, ValueError, "scoring must be 'exact' or 'int8', got 'int4'"),
        ({"mode": "lazy", "scoring": "int8"}, ValueError, "int8 scoring needs the eager mode"),
        ({"num_threads": 0}, ValueError, "num_threads must be at least 1, got 0"),
        ({"num_threads": 1.5}, TypeError, "num_threads must be an int or None"),
        ({"num_threads": True}, TypeError, "num_threads must be an int or None"),
    ],
)
def test_open_refusals(container, kwargs, error, message):
    with pytest.raises(error, match=message):
        Collection.open(container, **kwargs)


def test_a_missing_file_is_refused(tmp_path):
    with pytest.raises(ValueError, match="QovFile::open"):
        Collection.open(tmp_path / "missing.qov")


def test_search_num_threads_is_checked(exact, queries):
    with pytest.raises(ValueError, match="num_threads must be at least 1, got -2"):
        exact.search(queries, num_threads=-2)


@pytest.mark.parametrize("mode", ["eager", "lazy"])
def test_properties_and_closing(container, corpus, mode):
    path = pathlib.PurePath(container)  # any os.PathLike
    with Collection.open(path, mode=mode, cache_size=2, num_threads=1) as c:
        assert (c.n, c.dim) == corpus.shape
        assert (c.mode, c.lazy, c.path) == (mode, mode == "lazy", str(container))
        assert c.scoring == "exact" and c.num_threads == 1 and not c.closed
        c.search(corpus[:4], k=3, nprobe=5)
        assert c.cache_len == (2 if mode == "lazy" else 0)
        assert repr(c) == f"Collection({str(container)!r}, mode={mode!r}, scoring='exact')"
    assert c.closed and "closed" in repr(c)
    with pytest.raises(ValueError, match="the collection is closed"):
        c.search(corpus[:1])
    with pytest.raises(ValueError, match="the collection is closed"):
        c.n


def test_the_package_exports_the_collection():
    for name in ("Collection", "SearchResult", "RoutingStats"):
        assert name in qov_native.__all__
    assert SearchResult._fields == ("ids", "scores", "routing")
    assert RoutingStats._fields == tuple(ROUTING_KEYS)


# ---- Int8 kernels in every variant -------------------------------------------------------------


needs_testing = pytest.mark.skipif(not TESTING_MODULE_BUILT, reason=TESTING_MODULE_MISSING)
VARIANTS = kt.kernel_variants() if TESTING_MODULE_BUILT else []


@needs_testing
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("fetch", [True, False])
@pytest.mark.parametrize("n, m", [(1, 1), (3, 63), (4, 64), (5, 65), (9, 384), (7, 1000)])
def test_int8_dots_are_the_integer_products(variant, fetch, n, m):
    rng = np.random.default_rng(n * 7 + m)
    rows = rng.integers(-127, 128, (n, m))
    q = rng.integers(-127, 128, m)
    # The extremes, where a saturating 16-bit step would show.
    rows[0, : min(m, 40)] = -127
    q[: min(m, 40)] = -127
    got = kt.int8_dots(rows.astype(F32), q.astype(F32), variant, fetch=fetch)
    assert got.dtype == np.int64
    assert (got == rows @ q).all()


@needs_testing
@pytest.mark.parametrize("variant", VARIANTS)
def test_int8_dots_that_fit_in_32_bits_are_exact_however_the_kernel_offsets_the_query(variant):
    # 70,016 values of 127 against 127: the product (1.13e9) fits in int32, while offsetting the
    # query by 128 passes 2^31 on the way.
    m = 70_016
    rows = np.full((5, m), 127)
    rows[1] = -127
    rows[2, ::2] = -127
    q = np.full(m, 127)
    got = kt.int8_dots(rows.astype(F32), q.astype(F32), variant)
    assert (got == rows @ q).all()
    assert got.max() > 2**30


@needs_testing
def test_int8_dots_refuse_values_outside_the_codes():
    with pytest.raises(ValueError, match="whole numbers in"):
        kt.int8_dots(np.full((1, 3), 128, F32), np.ones(3, F32), "baseline")


def int8_codes_reference(rows, q):
    """Per-dimension scales from the largest magnitude (NaN left out); values rounded to the
    nearest integer, ties to even, within [-127, 127]; 0 for non-finite values."""
    mags = np.where(np.isnan(rows), 0, np.abs(rows)).max(axis=0).astype(F32)
    live = np.isfinite(mags) & (mags > 0)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        inverse = np.where(live, F32(127) / mags, F32(0)).astype(F32)
        scale = np.where(live, mags / F32(127), F32(0)).astype(F32)

        def code(v):
            return np.where(np.isfinite(v), np.rint(np.clip(v, -127, 127)), 0).astype(np.int64)

        codes = code((rows * inverse).astype(F32))
        w = (q * scale).astype(F32)
        top = np.where(np.isfinite(w), np.abs(w), 0).max()
        qcodes = code((w * (F32(127) / top)).astype(F32)) if top > 0 else np.zeros_like(codes[0])
    return codes, codes.sum(axis=1), qcodes


@needs_testing
def test_int8_codes_round_half_to_even_within_the_range():
    rng = np.random.default_rng(8)
    rows = rng.standard_normal((50, 70)).astype(F32)
    rows[0, :] = 127  # every dimension's scale: values are their own codes times their scale
    rows[1, :8] = [2.5, -3.5, 126.5, -0.5, 0.5, 1.5, -126.5, 127]  # ties
    rows[2, 20:22] = [np.nan, 0.0]  # a NaN gets code 0 and does not count for the scale
    rows[3, 10:20] = 1e-30  # tiny: code 0
    q = rng.standard_normal(70).astype(F32)
    q[:3] = [np.nan, 5e30, -2.5]
    codes, sums, qcodes = kt.int8_codes(rows, q)
    ref_codes, ref_sums, ref_q = int8_codes_reference(rows, q)
    assert codes[1, :8].tolist() == [2, -4, 126, 0, 0, 2, -126, 127]
    assert (codes == ref_codes).all() and (sums == ref_sums).all() and (qcodes == ref_q).all()


def shortlist_reference(scores, keep):
    """The keep highest scores, equal ones first in place order, as ascending places."""
    order = np.argsort(-scores.astype(np.int64), kind="stable")
    return np.sort(order[:keep])


@needs_testing
@pytest.mark.parametrize(
    "case, count, keep",
    [
        ("random", 2_300, 40),      # the usual shape: few rise above the running floor
        ("ties", 2_300, 40),        # a handful of values: the cut falls inside a run of equals
        ("rising", 1_000, 32),      # every score beats the floor: the gathered scores are cut back
        ("falling", 1_000, 32),     # the first keep are the answer
        ("equal", 500, 32),         # all equal: the first keep places
        ("random", 33, 32),         # one more than the short list
        ("random", 32, 32),         # every place
        ("random", 700, 1),
        ("random", 50, 0),
    ],
)
@pytest.mark.parametrize("run", [None, 32, 5])
def test_shortlist_places_are_the_highest_scores_first_in_place_order(case, count, keep, run):
    """All scores at once (a query alone), or run by run in a shuffled order of places, as a
    block's short lists gather them leaf by leaf: the same places either way."""
    rng = np.random.default_rng(count + keep)
    scores = {
        "random": lambda: rng.integers(-(2**22), 2**22, count),
        "ties": lambda: rng.integers(-3, 4, count) * 1000,
        "rising": lambda: np.arange(count),
        "falling": lambda: -np.arange(count),
        "equal": lambda: np.full(count, 7),
    }[case]().astype(np.int32)
    if run is None:
        got = kt.shortlist_places(scores, keep)
    else:
        runs = rng.permutation(-(-count // run)).astype(np.int64)
        got = kt.shortlist_places(scores, keep, run, runs)
    assert got.tolist() == shortlist_reference(scores, keep).tolist()


@needs_testing
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("n, floor", [(0, 0), (5, 0), (16, -1), (37, 2**20), (100, -(2**31))])
def test_values_above_a_floor_keep_their_order(variant, n, floor):
    rng = np.random.default_rng(n)
    values = rng.integers(-(2**21), 2**21, n).astype(np.int32)
    values[::7] = floor  # equal to the floor: left out
    got = kt.int32_above(values, np.array([floor], np.int32), variant)
    assert got.tolist() == values[values > floor].tolist()


INT8_SEARCH = textwrap.dedent("""
    import sys
    import numpy as np
    from qov_native import Collection, _testing
    q = np.load(sys.argv[2])
    c = Collection.open(sys.argv[1], scoring="int8")
    out = {}
    for nprobe in (3, 12, 50):
        r = c.search(q, k=10, nprobe=nprobe)
        out[f"ids{nprobe}"], out[f"scores{nprobe}"] = r.ids, r.scores
    np.savez(sys.argv[3], variant=_testing.kernel_variant(), **out)
""")


@needs_testing
def test_int8_search_agrees_across_kernel_variants(container, queries, tmp_path):
    np.save(tmp_path / "q.npy", queries)
    results = {}
    for variant in VARIANTS:
        env = {**os.environ, "QOV_NATIVE_KERNELS": variant}
        target = tmp_path / f"{variant}.npz"
        done = subprocess.run(
            [sys.executable, "-c", INT8_SEARCH, str(container), str(tmp_path / "q.npy"),
             str(target)], env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        results[variant] = dict(np.load(target))
        assert str(results[variant].pop("variant")) == variant
    baseline = results["baseline"]
    for variant, got in results.items():
        assert got.keys() == baseline.keys()
        for key in baseline:
            assert got[key].tobytes() == baseline[key].tobytes(), (variant, key)
