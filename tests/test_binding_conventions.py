"""Conventions every callable of qov_native._core follows: registration order, text signatures,
argument conversion and its errors, array layouts, result classes and returned arrays."""

import inspect

import numpy as np
import pytest

import qov_native._core as core
from qov_native._core import (
    PyBitDepthStats,
    PyDensityClassifier,
    PyDensityReport,
    py_analyze_bit_depths,
    py_select_optimal_bit_depth,
)

F32 = np.float32

# The module's attributes, in the order the module registers them.
REGISTRATION_ORDER = [
    "PyDensityClassifier",
    "PyDensityReport",
    "PyBridgeAnalysis",
    "PyBridgePersistence",
    "PyMultiResolutionAnalysis",
    "PyBitDepthStats",
    "py_analyze_bit_depths",
    "py_select_optimal_bit_depth",
    "py_louvain_communities",
    "py_louvain_from_centroids",
    "py_build_knn_graph",
    "PyQovFile",
    "py_dense_search_batch",
    "PyQovSearcher",
]


def gaussian(n, d, seed=0):
    return (np.random.default_rng(seed).standard_normal((n, d)) * 2).astype(F32)


@pytest.fixture(scope="module")
def fitted():
    c = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
    c.fit(gaussian(60, 8))
    return c


def readout(c):
    return (
        c.get_bucket_ids().tolist(),
        c.get_bucket_sizes().tolist(),
        c.get_centroid_similarities().tobytes(),
        c.get_isolation_scores().tobytes(),
        c.get_stability_scores().tobytes(),
        c.get_hyperplanes().tobytes(),
        c.get_eigenvalues().tobytes(),
        str(c.report()),
    )


# ---- Registration ------------------------------------------------------------------------------


def test_registration_order():
    assert core.__name__ == "qov_native._core"
    assert core.__doc__ and "\n" not in core.__doc__.strip()
    names = [k for k in vars(core) if not k.startswith("__")]
    assert [k for k in names if k in REGISTRATION_ORDER] == REGISTRATION_ORDER
    # Besides the registered table, the module only adds its internal-error class.
    extra = [k for k in names if k not in REGISTRATION_ORDER]
    assert len(extra) == 1
    assert issubclass(getattr(core, extra[0]), BaseException)


def test_internal_error_derives_directly_from_base_exception():
    error = core.QovInternalError
    assert error.__bases__ == (BaseException,)
    assert not issubclass(error, Exception)


# ---- Text signatures and docstrings ------------------------------------------------------------

C = PyDensityClassifier
SIGNATURES = [
    (
        C,
        "PyDensityClassifier(embedding_dim, num_bits=14, seed=31, num_stability_seeds=0, "
        'skip_isolation=False, backend="auto")',
        "Density Classifier using PCA-based LSH",
    ),
    (C.fit, "fit($self, embeddings)", "Fit the classifier on embeddings (numpy array - FAST)"),
    (
        C.fit_list,
        "fit_list($self, embeddings)",
        "Fit the classifier on embeddings (list of lists - SLOW)",
    ),
    (
        C.fit_arrow,
        "fit_arrow($self, embeddings)",
        "Fit the classifier on embeddings (PyArrow FixedSizeListArray - ZERO COPY)",
    ),
    (
        C.fit_raw_pca,
        "fit_raw_pca($self, embeddings)",
        "Fit using PCA computed directly on the full dataset",
    ),
    (
        C.fit_with_hyperplanes,
        "fit_with_hyperplanes($self, embeddings, hyperplanes)",
        "Fit using pre-computed hyperplanes (e.g., from sklearn PCA)",
    ),
    (C.get_bucket_ids, "get_bucket_ids($self)", "Get bucket IDs for all items as a numpy array"),
    (C.get_bucket_id, "get_bucket_id($self, idx)", "Get bucket ID for a single item"),
    (
        C.get_bucket_sizes,
        "get_bucket_sizes($self)",
        "Get bucket sizes for all items as a numpy array",
    ),
    (
        C.get_centroid_similarities,
        "get_centroid_similarities($self)",
        "Get centroid similarities for all items as a numpy array (0-1)",
    ),
    (
        C.get_isolation_scores,
        "get_isolation_scores($self)",
        "Get isolation scores for all items as a numpy array",
    ),
    (
        C.get_stability_scores,
        "get_stability_scores($self)",
        "Get stability scores for all items as a numpy array (0-1, higher = more stable)",
    ),
    (C.is_fitted, "is_fitted($self)", "Check if classifier is fitted"),
    (C.report, "report($self)", "Get classification report"),
    (C.get_hyperplanes, "get_hyperplanes($self)", "Get PCA hyperplanes as a numpy 2D array"),
    (
        C.get_eigenvalues,
        "get_eigenvalues($self)",
        "Get PCA eigenvalues as a numpy array (per-component variance from power iteration).",
    ),
    (
        py_analyze_bit_depths,
        "py_analyze_bit_depths(embeddings, min_bits=8, max_bits=18, seed=42)",
        "Analyze multiple bit depths to find optimal LSH configuration",
    ),
    (
        py_select_optimal_bit_depth,
        "py_select_optimal_bit_depth(stats, target_mean_bucket=50.0, max_bucket=2000)",
        "Select optimal bit depth based on heuristics",
    ),
]


@pytest.mark.parametrize(
    "obj, text, first_line", SIGNATURES, ids=[s[1].split("(")[0] for s in SIGNATURES]
)
def test_text_signature_and_docstring(obj, text, first_line):
    assert obj.__name__ + obj.__text_signature__ == text
    # inspect parses the same names and defaults back; "$self" marks a positional-only self.
    inner = text[text.index("(") + 1 : -1].replace('"', "'")
    if inner.startswith("$self"):
        inner = "self, /" + inner[len("$self") :]
    assert str(inspect.signature(obj)) == f"({inner})"
    assert obj.__doc__.splitlines()[0] == first_line


def test_class_docstrings():
    doc = PyDensityClassifier.__doc__
    for metric in (
        "bucket_id",
        "bucket_size",
        "centroid_similarity",
        "isolation_score",
        "stability_score",
    ):
        assert metric in doc
    assert PyDensityReport.__doc__ == "Python wrapper for DensityReport"
    assert PyBitDepthStats.__doc__ == "Statistics for a single bit depth analysis"
    assert "None" in py_select_optimal_bit_depth.__doc__


# ---- Positional and keyword arguments ----------------------------------------------------------


def test_arguments_by_position_or_keyword():
    x = gaussian(40, 6)
    by_position = PyDensityClassifier(6, 4, 7, 2, False, "cpu")
    by_keyword = PyDensityClassifier(
        backend="cpu",
        skip_isolation=False,
        num_stability_seeds=2,
        seed=7,
        num_bits=4,
        embedding_dim=6,
    )
    by_position.fit(x)
    by_keyword.fit(embeddings=x)
    assert readout(by_position) == readout(by_keyword)
    assert by_keyword.get_bucket_id(idx=3) == by_position.get_bucket_id(3)

    a = py_analyze_bit_depths(x, 3, 5, 9)
    b = py_analyze_bit_depths(seed=9, max_bits=5, embeddings=x, min_bits=3)
    assert [repr(s) for s in a] == [repr(s) for s in b]
    assert py_select_optimal_bit_depth(a, 1.0, 100) == py_select_optimal_bit_depth(
        max_bucket=100, stats=a, target_mean_bucket=1.0
    )


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c, x: PyDensityClassifier(), id="ctor-missing"),
        pytest.param(lambda c, x: PyDensityClassifier(8, bits=3), id="ctor-unknown"),
        pytest.param(lambda c, x: PyDensityClassifier(8, embedding_dim=8), id="ctor-duplicated"),
        pytest.param(
            lambda c, x: PyDensityClassifier(8, 14, 31, 0, False, "auto", 1), id="ctor-too-many"
        ),
        pytest.param(lambda c, x: c.fit(), id="fit-missing"),
        pytest.param(lambda c, x: c.fit(x, embeddings=x), id="fit-duplicated"),
        pytest.param(lambda c, x: c.fit(x, x), id="fit-too-many"),
        pytest.param(lambda c, x: c.fit(data=x), id="fit-unknown"),
        pytest.param(lambda c, x: c.fit_list(), id="fit_list-missing"),
        pytest.param(lambda c, x: c.fit_arrow(), id="fit_arrow-missing"),
        pytest.param(lambda c, x: c.fit_with_hyperplanes(x), id="planes-missing"),
        pytest.param(lambda c, x: c.fit_with_hyperplanes(x, hyperplane=x), id="planes-unknown"),
        pytest.param(lambda c, x: c.get_bucket_id(), id="get_bucket_id-missing"),
        pytest.param(lambda c, x: c.get_bucket_id(0, idx=0), id="get_bucket_id-duplicated"),
        pytest.param(lambda c, x: c.get_bucket_ids(0), id="getter-extra"),
        pytest.param(lambda c, x: c.report(full=True), id="report-keyword"),
        pytest.param(lambda c, x: py_analyze_bit_depths(), id="analyze-missing"),
        pytest.param(lambda c, x: py_analyze_bit_depths(x, bits=3), id="analyze-unknown"),
        pytest.param(lambda c, x: py_analyze_bit_depths(x, 3, min_bits=3), id="analyze-duplicated"),
        pytest.param(lambda c, x: py_select_optimal_bit_depth(), id="select-missing"),
        pytest.param(lambda c, x: py_select_optimal_bit_depth([], target=1.0), id="select-unknown"),
    ],
)
def test_argument_binding_errors(fitted, call):
    with pytest.raises(TypeError):
        call(fitted, gaussian(5, 8))


# ---- Conversion of arrays ----------------------------------------------------------------------

BAD_MATRICES = [
    pytest.param(gaussian(5, 8).astype(np.float64), id="float64"),
    pytest.param(gaussian(5, 8).astype(np.float16), id="float16"),
    pytest.param(np.ones((5, 8), np.int32), id="int32"),
    pytest.param(gaussian(1, 8)[0], id="1-d"),
    pytest.param(gaussian(5, 8)[None], id="3-d"),
    pytest.param(gaussian(5, 8).tolist(), id="list"),
    pytest.param(None, id="None"),
]


@pytest.mark.parametrize("bad", BAD_MATRICES)
@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c, a: c.fit(a), "embeddings"),
        (lambda c, a: c.fit_raw_pca(a), "embeddings"),
        (lambda c, a: c.fit_with_hyperplanes(a, gaussian(2, 8)), "embeddings"),
        (lambda c, a: c.fit_with_hyperplanes(gaussian(5, 8), a), "hyperplanes"),
        (lambda c, a: c.fit_with_hyperplanes(a, a), "embeddings"),  # converted in order
        (lambda c, a: py_analyze_bit_depths(a), "embeddings"),
    ],
    ids=["fit", "fit_raw_pca", "planes-embeddings", "planes-hyperplanes", "planes-both", "analyze"],
)
def test_wrong_arrays_raise_type_error_naming_the_argument(bad, call, name):
    c = PyDensityClassifier(8)
    with pytest.raises(TypeError) as err:
        call(c, bad)
    assert name in str(err.value)
    if name == "embeddings":
        assert "hyperplanes" not in str(err.value)
    assert not c.is_fitted()


def non_contiguous_views(x):
    """Views of the same logical matrix in layouts other than C order."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1]), F32)
    wide[:, ::2] = x
    tall = np.zeros((2 * x.shape[0], x.shape[1]), F32)
    tall[::2] = x
    reversed_rows = x[::-1].copy()[::-1]
    return {
        "fortran": np.asfortranarray(x),
        "column stride": wide[:, ::2],
        "row stride": tall[::2],
        "negative stride": reversed_rows,
    }


@pytest.mark.parametrize("layout", ["fortran", "column stride", "row stride", "negative stride"])
def test_other_layouts_are_fitted_like_their_c_ordered_copy(layout):
    x = gaussian(50, 8, seed=5)
    view = non_contiguous_views(x)[layout]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(view, x)
    planes = gaussian(3, 8, seed=6)

    for fit in (
        lambda c, a: c.fit(a),
        lambda c, a: c.fit_raw_pca(a),
        lambda c, a: c.fit_with_hyperplanes(a, planes),
        lambda c, a: c.fit_with_hyperplanes(x, a[:3]),
    ):
        expected = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
        got = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
        fit(expected, x)
        fit(got, view)
        assert readout(got) == readout(expected)
    np.testing.assert_array_equal(view, x)  # the input is only read


def test_read_only_array_is_accepted():
    x = gaussian(30, 8)
    frozen = x.copy()
    frozen.flags.writeable = False
    a, b = PyDensityClassifier(8, num_bits=3), PyDensityClassifier(8, num_bits=3)
    a.fit(x)
    b.fit(frozen)
    assert readout(a) == readout(b)


@pytest.mark.parametrize("layout", ["fortran", "column stride", "row stride", "negative stride"])
def test_analyze_bit_depths_refuses_non_contiguous(layout):
    view = non_contiguous_views(gaussian(20, 8))[layout]
    with pytest.raises(ValueError) as err:
        py_analyze_bit_depths(view, min_bits=3, max_bits=4)
    assert str(err.value) == "Array must be contiguous"


def test_empty_array_counts_as_contiguous():
    empty_view = np.asfortranarray(gaussian(6, 8))[:0]
    with pytest.raises(ValueError) as err:
        py_analyze_bit_depths(empty_view)
    assert str(err.value) == "Embeddings cannot be empty"


# ---- Conversion of scalars, booleans, strings and lists ----------------------------------------


@pytest.mark.parametrize(
    "call, name",
    [
        pytest.param(lambda c: c.get_bucket_id(-1), "idx", id="idx-negative"),
        pytest.param(lambda c: c.get_bucket_id(2**64), "idx", id="idx-too-large"),
        pytest.param(
            lambda c: PyDensityClassifier(-1), "embedding_dim", id="embedding_dim-negative"
        ),
        pytest.param(
            lambda c: PyDensityClassifier(8, num_bits=-1), "num_bits", id="num_bits-negative"
        ),
        pytest.param(
            lambda c: PyDensityClassifier(8, num_bits=2**64), "num_bits", id="num_bits-too-large"
        ),
        pytest.param(lambda c: PyDensityClassifier(8, seed=-1), "seed", id="seed-negative"),
        pytest.param(lambda c: PyDensityClassifier(8, seed=2**64), "seed", id="seed-too-large"),
        pytest.param(
            lambda c: PyDensityClassifier(8, num_stability_seeds=-2),
            "num_stability_seeds",
            id="runs-negative",
        ),
        pytest.param(
            lambda c: py_analyze_bit_depths(gaussian(5, 8), min_bits=-1), "min_bits", id="min_bits"
        ),
        pytest.param(
            lambda c: py_analyze_bit_depths(gaussian(5, 8), max_bits=-1), "max_bits", id="max_bits"
        ),
        pytest.param(
            lambda c: py_analyze_bit_depths(gaussian(5, 8), seed=2**64), "seed", id="analyze-seed"
        ),
        pytest.param(
            lambda c: py_select_optimal_bit_depth([], max_bucket=-1), "max_bucket", id="max_bucket"
        ),
        pytest.param(
            lambda c: py_select_optimal_bit_depth([], max_bucket=2**64),
            "max_bucket",
            id="max_bucket-too-large",
        ),
    ],
)
def test_out_of_range_unsigned_raise_overflow_error(fitted, call, name):
    with pytest.raises(OverflowError) as err:
        call(fitted)
    assert name in str(err.value)


def test_unsigned_limits_are_accepted(fitted):
    assert fitted.get_bucket_id(2**64 - 1) is None
    c = PyDensityClassifier(8, num_bits=3, seed=2**64 - 1)
    c.fit(gaussian(10, 8))
    assert c.is_fitted()
    assert py_select_optimal_bit_depth([], max_bucket=2**64 - 1) is None
    assert fitted.get_bucket_id(np.uint64(2)) == fitted.get_bucket_ids()[2]


@pytest.mark.parametrize(
    "call, name",
    [
        pytest.param(
            lambda: PyDensityClassifier(8, skip_isolation=1), "skip_isolation", id="skip-int"
        ),
        pytest.param(
            lambda: PyDensityClassifier(8, skip_isolation=0), "skip_isolation", id="skip-zero"
        ),
        pytest.param(
            lambda: PyDensityClassifier(8, skip_isolation="yes"), "skip_isolation", id="skip-str"
        ),
        pytest.param(
            lambda: PyDensityClassifier(8, num_bits=14.0), "num_bits", id="num_bits-float"
        ),
        pytest.param(lambda: PyDensityClassifier(8, seed="31"), "seed", id="seed-str"),
        pytest.param(lambda: PyDensityClassifier(8.0), "embedding_dim", id="embedding_dim-float"),
        pytest.param(lambda: PyDensityClassifier(8, backend=b"cpu"), "backend", id="backend-bytes"),
        pytest.param(lambda: PyDensityClassifier(8, backend=None), "backend", id="backend-None"),
        pytest.param(
            lambda: py_select_optimal_bit_depth([], target_mean_bucket="50"),
            "target_mean_bucket",
            id="target-str",
        ),
    ],
)
def test_wrong_scalar_types_raise_type_error(call, name):
    with pytest.raises(TypeError) as err:
        call()
    assert name in str(err.value)


@pytest.mark.parametrize(
    "call, error",
    [
        # Conversions run in signature order, and all of them before any value check.
        pytest.param(lambda: PyDensityClassifier(-1, num_bits="x"), OverflowError, id="ctor-first"),
        pytest.param(
            lambda: PyDensityClassifier(8, seed=-1, skip_isolation=1), OverflowError, id="ctor-seed"
        ),
        pytest.param(
            lambda: PyDensityClassifier(8, skip_isolation=1, backend="gpu"),
            TypeError,
            id="ctor-bool",
        ),
        pytest.param(lambda: PyDensityClassifier(0, backend=7), TypeError, id="ctor-backend-type"),
        pytest.param(
            lambda: py_select_optimal_bit_depth("x", max_bucket=-1), TypeError, id="select-stats"
        ),
        pytest.param(
            lambda: py_analyze_bit_depths(np.zeros((0, 8), F32), seed=-1),
            OverflowError,
            id="analyze-seed",
        ),
    ],
)
def test_conversion_order(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "flag, skipped",
    [(True, True), (False, False), (np.bool_(True), True), (np.bool_(False), False)],
)
def test_booleans_and_numpy_booleans(flag, skipped):
    c = PyDensityClassifier(8, num_bits=3, skip_isolation=flag)
    c.fit(gaussian(30, 8))
    assert bool(c.get_isolation_scores().any()) is not skipped


def test_float_parameter_takes_int_and_float():
    records = py_analyze_bit_depths(gaussian(30, 8), min_bits=2, max_bits=5)
    assert py_select_optimal_bit_depth(records, 3) == py_select_optimal_bit_depth(records, 3.0)
    assert py_select_optimal_bit_depth(records, np.float64(3.0)) == py_select_optimal_bit_depth(
        records, 3.0
    )


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param("abcdefgh", id="str"),
        pytest.param(b"abcdefgh", id="bytes"),
        pytest.param(["abcdefgh"], id="row-str"),
        pytest.param([[1.0] * 7 + ["x"]], id="element-str"),
        pytest.param([[1.0] * 7 + [None]], id="element-None"),
        pytest.param(42, id="int"),
        pytest.param([1.0] * 8, id="flat-list"),
    ],
)
def test_fit_list_refuses_non_numeric_sequences(rows):
    c = PyDensityClassifier(8)
    with pytest.raises(TypeError):
        c.fit_list(rows)
    assert not c.is_fitted()


@pytest.mark.parametrize(
    "stats",
    [
        pytest.param("records", id="str"),
        pytest.param([1, 2], id="ints"),
        pytest.param(None, id="None"),
    ],
)
def test_select_refuses_other_elements(stats):
    with pytest.raises(TypeError):
        py_select_optimal_bit_depth(stats)


# ---- Result classes and returned values --------------------------------------------------------


@pytest.mark.parametrize(
    "name",
    [
        "PyDensityReport",
        "PyBitDepthStats",
        "PyBridgeAnalysis",
        "PyBridgePersistence",
        "PyMultiResolutionAnalysis",
    ],
)
def test_result_classes_cannot_be_instantiated(name):
    if not hasattr(core, name):
        pytest.skip(f"{name} is not registered yet")
    with pytest.raises(TypeError):
        getattr(core, name)()


def test_result_attributes_are_read_only(fitted):
    report = fitted.report()
    stats = py_analyze_bit_depths(gaussian(10, 8), min_bits=3, max_bits=4)[0]
    for obj, name in ((report, "corpus_size"), (report, "mean_bucket_size"), (stats, "bits")):
        before = getattr(obj, name)
        with pytest.raises(AttributeError):
            setattr(obj, name, 7)
        assert getattr(obj, name) == before


ARRAY_GETTERS = [
    ("get_bucket_ids", np.uint64, 1),
    ("get_bucket_sizes", np.uint32, 1),
    ("get_centroid_similarities", np.float32, 1),
    ("get_isolation_scores", np.float32, 1),
    ("get_stability_scores", np.float32, 1),
    ("get_eigenvalues", np.float32, 1),
    ("get_hyperplanes", np.float32, 2),
]


@pytest.mark.parametrize("getter, dtype, ndim", ARRAY_GETTERS, ids=[g[0] for g in ARRAY_GETTERS])
def test_returned_arrays_are_fresh_typed_copies(fitted, getter, dtype, ndim):
    first = getattr(fitted, getter)()
    assert first.dtype == dtype
    assert first.ndim == ndim
    assert first.flags.c_contiguous and first.flags.writeable
    assert first.size > 0
    kept = first.copy()
    first[...] = 7
    second = getattr(fitted, getter)()
    np.testing.assert_array_equal(second, kept)
    assert not np.shares_memory(first, second)


def test_scalar_results_are_python_types(fitted):
    assert type(fitted.get_bucket_id(0)) is int
    assert fitted.is_fitted() is True
    assert fitted.fit(gaussian(60, 8)) is None
    assert fitted.fit_list(gaussian(60, 8).tolist()) is None
    report = fitted.report()
    assert type(report.corpus_size) is int and type(report.mean_bucket_size) is float
