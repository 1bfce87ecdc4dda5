"""Counts whose allocation sizes cannot exist: a product of rows and runs (stability scores, the
ensemble's votes) that wraps around 2^64 or exceeds any allocation is refused with ValueError
before anything changes; one that is representable but far beyond memory raises MemoryError."""

import numpy as np
import pytest

from qov_native import PyDensityClassifier


def rows(n, d=16):
    return np.random.default_rng(3).standard_normal((n, d)).astype(np.float32)


def state(c):
    return (c.is_fitted(), c.get_bucket_ids().tolist(), c.get_stability_scores().tolist(),
            c.get_isolation_scores().tolist(), str(c.report()))


# (rows, count, exception, message fragment). 16 x 2^63 and 8 x (2^61 + 1) wrap around 2^64
# (to 0 and to 8); 1 x 2^61 ids are 2^64 bytes; 1 x 2^50 ids fit the size type but no memory.
CASES = [
    (16, 2**63, ValueError, "16 x 9223372036854775808 values"),
    (8, 2**61 + 1, ValueError, "8 x 2305843009213693953 values"),
    (1, 2**61, ValueError, "1 x 2305843009213693952 values"),
    # The allocator is made to fail here: a sanitizer's allocator ends the process instead.
    pytest.param(1, 2**50, MemoryError, None, marks=pytest.mark.beyond_memory),
]


@pytest.mark.parametrize("n, seeds, error, fragment", CASES)
def test_stability_runs_beyond_memory_are_refused(n, seeds, error, fragment):
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=seeds)
    with pytest.raises(error, match=fragment):
        c.fit(rows(n))
    assert not c.is_fitted()


@pytest.mark.parametrize("n, seeds, error, fragment", CASES)
def test_ensemble_votes_beyond_memory_are_refused(n, seeds, error, fragment):
    c = PyDensityClassifier(16, num_bits=4)
    c.fit(rows(32))
    before = state(c)
    with pytest.raises(error, match=fragment):
        c.fit_ensemble(rows(n), num_seeds=seeds)
    assert state(c) == before


@pytest.mark.parametrize("method, args", [
    ("fit", ()), ("fit_raw_pca", ()), ("fit_itq", (3,)), ("fit_iterative", (2,)),
    ("fit_hierarchical", (2, 2)), ("fit_with_hyperplanes", (rows(4),)),
])
def test_every_scored_fit_checks_the_stability_runs_first(method, args):
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=2**61 + 1)
    with pytest.raises(ValueError, match="Stability scoring needs 8 x 2305843009213693953"):
        getattr(c, method)(rows(8), *args)
    assert not c.is_fitted()


def test_skipped_scores_need_no_room_for_stability_runs():
    c = PyDensityClassifier(16, num_bits=4, num_stability_seeds=2**63, skip_isolation=True)
    c.fit(rows(16))
    assert c.is_fitted()
    assert np.all(c.get_stability_scores() == 1.0)


def test_saved_state_with_wrapping_hyperplane_counts_is_refused():
    # A state whose hyperplane rows x width wraps to 0 values (4 x 2^62) must not pass as a
    # classifier whose hyperplanes hold nothing: reading them would run far past the bytes.
    c = PyDensityClassifier(16, num_bits=4)
    c.fit(rows(32))
    state = bytearray(c._export_state())
    dim_at, rows_at, cols_at = 8, 72, 80
    assert int.from_bytes(state[dim_at:dim_at + 8], "little") == 16
    assert int.from_bytes(state[rows_at:rows_at + 8], "little") == 4
    assert int.from_bytes(state[cols_at:cols_at + 8], "little") == 16
    wide = (2**62).to_bytes(8, "little")
    state[dim_at:dim_at + 8] = wide
    state[cols_at:cols_at + 8] = wide
    del state[len(state) - 4 * 16 * 4:]  # the hyperplanes' own bytes
    target = PyDensityClassifier(16, num_bits=4)
    with pytest.raises(ValueError, match="Invalid classifier state: counts run past the end"):
        target._import_state(bytes(state))
    assert not target.is_fitted()
