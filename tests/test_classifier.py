"""PyDensityClassifier: construction, the default fit, per-item scores and the report.

Expected values come from the NumPy re-derivation in the `reference` fixture (ordered float32
sums, the documented grouping and scoring rules) and from independent formatting in Python.
"""

import textwrap

import numpy as np
import pyarrow as pa
import pytest

from qov_native import PyDensityClassifier

from conftest import _testing, npz_with_one_and_default_workers

F32 = np.float32
NOT_FITTED = "Classifier not fitted. Call fit() first."
EMPTY = "Embeddings cannot be empty"
NOT_FSL = (
    "Expected FixedSizeListArray. Use pa.FixedSizeListArray.from_arrays(flat_data, embedding_dim)"
)


def gaussian(n, d, seed=0, scale=3.0):
    return (np.random.default_rng(seed).standard_normal((n, d)) * scale).astype(F32)


def fixed_size_list(x):
    return pa.FixedSizeListArray.from_arrays(pa.array(x.ravel(), type=pa.float32()), x.shape[1])


def snapshot(c):
    """Everything a caller can read from a classifier."""
    if not c.is_fitted():
        return ("unfitted", repr(c))
    return (
        repr(c),
        str(c.report()),
        c.get_bucket_ids().tolist(),
        c.get_bucket_sizes().tolist(),
        c.get_centroid_similarities().tobytes(),
        c.get_isolation_scores().tobytes(),
        c.get_stability_scores().tobytes(),
        c.get_eigenvalues().tobytes(),
        None if c.get_hyperplanes() is None else c.get_hyperplanes().tobytes(),
    )


def fmt(value, decimals):
    """A float32 in fixed point, rounded from its exact binary value (ties to even)."""
    return f"{float(F32(value)):.{decimals}f}"


# ---- Construction ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "backend, message",
    [
        ("gpu", "GPU support not compiled (build with --features gpu)"),
        ("GPU", "Unknown backend: GPU. Use 'auto', 'cpu', or 'gpu'"),
        ("Cpu", "Unknown backend: Cpu. Use 'auto', 'cpu', or 'gpu'"),
        ("", "Unknown backend: . Use 'auto', 'cpu', or 'gpu'"),
        ("cpu ", "Unknown backend: cpu . Use 'auto', 'cpu', or 'gpu'"),
    ],
)
def test_backend_names_are_exact(backend, message):
    with pytest.raises(ValueError) as err:
        PyDensityClassifier(8, backend=backend)
    assert str(err.value) == message


def test_cpu_backend_gives_the_auto_fit():
    x = gaussian(40, 8)
    a = PyDensityClassifier(8, num_bits=4, backend="cpu")
    b = PyDensityClassifier(8, num_bits=4, backend="auto")
    a.fit(x)
    b.fit(x)
    assert snapshot(a) == snapshot(b)


@pytest.mark.parametrize("kwargs", [{"embedding_dim": 0}, {"embedding_dim": 8, "num_bits": 65}])
def test_unusable_sizes_are_refused_at_construction(kwargs):
    with pytest.raises(ValueError):
        PyDensityClassifier(**kwargs)


def test_sixty_four_bits_are_usable(reference):
    raw = gaussian(300, 80, seed=3)
    x = reference.normalise_rows(raw)
    ref = reference.two_stage(x, 80, 64, 31)
    c = PyDensityClassifier(80, num_bits=64, skip_isolation=True)
    c.fit(raw)
    ids = c.get_bucket_ids()
    np.testing.assert_array_equal(ids, ref.ids)
    assert (ids >> np.uint64(63)).any()  # the top bit is in use


# ---- Input checks and their order --------------------------------------------------------------


@pytest.mark.parametrize(
    "method, data, message",
    [
        ("fit", np.zeros((0, 8), F32), EMPTY),
        ("fit", np.zeros((0, 5), F32), EMPTY),  # emptiness is checked before the width
        ("fit", gaussian(10, 5), "Embedding dimension mismatch: expected 8, got 5"),
        ("fit_list", [], EMPTY),
        ("fit_list", [[1.0] * 5, [1.0] * 8], "Embedding dimension mismatch: expected 8, got 5"),
        ("fit_arrow", fixed_size_list(np.zeros((0, 8), F32)), EMPTY),
        (
            "fit_arrow",
            fixed_size_list(gaussian(4, 5)),
            "Embedding dimension mismatch: expected 8, got 5",
        ),
    ],
)
def test_fit_input_messages(method, data, message):
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError) as err:
        getattr(c, method)(data)
    assert str(err.value) == message
    assert not c.is_fitted()


def test_dimension_message_names_both_widths():
    c = PyDensityClassifier(384)
    with pytest.raises(ValueError, match=r"^Embedding dimension mismatch: expected 384, got 128$"):
        c.fit(gaussian(10, 128))


def test_fit_list_rejects_ragged_rows():
    c = PyDensityClassifier(4)
    with pytest.raises(ValueError):
        c.fit_list([[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0]])
    with pytest.raises(ValueError):
        c.fit_list([[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 4.0, 5.0]])
    assert not c.is_fitted()


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c.fit(np.zeros((0, 6), F32)), id="fit-empty"),
        pytest.param(lambda c: c.fit(gaussian(5, 7)), id="fit-width"),
        pytest.param(lambda c: c.fit(gaussian(5, 6).astype(np.float64)), id="fit-dtype"),
        pytest.param(lambda c: c.fit_list([[1.0] * 6, [1.0] * 5]), id="fit_list-ragged"),
        pytest.param(lambda c: c.fit_list([[1.0] * 6, ["x"] * 6]), id="fit_list-element"),
        pytest.param(lambda c: c.fit_arrow(pa.array([1.0, 2.0])), id="fit_arrow-type"),
        pytest.param(
            lambda c: c.fit_with_hyperplanes(gaussian(5, 6), gaussian(65, 6)), id="planes-65-rows"
        ),
        pytest.param(
            lambda c: c.fit_with_hyperplanes(gaussian(5, 6), gaussian(3, 5)), id="planes-width"
        ),
        pytest.param(lambda c: c.fit_raw_pca(np.zeros((0, 6), F32)), id="raw-pca-empty"),
    ],
)
def test_failed_calls_leave_a_fitted_classifier_unchanged(call):
    c = PyDensityClassifier(6, num_bits=3, num_stability_seeds=2)
    c.fit(gaussian(50, 6, seed=1))
    before = snapshot(c)
    with pytest.raises((ValueError, TypeError)):
        call(c)
    assert snapshot(c) == before
    # num_bits is untouched too: a refit still hashes with 3 bits.
    c.fit(gaussian(50, 6, seed=1))
    assert snapshot(c) == before


# ---- Getters -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get_bucket_ids(),
        lambda c: c.get_bucket_id(0),
        lambda c: c.get_bucket_sizes(),
        lambda c: c.get_centroid_similarities(),
        lambda c: c.get_isolation_scores(),
        lambda c: c.get_stability_scores(),
        lambda c: c.get_hyperplanes(),
        lambda c: c.get_eigenvalues(),
        lambda c: c.report(),
    ],
)
def test_getters_need_a_fit(call):
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError) as err:
        call(c)
    assert str(err.value) == NOT_FITTED
    assert c.is_fitted() is False


def test_get_bucket_id_by_index():
    x = gaussian(30, 8)
    c = PyDensityClassifier(8, num_bits=5)
    c.fit(x)
    ids = c.get_bucket_ids()
    assert [c.get_bucket_id(i) for i in range(30)] == ids.tolist()
    assert type(c.get_bucket_id(0)) is int
    for idx in (30, 31, 2**64 - 1):
        assert c.get_bucket_id(idx) is None


def test_repr_before_and_after_fit(reference):
    c = PyDensityClassifier(8, num_bits=4)
    assert repr(c) == "DensityClassifier(fitted=False)"
    c.fit(gaussian(70, 8))
    buckets = len(set(c.get_bucket_ids().tolist()))
    mean = fmt(reference.mean(c.get_bucket_sizes()), 1)
    expected = f"DensityClassifier(fitted=True, corpus=70, buckets={buckets}, mean_bucket={mean})"
    assert repr(c) == expected


# ---- The default fit against a NumPy re-derivation ---------------------------------------------


@pytest.mark.parametrize(
    "n, d, bits, seed, pca",
    [
        (80, 8, 4, 31, True),  # enough stage-1 buckets: the centroid PCA gives the final planes
        (80, 8, 4, 2**64 - 1, True),  # the power-iteration seed wraps around 2^64
        (120, 3, 5, 7, True),  # fewer dimensions than bits: 3 principal directions, 3-bit ids
        (6, 8, 6, 31, False),  # too few stage-1 buckets: the random planes stay
    ],
)
def test_default_fit_matches_reference(reference, n, d, bits, seed, pca):
    raw = gaussian(n, d, seed=n + d)
    x = reference.normalise_rows(raw)
    ref = reference.two_stage(x, d, bits, seed)
    assert ref.pca is pca

    c = PyDensityClassifier(d, num_bits=bits, seed=seed)
    c.fit(raw)

    planes = c.get_hyperplanes()
    if pca:
        assert planes.shape == (min(d, bits), d)
        # The stage-1 centroid order is free; it can only change the PCA's rounding.
        np.testing.assert_allclose(planes, ref.planes, rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(c.get_eigenvalues(), ref.eigenvalues, rtol=1e-4)
        assert c.report().stage1_variance_explained == pytest.approx(ref.share, rel=1e-6)
    else:
        np.testing.assert_array_equal(planes, ref.planes)
        assert c.get_eigenvalues().shape == (0,)
        assert c.report().stage1_variance_explained == 0.0

    ids = c.get_bucket_ids()
    np.testing.assert_array_equal(ids, ref.ids)
    assert int(ids.max()) < 2 ** planes.shape[0]
    sizes, sims = reference.sizes_and_similarities(x, ids)
    np.testing.assert_array_equal(c.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(c.get_centroid_similarities(), sims)
    assert c.report().num_buckets == len(reference.groups(ids))
    np.testing.assert_array_equal(
        c.get_isolation_scores(), reference.isolation_from(x, list(range(n)))
    )
    np.testing.assert_array_equal(c.get_stability_scores(), np.ones(n, F32))
    # The caller's array is only read.
    np.testing.assert_array_equal(raw, gaussian(n, d, seed=n + d))


def test_pca_runs_only_with_more_stage1_buckets_than_bits(reference):
    """m == num_bits keeps the random planes; m == num_bits + 1 runs the PCA."""
    x_raw = gaussian(10, 6, seed=11)
    x = reference.normalise_rows(x_raw)
    bits = 3
    found = {}
    for seed in range(200):
        m = reference.two_stage(x, 6, bits, seed).stage1_buckets
        if m in (bits, bits + 1):
            found.setdefault(m, seed)
        if len(found) == 2:
            break
    assert len(found) == 2, "fixture: no seed gives both bucket counts"
    for m, seed in found.items():
        c = PyDensityClassifier(6, num_bits=bits, seed=seed, skip_isolation=True)
        c.fit(x_raw)
        if m == bits:
            assert c.get_eigenvalues().shape == (0,)
            np.testing.assert_array_equal(
                c.get_hyperplanes(), _testing.random_hyperplanes(6, seed, bits)
            )
        else:
            assert c.get_eigenvalues().shape == (bits,)


@pytest.mark.parametrize("zero", [False, True])
def test_single_item(zero):
    row = np.zeros((1, 8), F32) if zero else gaussian(1, 8)
    c = PyDensityClassifier(8, seed=5)
    c.fit(row)
    r = c.report()
    assert (r.num_buckets, r.corpus_size) == (1, 1)
    assert r.stage1_variance_explained == 0.0
    assert c.get_eigenvalues().shape == (0,)
    np.testing.assert_array_equal(c.get_hyperplanes(), _testing.random_hyperplanes(8, 5, 14))
    assert c.get_bucket_sizes().tolist() == [1]
    assert c.get_isolation_scores().tolist() == [0.0]
    assert c.get_stability_scores().tolist() == [1.0]
    if zero:
        assert c.get_bucket_id(0) == 0
        assert c.get_centroid_similarities().tolist() == [0.0]
    else:
        assert c.get_centroid_similarities()[0] == pytest.approx(1.0, abs=1e-6)


def test_identical_rows_share_one_bucket():
    x = np.tile(gaussian(1, 8, seed=4), (5, 1))
    c = PyDensityClassifier(8, seed=9)
    c.fit(x)
    assert c.report().num_buckets == 1
    assert c.get_bucket_sizes().tolist() == [5] * 5
    np.testing.assert_allclose(c.get_centroid_similarities(), 1.0, atol=1e-6)
    np.testing.assert_array_equal(c.get_hyperplanes(), _testing.random_hyperplanes(8, 9, 14))
    assert c.get_eigenvalues().shape == (0,)


def test_all_zero_row_gets_id_zero_and_similarity_zero():
    x = gaussian(40, 8)
    x[7] = 0.0
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    assert c.get_bucket_id(7) == 0
    assert c.get_centroid_similarities()[7] == 0.0


def test_refit_replaces_every_fitted_field():
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(gaussian(80, 8))
    assert c.get_eigenvalues().size > 0
    c.fit(gaussian(1, 8))
    fresh = PyDensityClassifier(8, num_bits=4)
    fresh.fit(gaussian(1, 8))
    assert snapshot(c) == snapshot(fresh)


# ---- Three entry points, one fit ---------------------------------------------------------------


class ExportToCOnly:
    """Exposes an Arrow array only through _export_to_c."""

    def __init__(self, array):
        self._array = array

    def _export_to_c(self, out_array, out_schema):
        self._array._export_to_c(out_array, out_schema)


class CapsuleOnly:
    """Exposes an Arrow array only through the PyCapsule protocol."""

    def __init__(self, array):
        self._array = array

    def __arrow_c_array__(self, requested_schema=None):
        return self._array.__arrow_c_array__(requested_schema)


class FailingCapsule:
    def __arrow_c_array__(self, requested_schema=None):
        raise RuntimeError("exporter refused")


def test_fit_list_and_arrow_match_numpy():
    x = gaussian(60, 8, seed=2)
    base = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
    base.fit(x)
    expected = snapshot(base)

    bigger = np.concatenate([gaussian(3, 8, seed=9), x, gaussian(2, 8, seed=8)])
    sliced = fixed_size_list(bigger).slice(3, 60)
    masked = pa.FixedSizeListArray.from_arrays(
        pa.array(x.ravel()), 8, mask=pa.array([i % 7 == 0 for i in range(60)])
    )
    inputs = {
        "list": ("fit_list", x.tolist()),
        "tuples": ("fit_list", [tuple(float(v) for v in row) for row in x]),
        "numpy rows": ("fit_list", list(x)),
        "arrow": ("fit_arrow", fixed_size_list(x)),
        "arrow slice": ("fit_arrow", sliced),
        "arrow with nulls": ("fit_arrow", masked),  # validity is ignored
        "_export_to_c only": ("fit_arrow", ExportToCOnly(fixed_size_list(x))),
        "capsules only": ("fit_arrow", CapsuleOnly(fixed_size_list(x))),
    }
    for name, (method, data) in inputs.items():
        c = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
        getattr(c, method)(data)
        assert snapshot(c) == expected, name


def test_fit_list_converts_numbers_as_float():
    ints = np.random.default_rng(3).integers(-5, 6, size=(30, 4))
    a = PyDensityClassifier(4, num_bits=3)
    a.fit_list(ints.tolist())
    b = PyDensityClassifier(4, num_bits=3)
    b.fit(ints.astype(F32))
    assert snapshot(a) == snapshot(b)


@pytest.mark.parametrize(
    "data, message",
    [
        (pa.array([[1.0] * 8], type=pa.list_(pa.float32())), NOT_FSL),
        (pa.array([1.0, 2.0], type=pa.float32()), NOT_FSL),
        (pa.array([], type=pa.list_(pa.float32())), NOT_FSL),  # the type is checked first
        (
            pa.FixedSizeListArray.from_arrays(pa.array([1.0] * 16, pa.float64()), 8),
            "Expected Float32 values",
        ),
        (
            pa.FixedSizeListArray.from_arrays(pa.array([1] * 16, pa.int32()), 8),
            "Expected Float32 values",
        ),
        # Emptiness and width come before the child type.
        (pa.FixedSizeListArray.from_arrays(pa.array([], pa.float64()), 8), EMPTY),
        (
            pa.FixedSizeListArray.from_arrays(pa.array([1.0] * 10, pa.float64()), 5),
            "Embedding dimension mismatch: expected 8, got 5",
        ),
    ],
)
def test_fit_arrow_messages(data, message):
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError) as err:
        c.fit_arrow(data)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "data, detail",
    [
        (np.zeros((3, 8), F32), None),
        ([[1.0] * 8], None),
        (None, None),
        (FailingCapsule(), "exporter refused"),
    ],
)
def test_fit_arrow_failed_import(data, detail):
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError) as err:
        c.fit_arrow(data)
    text = str(err.value)
    assert text.startswith("Failed to convert PyArrow array: ")
    assert len(text) > len("Failed to convert PyArrow array: ")
    if detail is not None:
        assert detail in text
    assert not c.is_fitted()


# ---- Results do not depend on the number of workers --------------------------------------------

WORKER_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    from qov_native import PyDensityClassifier, _testing

    x = (np.random.default_rng(17).standard_normal((3000, 64)) * 2).astype(np.float32)
    c = PyDensityClassifier(64, num_bits=10, seed=3, num_stability_seeds=3, skip_isolation=False)
    c.fit(x)
    np.savez(
        sys.argv[1],
        workers=_testing.worker_count(),
        ids=c.get_bucket_ids(),
        sizes=c.get_bucket_sizes(),
        sims=c.get_centroid_similarities(),
        iso=c.get_isolation_scores(),
        stab=c.get_stability_scores(),
        planes=c.get_hyperplanes(),
        eig=c.get_eigenvalues(),
    )
    """)


def test_results_do_not_depend_on_worker_count(tmp_path):
    # BLAS keeps its own default thread count: the classifier's products must not depend on it.
    one, default = npz_with_one_and_default_workers(tmp_path, WORKER_SCRIPT,
                                                    single_threaded_blas=False)
    assert int(one["workers"]) == 1
    if int(default["workers"]) == 1:
        pytest.skip("only one worker available")
    for key in ("ids", "sizes", "sims", "iso", "stab", "planes", "eig"):
        np.testing.assert_array_equal(one[key], default[key], err_msg=key)
    assert len(set(one["stab"].tolist())) > 1  # the stability runs really disagree somewhere


# ---- Isolation scores --------------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2])
def test_isolation_of_tiny_collections_is_zero(n):
    c = PyDensityClassifier(8)
    c.fit(gaussian(n, 8))
    assert c.get_isolation_scores().tolist() == [0.0] * n


@pytest.mark.parametrize("n", [12, 13])
def test_isolation_small_collections(reference, n):
    raw = gaussian(n, 8, seed=n)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(8, num_bits=3)
    c.fit(raw)
    # Written out: n - 1 similarities, mean of the best 10 minus the entry at position
    # (n - 1) // 2 of the descending list (5 for 11 similarities, 6 for 12).
    expected = np.zeros(n, F32)
    for a in range(n):
        sims = [reference.ordered_sum(x[a] * x[j]) for j in range(n) if j != a]
        desc = sorted(sims, reverse=True)
        top = reference.ordered_sum(np.array(desc[:10], F32)) / F32(10)
        expected[a] = F32(top - desc[(n - 1) // 2])
    np.testing.assert_array_equal(c.get_isolation_scores(), expected)


@pytest.mark.parametrize(
    "n, seed", [(1000, 31), (1001, 31), (1001, 2**64 - 100)]  # the last sample seed wraps
)
def test_isolation_reference_sample(reference, n, seed):
    raw = gaussian(n, 6, seed=n)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(6, num_bits=4, seed=seed)
    c.fit(raw)
    sample = reference.isolation_sample(n, seed)
    assert len(sample) == 1000
    expected = reference.isolation_from(x, sample)
    np.testing.assert_array_equal(c.get_isolation_scores(), expected)
    if n > 1000:
        # The drawn sample matters: the first 1000 items give other scores.
        assert not np.array_equal(expected, reference.isolation_from(x, list(range(1000))))


# ---- Stability scores --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "runs, seed, allowed",
    [
        (0, 31, {1.0}),
        (1, 31, {1.0}),
        (2, 31, {0.0, 1.0}),
        (3, 31, {0.0, 0.5, 1.0}),
        (3, 2**64 - 1500, {0.0, 0.5, 1.0}),  # run seeds wrap around 2^64
    ],
)
def test_stability_scores(reference, runs, seed, allowed):
    raw = gaussian(200, 8, seed=200)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(8, num_bits=4, seed=seed, num_stability_seeds=runs)
    c.fit(raw)
    scores = c.get_stability_scores()
    expected = reference.stability(x, 8, 4, seed, runs)
    np.testing.assert_array_equal(scores, expected)
    assert set(scores.tolist()) <= allowed
    if runs >= 2:
        assert len(set(scores.tolist())) > 1  # the runs disagree for some items


def test_skip_isolation_fills_constant_scores():
    c = PyDensityClassifier(8, num_bits=4, num_stability_seeds=3, skip_isolation=True)
    c.fit(gaussian(50, 8))
    assert c.get_isolation_scores().tolist() == [0.0] * 50
    assert c.get_stability_scores().tolist() == [1.0] * 50


# ---- The report --------------------------------------------------------------------------------


def expected_report_text(corpus, buckets, mean, median, largest, sim, iso, stab, share):
    return "\n".join(
        [
            f"Corpus: {corpus} items",
            f"  Buckets: {buckets}",
            f"  Mean bucket size: {fmt(mean, 1)}",
            f"  Median bucket size: {median}",
            f"  Max bucket size: {largest}",
            f"  Mean centroid similarity: {fmt(sim, 3)}",
            f"  Mean isolation score: {fmt(iso, 3)}",
            f"  Mean stability score: {fmt(stab, 3)}",
            f"  PCA variance explained: {fmt(F32(share) * F32(100), 1)}%",
        ]
    )


def test_report_fields_and_text(reference):
    c = PyDensityClassifier(8, num_bits=4, num_stability_seeds=3)
    c.fit(gaussian(90, 8, seed=21))
    r = c.report()
    ids, sizes = c.get_bucket_ids(), c.get_bucket_sizes()
    sorted_sizes = sorted(sizes.tolist())
    expected = {
        "corpus_size": 90,
        "num_buckets": len(set(ids.tolist())),
        "stage1_variance_explained": float(F32(c.report().stage1_variance_explained)),
        "mean_bucket_size": float(reference.mean(sizes)),
        "median_bucket_size": sorted_sizes[45],
        "max_bucket_size": sorted_sizes[-1],
        "mean_centroid_similarity": float(reference.mean(c.get_centroid_similarities())),
        "mean_isolation_score": float(reference.mean(c.get_isolation_scores())),
        "mean_stability_score": float(reference.mean(c.get_stability_scores())),
    }
    for name, value in expected.items():
        got = getattr(r, name)
        assert got == value, name
        assert type(got) is type(value), name
    # The item-weighted mean is the sum of squared bucket sizes over n.
    per_bucket = np.unique(ids, return_counts=True)[1]
    assert r.mean_bucket_size == pytest.approx((per_bucket**2).sum() / 90, rel=1e-6)

    share = r.stage1_variance_explained
    assert 0.9995 < share < 1.0  # a share just below 1 prints as 100.0
    text = str(r)
    assert text == expected_report_text(
        90,
        expected["num_buckets"],
        expected["mean_bucket_size"],
        expected["median_bucket_size"],
        expected["max_bucket_size"],
        expected["mean_centroid_similarity"],
        expected["mean_isolation_score"],
        expected["mean_stability_score"],
        share,
    )
    assert text.endswith("\n  PCA variance explained: 100.0%")
    assert repr(r) == (
        f"DensityReport(corpus=90, buckets={expected['num_buckets']}, "
        f"mean_bucket={fmt(expected['mean_bucket_size'], 1)})"
    )


@pytest.mark.parametrize(
    "bucket_sizes, mean_text, median, largest",
    [
        ([3, 1], "2.5", 3, 3),  # sizes per item 3, 3, 3, 1
        ([5, 3], "4.2", 5, 5),  # 34 / 8 = 4.25 rounds to even
        ([7, 1], "6.2", 7, 7),  # 50 / 8 = 6.25
        ([1, 2, 3], "2.3", 3, 3),  # per item 1, 2, 2, 3, 3, 3: entry 3 of the ascending list
        ([1, 1], "1.0", 1, 1),
    ],
)
def test_report_bucket_statistics_from_chosen_buckets(bucket_sizes, mean_text, median, largest):
    # Two axis planes; bucket k gets the sign pattern of id k, so the bucket sizes are chosen.
    rows = []
    for bucket, size in enumerate(bucket_sizes):
        for i in range(size):
            rows.append([1.0 if bucket & 1 else -1.0, 1.0 if bucket & 2 else -1.0, 0.1 * (i + 1)])
    x = np.array(rows, F32)
    n, b = len(x), len(bucket_sizes)
    c = PyDensityClassifier(3, skip_isolation=True)
    c.fit_with_hyperplanes(x, np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], F32))
    assert sorted(np.unique(c.get_bucket_ids(), return_counts=True)[1].tolist()) == sorted(
        bucket_sizes
    )
    r = c.report()
    assert (r.median_bucket_size, r.max_bucket_size) == (median, largest)
    assert repr(r) == f"DensityReport(corpus={n}, buckets={b}, mean_bucket={mean_text})"
    assert (
        repr(c)
        == f"DensityClassifier(fitted=True, corpus={n}, buckets={b}, mean_bucket={mean_text})"
    )
    assert str(r).splitlines()[2] == f"  Mean bucket size: {mean_text}"
    assert str(r).splitlines()[-1] == "  PCA variance explained: 0.0%"


def test_report_is_a_snapshot():
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(gaussian(60, 8))
    r = c.report()
    text, fields = str(r), (r.corpus_size, r.num_buckets, r.mean_bucket_size)
    c.fit(gaussian(5, 8, seed=99))
    assert (str(r), (r.corpus_size, r.num_buckets, r.mean_bucket_size)) == (text, fields)
    assert c.report().corpus_size == 5
