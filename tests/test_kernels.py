"""Hashing kernels checked against published test vectors and small independent re-derivations.

The pure-Python generator below follows the documented drawing rules word by word; the native
generator must agree with it bit for bit, because every fit is reproducible from its seed alone.
"""

import numpy as np
import pytest

from conftest import TESTING_MODULE_MISSING

kt = pytest.importorskip("qov_native._testing", reason=TESTING_MODULE_MISSING)

MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1
SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"
F32 = np.float32

# --------------------------------------------------------------------------------------------
# Independent reference: ChaCha block, PCG32 seed expansion, ChaCha8 generator and its draws.
# --------------------------------------------------------------------------------------------


def _rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & MASK32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 7)


def ref_chacha_block(state, rounds):
    x = list(state)
    for _ in range(rounds // 2):
        _quarter(x, 0, 4, 8, 12)
        _quarter(x, 1, 5, 9, 13)
        _quarter(x, 2, 6, 10, 14)
        _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15)
        _quarter(x, 1, 6, 11, 12)
        _quarter(x, 2, 7, 8, 13)
        _quarter(x, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def ref_key(seed):
    x = seed
    key = []
    for _ in range(8):
        x = (x * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
        xorshifted = (((x >> 18) ^ x) >> 27) & MASK32
        rot = x >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return key


class RefGenerator:
    def __init__(self, seed):
        self.key = ref_key(seed)
        self.counter = 0
        self.buf = []
        self.pos = 64

    def _refill(self):
        self.buf = []
        for b in range(4):
            ctr = (self.counter + b) & MASK64
            state = list(SIGMA) + self.key + [ctr & MASK32, ctr >> 32, 0, 0]
            self.buf.extend(ref_chacha_block(state, 8))
        self.counter = (self.counter + 4) & MASK64
        self.pos = 0

    def u32(self):
        if self.pos == 64:
            self._refill()
        v = self.buf[self.pos]
        self.pos += 1
        return v

    def u64(self):
        if self.pos <= 62:
            lo, hi = self.buf[self.pos], self.buf[self.pos + 1]
            self.pos += 2
        elif self.pos == 63:
            lo = self.buf[63]
            self._refill()
            hi = self.buf[0]
            self.pos = 1
        else:
            self._refill()
            lo, hi = self.buf[0], self.buf[1]
            self.pos = 2
        return lo | (hi << 32)

    def pm1(self):
        while True:
            u = self.u32()
            x = np.array([(u >> 9) | 0x3F800000], dtype=np.uint32).view(np.float32)[0] - F32(1.0)
            r = (x + x) + F32(-1.0)
            if r < F32(1.0):
                return r

    def index(self, lo, hi):
        rng = hi - lo
        zone = ((rng << (64 - rng.bit_length())) & MASK64) - 1
        while True:
            prod = self.u64() * rng
            if prod & MASK64 <= zone:
                return lo + (prod >> 64)

    def run(self, ops):
        out = []
        for op in ops:
            if op == "u32":
                out.append(self.u32())
            elif op == "u64":
                out.append(self.u64())
            elif op == "pm1":
                out.append(float(self.pm1()))
            else:
                out.append(self.index(op[1], op[2]))
        return out


def ref_hyperplanes(dim, seed, num_bits):
    g = RefGenerator(seed)
    m = np.zeros((num_bits, dim), dtype=np.float32)
    for t in range(num_bits * dim):
        m[t % num_bits, t // num_bits] = g.pm1()
    for r in range(num_bits):
        s = F32(0.0)
        for c in range(dim):
            s = F32(s + m[r, c] * m[r, c])
        if s > 0:
            m[r] = m[r] / np.sqrt(s)
    return m


def ref_start_vectors(seed, count, d):
    """Normalised power-iteration start vectors: d draws each from the generator of seed + 999."""
    g = RefGenerator((seed + 999) & MASK64)
    out = np.zeros((count, d), dtype=np.float32)
    for i in range(count):
        b = np.array([g.pm1() for _ in range(d)], dtype=np.float32)
        out[i] = b / np.sqrt(np.dot(b, b))
    return out


def assert_same_up_to_sign(actual, expected, atol):
    assert actual.shape == expected.shape
    for a, e in zip(actual, expected):
        sign = 1.0 if np.dot(a, e) >= 0 else -1.0
        np.testing.assert_allclose(sign * a, e, atol=atol)


SEEDS = [0, MASK64, 42, 0x0123456789ABCDEF]

# --------------------------------------------------------------------------------------------
# ChaCha block function
# --------------------------------------------------------------------------------------------

RFC8439_KEY = [0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C,
               0x13121110, 0x17161514, 0x1B1A1918, 0x1F1E1D1C]
# RFC 8439 section 2.3.2: key 00:01:..:1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
RFC8439_STATE = list(SIGMA) + RFC8439_KEY + [0x00000001, 0x09000000, 0x4A000000, 0x00000000]
RFC8439_OUT = [
    0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3,
    0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
    0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
    0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2,
]
# Published 8-round vector: all-zero 256-bit key, zero IV, block 0 (keystream bytes, little-endian words).
CHACHA8_ZERO_KEYSTREAM = bytes.fromhex(
    "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
    "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"
)
CHACHA8_ZERO_STATE = list(SIGMA) + [0] * 12
CHACHA8_ZERO_OUT = [int.from_bytes(CHACHA8_ZERO_KEYSTREAM[4 * i:4 * i + 4], "little") for i in range(16)]


@pytest.mark.parametrize(
    "state, rounds, expected",
    [(RFC8439_STATE, 20, RFC8439_OUT), (CHACHA8_ZERO_STATE, 8, CHACHA8_ZERO_OUT)],
    ids=["rfc8439-chacha20", "chacha8-zero-key"],
)
def test_chacha_block_matches_published_vectors(state, rounds, expected):
    assert kt.chacha_block(state, rounds) == expected
    # The reference used by the generator tests below must agree with the same vectors.
    assert ref_chacha_block(state, rounds) == expected


# --------------------------------------------------------------------------------------------
# Seed expansion and drawing rules
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
def test_generator_key_is_pcg32_expansion(seed):
    assert kt.generator_key(seed) == ref_key(seed)


# Sequences that cross the refill boundary in each possible way.
DRAW_CASES = {
    # 65th word comes from the second refill (blocks 4 to 7).
    "u32-refill": ["u32"] * 130,
    # 64-bit draw at read position 63: low half from the old buffer, high half from the new one.
    "u64-at-63": ["u32"] * 63 + ["u64", "u32", "u64"],
    # 64-bit draw at read position 64: refill first, then words 0 and 1.
    "u64-at-64": ["u32"] * 64 + ["u64", "u32"],
    "u64-only": ["u64"] * 70,
    # One word per float; the 65th float triggers the second refill.
    "pm1": ["pm1"] * 66 + ["u32", "pm1"],
    "index": [
        ("index", 0, 1),
        ("index", 10, 17),
        ("index", 5, 5 + 3),
        ("index", 0, MASK64),
        # Range 2**63 + 1 rejects about half of the words, so the redraw path is exercised.
        *[("index", 7, 7 + (1 << 63) + 1)] * 40,
        ("index", 1 << 40, (1 << 40) + 1000),
    ],
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("case", sorted(DRAW_CASES))
def test_draw_sequence_matches_reference_generator(seed, case):
    ops = DRAW_CASES[case]
    assert kt.draw_sequence(seed, ops) == RefGenerator(seed).run(ops)


def test_draws_interleave_on_one_stream():
    ops = ["pm1", "u64", ("index", 3, 1000), "u32", "pm1"] * 30
    assert kt.draw_sequence(7, ops) == RefGenerator(7).run(ops)


def test_uniform_pm1_range_and_resolution():
    values = np.array(kt.draw_sequence(123, ["pm1"] * 500))
    assert values.min() >= -1.0 and values.max() < 1.0
    # (x + x) - 1 with 23 mantissa bits: every value is a multiple of 2**-22.
    assert np.all(values * 2**22 == np.round(values * 2**22))


# --------------------------------------------------------------------------------------------
# Random hyperplanes
# --------------------------------------------------------------------------------------------


def test_random_hyperplanes_fill_column_by_column():
    draws = np.array(kt.draw_sequence(9, ["pm1"] * 6), dtype=np.float32)
    planes = kt.random_hyperplanes(3, 9, 2)
    # Draws 0..5 land at (0,0), (1,0), (0,1), (1,1), (0,2), (1,2) before normalisation.
    for row, raw in ((0, draws[[0, 2, 4]]), (1, draws[[1, 3, 5]])):
        np.testing.assert_allclose(planes[row], raw / np.linalg.norm(raw), rtol=1e-6)


@pytest.mark.parametrize(
    "dim, seed, bits",
    [(3, 9, 2), (5, 0, 1), (1, 3, 4), (40, MASK64, 3), (17, 0x0123456789ABCDEF, 14)],
)
def test_random_hyperplanes_match_reference(dim, seed, bits):
    planes = kt.random_hyperplanes(dim, seed, bits)
    assert planes.dtype == np.float32 and planes.shape == (bits, dim)
    np.testing.assert_array_equal(planes, ref_hyperplanes(dim, seed, bits))
    np.testing.assert_allclose(np.linalg.norm(planes.astype(np.float64), axis=1), 1.0, rtol=1e-6)


# --------------------------------------------------------------------------------------------
# Sign hash
# --------------------------------------------------------------------------------------------

EYE3 = np.eye(3, dtype=np.float32)


@pytest.mark.parametrize(
    "rows, planes, expected",
    [
        # Projections equal the row itself: zero (either sign) and negative leave the bit clear.
        ([[0.5, 0.0, -0.2]], EYE3, [1]),
        ([[0.1, 0.2, 0.3]], EYE3, [7]),
        ([[-0.0, 0.0, 1e-30]], EYE3, [4]),
        # A NaN in the row spreads to every projection.
        ([[np.nan, 1.0, 1.0]], EYE3, [0]),
        # A NaN hyperplane clears only its own bit.
        ([[1.0, 1.0, 1.0]], np.array([[1, 0, 0], [np.nan, 0, 0], [0, 0, 1]], np.float32), [5]),
        # No hyperplanes: every id is 0.
        ([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.0]], np.zeros((0, 3), np.float32), [0, 0]),
        # No rows: empty result.
        (np.zeros((0, 3), np.float32), EYE3, []),
    ],
    ids=["zero-mid", "all-positive", "signed-zeros", "nan-row", "nan-plane", "k0", "n0"],
)
def test_hash_embeddings_sign_rule(rows, planes, expected):
    ids = kt.hash_embeddings(np.asarray(rows, np.float32), planes)
    assert ids.dtype == np.uint64
    np.testing.assert_array_equal(ids, np.array(expected, dtype=np.uint64))


@pytest.mark.parametrize("k", [1, 14, 64])
def test_hash_embeddings_matches_numpy(k):
    rng = np.random.default_rng(k)
    d = 16
    x = rng.standard_normal((400, d)).astype(np.float32)
    h = rng.standard_normal((k, d)).astype(np.float32)
    proj = x.astype(np.float64) @ h.astype(np.float64).T
    # Keep rows whose projections are far from 0 compared with float32 rounding.
    keep = np.abs(proj).min(axis=1) > 1e-3
    x, proj = x[keep], proj[keep]
    assert len(x) > 300
    expected = np.array(
        [sum(1 << c for c in range(k) if p[c] > 0) for p in proj], dtype=np.uint64
    )
    np.testing.assert_array_equal(kt.hash_embeddings(x, h), expected)


# --------------------------------------------------------------------------------------------
# Power iteration
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, MASK64, 12345])
def test_power_iteration_zero_matrix_keeps_start_vectors(seed):
    # Every deflated w is 0, so each component stays its normalised start vector (seed + 999 wraps).
    vecs, vals = kt.power_iteration(np.zeros((5, 5), np.float32), 3, 20, seed)
    np.testing.assert_allclose(vecs, ref_start_vectors(seed, 3, 5), rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(vals, np.zeros(3, np.float32))


def _symmetric(seed, eigvals):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((len(eigvals), len(eigvals))))
    return (q @ np.diag(eigvals) @ q.T).astype(np.float32)


def _ref_power_iteration(c, components, iterations, seed):
    """The documented iteration in float64, from the same start vectors."""
    c = c.astype(np.float64)
    starts = ref_start_vectors(seed, components, len(c)).astype(np.float64)
    vecs, vals = [], []
    for i in range(components):
        b = starts[i]
        for _ in range(iterations):
            w = c @ b
            for u in vecs:
                w = w - np.dot(w, u) * u
            norm = np.sqrt(np.dot(w, w))
            if norm > 1e-10:
                b = w / norm
        vecs.append(b)
        vals.append(b @ c @ b)
    return np.array(vecs).reshape(components, len(c)), np.array(vals)


@pytest.mark.parametrize("iterations", [0, 1, 3])
def test_power_iteration_follows_fixed_iteration_count(iterations):
    # Slowly separated eigenvalues: a few steps are far from converged, so a different number of
    # steps, start vector or deflation order gives visibly different vectors.
    c = _symmetric(1, [1.0, 0.9, 0.8, 0.7, 0.6, 0.5])
    vecs, vals = kt.power_iteration(c, 3, iterations, 77)
    ref_vecs, ref_vals = _ref_power_iteration(c, 3, iterations, 77)
    np.testing.assert_allclose(vecs, ref_vecs, atol=2e-5)
    np.testing.assert_allclose(vals, ref_vals, atol=2e-5)


def test_power_iteration_diagonal_matrix():
    diag = np.array([5.0, 1.0, 3.0, 0.5], np.float32)
    vecs, vals = kt.power_iteration(np.diag(diag), 4, 60, 3)
    order = [0, 2, 1, 3]  # extraction follows decreasing eigenvalue
    assert_same_up_to_sign(vecs, np.eye(4, dtype=np.float32)[order], atol=1e-4)
    np.testing.assert_allclose(vals, diag[order], rtol=1e-5)


def test_power_iteration_no_components():
    vecs, vals = kt.power_iteration(np.eye(4, dtype=np.float32), 0, 20, 0)
    assert vecs.shape == (0, 4) and vals.shape == (0,)


# --------------------------------------------------------------------------------------------
# PCA step
# --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "block, k, seed, embedding_dim",
    [
        (np.array([[0.3, -0.1, 0.7, 0.2]], np.float32), 6, 11, 4),
        (np.array([[0.3, -0.1, 0.7, 0.2]], np.float32), 3, MASK64, 7),  # width from embedding_dim
        (np.zeros((0, 4), np.float32), 2, 5, 4),
        (np.zeros((3, 0), np.float32), 4, 0, 5),
    ],
    ids=["m1", "m1-wide", "m0", "d0"],
)
def test_compute_pca_falls_back_to_random_hyperplanes(block, k, seed, embedding_dim):
    planes, share, eig = kt.compute_pca(block, k, seed, embedding_dim)
    np.testing.assert_array_equal(planes, ref_hyperplanes(embedding_dim, seed, k))
    assert share == 0.0
    assert eig.shape == (0,)


def _centred_eigh(block):
    xc = block.astype(np.float64) - block.astype(np.float64).mean(axis=0)
    vals, vecs = np.linalg.eigh(xc.T @ xc)
    order = np.argsort(vals)[::-1]
    return vals[order], vecs[:, order].T


@pytest.mark.parametrize(
    "m, d, k, rows",
    [(2, 5, 14, 1), (10, 3, 14, 3), (20, 8, 2, 2)],
    ids=["m2-k14", "d-below-k", "k-smallest"],
)
def test_compute_pca_component_count(m, d, k, rows):
    block = np.random.default_rng(m + d).standard_normal((m, d)).astype(np.float32)
    planes, _, eig = kt.compute_pca(block, k, 1, d)
    assert planes.shape == (rows, d) and eig.shape == (rows,)
    if rows == 1:
        # Two rows: the only direction is their difference, with Gram eigenvalue |x0 - x1|^2 / 2.
        diff = block[0].astype(np.float64) - block[1]
        assert_same_up_to_sign(planes, (diff / np.linalg.norm(diff))[None], atol=1e-5)
        np.testing.assert_allclose(eig[0], diff @ diff / 2, rtol=1e-5)


def test_compute_pca_agrees_with_eigendecomposition():
    rng = np.random.default_rng(2024)
    scales = np.array([10.0, 4.0, 1.5, 0.5, 0.2, 0.1])
    basis, _ = np.linalg.qr(rng.standard_normal((6, 6)))
    block = ((rng.standard_normal((40, 6)) * scales) @ basis.T + 3.0).astype(np.float32)
    planes, share, eig = kt.compute_pca(block, 3, 8, 6)
    ref_vals, ref_vecs = _centred_eigh(block)
    assert_same_up_to_sign(planes, ref_vecs[:3].astype(np.float32), atol=1e-3)
    np.testing.assert_allclose(eig, ref_vals[:3], rtol=1e-4)
    assert share == pytest.approx(1.0, abs=1e-6)


def test_compute_pca_variance_share_rule():
    # Two rows 0.01 apart: S = 0.01**2 / 2 = 5e-5, so the share S / (S + 0.001) is far from 1.
    block = np.array([[0.0, 0.25, 0.5], [0.01, 0.25, 0.5]], np.float32)
    _, share, eig = kt.compute_pca(block, 14, 4, 3)
    s_expected = float(np.float64(block[1, 0]) ** 2 / 2)
    assert share == pytest.approx(s_expected / (s_expected + 0.001), rel=1e-4)
    s = F32(0.0)
    for v in eig:
        s = F32(s + v)
    assert share == float(min(s / (s + F32(0.001)), F32(1.0)))


@pytest.mark.parametrize("seed", [6, MASK64])
def test_compute_pca_zero_variance_block(seed):
    # Identical rows centre to exactly 0: the Gram matrix is 0, the planes are the normalised start
    # vectors of the generator seeded with seed + 999, the eigenvalues and the share are 0.
    block = np.tile(np.array([1.0, 2.0, -0.5, 0.25], np.float32), (4, 1))
    planes, share, eig = kt.compute_pca(block, 2, seed, 4)
    np.testing.assert_allclose(planes, ref_start_vectors(seed, 2, 4), rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(eig, np.zeros(2, np.float32))
    assert share == 0.0
