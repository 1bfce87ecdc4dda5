"""fit_raw_pca, fit_with_hyperplanes and the hyperplane and eigenvalue getters."""

import numpy as np
import pytest

from qov_native import PyDensityClassifier

from conftest import _testing

F32 = np.float32
NOT_FITTED = "Classifier not fitted. Call fit() first."


def gaussian(n, d, seed=0, scale=2.0):
    return (np.random.default_rng(seed).standard_normal((n, d)) * scale).astype(F32)


def check_finishing_steps(c, x, ids, reference):
    """Ids as given, then sizes, similarities and default scores from the normalised rows."""
    np.testing.assert_array_equal(c.get_bucket_ids(), ids)
    sizes, sims = reference.sizes_and_similarities(x, ids)
    np.testing.assert_array_equal(c.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(c.get_centroid_similarities(), sims)
    assert c.report().num_buckets == len(reference.groups(ids))


# ---- fit_raw_pca -------------------------------------------------------------------------------


@pytest.mark.parametrize("n", [1, 10, 14])
def test_raw_pca_with_too_few_rows_uses_the_seeds_random_planes(reference, n):
    raw = gaussian(n, 20, seed=n)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(20, seed=77)
    c.fit_raw_pca(raw)
    planes = _testing.random_hyperplanes(20, 77, 14)
    np.testing.assert_array_equal(c.get_hyperplanes(), planes)
    eig = c.get_eigenvalues()
    assert eig.shape == (0,) and eig.dtype == np.float32
    assert c.report().stage1_variance_explained == 0.0
    check_finishing_steps(c, x, _testing.hash_embeddings(x, planes), reference)
    np.testing.assert_array_equal(
        c.get_isolation_scores(), reference.isolation_from(x, list(range(n)))
    )


@pytest.mark.parametrize(
    "n, d, bits",
    [
        (15, 20, 14),  # one row more than the bits: the PCA runs
        (60, 20, 6),
        (60, 4, 6),  # fewer dimensions than bits: 4 components, ids of 4 bits
    ],
)
def test_raw_pca_on_all_rows(reference, n, d, bits):
    raw = gaussian(n, d, seed=d)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(d, num_bits=bits, seed=5, num_stability_seeds=2)
    c.fit_raw_pca(raw)
    planes, share, eig = _testing.compute_pca(x, bits, 5, d)
    assert planes.shape == (min(d, bits), d)
    np.testing.assert_array_equal(c.get_hyperplanes(), planes)
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert c.report().stage1_variance_explained == share
    assert 0.0 < share <= 1.0
    ids = _testing.hash_embeddings(x, planes)
    assert int(ids.max()) < 2 ** min(d, bits)
    check_finishing_steps(c, x, ids, reference)
    # Stability runs rebuild the default two-stage hash with the constructor's bit count.
    np.testing.assert_array_equal(c.get_stability_scores(), reference.stability(x, d, bits, 5, 2))


def test_raw_pca_input_messages():
    c = PyDensityClassifier(384)
    with pytest.raises(ValueError, match=r"^Embeddings cannot be empty$"):
        c.fit_raw_pca(np.zeros((0, 128), F32))
    with pytest.raises(ValueError, match=r"^Embedding dimension mismatch: expected 384, got 128$"):
        c.fit_raw_pca(gaussian(10, 128))
    assert not c.is_fitted()


# ---- fit_with_hyperplanes ----------------------------------------------------------------------


def test_given_planes_are_used_and_returned_unchanged(reference):
    raw = gaussian(40, 8, seed=1)
    x = reference.normalise_rows(raw)
    planes = gaussian(3, 8, seed=2, scale=3.0)  # deliberately not unit length
    c = PyDensityClassifier(8, num_bits=14, skip_isolation=True)
    c.fit_with_hyperplanes(raw, planes)

    returned = c.get_hyperplanes()
    assert returned.dtype == np.float32
    np.testing.assert_array_equal(returned, planes)
    # Bit j is set when the projection on row j is strictly positive.
    proj = x.astype(np.float64) @ planes.astype(np.float64).T
    assert np.abs(proj).min() > 1e-4  # no row near a plane, so the float64 signs are the signs
    ids = ((proj > 0) * (1 << np.arange(3))).sum(axis=1).astype(np.uint64)
    assert int(ids.max()) < 8
    check_finishing_steps(c, x, ids, reference)
    assert c.report().stage1_variance_explained == 0.0


def test_given_planes_set_the_bit_count(reference):
    x = gaussian(80, 8, seed=3)
    c = PyDensityClassifier(8, num_bits=14, seed=4, skip_isolation=True)
    c.fit_with_hyperplanes(x, gaussian(3, 8, seed=5))
    # The next default fit hashes with 3 bits, exactly like a classifier built with num_bits=3.
    c.fit(x)
    three = PyDensityClassifier(8, num_bits=3, seed=4, skip_isolation=True)
    three.fit(x)
    np.testing.assert_array_equal(c.get_bucket_ids(), three.get_bucket_ids())
    np.testing.assert_array_equal(c.get_hyperplanes(), three.get_hyperplanes())
    assert c.get_hyperplanes().shape[0] <= 3 and int(c.get_bucket_ids().max()) < 8


def test_stability_runs_use_the_given_bit_count(reference):
    raw = gaussian(120, 8, seed=6)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(8, num_bits=14, seed=8, num_stability_seeds=3)
    c.fit_with_hyperplanes(raw, gaussian(4, 8, seed=7))
    np.testing.assert_array_equal(c.get_stability_scores(), reference.stability(x, 8, 4, 8, 3))


def test_zero_planes_put_everything_in_bucket_zero():
    x = gaussian(12, 8)
    c = PyDensityClassifier(8, num_stability_seeds=2)
    c.fit_with_hyperplanes(x, np.zeros((0, 8), F32))
    assert c.get_bucket_ids().tolist() == [0] * 12
    assert c.get_bucket_sizes().tolist() == [12] * 12
    assert c.report().num_buckets == 1
    assert c.get_hyperplanes().shape == (0, 0)
    assert c.get_hyperplanes().dtype == np.float32
    # num_bits is now 0: the stability runs and a later default fit hash with no planes.
    assert c.get_stability_scores().tolist() == [1.0] * 12
    c.fit(x)
    assert c.get_bucket_ids().tolist() == [0] * 12


def test_sixty_four_planes_use_the_top_bit():
    x = gaussian(50, 8, seed=9)
    planes = np.zeros((64, 8), F32)
    planes[63, 0] = 1.0  # only the last row separates anything
    c = PyDensityClassifier(8, skip_isolation=True)
    c.fit_with_hyperplanes(x, planes)
    expected = np.where(x[:, 0] > 0, np.uint64(1 << 63), np.uint64(0))
    np.testing.assert_array_equal(c.get_bucket_ids(), expected)


@pytest.mark.parametrize(
    "embeddings, planes, message",
    [
        (
            gaussian(5, 384),
            gaussian(3, 383),
            "Hyperplane dimension mismatch: expected 384, got 383",
        ),
        (
            gaussian(5, 384),
            np.zeros((0, 383), F32),
            "Hyperplane dimension mismatch: expected 384, got 383",
        ),
        (np.zeros((0, 384), F32), gaussian(3, 383), "Embeddings cannot be empty"),
        (gaussian(5, 100), gaussian(3, 383), "Embedding dimension mismatch: expected 384, got 100"),
    ],
)
def test_given_planes_messages(embeddings, planes, message):
    c = PyDensityClassifier(384)
    with pytest.raises(ValueError) as err:
        c.fit_with_hyperplanes(embeddings, planes)
    assert str(err.value) == message
    assert not c.is_fitted()


def test_too_many_planes_are_refused():
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError):
        c.fit_with_hyperplanes(gaussian(5, 8), gaussian(65, 8))
    assert not c.is_fitted()


def test_given_planes_leave_the_eigenvalues_alone():
    x = gaussian(80, 8, seed=10)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    eig = c.get_eigenvalues()
    assert eig.size == 4
    c.fit_with_hyperplanes(x, gaussian(2, 8))
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert c.report().stage1_variance_explained == 0.0

    fresh = PyDensityClassifier(8)
    fresh.fit_with_hyperplanes(x, gaussian(2, 8))
    assert fresh.get_eigenvalues().shape == (0,)


# ---- Getters -----------------------------------------------------------------------------------


@pytest.mark.parametrize("getter", ["get_hyperplanes", "get_eigenvalues"])
def test_plane_getters_need_a_fit(getter):
    with pytest.raises(ValueError) as err:
        getattr(PyDensityClassifier(8), getter)()
    assert str(err.value) == NOT_FITTED


DOCSTRINGS = {
    "fit_raw_pca": [
        "Fit using PCA computed directly on the full dataset",
        "",
        "Skips the random-hash \u2192 centroid approximation. Gives better hyperplane",
        "quality than the default centroid-PCA approach.",
        "",
        "# Arguments",
        "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim), float32",
    ],
    "fit_with_hyperplanes": [
        "Fit using pre-computed hyperplanes (e.g., from sklearn PCA)",
        "",
        "Skips the random-hash \u2192 centroid \u2192 PCA pipeline. Accepts externally",
        "computed hyperplanes and only does bucketing + centroid similarity.",
        "",
        "# Arguments",
        "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim), float32",
        "* `hyperplanes` - 2D numpy array of shape (num_bits, embedding_dim), float32",
    ],
    "get_hyperplanes": [
        "Get PCA hyperplanes as a numpy 2D array",
        "",
        "Shape: (num_bits, embedding_dim).",
        "Returns None if no hyperplanes available.",
    ],
    "get_eigenvalues": [
        "Get PCA eigenvalues as a numpy array (per-component variance from power iteration).",
        "",
        "Length = num_bits. Empty array if classifier used random hyperplanes (no PCA).",
    ],
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstring_bodies(name):
    assert getattr(PyDensityClassifier, name).__doc__.split("\n") == DOCSTRINGS[name]
