"""The per-object borrow flag under truly parallel callers: native threads of the kernel test
module take and release shared and exclusive borrows of one flag without the interpreter lock, and
record every moment an exclusive holder met another holder."""

import pytest

from conftest import _testing


@pytest.mark.parametrize("threads, rounds", [(2, 200_000), (8, 50_000), (32, 10_000)])
def test_exclusive_borrows_never_overlap(threads, rounds):
    r = _testing.borrow_stress(threads, rounds)
    assert r["overlaps"] == 0, r
    # Every attempt either took a borrow or was refused, and every borrow was given back.
    assert r["exclusive_taken"] + r["shared_taken"] + r["refused"] == threads * rounds, r
    assert r["final_state"] == 0, r
    assert r["exclusive_taken"] > 0 and r["shared_taken"] > 0, r


@pytest.mark.parametrize("threads", [0, 257])
def test_stress_hook_refuses_thread_counts_out_of_range(threads):
    with pytest.raises(ValueError, match="threads must be between 1 and 256"):
        _testing.borrow_stress(threads, 10)
