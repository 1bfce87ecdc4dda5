"""The alternative fits: ITQ, ensemble, iterative, recursive and hierarchical.

Expected values come from NumPy re-derivations of each fit written here on top of the `reference`
fixture (ordered float32 sums, centroids, the default fit's stage 1) and the kernel test module
(random hyperplanes, the sign hash, the PCA step and raw generator draws), and for the ITQ
rotation from a float64 NumPy singular value decomposition.
"""

import textwrap

import numpy as np
import pytest

from qov_native import PyDensityClassifier
from qov_native.datasets import clustered_embeddings

from conftest import _testing, npz_with_one_and_default_workers

F32 = np.float32
U64 = (1 << 64) - 1
EMPTY = "Embeddings cannot be empty"


def gaussian(n, d, seed=0, scale=3.0):
    return (np.random.default_rng(seed).standard_normal((n, d)) * scale).astype(F32)


def clustered(n, d, seed=7):
    return clustered_embeddings(n=n, dim=d, clusters=12, spread=0.6, seed=seed)


def state(c):
    """Everything a caller can read from a classifier."""
    if not c.is_fitted():
        return ("unfitted", repr(c))
    planes = c.get_hyperplanes()
    return (
        repr(c),
        str(c.report()),
        c.get_bucket_ids().tolist(),
        c.get_bucket_sizes().tolist(),
        c.get_centroid_similarities().tobytes(),
        c.get_isolation_scores().tobytes(),
        c.get_stability_scores().tobytes(),
        c.get_eigenvalues().tobytes(),
        None if planes is None else (planes.shape, planes.tobytes()),
    )


def probe_num_bits(c, dim):
    """The classifier's num_bits, read off a default fit of one row (which keeps num_bits random
    hyperplanes). This refits the classifier."""
    c.fit(gaussian(1, dim, seed=99))
    return c.get_hyperplanes().shape[0]


def share_of(c):
    return c.report().stage1_variance_explained


def assert_finished(reference, c, x, ids, skip_isolation=True, stability=None):
    """Finishing steps on the final ids: ids, groups, sizes, similarities and the scores."""
    n = x.shape[0]
    got = c.get_bucket_ids()
    np.testing.assert_array_equal(got, ids)
    sizes, sims = reference.sizes_and_similarities(x, ids)
    np.testing.assert_array_equal(c.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(c.get_centroid_similarities(), sims)
    assert c.report().num_buckets == len(reference.groups(ids))
    if skip_isolation:
        np.testing.assert_array_equal(c.get_isolation_scores(), np.zeros(n, F32))
    else:
        assert n <= 1000  # the whole collection is the reference sample
        np.testing.assert_array_equal(
            c.get_isolation_scores(), reference.isolation_from(x, list(range(n)))
        )
    if stability is not None:
        np.testing.assert_array_equal(c.get_stability_scores(), stability)


def unit_rows(reference, planes):
    """Rows scaled to unit length with an ordered float32 sum of squares (zero rows kept)."""
    return reference.normalise_rows(np.asarray(planes, F32))


def centroid_block(reference, x, ids, min_size):
    groups = [m for m in reference.groups(ids).values() if len(m) >= min_size]
    block = np.array([reference.centroid(x, m) for m in groups], F32)
    return block.reshape(len(groups), x.shape[1])


# ---- Refused arguments ------------------------------------------------------------------------

TOO_FEW = (
    "{} needs 14 hyperplanes, but the PCA yields only 8 (embedding_dim is smaller than num_bits)"
)
NO_BITS = "ITQ needs at least one bit when max_iterations >= 1"
NOT_FINITE = "ITQ needs finite embeddings: row {} holds a NaN or infinite value"
RECURSIVE_LIMIT = (
    "fit_recursive needs max_depth * bits_per_level <= 64 (the bits of every level must fit in a "
    "64-bit bucket id), got {} * {}"
)
HIERARCHICAL_LIMIT = (
    "fit_hierarchical needs coarse_bits + fine_bits <= 64 (both ids must fit in a 64-bit bucket "
    "id), got {} + {}"
)


def with_bad_value(row, value, d=8):
    x = gaussian(40, d, seed=2)
    x[row, 5] = value
    return x


# Stage 1 of 300 Gaussian rows in 8 dimensions with 14 random planes yields far more than 14
# buckets of two or more members, so its PCA runs and gives only 8 directions.
WIDE = gaussian(300, 8, seed=1)
NONE = np.zeros((0, 8), F32)
WIDTH_7 = "Embedding dimension mismatch: expected 8, got 7"

# (num_bits of the classifier, method, arguments, message)
REFUSED = {
    "itq-pca-rows": (14, "fit_itq", (WIDE,), TOO_FEW.format("fit_itq")),
    # F = R^T H needs num_bits rows in H even without a rotation step.
    "itq-pca-rows-0": (14, "fit_itq", (WIDE, 0), TOO_FEW.format("fit_itq")),
    "ens-2": (14, "fit_ensemble", (WIDE, 2), TOO_FEW.format("fit_ensemble")),
    "ens-5": (14, "fit_ensemble", (WIDE,), TOO_FEW.format("fit_ensemble")),
    "iter": (14, "fit_iterative", (WIDE, 1), TOO_FEW.format("fit_iterative")),
    "itq-no-bits": (0, "fit_itq", (WIDE, 1), NO_BITS),
    "itq-nan": (4, "fit_itq", (with_bad_value(3, np.nan),), NOT_FINITE.format(3)),
    "itq-inf": (4, "fit_itq", (with_bad_value(0, np.inf), 1), NOT_FINITE.format(0)),
    "itq-minus-inf": (4, "fit_itq", (with_bad_value(39, -np.inf), 2), NOT_FINITE.format(39)),
    "rec-68": (4, "fit_recursive", (WIDE, 4, 17), RECURSIVE_LIMIT.format(17, 4)),
    "rec-65x1": (4, "fit_recursive", (WIDE, 65, 1), RECURSIVE_LIMIT.format(1, 65)),
    # Products and sums that wrap around 2^64 are refused too.
    "rec-product-wraps": (4, "fit_recursive", (WIDE, 2**63, 2), RECURSIVE_LIMIT.format(2, 2**63)),
    "rec-huge-depth": (4, "fit_recursive", (WIDE, 2, 2**63), RECURSIVE_LIMIT.format(2**63, 2)),
    "hier-65": (4, "fit_hierarchical", (WIDE, 60, 5), HIERARCHICAL_LIMIT.format(60, 5)),
    "hier-coarse-65": (4, "fit_hierarchical", (WIDE, 65, 0), HIERARCHICAL_LIMIT.format(65, 0)),
    "hier-sum-wraps": (4, "fit_hierarchical", (WIDE, 2, U64), HIERARCHICAL_LIMIT.format(2, U64)),
    "hier-huge-coarse": (4, "fit_hierarchical", (WIDE, U64, 2), HIERARCHICAL_LIMIT.format(U64, 2)),
    # The shape checks come first.
    "itq-width-first": (4, "fit_itq", (with_bad_value(3, np.nan, d=7),), WIDTH_7),
    "rec-empty-first": (4, "fit_recursive", (NONE, 4, 17), EMPTY),
    "hier-empty-first": (4, "fit_hierarchical", (NONE, 60, 5), EMPTY),
    "ens-empty-zero-seeds": (4, "fit_ensemble", (NONE, 0), EMPTY),
}


@pytest.mark.parametrize("num_bits, method, args, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments_leave_the_classifier_unchanged(num_bits, method, args, message):
    c = PyDensityClassifier(8, num_bits=num_bits, num_stability_seeds=2)
    with pytest.raises(ValueError) as err:
        getattr(c, method)(*args)
    assert str(err.value) == message
    assert not c.is_fitted()

    base = gaussian(60, 8, seed=5)
    c.fit(base)
    before = state(c)
    with pytest.raises(ValueError) as err:
        getattr(c, method)(*args)
    assert str(err.value) == message
    assert state(c) == before
    # num_bits is untouched as well: the same default fit again gives the same state.
    c.fit(base)
    assert state(c) == before


# (num_bits of the classifier, method, arguments, num_bits after the fit)
ACCEPTED = {
    # Stage 1 keeps its 14 random planes: the rotation and the perturbations are defined.
    "itq-random-stage1": (14, "fit_itq", (gaussian(5, 8),), 14),
    "ens-random-stage1": (14, "fit_ensemble", (gaussian(5, 8),), 14),
    # Nothing reads rows beyond those the PCA produced.
    "ens-one-hashing": (14, "fit_ensemble", (WIDE, 1), 14),
    "iter-no-iteration": (14, "fit_iterative", (WIDE, 0), 14),
    "itq-no-bits-no-iteration": (0, "fit_itq", (WIDE, 0), 0),
    # num_bits counts the levels that ran: with min_bucket_size 0 all sixteen do.
    "rec-64": (4, "fit_recursive", (WIDE, 4, 16, 0), 64),
    "rec-64x1": (4, "fit_recursive", (WIDE, 64, 1), 64),
    "rec-zero-bits": (4, "fit_recursive", (WIDE, 0, 1000), 0),
    "hier-60-4": (4, "fit_hierarchical", (WIDE, 60, 4), 64),
    "hier-0-64": (4, "fit_hierarchical", (WIDE, 0, 64), 64),
}


@pytest.mark.parametrize("num_bits, method, args, expected_bits", ACCEPTED.values(),
                         ids=ACCEPTED.keys())
def test_limits_that_are_still_accepted(num_bits, method, args, expected_bits):
    c = PyDensityClassifier(8, num_bits=num_bits, skip_isolation=True)
    getattr(c, method)(*args)
    assert c.is_fitted()
    ids = c.get_bucket_ids()
    assert ids.shape == (len(ids),) and len(ids) > 0
    if expected_bits < 64:
        assert int(ids.max()) < 2**expected_bits
    assert probe_num_bits(c, 8) == expected_bits


# ---- ITQ ---------------------------------------------------------------------------------------


def quantisation_error(p):
    return float(((np.where(p >= 0, 1.0, -1.0) - p) ** 2).sum())


def itq_reference(v, iterations):
    """ITQ rotation in float64 from the float32 projections V."""
    v = v.astype(np.float64)
    r = np.eye(v.shape[1])
    for _ in range(iterations):
        b = np.where(v @ r >= 0, 1.0, -1.0)
        u, _, yt = np.linalg.svd(v.T @ b)
        r = u @ yt
    return r


@pytest.mark.parametrize(
    "n, d, bits, pca",
    [(300, 16, 6, True), (5, 16, 14, False), (200, 6, 6, True)],
    ids=["pca-stage1", "random-stage1", "bits-equal-dim"],
)
def test_itq_without_iterations_keeps_stage1(reference, n, d, bits, pca):
    raw = clustered(n, d)
    x = reference.normalise_rows(raw)
    ref = reference.two_stage(x, d, bits, 31)
    assert ref.pca is pca
    c = PyDensityClassifier(d, num_bits=bits, skip_isolation=True)
    c.fit_itq(raw, max_iterations=0)
    planes = c.get_hyperplanes()
    expected = unit_rows(reference, ref.planes)
    np.testing.assert_allclose(planes, expected, rtol=1e-5, atol=1e-6)
    if not pca:
        np.testing.assert_array_equal(planes, expected)
        assert c.get_eigenvalues().shape == (0,)
        assert share_of(c) == 0.0
    else:
        np.testing.assert_allclose(c.get_eigenvalues(), ref.eigenvalues, rtol=1e-5)
        assert share_of(c) == pytest.approx(ref.share, rel=1e-6)
    assert_finished(reference, c, x, _testing.hash_embeddings(x, planes))
    np.testing.assert_array_equal(c.get_bucket_ids(), ref.ids)


@pytest.mark.parametrize("iterations", [1, 3, 20])
def test_itq_rotation_matches_numpy(reference, iterations):
    n, d, bits = 400, 16, 5
    raw = clustered(n, d, seed=3)
    x = reference.normalise_rows(raw)
    ref = reference.two_stage(x, d, bits, 31)
    assert ref.pca
    c = PyDensityClassifier(d, num_bits=bits, num_stability_seeds=3)
    c.fit_itq(raw, max_iterations=iterations)

    h = ref.planes.astype(np.float64)
    v = (x @ ref.planes.T).astype(F32)
    rot = itq_reference(v, iterations)
    f = rot.T @ h
    f /= np.linalg.norm(f, axis=1, keepdims=True)
    planes = c.get_hyperplanes()
    assert planes.shape == (bits, d)
    np.testing.assert_allclose(planes, f, atol=2e-4)
    np.testing.assert_allclose(np.linalg.norm(planes.astype(np.float64), axis=1), 1.0, atol=1e-6)
    assert not np.allclose(planes, ref.planes, atol=1e-3)  # the rotation did something

    # The final hash is the sign pattern of V.R; hashing with the stored planes reproduces it.
    ids = c.get_bucket_ids()
    np.testing.assert_array_equal(ids, _testing.hash_embeddings(x, planes))
    z = v.astype(np.float64) @ rot
    clear = np.abs(z).min(axis=1) > 1e-3
    assert clear.mean() > 0.9
    codes = ((z > 0) << np.arange(bits)).sum(axis=1).astype(np.uint64)
    np.testing.assert_array_equal(ids[clear], codes[clear])
    # ITQ lowers the quantisation error ||B - V.R||^2 of the starting planes.
    end = x.astype(np.float64) @ planes.T.astype(np.float64)
    assert quantisation_error(end) < quantisation_error(v.astype(np.float64))

    # The scores follow the finishing steps: isolation computed, stability from the classifier's
    # own seeded default-fit rebuilds, not from the rotated planes.
    assert_finished(
        reference,
        c,
        x,
        ids,
        skip_isolation=False,
        stability=reference.stability(x, d, bits, 31, 3),
    )
    np.testing.assert_allclose(c.get_eigenvalues(), ref.eigenvalues, rtol=1e-5)
    assert share_of(c) == pytest.approx(ref.share, rel=1e-6)


def test_itq_with_random_stage1_still_rotates(reference):
    raw = gaussian(5, 16, seed=8)
    x = reference.normalise_rows(raw)
    random_planes = _testing.random_hyperplanes(16, 31, 14)
    c = PyDensityClassifier(16, skip_isolation=True)
    c.fit(gaussian(200, 16, seed=1))  # a previous fit with a PCA
    c.fit_itq(raw, max_iterations=5)
    assert c.get_eigenvalues().shape == (0,)
    assert share_of(c) == 0.0
    planes = c.get_hyperplanes()
    assert planes.shape == (14, 16)
    np.testing.assert_allclose(np.linalg.norm(planes.astype(np.float64), axis=1), 1.0, atol=1e-6)
    assert not np.allclose(planes, random_planes, atol=1e-3)
    np.testing.assert_array_equal(c.get_bucket_ids(), _testing.hash_embeddings(x, planes))


def test_itq_refit_starts_from_the_identity():
    x = clustered(300, 16, seed=4)
    other = clustered(300, 16, seed=5)
    fresh = {}
    for it in (0, 7):
        c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
        c.fit_itq(x, max_iterations=it)
        fresh[it] = state(c)
    assert fresh[0] != fresh[7]
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    c.fit_itq(other, max_iterations=50)
    c.fit_itq(x, max_iterations=7)
    assert state(c) == fresh[7]
    c.fit_itq(x, max_iterations=0)
    assert state(c) == fresh[0]


# ---- Ensemble ----------------------------------------------------------------------------------


def perturbed(reference, h, seed):
    """H plus uniform noise in [-0.01, 0.01) drawn row by row, each row rescaled to unit length."""
    rows, dim = h.shape
    words = np.array(_testing.draw_sequence(seed & U64, ["u32"] * (rows * dim)), dtype=np.uint64)
    u = (words >> np.uint64(9)).astype(F32) * F32(2.0**-23)
    e = u * F32(0.02) + F32(-0.01)
    # No 23-bit fraction rounds up to 0.01 here, so no draw is ever rejected.
    assert (e < F32(0.01)).all() and (e >= F32(-0.01)).all()
    return unit_rows(reference, e.reshape(rows, dim) + h)


def ensemble_reference(reference, x, dim, bits, seed, seeds):
    stage1 = reference.two_stage(x, dim, bits, seed)
    h = stage1.planes
    hashes = [_testing.hash_embeddings(x, h)]
    for g in range(1, seeds):
        hashes.append(_testing.hash_embeddings(x, perturbed(reference, h, seed + 1000 * g)))
    votes = np.stack(hashes, axis=1)
    consensus = np.empty(len(x), np.uint64)
    stability = np.empty(len(x), F32)
    for i, row in enumerate(votes.tolist()):
        counts = {b: row.count(b) for b in row}
        best = max(counts.values())
        consensus[i] = next(b for b in row if counts[b] == best)  # lowest-numbered hashing
        distinct = F32(len(counts))
        stability[i] = (
            F32(1.0) - (distinct - F32(1.0)) / (F32(seeds) - F32(1.0)) if seeds > 1 else F32(1.0)
        )
    changed = int((consensus != votes[:, 0]).sum())
    return stage1, votes, consensus, stability, changed


@pytest.mark.parametrize(
    "n, d, bits, seed, seeds, skip",
    [
        (400, 16, 6, 31, 5, True),
        (300, 12, 5, U64 - 1500, 4, True),  # seed + 1000 g wraps around 2^64
        (200, 16, 6, 3, 6, False),  # isolation computed, stability still from the votes
        (6, 16, 14, 31, 3, True),  # stage 1 keeps its random planes
    ],
    ids=["pca", "seed-wraps", "with-isolation", "random-stage1"],
)
def test_ensemble_matches_reference(reference, n, d, bits, seed, seeds, skip):
    raw = gaussian(n, d, seed=n)
    x = reference.normalise_rows(raw)
    stage1, votes, consensus, stability, changed = ensemble_reference(
        reference, x, d, bits, seed, seeds
    )
    assert stage1.pca is (n > 100)
    c = PyDensityClassifier(d, num_bits=bits, seed=seed, num_stability_seeds=7, skip_isolation=skip)
    result = c.fit_ensemble(raw, num_seeds=seeds)
    assert type(result) is int
    assert result == changed
    if n > 100:
        assert changed > 0 and (stability < 1).any()  # the fixture really moves items
    planes = c.get_hyperplanes()
    np.testing.assert_allclose(planes, stage1.planes, rtol=1e-5, atol=1e-6)
    # Hashing 0 is the unperturbed stored planes; the count is the items the vote moved off it.
    hashing0 = _testing.hash_embeddings(x, planes)
    np.testing.assert_array_equal(hashing0, votes[:, 0])
    assert int((c.get_bucket_ids() != hashing0).sum()) == result
    assert_finished(reference, c, x, consensus, skip_isolation=skip, stability=stability)


def test_ensemble_two_hashings_tie_to_the_unperturbed_one(reference):
    raw = gaussian(400, 16, seed=12)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    assert c.fit_ensemble(raw, num_seeds=2) == 0
    ids = c.get_bucket_ids()
    np.testing.assert_array_equal(ids, _testing.hash_embeddings(x, c.get_hyperplanes()))
    stab = c.get_stability_scores()
    assert set(stab.tolist()) == {0.0, 1.0}  # some items got two different ids: a tie


def test_ensemble_one_hashing_is_the_default_assignment():
    raw = gaussian(300, 16, seed=13)
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    assert c.fit_ensemble(raw, num_seeds=1) == 0
    d = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    d.fit(raw)
    for getter in ("get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
                   "get_hyperplanes", "get_isolation_scores", "get_stability_scores"):
        np.testing.assert_array_equal(getattr(c, getter)(), getattr(d, getter)(), err_msg=getter)
    assert share_of(c) == share_of(d)


def test_ensemble_zero_hashings_only_marks_fitted():
    c = PyDensityClassifier(8)
    assert c.fit_ensemble(gaussian(30, 8), num_seeds=0) == 0
    assert c.is_fitted()
    assert c.get_bucket_ids().shape == (0,)
    assert c.get_hyperplanes() is None
    assert c.report().corpus_size == 0

    c = PyDensityClassifier(8, num_bits=4, num_stability_seeds=2)
    c.fit(gaussian(60, 8, seed=3))
    before = state(c)
    assert c.fit_ensemble(gaussian(30, 8, seed=4), num_seeds=0) == 0
    assert state(c) == before


def test_ensemble_leaves_eigenvalues_and_keeps_share_without_pca(reference):
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    c.fit(gaussian(300, 16, seed=21))
    eig, share = c.get_eigenvalues(), share_of(c)
    assert eig.shape == (6,) and share > 0
    c.fit_ensemble(gaussian(5, 16, seed=22), num_seeds=3)  # stage 1 keeps the random planes
    assert share_of(c) == share
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)

    raw = gaussian(300, 16, seed=23)
    ref = reference.two_stage(reference.normalise_rows(raw), 16, 6, 31)
    assert ref.pca
    c.fit_ensemble(raw, num_seeds=3)
    assert share_of(c) == pytest.approx(ref.share, rel=1e-6)
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)


# ---- Iterative ---------------------------------------------------------------------------------


def iterative_reference(reference, x, dim, bits, seed, max_iterations):
    h = _testing.random_hyperplanes(dim, seed, bits)
    ids = _testing.hash_embeddings(x, h)
    n = len(x)
    iterations, changed, share = 0, n, None
    while max_iterations > 0:
        centroids = centroid_block(reference, x, ids, 2)
        if len(centroids) <= bits:
            break
        p, share, _ = _testing.compute_pca(centroids, bits, seed, dim)
        nxt = np.empty_like(h)
        for r in range(bits):
            agree = reference.ordered_sum(p[r] * h[r])
            f = F32(0.5) if agree >= 0 else F32(-0.5)
            nxt[r] = h[r] * F32(0.5) + p[r] * f
        nxt = unit_rows(reference, nxt)
        new_ids = _testing.hash_embeddings(x, nxt)
        changed = int((new_ids != ids).sum())
        h, ids, iterations = nxt, new_ids, iterations + 1
        if changed < n // 100 or iterations == max_iterations:
            break
    return iterations, changed, h, ids, share


@pytest.mark.parametrize(
    "raw, bits, seed, max_iterations",
    [
        (clustered(50, 16, seed=50), 4, 31, 3),  # threshold 0: only max_iterations ends the loop
        # Threshold 10: tight clusters settle before the tenth iteration.
        (clustered_embeddings(n=1000, dim=16, clusters=8, spread=0.05, seed=3), 5, 31, 10),
        (clustered(400, 12, seed=400), 6, 2**64 - 100, 1),  # the PCA seed wraps around 2^64
    ],
    ids=["fifty-items", "thousand-items", "one-iteration"],
)
def test_iterative_matches_reference(reference, raw, bits, seed, max_iterations):
    n, d = raw.shape
    x = reference.normalise_rows(raw)
    iterations, changed, h, ids, share = iterative_reference(
        reference, x, d, bits, seed, max_iterations
    )
    if n == 50:
        assert iterations == 3
    if n == 1000:
        assert 1 <= iterations < max_iterations and 0 < changed < 10
    c = PyDensityClassifier(d, num_bits=bits, seed=seed, skip_isolation=True)
    c.fit(gaussian(200, d, seed=4))  # a previous fit whose eigenvalues must survive
    eig = c.get_eigenvalues()
    assert c.fit_iterative(raw, max_iterations=max_iterations) == (iterations, changed)
    planes = c.get_hyperplanes()
    np.testing.assert_allclose(planes, h, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(planes.astype(np.float64), axis=1), 1.0, atol=1e-6)
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert share_of(c) == pytest.approx(share, rel=1e-6)
    assert_finished(reference, c, x, ids, stability=np.ones(n, F32))


@pytest.mark.parametrize(
    "raw, max_iterations",
    [
        (gaussian(120, 16, seed=6), 0),
        # Three distinct rows: stage 1 never has more than 3 buckets of two or more members.
        (np.repeat(gaussian(3, 16, seed=7), 20, axis=0), 10),
    ],
    ids=["no-iterations", "too-few-centroids"],
)
def test_iterative_without_an_iteration_keeps_the_random_planes(reference, raw, max_iterations):
    n = len(raw)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    c.fit(gaussian(200, 16, seed=4))
    share, eig = share_of(c), c.get_eigenvalues()
    assert c.fit_iterative(raw, max_iterations=max_iterations) == (0, n)
    random_planes = _testing.random_hyperplanes(16, 31, 6)
    np.testing.assert_array_equal(c.get_hyperplanes(), random_planes)
    assert share_of(c) == share
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert_finished(reference, c, x, _testing.hash_embeddings(x, random_planes))


# ---- Recursive ---------------------------------------------------------------------------------


def recursive_reference(reference, x, dim, seed, bpl, max_depth, min_size):
    """Final ids, levels run and, per item, the level after which its group stopped splitting."""
    n = len(x)
    ids = np.zeros(n, np.uint64)
    stop_level = np.zeros(n, int)
    work = [(0, list(range(n)))]
    offset = levels = 0
    while max_depth > 0 and work:
        levels += 1
        nxt = []
        for prefix, items in work:
            m = len(items)
            if m <= min_size:
                continue
            s = x[items]
            h = _testing.random_hyperplanes(dim, (seed + m) & U64, bpl)
            if m > bpl + 1:
                centroids = centroid_block(reference, s, _testing.hash_embeddings(s, h), 1)
                if len(centroids) > bpl:
                    h = _testing.compute_pca(centroids, bpl, seed, dim)[0]
            code = _testing.hash_embeddings(s, h)
            child = (code << np.uint64(offset % 64)) | np.uint64(prefix)
            ids[items] = child
            stop_level[items] = levels
            for cid in sorted(set(child.tolist())):
                members = [i for i, b in zip(items, child.tolist()) if b == cid]
                if len(members) > min_size:
                    nxt.append((cid, members))
        work = nxt
        offset += bpl
        if levels == max_depth:
            break
    return ids, levels * bpl, stop_level


@pytest.mark.parametrize(
    "raw, bpl, max_depth, min_size, seed, expected_bits",
    [
        # The defaults on dense and sparse clusters: some groups stop after one level, others
        # are split four times.
        (clustered_embeddings(n=2000, dim=16, seed=3), 4, 4, 20, 31, 16),
        (clustered(300, 16, seed=301), 2, 3, 10, 31, 6),
        (clustered(300, 16, seed=301), 3, 1, 20, 31, 3),  # one split of the whole collection
        (clustered(40, 16), 2, 3, 0, 31, 6),  # every group is split at every level
        (clustered(300, 16, seed=301), 2, 5, 8, U64 - 150, None),  # seed + m wraps around 2^64
    ],
    ids=["defaults", "three-levels", "one-level", "min-size-zero", "seed-wraps"],
)
def test_recursive_matches_reference(reference, raw, bpl, max_depth, min_size, seed, expected_bits):
    n, d = raw.shape
    x = reference.normalise_rows(raw)
    ids, num_bits, stop_level = recursive_reference(reference, x, d, seed, bpl, max_depth, min_size)
    if expected_bits is not None:
        assert num_bits == expected_bits
    c = PyDensityClassifier(d, seed=seed, skip_isolation=True)
    c.fit_recursive(raw, bits_per_level=bpl, max_depth=max_depth, min_bucket_size=min_size)
    assert_finished(reference, c, x, ids, stability=np.ones(n, F32))
    # Each item's id has zeros above the last level that split its group.
    got = c.get_bucket_ids()
    assert (got >> (stop_level * bpl).astype(np.uint64) == 0).all()
    assert int(got.max()) < 2**num_bits
    if n == 2000:
        assert (stop_level == 1).any() and (stop_level == 4).any()
    assert probe_num_bits(c, d) == num_bits


@pytest.mark.parametrize(
    "n, kwargs, num_bits",
    [
        (20, {}, 4),  # at most min_bucket_size items: one level runs, nothing is split
        (1, {"bits_per_level": 3}, 3),
        (100, {"max_depth": 0}, 0),
    ],
    ids=["n-at-min-size", "single-item", "depth-zero"],
)
def test_recursive_without_a_split(reference, n, kwargs, num_bits):
    raw = gaussian(n, 8, seed=n)
    c = PyDensityClassifier(8, skip_isolation=True)
    c.fit_recursive(raw, **kwargs)
    assert c.get_bucket_ids().tolist() == [0] * n
    assert c.report().num_buckets == 1
    assert c.get_bucket_sizes().tolist() == [n] * n
    assert probe_num_bits(c, 8) == num_bits


def test_recursive_scores_and_untouched_planes(reference):
    raw = clustered(300, 16, seed=9)
    x = reference.normalise_rows(raw)
    fresh = PyDensityClassifier(16, num_stability_seeds=6)
    fresh.fit_recursive(raw, 2, 3, 10)
    assert fresh.get_hyperplanes() is None
    assert fresh.get_eigenvalues().shape == (0,)
    assert share_of(fresh) == 0.0
    ids, _, _ = recursive_reference(reference, x, 16, 31, 2, 3, 10)
    # Stability is 1.0 for every item even with stability seeds; isolation is computed.
    assert_finished(reference, fresh, x, ids, skip_isolation=False, stability=np.ones(300, F32))

    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    c.fit(gaussian(200, 16, seed=4))
    planes, eig, share = c.get_hyperplanes(), c.get_eigenvalues(), share_of(c)
    c.fit_recursive(raw, 2, 3, 10)
    np.testing.assert_array_equal(c.get_hyperplanes(), planes)
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert share_of(c) == share


# ---- Hierarchical ------------------------------------------------------------------------------


def hierarchical_reference(x, dim, seed, coarse_bits, fine_bits):
    hc, share, _ = _testing.compute_pca(x, coarse_bits, seed, dim)
    coarse = _testing.hash_embeddings(x, hc)
    ids = np.zeros(len(x), np.uint64)
    small_regions = []
    for c in sorted(set(coarse.tolist())):
        members = np.flatnonzero(coarse == c)
        s = x[members]
        if len(members) > fine_bits + 1:
            hf = _testing.compute_pca(s, fine_bits, seed, dim)[0]
        else:
            hf = _testing.random_hyperplanes(dim, (c + seed) & U64, fine_bits)
            small_regions.append(c)
        ids[members] = (np.uint64(c) << np.uint64(fine_bits % 64)) | _testing.hash_embeddings(s, hf)
    return ids, hc, share, small_regions


@pytest.mark.parametrize(
    "n, coarse_bits, fine_bits, seed",
    [
        (600, 6, 4, 31),  # the defaults
        (600, 6, 4, U64 - 20),  # small regions draw from seed + coarse id, wrapping around 2^64
        (400, 5, 0, 31),  # no fine bits: the final id is the coarse id
        (4, 6, 4, 31),  # n <= coarse_bits: the coarse PCA yields n - 1 planes
        (300, 3, 6, 11),
    ],
    ids=["defaults", "seed-wraps", "no-fine-bits", "four-items", "more-fine-than-coarse"],
)
def test_hierarchical_matches_reference(reference, n, coarse_bits, fine_bits, seed):
    d = 16
    raw = gaussian(n, d, seed=n + coarse_bits) if n < 10 else clustered(n, d, seed=n)
    x = reference.normalise_rows(raw)
    ids, hc, share, small = hierarchical_reference(x, d, seed, coarse_bits, fine_bits)
    if n == 600:
        assert any(r != 0 for r in small) and len(small) < len(set((ids >> np.uint64(4)).tolist()))
    c = PyDensityClassifier(d, seed=seed, num_stability_seeds=2, skip_isolation=True)
    c.fit(gaussian(200, d, seed=4))
    eig = c.get_eigenvalues()
    c.fit_hierarchical(raw, coarse_bits=coarse_bits, fine_bits=fine_bits)

    planes = c.get_hyperplanes()
    assert planes.shape == (min(d, coarse_bits, n - 1), d)
    np.testing.assert_allclose(planes, hc, rtol=1e-5, atol=1e-6)
    assert share_of(c) == pytest.approx(share, rel=1e-6)
    np.testing.assert_array_equal(c.get_eigenvalues(), eig)
    assert_finished(reference, c, x, ids, stability=np.ones(n, F32))
    # The coarse id sits above the fine bits; the stored planes are the coarse ones.
    got = c.get_bucket_ids()
    np.testing.assert_array_equal(got >> np.uint64(fine_bits), _testing.hash_embeddings(x, planes))
    assert int(got.max()) < 2 ** (fine_bits + planes.shape[0])
    assert probe_num_bits(c, d) == coarse_bits + fine_bits


def test_hierarchical_scores_follow_the_finishing_steps(reference):
    raw = clustered(300, 16, seed=10)
    x = reference.normalise_rows(raw)
    c = PyDensityClassifier(16, num_stability_seeds=3)
    c.fit_hierarchical(raw, 3, 2)
    ids, _, _, _ = hierarchical_reference(x, 16, 31, 3, 2)
    # Stability rebuilds the default two-stage hash with num_bits = 3 + 2 planes per run.
    assert_finished(
        reference, c, x, ids, skip_isolation=False, stability=reference.stability(x, 16, 5, 31, 3)
    )


# ---- Results do not depend on the number of workers --------------------------------------------

WORKER_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from qov_native import PyDensityClassifier, _testing
    from qov_native.datasets import clustered_embeddings

    x = clustered_embeddings(n=3000, dim=32, clusters=40, spread=0.8, seed=5)
    out = {"workers": np.array(_testing.worker_count())}
    fits = {
        "fit": lambda c: c.fit(x),
        "raw_pca": lambda c: c.fit_raw_pca(x),
        "itq": lambda c: c.fit_itq(x, max_iterations=30),
        "ensemble": lambda c: c.fit_ensemble(x, num_seeds=5),
        "iterative": lambda c: c.fit_iterative(x, max_iterations=6),
        "recursive": lambda c: c.fit_recursive(x, 3, 4, 15),
        "hierarchical": lambda c: c.fit_hierarchical(x, coarse_bits=8, fine_bits=3),
    }
    for name, call in fits.items():
        c = PyDensityClassifier(32, num_bits=10, seed=3, num_stability_seeds=2)
        result = call(c)
        out[name + ".result"] = np.array(-1 if result is None else result, dtype=np.int64)
        out[name + ".ids"] = c.get_bucket_ids()
        out[name + ".sizes"] = c.get_bucket_sizes()
        out[name + ".sims"] = c.get_centroid_similarities()
        out[name + ".iso"] = c.get_isolation_scores()
        out[name + ".stab"] = c.get_stability_scores()
        planes = c.get_hyperplanes()
        out[name + ".planes"] = np.zeros((0, 0), np.float32) if planes is None else planes
    np.savez(sys.argv[1], **out)
    """
)


def test_every_fit_is_independent_of_the_worker_count(tmp_path):
    # BLAS may block its sums by its own thread count; only the worker pool varies here.
    one, default = npz_with_one_and_default_workers(tmp_path, WORKER_SCRIPT)
    assert int(one["workers"]) == 1
    if int(default["workers"]) == 1:
        pytest.skip("only one worker available")
    assert set(one.files) == set(default.files)
    for key in one.files:
        if key != "workers":
            np.testing.assert_array_equal(one[key], default[key], err_msg=key)
    # The hierarchical fit really ran many regions in parallel.
    regions = set((one["hierarchical.ids"] >> np.uint64(3)).tolist())
    assert len(regions) > 50
