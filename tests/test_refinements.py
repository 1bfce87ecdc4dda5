"""Voronoi refinements: plain (restricted and full search), margin-selective and adaptive.

Expected assignments come from a NumPy re-derivation written here: centroids of the rows as passed
(ordered float32 sums from the `reference` fixture), candidate lists enumerated in Python, and
similarities in float64. A float64 similarity can differ from the classifier's float32 product by
rounding, so where two candidates lie within `TIE` of each other the re-derivation marks the item
as ambiguous and only checks that the classifier chose one of the tied candidates. The hand-made
cases use values whose products are exact, so their ties are real ties.
"""

import re
import textwrap
from itertools import combinations

import numpy as np
import pytest

from qov_native import PyDensityClassifier
from qov_native.datasets import clustered_embeddings

from conftest import npz_with_one_and_default_workers

F32 = np.float32
F64 = np.float64
TIE = 1e-5
NOT_FITTED = "Classifier not fitted. Call fit() first."


# ---- Data and classifiers ----------------------------------------------------------------------


def coded(ids, content, bits, scale=1.0):
    """Rows whose first `bits` columns are +scale / -scale by the bits of `ids`, followed by
    `content`: a fit with the axis hyperplanes (`fit_coded`) gives exactly those ids."""
    ids = np.asarray(ids, np.uint64)
    bit_set = (ids[:, None] >> np.arange(bits, dtype=np.uint64)) & np.uint64(1)
    signs = bit_set.astype(F32) * F32(2) - F32(1)
    return np.hstack([signs * F32(scale), np.asarray(content, F32)]).astype(F32)


def fit_coded(x, bits, ids=None, **kwargs):
    c = PyDensityClassifier(x.shape[1], **kwargs)
    c.fit_with_hyperplanes(x, np.eye(bits, x.shape[1], dtype=F32))
    if ids is not None:
        np.testing.assert_array_equal(c.get_bucket_ids(), np.asarray(ids, np.uint64))
    return c


def scaled_clusters(n, dim, seed, clusters=30, spread=0.8):
    """Clustered unit rows, each scaled by its own factor: the fits see the directions only, while
    the refinements use the rows as passed."""
    x = clustered_embeddings(n=n, dim=dim, clusters=clusters, spread=spread, seed=seed)
    scale = np.random.default_rng(seed).uniform(0.25, 2.0, size=(n, 1))
    return (x * scale).astype(F32)


def assignment(c):
    return (
        c.get_bucket_ids().tolist(),
        c.get_bucket_sizes().tolist(),
        c.get_centroid_similarities().tobytes(),
        c.report().num_buckets,
    )


def assert_refreshed(reference, c, x, ids):
    """The assignment refresh: ids as given, sizes and similarities from the rows as passed."""
    np.testing.assert_array_equal(c.get_bucket_ids(), np.asarray(ids, np.uint64))
    sizes, sims = reference.sizes_and_similarities(x, ids)
    np.testing.assert_array_equal(c.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(c.get_centroid_similarities(), sims)
    assert c.report().num_buckets == len(set(np.asarray(ids).tolist()))


# ---- NumPy re-derivation ------------------------------------------------------------------------


def flipped(bucket, num_bits, flips):
    """Ids within `flips` flipped bits (below num_bits), in the plain enumeration order."""
    out = [bucket]
    for count in range(1, flips + 1):
        for bits in combinations(range(num_bits), count):
            other = bucket
            for j in bits:
                other ^= 1 << j
            out.append(other)
    return out


def popcount(v):
    return bin(v).count("1")


class Snapshot:
    """Buckets of the current assignment: ids ascending, members and centroids of the rows."""

    def __init__(self, reference, x, ids):
        self.groups = reference.groups(ids)
        self.ids = list(self.groups)
        self.index = {b: u for u, b in enumerate(self.ids)}
        self.centroids = np.array(
            [reference.centroid(x, m) for m in self.groups.values()], F32
        ).astype(F64)


def pick(sims, last):
    """Position chosen among the candidates' similarities (`last`: the last of equal maxima wins,
    otherwise the first) and the positions within TIE of the best, any of which rounding could
    make the classifier choose."""
    best = sims.max()
    near = np.flatnonzero(sims >= best - TIE)
    top = np.flatnonzero(sims == best)
    return (top[-1] if last else top[0]), near


def refine_reference(reference, x, ids, mode, num_bits=None, radius=0, sims=None, planes=None,
                     margin_threshold=None):
    """New ids, the ids each item could take within a near tie, and (margin) the examined count."""
    ids = np.asarray(ids).tolist()
    snap = Snapshot(reference, x, ids)
    x64 = x.astype(F64)
    new = list(ids)
    allowed = [{b} for b in ids]
    examined = np.ones(len(ids), bool)
    if mode == "margin":
        proj = np.abs(x64 @ planes.astype(F64).T)
        margin = proj.min(axis=1) if planes.shape[0] else np.zeros(len(ids))
        assert np.abs(margin - margin_threshold).min() > TIE  # no margin at the threshold
        examined = margin < margin_threshold
    for i, own in enumerate(ids):
        if not examined[i]:
            continue
        if mode == "full":
            cands = snap.ids
        elif mode == "adaptive":
            s = F32(sims[i])
            r = 3 if s < F32(0.5) else (2 if s < F32(0.7) else 1)
            cands = [b for b in snap.ids if popcount(b ^ own) <= r]
        elif mode == "margin":
            cands = [b for b in flipped(own, num_bits, min(radius, 2)) if b in snap.index]
        else:
            cands = [b for b in flipped(own, num_bits, min(radius, 3)) if b in snap.index]
        s = snap.centroids[[snap.index[b] for b in cands]] @ x64[i]
        chosen, near = pick(s, last=mode != "margin")
        new[i] = cands[chosen]
        allowed[i] = {cands[j] for j in near}
    return np.array(new, np.uint64), allowed, int(examined.sum())


def assert_matches(c, result, expected, allowed, before):
    got = c.get_bucket_ids()
    for i, (g, e) in enumerate(zip(got.tolist(), expected.tolist())):
        if len(allowed[i]) > 1:
            assert g in allowed[i], i
        else:
            assert g == e, i
    assert result == int((got != before).sum())


# ---- Hand-made ties ------------------------------------------------------------------------------

# Two bits from the first two columns; bucket 1 = {t, a}, bucket 3 = {s, b}. Every value is a small
# dyadic number and both centroids have norm 2, so all products are exact:
#   centroid 1 = (1, -1, 1, 1) / 2,   centroid 3 = (1, 1, 1, -1) / 2
#   t: 1.0 against both (tie),  a: 3 / -1,  s: 0.5 against both (tie),  b: -0.5 / 3.5
TIES = np.array(
    [[1, 0, 1, 0], [1, -2, 1, 2], [1, 1, 0, 1], [1, 1, 2, -3]],
    F32,
)
TIE_IDS = [1, 1, 3, 3]


@pytest.mark.parametrize(
    "call, result, ids",
    [
        # Restricted search: the own bucket comes first, so each tie goes to the other bucket.
        (lambda c, x: c.voronoi_refine(x, 1), 2, [3, 1, 1, 3]),
        (lambda c, x: c.voronoi_refine(x, max_hamming_distance=0), 0, TIE_IDS),
        # Full search (radius >= num_bits = 2): columns in ascending id, the later id wins a tie.
        (lambda c, x: c.voronoi_refine(x, 2), 1, [3, 1, 3, 3]),
        (lambda c, x: c.voronoi_refine(x, 4294967295), 1, [3, 1, 3, 3]),
        # Adaptive: candidates ascending by id whatever the own bucket, the last tie wins.
        (lambda c, x: c.voronoi_refine_adaptive(x), 1, [3, 1, 3, 3]),
        # Margin: the first of equal maxima wins, so an examined tie stays. Only t lies within 0.1
        # of a hyperplane (its second column is 0); with a threshold of 10 every item is examined.
        (lambda c, x: c.voronoi_refine_margin(x), (1, 0), TIE_IDS),
        (lambda c, x: c.voronoi_refine_margin(x, 10.0, 2), (4, 0), TIE_IDS),
        (lambda c, x: c.voronoi_refine_margin(x, margin_threshold=10.0, max_hamming_distance=0),
         (4, 0), TIE_IDS),
    ],
    ids=["restricted", "radius0", "full", "full-max", "adaptive", "margin", "margin-all",
         "margin-radius0"],
)
def test_ties_and_refresh_on_hand_made_rows(reference, call, result, ids):
    c = fit_coded(TIES, 2, TIE_IDS)
    assert call(c, TIES) == result
    # The refresh always runs here (also when nothing moved): similarities become dot products of
    # the rows as passed, which are not unit length, with the new centroids.
    assert_refreshed(reference, c, TIES, ids)


def test_emptied_bucket_disappears(reference):
    # Bucket 0 holds two orthogonal items; each is closer to a one-bucket neighbour's centroid
    # (0.894 against 0.707), so bucket 0 empties and no new id appears.
    x = np.array([[0, 0, 1, 0], [0, 0, 0, 1], [0.5, 0, 1, 0], [0, 0.5, 0, 1]], F32)
    c = fit_coded(x, 2, [0, 0, 1, 2])
    assert c.voronoi_refine(x, 1) == 2
    assert_refreshed(reference, c, x, [1, 2, 1, 2])
    assert c.report().num_buckets == 2


def test_single_bucket_changes_nothing():
    # No hyperplane rows: every item in bucket 0, num_bits 0, and a hyperplane matrix of no rows,
    # so every margin is 0 and every item is examined. Rows are not unit length, so a refresh
    # would show in the similarities.
    x = scaled_clusters(40, 8, seed=3)
    c = PyDensityClassifier(8)
    c.fit_with_hyperplanes(x, np.zeros((0, 8), F32))
    before = assignment(c)
    assert c.voronoi_refine(x, 0) == 0
    assert c.voronoi_refine(x, 5) == 0
    assert c.voronoi_refine_adaptive(x) == 0
    assert c.voronoi_refine_margin(x) == (40, 0)
    assert assignment(c) == before


# ---- Adaptive radius bands -----------------------------------------------------------------------

# Four bits, content in columns 4-7. Bucket 0 = {t, t2} has centroid (0, 0, 0, 0, .5, .5, .5, .5)
# exactly, so t = (0, 0, 0, 0, v, 0, 0, 0) has similarity v / 2 after a refresh. Its only other
# candidates are bucket 3 (two bits away, similarity 0.918 v) and bucket 7 (three bits away,
# 0.970 v): radius 1 keeps t, radius 2 moves it to 3, radius 3 to 7.
def band_rows(v):
    v = F32(v)
    return np.array(
        [
            [0, 0, 0, 0, v, 0, 0, 0],
            [0, 0, 0, 0, F32(2) - v, 2, 2, 2],
            [1, 1, 0, 0, 4, 1, 0, 0],
            [1, 1, 1, 0, 8, 1, 0, 0],
        ],
        F32,
    )


@pytest.mark.parametrize(
    "similarity, bucket",
    [
        (F32(0.45), 7),
        (np.nextafter(F32(0.5), F32(0)), 7),
        (F32(0.5), 3),  # exactly 0.5: radius 2
        (F32(0.6), 3),
        (np.nextafter(F32(0.7), F32(0)), 3),
        (F32(0.7), 0),  # exactly 0.7 as float32: radius 1
        (F32(0.9), 0),
    ],
)
def test_adaptive_radius_bands(reference, similarity, bucket):
    x = band_rows(F32(2) * similarity)
    c = fit_coded(x, 4, [0, 0, 3, 7])
    assert c.voronoi_refine(x, 0) == 0  # refresh only: similarities of the rows as passed
    assert c.get_centroid_similarities()[0] == similarity
    assert c.voronoi_refine_adaptive(x) == (bucket != 0)
    assert_refreshed(reference, c, x, [bucket, 0, 3, 7])


# ---- Against the re-derivation -------------------------------------------------------------------


@pytest.fixture(scope="module")
def fourteen_bits():
    """A default fit with 14 bits on non-unit rows: many buckets with neighbours up to 3 bits away
    and items whose best bucket lies farther away still."""
    x = scaled_clusters(3000, 16, seed=11, clusters=30, spread=0.6)
    c = PyDensityClassifier(16, num_bits=14, skip_isolation=True)
    c.fit(x)
    return x, c


def fresh(x, bits=14):
    c = PyDensityClassifier(x.shape[1], num_bits=bits, skip_isolation=True)
    c.fit(x)
    return c


@pytest.mark.parametrize("radius", [1, 2, 3, 7, 13, 14, 64])
def test_plain_refinement_matches_reference(reference, fourteen_bits, radius):
    x, fitted = fourteen_bits
    before = fitted.get_bucket_ids()
    mode = "full" if radius >= 14 else "restricted"
    expected, allowed, _ = refine_reference(reference, x, before, mode, num_bits=14, radius=radius)
    c = fresh(x)
    result = c.voronoi_refine(x, radius)
    assert_matches(c, result, expected, allowed, before)
    assert_refreshed(reference, c, x, c.get_bucket_ids())
    assert result > 0


def test_search_radius_stops_at_three_bits(reference, fourteen_bits):
    # The data really has items that a wider search would move elsewhere: radius 3 differs from 2,
    # and from a search over every bucket within 7 bits, which the classifier must not do.
    x, c = fourteen_bits
    ids = c.get_bucket_ids()
    two, _, _ = refine_reference(reference, x, ids, "restricted", num_bits=14, radius=2)
    three, _, _ = refine_reference(reference, x, ids, "restricted", num_bits=14, radius=3)
    assert (two != three).any()
    snap = Snapshot(reference, x, ids)
    sims = x.astype(F64) @ snap.centroids.T
    bucket_ids = np.array(snap.ids, np.uint64)
    sims[np.bitwise_count(ids[:, None] ^ bucket_ids[None, :]) > 7] = -np.inf
    seven = bucket_ids[np.argmax(sims, axis=1)]
    assert (seven != three).any()


def test_adaptive_matches_reference(reference, fourteen_bits):
    x, fitted = fourteen_bits
    # After the fit almost every similarity (of unit rows) lies in the narrow band.
    before = fitted.get_bucket_ids()
    sims = fitted.get_centroid_similarities()
    expected, allowed, _ = refine_reference(reference, x, before, "adaptive", sims=sims)
    c = fresh(x)
    result = c.voronoi_refine_adaptive(x)
    assert_matches(c, result, expected, allowed, before)
    assert_refreshed(reference, c, x, c.get_bucket_ids())
    assert result > 0
    # The refresh stored similarities of the rows as passed, which are not unit length: the next
    # call reads them and searches all three bands.
    sims = c.get_centroid_similarities()
    radii = np.where(sims < F32(0.5), 3, np.where(sims < F32(0.7), 2, 1))
    assert set(radii.tolist()) == {1, 2, 3}
    before = c.get_bucket_ids()
    expected, allowed, _ = refine_reference(reference, x, before, "adaptive", sims=sims)
    result = c.voronoi_refine_adaptive(x)
    assert_matches(c, result, expected, allowed, before)
    assert_refreshed(reference, c, x, c.get_bucket_ids())


@pytest.mark.parametrize(
    "threshold, radius, flips",
    [
        (0.03, 2, 2),
        (0.03, 1, 1),
        (0.03, 0, 0),
        (0.03, 5, 2),  # any radius of 2 or more searches 2 bits
        (0.2, 2, 2),
        (1e9, 2, 2),  # every item examined
    ],
)
def test_margin_refinement_matches_reference(reference, fourteen_bits, threshold, radius, flips):
    x, fitted = fourteen_bits
    before = fitted.get_bucket_ids()
    planes = fitted.get_hyperplanes()
    expected, allowed, examined = refine_reference(
        reference, x, before, "margin", num_bits=14, radius=flips, planes=planes,
        margin_threshold=threshold,
    )
    assert 0 < examined
    c = fresh(x)
    checked, moved = c.voronoi_refine_margin(x, threshold, radius)
    assert checked == examined
    assert_matches(c, moved, expected, allowed, before)
    assert_refreshed(reference, c, x, c.get_bucket_ids())
    assert (moved > 0) == (flips > 0)


def test_margin_radius_above_num_bits_behaves_as_two(reference):
    # Four bits and buckets drawn independently of the content, so items move anywhere: radius 5
    # exceeds num_bits yet never switches to a full search, and it stops at two flipped bits where
    # a wider search would move items farther.
    rng = np.random.default_rng(4)
    ids = rng.integers(0, 16, size=160).astype(np.uint64)
    x = coded(ids, rng.standard_normal((160, 6)), 4, scale=0.05)
    two, allowed, examined = refine_reference(reference, x, ids, "margin", num_bits=4, radius=2,
                                              planes=np.eye(4, 10, dtype=F32), margin_threshold=1.0)
    full, _, _ = refine_reference(reference, x, ids, "full")
    assert (two != full).any()
    c = fit_coded(x, 4, ids)
    checked, moved = c.voronoi_refine_margin(x, 1.0, 5)
    assert checked == examined == 160
    assert_matches(c, moved, two, allowed, ids)


# ---- Edge cases of the margin variant ------------------------------------------------------------


def test_margin_threshold_zero_examines_nothing(fourteen_bits):
    x, _ = fourteen_bits
    c = fresh(x)
    before = assignment(c)
    assert c.voronoi_refine_margin(x, 0.0) == (0, 0)
    assert c.voronoi_refine_margin(x, float("nan")) == (0, 0)
    assert assignment(c) == before
    # A margin of exactly 0 is not below a threshold of 0 (t lies on a hyperplane).
    c = fit_coded(TIES, 2, TIE_IDS)
    before = assignment(c)
    assert c.voronoi_refine_margin(TIES, 0.0) == (0, 0)
    assert assignment(c) == before
    assert c.voronoi_refine_margin(TIES, 1e-40) == (1, 0)  # the smallest positive float32


def test_margin_without_hyperplanes_changes_nothing():
    x = scaled_clusters(300, 8, seed=5)
    c = PyDensityClassifier(8, skip_isolation=True)
    c.fit_recursive(x, 2, 3, 20)
    assert c.get_hyperplanes() is None
    before = assignment(c)
    assert c.voronoi_refine_margin(x, 1e9) == (0, 0)
    assert assignment(c) == before


# ---- Scores and unrelated state ------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda c, x: c.voronoi_refine(x),
        lambda c, x: c.voronoi_refine(x, 64),
        lambda c, x: c.voronoi_refine_margin(x, 1.0),
        lambda c, x: c.voronoi_refine_adaptive(x),
    ],
    ids=["plain", "full", "margin", "adaptive"],
)
def test_refinements_keep_scores_and_hyperplanes(call):
    x = scaled_clusters(400, 16, seed=6)
    c = PyDensityClassifier(16, num_bits=8, num_stability_seeds=3)
    c.fit(x)
    kept = [c.get_isolation_scores(), c.get_stability_scores(), c.get_hyperplanes(),
            c.get_eigenvalues()]
    ids = c.get_bucket_ids()
    assert (c.get_stability_scores() < 1).any() and (c.get_isolation_scores() != 0).any()
    call(c, x)
    assert (c.get_bucket_ids() != ids).any()
    for old, new in zip(kept, [c.get_isolation_scores(), c.get_stability_scores(),
                               c.get_hyperplanes(), c.get_eigenvalues()]):
        np.testing.assert_array_equal(new, old)


# ---- Refused calls -------------------------------------------------------------------------------

REFINEMENTS = [
    ("voronoi_refine", lambda c, x: c.voronoi_refine(x)),
    ("voronoi_refine_margin", lambda c, x: c.voronoi_refine_margin(x)),
    ("voronoi_refine_adaptive", lambda c, x: c.voronoi_refine_adaptive(x)),
]


@pytest.mark.parametrize("name, call", REFINEMENTS, ids=[r[0] for r in REFINEMENTS])
@pytest.mark.parametrize(
    "rows, cols, message",
    [
        (29, 8, "Embedding row count mismatch: expected the 30 fitted items, got 29"),
        (31, 8, "Embedding row count mismatch: expected the 30 fitted items, got 31"),
        (0, 8, "Embedding row count mismatch: expected the 30 fitted items, got 0"),
        (31, 7, "Embedding dimension mismatch: expected 8, got 7"),  # columns are checked first
    ],
)
def test_refused_embeddings_leave_the_classifier_unchanged(name, call, rows, cols, message):
    x = scaled_clusters(30, 8, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    before = assignment(c)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call(c, np.resize(x, (rows, cols)))
    assert assignment(c) == before


@pytest.mark.parametrize("name, call", REFINEMENTS, ids=[r[0] for r in REFINEMENTS])
def test_unfitted_classifier_is_refused_first(name, call):
    c = PyDensityClassifier(8)
    with pytest.raises(ValueError, match=f"^{re.escape(NOT_FITTED)}$"):
        call(c, np.zeros((5, 7), F32))
    assert not c.is_fitted()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c, x: c.voronoi_refine(x, -1), OverflowError),
        (lambda c, x: c.voronoi_refine(x, 2**32), OverflowError),
        (lambda c, x: c.voronoi_refine_margin(x, 0.1, -1), OverflowError),
        (lambda c, x: c.voronoi_refine_margin(x, "0.1"), TypeError),
        (lambda c, x: c.voronoi_refine(x.astype(np.float64)), TypeError),
        (lambda c, x: c.voronoi_refine_adaptive(x[0]), TypeError),
    ],
)
def test_unconvertible_arguments(call, error):
    x = scaled_clusters(30, 8, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    before = assignment(c)
    with pytest.raises(error):
        call(c, x)
    assert assignment(c) == before


class Hook:
    """A float argument whose conversion runs `action` while the method holds its borrow."""

    def __init__(self, action, value=0.1):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


def test_refinement_holds_the_classifier_exclusively():
    x = scaled_clusters(30, 8, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    before = assignment(c)
    with pytest.raises(RuntimeError):
        c.voronoi_refine_margin(x, Hook(c.get_bucket_ids))
    assert assignment(c) == before


def test_non_contiguous_rows_are_read_in_logical_order():
    x = scaled_clusters(300, 12, seed=8)
    wide = np.zeros((300, 24), F32)
    wide[:, ::2] = x
    a, b = fresh(x, bits=6), fresh(x, bits=6)
    assert a.voronoi_refine(x, 1) == b.voronoi_refine(wide[:, ::2], 1)
    assert assignment(a) == assignment(b)


@pytest.mark.parametrize(
    "name, signature, first_line",
    [
        ("voronoi_refine", "($self, embeddings, max_hamming_distance=2)",
         "Voronoi refinement: reassign items to nearest centroid among Hamming neighbors"),
        ("voronoi_refine_margin",
         "($self, embeddings, margin_threshold=0.1, max_hamming_distance=2)",
         "Margin-based selective Voronoi refinement"),
        ("voronoi_refine_adaptive", "($self, embeddings)",
         "Adaptive Voronoi refinement: search radius based on item confidence"),
    ],
)
def test_signatures_and_docstrings(name, signature, first_line):
    method = getattr(PyDensityClassifier, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line


# ---- Blocked full search and worker count --------------------------------------------------------


def many_buckets(pairs=3200, bits=16, dim=32, seed=21):
    """`pairs` buckets of two items each, with random content: the full search's similarity matrix
    (6400 x 3200 floats) exceeds one block of 16M floats, so it is computed in two blocks."""
    rng = np.random.default_rng(seed)
    bucket_ids = rng.choice(2**bits, size=pairs, replace=False).astype(np.uint64)
    ids = np.repeat(bucket_ids, 2)
    rng.shuffle(ids)
    content = rng.standard_normal((2 * pairs, dim)).astype(F32)
    return coded(ids, content, bits, scale=0.05), ids


def test_blocked_full_search_matches_numpy_argmax(reference):
    x, ids = many_buckets()
    n = x.shape[0]
    u = len(set(ids.tolist()))
    block = max(256, (16 << 20) // u)  # rows of one block of about 16M similarities
    assert n > block
    snap = Snapshot(reference, x, ids)
    expected = np.empty(n, np.uint64)
    allowed = []
    bucket_ids = np.array(snap.ids, np.uint64)
    for first in range(0, n, 1000):
        sims = x[first:first + 1000].astype(F64) @ snap.centroids.T
        best = sims.max(axis=1, keepdims=True)
        last = u - 1 - np.argmax(sims[:, ::-1] == best, axis=1)  # last of equal maxima
        expected[first:first + 1000] = bucket_ids[last]
        allowed += [set(bucket_ids[np.flatnonzero(row >= b - TIE)].tolist())
                    for row, b in zip(sims, best[:, 0])]
    c = fit_coded(x, 16, ids, skip_isolation=True)
    result = c.voronoi_refine(x, 16)
    assert_matches(c, result, expected, allowed, ids)
    moved = c.get_bucket_ids() != ids
    assert moved[:block].sum() > 100 and moved[block:].sum() > 100
    assert_refreshed(reference, c, x, c.get_bucket_ids())


WORKER_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from qov_native import PyDensityClassifier, _testing

    data = np.load(sys.argv[1])
    out = {"workers": np.array(_testing.worker_count())}
    calls = {
        "plain2": lambda c, x: c.voronoi_refine(x, 2),
        "plain3": lambda c, x: c.voronoi_refine(x, 3),
        "full": lambda c, x: c.voronoi_refine(x, 64),
        "margin": lambda c, x: c.voronoi_refine_margin(x, 0.5, 2),
        "adaptive": lambda c, x: c.voronoi_refine_adaptive(x),
    }
    for name, call in calls.items():
        x = data["x"]
        c = PyDensityClassifier(x.shape[1], skip_isolation=True)
        c.fit_with_hyperplanes(x, data["planes"])
        out[name + ".result"] = np.array(call(c, x), dtype=np.int64)
        out[name + ".ids"] = c.get_bucket_ids()
        out[name + ".sizes"] = c.get_bucket_sizes()
        out[name + ".sims"] = c.get_centroid_similarities()
    np.savez(sys.argv[2], **out)
    """
)


def test_refinements_are_independent_of_the_worker_count(tmp_path):
    x, _ = many_buckets()  # the full search runs in two blocks
    planes = np.eye(16, x.shape[1], dtype=F32)
    data = tmp_path / "data.npz"
    np.savez(data, x=x, planes=planes)
    # BLAS may block its sums by its own thread count; only the worker pool varies here.
    one, default = npz_with_one_and_default_workers(tmp_path, WORKER_SCRIPT, data)
    assert int(one["workers"]) == 1
    if int(default["workers"]) == 1:
        pytest.skip("only one worker available")
    for key in one.files:
        if key != "workers":
            np.testing.assert_array_equal(one[key], default[key], err_msg=key)
    for name in ("plain2", "plain3", "full", "adaptive"):
        assert int(one[name + ".result"]) > 0, name
    assert (one["margin.result"] > 0).all()
