"""Kernel variants: every variant this CPU can run gives the same numbers, bit for bit.

The CPU-dependent kernels are built once per instruction set (baseline x86-64, AVX2, AVX-512,
AVX-512 with VNNI) and one is chosen at run time; QOV_NATIVE_KERNELS forces a choice. Each kernel
is checked in one process, in every variant, against a NumPy re-derivation of its fixed summation
order. Whole operations (fits, k-NN graph, bridge analysis, eager and lazy container search, dense
search) run in a fresh interpreter per variant and must agree bit for bit.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import TESTING_MODULE_MISSING, ordered_sum

kt = pytest.importorskip("qov_native._testing", reason=TESTING_MODULE_MISSING)

F32 = np.float32
VARIANTS = kt.kernel_variants()
ALL_VARIANTS = ["baseline", "avx2", "avx512", "avx512vnni"]


def lane_dot_reference(rows, q):
    """The eight-lane order: eight running sums over blocks of eight, folded left to right, then
    the remaining elements in order."""
    m = rows.shape[1]
    m8 = m - m % 8
    acc = np.zeros((len(rows), 8), F32)
    if m8:
        acc = ordered_sum((rows[:, :m8] * q[:m8]).reshape(len(rows), m8 // 8, 8), axis=1)
    s = acc[:, 0]
    for j in range(1, 8):
        s = s + acc[:, j]
    for e in range(m8, m):
        s = s + rows[:, e] * q[e]
    return s.astype(F32)


def wide_values(rng, shape):
    """Values over twelve orders of magnitude, where any change of rounding shows."""
    return (rng.standard_normal(shape) * 10.0 ** rng.uniform(-6, 6, shape)).astype(F32)


def assert_same_bits(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()


def test_baseline_always_runs_and_variants_are_listed_narrowest_first():
    assert VARIANTS[0] == "baseline"
    assert VARIANTS == [v for v in ALL_VARIANTS if v in VARIANTS]
    assert kt.kernel_variant() in VARIANTS


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("group", [4, 8])
@pytest.mark.parametrize(
    "n, m",
    [(1, 0), (1, 1), (3, 7), (4, 8), (5, 9), (8, 16), (9, 17), (13, 384), (16, 385), (6, 1000)],
)
def test_lane_dots_follow_the_eight_lane_order(variant, group, n, m):
    rng = np.random.default_rng(n * 1000 + m)
    rows, q = wide_values(rng, (n, m)), wide_values(rng, m)
    assert_same_bits(kt.lane_dots(rows, q, group, variant), lane_dot_reference(rows, q))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("group", [4, 8])
@pytest.mark.parametrize("n, m", [(1, 1), (5, 9), (8, 16), (13, 384), (6, 1000)])
def test_scaled_lane_dots_score_rows_scaled_beforehand(variant, group, n, m):
    """Rows read in place are scored with their normalising factor: the same bits as scoring a
    copy of each row multiplied by its factor first, a factor of 1 leaving a row as it is."""
    rng = np.random.default_rng(n * 7 + m)
    rows, q = wide_values(rng, (n, m)), wide_values(rng, m)
    scale = (1.0 / rng.uniform(0.1, 1e3, n)).astype(F32)
    scale[0] = 1.0
    scaled = (rows * scale[:, None]).astype(F32)
    assert_same_bits(kt.lane_dots(rows, q, group, variant, scale), lane_dot_reference(scaled, q))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("group", [4, 8])
@pytest.mark.parametrize("n, m", [(1, 1), (5, 9), (8, 16), (13, 384), (6, 1000)])
@pytest.mark.parametrize("scaled", [False, True])
def test_float16_rows_score_like_their_float32_values(variant, group, n, m, scaled):
    """Rows kept as float16 (routing rows; leaves read in place, with their normalising factor):
    widened exactly, then summed as the float32 rows holding those values are."""
    rng = np.random.default_rng(n * 13 + m)
    with np.errstate(over="ignore"):  # values beyond 65504 become infinities
        rows = wide_values(rng, (n, m)).astype(np.float16).astype(F32)
    q = wide_values(rng, m)
    if not scaled:
        assert_same_bits(kt.lane_dots(rows, q, group, variant, halves=True),
                         lane_dot_reference(rows, q))
        return
    scale = (1.0 / rng.uniform(0.1, 1e3, n)).astype(F32)
    scale[0] = 1.0
    with np.errstate(invalid="ignore"):
        scaled_rows = (rows * scale[:, None]).astype(F32)
    assert_same_bits(kt.lane_dots(rows, q, group, variant, scale, halves=True),
                     lane_dot_reference(scaled_rows, q))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("halves", [False, True])
@pytest.mark.parametrize("n, m", [(1, 1), (5, 9), (8, 384), (13, 1000)])
def test_scaled_products_can_keep_the_values_they_scale(variant, halves, n, m):
    """Rows read in place and scored against several queries are scaled once, with the first
    query's products: the products are the scaled ones, each kept value is the float32 product of
    the (widened) value and its row's factor, so plain products of the copy score the next query
    as the scaled products would."""
    rng = np.random.default_rng(n * 31 + m)
    rows = wide_values(rng, (n, m))
    if halves:
        with np.errstate(over="ignore"):
            rows = rows.astype(np.float16).astype(F32)
    scale = (1.0 / rng.uniform(0.1, 1e3, n)).astype(F32)
    scale[0] = 1.0
    q, q2 = wide_values(rng, m), wide_values(rng, m)
    dots, kept = kt.scaled_keep(rows, q, scale, variant, halves=halves)
    assert_same_bits(dots, kt.lane_dots(rows, q, 8, variant, scale, halves=halves))
    with np.errstate(invalid="ignore"):  # infinities times a factor stay infinities
        assert_same_bits(kept, (rows * scale[:, None]).astype(F32))
    assert_same_bits(kt.lane_dots(kept, q2, 8, variant),
                     kt.lane_dots(rows, q2, 8, variant, scale, halves=halves))


def test_exact_halves_are_the_float32_values_float16_holds():
    every_half = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    as_float = every_half.astype(F32)
    bits = as_float.view(np.uint32)
    # Every float16 value, and its float32 neighbours on both sides (never float16 values
    # themselves, except across zero and infinity).
    values = np.concatenate([as_float, (bits + 1).view(F32), (bits - 1).view(F32),
                             np.array([2.0**-25, 65520.0, 1e6, -np.inf, 3e-39], F32)])
    values = values[np.isfinite(values) | np.isinf(values)]  # NaNs are never kept as float16
    exact, got = kt.exact_halves(values)
    with np.errstate(over="ignore"):
        narrowed = values.astype(np.float16)
    want = (narrowed.astype(F32).view(np.uint32) == values.view(np.uint32)) & ~np.isnan(values)
    np.testing.assert_array_equal(exact.astype(bool), want)
    np.testing.assert_array_equal(got[want], narrowed[want].view(np.uint16))
    nan_exact, _ = kt.exact_halves(np.array([np.nan], F32))
    assert nan_exact.tolist() == [0]


@pytest.mark.parametrize("variant", VARIANTS)
def test_lane_dots_carry_infinities_and_nans_by_lane(variant):
    rows = np.ones((5, 19), F32)
    rows[1, 3] = np.inf  # lane 3 of row 1 overflows, so the fold is inf
    rows[2, 3], rows[2, 11] = np.inf, -np.inf  # inf - inf within one lane: NaN
    rows[3, 3], rows[3, 4] = np.inf, -np.inf  # different lanes meet only in the fold: NaN
    rows[4, 17] = np.nan  # a tail element
    got = kt.lane_dots(rows, np.ones(19, F32), 8, variant)
    np.testing.assert_array_equal(got, [19.0, np.inf, np.nan, np.nan, np.nan])


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize(
    "nq, nref, d",
    [(1, 1, 1), (3, 5, 7), (4, 16, 8), (5, 17, 100), (9, 33, 64), (2, 70, 3), (7, 129, 33),
     (6, 3, 0)],
)
def test_panel_dots_are_ordered_sums(variant, nq, nref, d):
    rng = np.random.default_rng(nq * 10000 + nref * 100 + d)
    q, ref = wide_values(rng, (nq, d)), wide_values(rng, (nref, d))
    expected = ordered_sum(q[:, None, :] * ref[None, :, :], axis=2)
    assert_same_bits(kt.panel_dots(q, ref, variant), expected)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize(
    "n, m", [(1, 0), (1, 1), (3, 5), (4, 4), (5, 8), (8, 16), (17, 15), (16, 100), (33, 61)]
)
def test_dots_and_squared_norms_are_ordered_sums(variant, n, m):
    rng = np.random.default_rng(n * 1000 + m)
    rows, q = wide_values(rng, (n, m)), wide_values(rng, m)
    dq, rr = kt.dots_and_squared_norms(rows, q, variant)
    assert_same_bits(dq, ordered_sum(rows * q, axis=1))
    assert_same_bits(rr, ordered_sum(rows * rows, axis=1))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("bits, children", [(1, 2), (7, 16), (32, 17), (33, 40), (64, 64), (64, 5)])
def test_routing_costs_add_disagreeing_magnitudes_in_bit_order(variant, bits, children):
    rng = np.random.default_rng(bits * 100 + children)
    magnitudes = np.abs(wide_values(rng, bits))
    magnitudes[rng.random(bits) < 0.1] = 0.0
    if bits > 5:
        magnitudes[[2, 5]] = [np.inf, np.nan]  # carried only by the children that differ there
    positive = int(rng.integers(0, 2**bits, dtype=np.uint64)) if bits < 64 else 2**64 - 3
    ids = rng.integers(0, 2**63, children, dtype=np.uint64) * 2 + rng.integers(0, 2, children,
                                                                              dtype=np.uint64)
    ids[0] = positive  # agrees everywhere: +0
    got = kt.routing_costs(magnitudes, positive, ids, variant)
    expected = np.zeros(children, F32)
    for c, bid in enumerate(ids.tolist()):
        for j in range(bits):  # bits above `bits` in the ids are ignored
            if (positive >> j & 1) != (bid >> j & 1):
                expected[c] = F32(expected[c] + magnitudes[j])
    assert_same_bits(got, expected)
    assert np.signbit(got[0]) == 0 and got[0] == 0


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("d", [1, 7, 384, 389])
def test_scaled_rows_add_up_in_float64_value_by_value(variant, d):
    rng = np.random.default_rng(d)
    rows = wide_values(rng, (40, d))
    scales = wide_values(rng, 40)
    scales[3] = 1.0
    rows[5, 0] = np.inf  # carried into its column alone
    want = np.zeros(d)
    for row, scale in zip(rows, scales):
        want += (row * scale).astype(np.float64)  # multiplied in float32, then widened
    got = kt.add_scaled_rows(rows, scales, variant).view(np.float64)
    assert_same_bits(got, want)


def widened_reference():
    """Every binary16 code widened by the rule: NumPy's exact conversion for numbers and
    infinities; for NaNs, the sign, an all-ones exponent and the payload shifted up by 13 bits."""
    codes = np.arange(1 << 16, dtype=np.uint32)
    bits = codes.astype(np.uint16).view(np.float16).astype(F32).view(np.uint32)
    nan = (codes & 0x7FFF) > 0x7C00
    nan_bits = ((codes & 0x8000) << 16) | 0x7F800000 | ((codes & 0x3FF) << 13)
    return np.where(nan, nan_bits, bits).astype(np.uint32).view(F32)


@pytest.mark.parametrize("variant", VARIANTS)
def test_every_half_widens_exactly(variant):
    assert_same_bits(kt.widen_halves(variant), widened_reference())


@pytest.mark.parametrize("name", ["", "sse2", "AVX2", "native"])
def test_only_runnable_variants_are_offered_to_the_tests(name):
    with pytest.raises(ValueError, match=f"variant {name} is not a kernel variant this CPU"):
        kt.panel_dots(np.ones((1, 2), F32), np.ones((1, 2), F32), name)


# ---- The variable QOV_NATIVE_KERNELS, in fresh interpreters ----------------------------------


def run_python(script, *args, kernels=None):
    env = {k: v for k, v in os.environ.items() if k != "QOV_NATIVE_KERNELS"}
    if kernels is not None:
        env["QOV_NATIVE_KERNELS"] = kernels
    command = [sys.executable, "-c", script, *(str(a) for a in args)]
    return subprocess.run(command, env=env, capture_output=True, text=True)


@pytest.mark.parametrize(
    "value, message",
    [
        ("sse4", "QOV_NATIVE_KERNELS=sse4: not a kernel variant (choose baseline, avx2, avx512 or avx512vnni)"),
        ("AVX2", "QOV_NATIVE_KERNELS=AVX2: not a kernel variant (choose baseline, avx2, avx512 or avx512vnni)"),
        ("avx2 ", "QOV_NATIVE_KERNELS=avx2 : not a kernel variant (choose baseline, avx2, avx512 or avx512vnni)"),
    ],
)
def test_an_unknown_variant_stops_the_import(value, message):
    done = run_python("import qov_native", kernels=value)
    assert done.returncode != 0
    assert f"ValueError: {message}" in done.stderr


@pytest.mark.parametrize("variant", [v for v in ALL_VARIANTS if v != "baseline"])
def test_a_variant_the_cpu_cannot_run_stops_the_import(variant):
    if variant in VARIANTS:
        pytest.skip(f"this CPU runs the {variant} kernels")
    done = run_python("import qov_native", kernels=variant)
    assert done.returncode != 0
    assert f"QOV_NATIVE_KERNELS={variant}: " in done.stderr
    assert f"(it can run: {', '.join(VARIANTS)})" in done.stderr


WHOLE_OPERATIONS = textwrap.dedent("""
    import sys
    import numpy as np
    from qov_native import (PyDensityClassifier, PyQovSearcher, build_qov, build_tree,
                            py_build_knn_graph, py_dense_search_batch, _testing)

    x = np.load(sys.argv[1])
    queries = np.load(sys.argv[2])
    container = sys.argv[3]
    out = {}

    c = PyDensityClassifier(x.shape[1], num_bits=8, seed=3, num_stability_seeds=2)
    c.fit(x)
    out["iso"] = c.get_isolation_scores()
    out["sims"] = c.get_centroid_similarities()
    out["stab"] = c.get_stability_scores()
    bridges = c.analyze_bridges(x, bridge_threshold=0.94, connection_threshold=0.8)
    out["bridges"] = np.asarray(bridges.bridge_indices)
    out["adjacency"] = np.asarray(bridges.adjacency_matrix)

    graph = py_build_knn_graph(x[:700], 12)
    out["knn_len"] = np.array([len(row) for row in graph], np.int64)
    out["knn_ids"] = np.array([j for row in graph for j, _ in row], np.int64)
    out["knn_w"] = np.array([w for row in graph for _, w in row], np.float64)

    for lazy in (False, True):
        s = PyQovSearcher.open(container, lazy=lazy, cache_size=4)
        ids, scores = s.search_batch(queries, k=10, nprobe=6)[:2]
        out[f"ids_{lazy}"], out[f"scores_{lazy}"] = ids, scores

    tree = build_tree(x, num_bits=3, min_leaf_size=60, seed=5)
    flat = {n: [] for n in ("is_leaf", "num_bits", "hp_data", "child_ids", "child_bids",
                            "leaf_items")}
    hp, ch, li = [0], [0], [0]
    for node in tree.nodes:
        leaf = node.children == []
        flat["is_leaf"].append(1 if leaf else 0)
        flat["num_bits"].append(0 if leaf else node.num_bits)
        planes = [] if leaf else np.asarray(node.hyperplanes, np.float32).ravel().tolist()
        flat["hp_data"] += planes
        flat["child_ids"] += list(node.children)
        flat["child_bids"] += [int(np.int64(np.uint64(b))) for b in node.bucket_ids]
        items = tree.leaf_items[node.batch_index].tolist() if leaf else []
        flat["leaf_items"] += items
        hp.append(hp[-1] + len(planes))
        ch.append(ch[-1] + len(node.children))
        li.append(li[-1] + len(items))
    i64 = lambda v: np.asarray(v, np.int64)
    ids, scores = py_dense_search_batch(
        np.asarray(flat["is_leaf"], np.uint8), np.asarray(flat["num_bits"], np.int32), i64(hp),
        np.asarray(flat["hp_data"], np.float32), i64(ch), i64(flat["child_ids"]),
        i64(flat["child_bids"]), i64(li), i64(flat["leaf_items"]), x, queries, 10, 4)
    out["dense_ids"], out["dense_scores"] = ids, scores

    np.savez(sys.argv[4], variant=_testing.kernel_variant(), **out)
""")


@pytest.fixture(scope="module")
def operation_inputs(tmp_path_factory):
    from qov_native import build_qov
    from qov_native.datasets import clustered_embeddings

    d = tmp_path_factory.mktemp("variants")
    # 61 columns: the eight-lane sums have a tail, and panels of every width a ragged last one.
    x = clustered_embeddings(n=1500, dim=61, clusters=12, seed=9)
    rng = np.random.default_rng(4)
    queries = (x[rng.choice(len(x), 40)] + 0.2 * rng.standard_normal((40, 61))).astype(F32)
    np.save(d / "x.npy", x)
    np.save(d / "q.npy", queries)
    build_qov(d / "c.qov", x, num_bits=3, min_leaf_size=50, seed=7, quantization="float32")
    return d


def run_operations(d, kernels):
    target = d / f"out_{kernels or 'default'}.npz"
    done = run_python(WHOLE_OPERATIONS, d / "x.npy", d / "q.npy", d / "c.qov", target,
                      kernels=kernels)
    assert done.returncode == 0, done.stderr
    return dict(np.load(target))


def test_whole_operations_agree_bit_for_bit_across_variants(operation_inputs):
    runs = {v: run_operations(operation_inputs, v) for v in VARIANTS}
    default = run_operations(operation_inputs, None)
    assert str(default.pop("variant")) == VARIANTS[-1]  # unset: the widest runnable variant
    for variant, arrays in runs.items():
        assert str(arrays.pop("variant")) == variant
        assert sorted(arrays) == sorted(default)
        for name, expected in default.items():
            got = arrays[name]
            assert (got.shape, got.dtype) == (expected.shape, expected.dtype), (variant, name)
            assert got.tobytes() == expected.tobytes(), (variant, name)
    # The comparison sees real results: scores found, isolation scores spread out, bridges with
    # connections.
    assert (default["ids_False"] >= 0).all() and (default["dense_ids"] >= 0).all()
    assert np.unique(default["iso"]).size > 100
    assert default["bridges"].size > 0 and default["adjacency"].sum() > 0
