"""Bit-depth analysis and the depth-selection heuristic.

The records are checked against bucket statistics recomputed in NumPy from a classifier fitted with
the same depth and seed. PyBitDepthStats cannot be built from Python, so the heuristic is driven by
records of collections whose bucket structure is known in advance: n identical rows always form one
bucket of n, and a rows of p plus b rows of -p always form two buckets of a and b (every hyperplane
puts p and -p on opposite sides).
"""

import numpy as np
import pytest

from qov_native import PyDensityClassifier, py_analyze_bit_depths, py_select_optimal_bit_depth

F32 = np.float32
P = np.array([0.9, -0.4, 0.3, 0.25, -0.1, 0.05], F32)


def gaussian(n, d, seed=0):
    return (np.random.default_rng(seed).standard_normal((n, d)) * 2).astype(F32)


def expected_record(x, bits, seed):
    """Per-bucket statistics of the default fit at one depth (isolation skipped)."""
    c = PyDensityClassifier(x.shape[1], num_bits=bits, seed=seed, skip_isolation=True)
    c.fit(x)
    sizes = np.sort(np.unique(c.get_bucket_ids(), return_counts=True)[1])
    return {
        "bits": bits,
        "num_buckets": len(sizes),
        "max_bucket_size": int(sizes[-1]),
        "median_bucket_size": int(sizes[len(sizes) // 2]),
        "min_bucket_size": int(sizes[0]),
        "mean_bucket_size": float(F32(int(sizes.sum())) / F32(len(sizes))),
        "buckets_over_1000": int((sizes > 1000).sum()),
        "buckets_under_10": int((sizes < 10).sum()),
    }


def as_dict(record):
    return {name: getattr(record, name) for name in expected_record_fields()}


def expected_record_fields():
    return [
        "bits",
        "num_buckets",
        "max_bucket_size",
        "median_bucket_size",
        "min_bucket_size",
        "mean_bucket_size",
        "buckets_over_1000",
        "buckets_under_10",
    ]


def record_for(bits, a, b=0):
    """One record at depth `bits` for a collection of a rows of P and b rows of -P."""
    x = np.concatenate([np.tile(P, (a, 1)), np.tile(-P, (b, 1))])
    (record,) = py_analyze_bit_depths(x, min_bits=bits, max_bits=bits + 1)
    assert record.num_buckets == (2 if b else 1)  # the fixture's bucket structure holds
    return record


# ---- Analysis ----------------------------------------------------------------------------------


def test_defaults_analyse_depths_8_to_17():
    x = gaussian(60, 10, seed=1)
    records = py_analyze_bit_depths(x)
    assert [r.bits for r in records] == list(range(8, 18))
    for r in records:
        assert as_dict(r) == expected_record(x, r.bits, 42)


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_records_follow_the_seed(seed):
    x = gaussian(300, 6, seed=2)
    records = py_analyze_bit_depths(x, min_bits=2, max_bits=6, seed=seed)
    assert [as_dict(r) for r in records] == [expected_record(x, b, seed) for b in range(2, 6)]
    for r in records:
        assert all(type(v) is int for k, v in as_dict(r).items() if k != "mean_bucket_size")
        assert type(r.mean_bucket_size) is float


@pytest.mark.parametrize(
    "min_bits, max_bits, depths",
    [(10, 10, []), (12, 13, [12]), (13, 12, []), (0, 2, [0, 1])],
)
def test_depth_range_is_half_open(min_bits, max_bits, depths):
    records = py_analyze_bit_depths(gaussian(20, 8), min_bits=min_bits, max_bits=max_bits)
    assert [r.bits for r in records] == depths


def test_five_items():
    x = gaussian(5, 8, seed=3)
    (r,) = py_analyze_bit_depths(x, min_bits=8, max_bits=9)
    assert r.mean_bucket_size == float(F32(5) / F32(r.num_buckets))
    assert r.min_bucket_size >= 1
    assert r.buckets_over_1000 == 0
    assert r.buckets_under_10 == r.num_buckets
    assert as_dict(r) == expected_record(x, 8, 42)


def test_bucket_over_1000_is_counted():
    r = record_for(5, 1001, 10)
    assert (r.num_buckets, r.max_bucket_size, r.min_bucket_size) == (2, 1001, 10)
    assert (r.buckets_over_1000, r.buckets_under_10) == (1, 0)
    r = record_for(5, 1000, 9)
    assert (r.buckets_over_1000, r.buckets_under_10) == (0, 1)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: np.zeros((0, 8), F32), "Embeddings cannot be empty"),
        (lambda: np.asfortranarray(gaussian(10, 8)), "Array must be contiguous"),
    ],
)
@pytest.mark.parametrize("bounds", [{}, {"min_bits": 5, "max_bits": 5}])
def test_analysis_input_errors(make, message, bounds):
    with pytest.raises(ValueError) as err:
        py_analyze_bit_depths(make(), **bounds)
    assert str(err.value) == message


# ---- Text forms --------------------------------------------------------------------------------


def test_record_text_forms():
    x = gaussian(120, 6, seed=4)
    for r in py_analyze_bit_depths(x, min_bits=3, max_bits=7):
        e = expected_record(x, r.bits, 42)
        mean = f"{e['mean_bucket_size']:.1f}"
        assert str(r) == (
            f"Bits: {e['bits']}\n"
            f"  Buckets: {e['num_buckets']}\n"
            f"  Mean: {mean}, Median: {e['median_bucket_size']}, Max: {e['max_bucket_size']}, "
            f"Min: {e['min_bucket_size']}\n"
            f"  >1000: {e['buckets_over_1000']}, <10: {e['buckets_under_10']}"
        )
        assert repr(r) == (
            f"BitDepthStats(bits={e['bits']}, buckets={e['num_buckets']}, mean={mean}, "
            f"max={e['max_bucket_size']})"
        )


def test_record_mean_rounding():
    # 7 items in 2 buckets: 3.5 prints as is; 5 + 20 over 2 = 12.5 also exact.
    assert repr(record_for(4, 5, 2)) == "BitDepthStats(bits=4, buckets=2, mean=3.5, max=5)"
    assert str(record_for(6, 20, 5)).splitlines()[2] == "  Mean: 12.5, Median: 20, Max: 20, Min: 5"


# ---- Selection ---------------------------------------------------------------------------------


def test_select_from_nothing():
    assert py_select_optimal_bit_depth([]) is None
    assert py_select_optimal_bit_depth(()) is None


@pytest.mark.parametrize(
    "records, kwargs, expected",
    [
        # First record whose mean reaches the target and whose largest bucket fits.
        ([(8, 40), (9, 60), (10, 80)], {}, 9),
        ([(8, 50)], {}, 8),  # mean equal to the target counts
        ([(8, 90, 10), (9, 55)], {"max_bucket": 60}, 9),  # 8 has mean 50 but a bucket of 90
        # Fallback: nothing reaches the target; the smallest truncated distance among the records
        # with max <= 2 * max_bucket wins.
        ([(8, 40), (9, 20)], {}, 8),
        ([(9, 20), (8, 40)], {}, 8),
        ([(8, 30), (9, 45)], {"max_bucket": 20}, 8),  # 9 is closer but 45 > 40 excludes it
        # Nothing within 2 * max_bucket: the first record in the given order.
        ([(8, 30), (9, 25)], {"max_bucket": 10}, 8),
        ([(9, 25), (8, 30)], {"max_bucket": 10}, 9),
        # Distances 0.5 and 0.0 both truncate to 0: the earlier record wins the tie.
        ([(8, 50, 49), (9, 50)], {"max_bucket": 40}, 8),
        ([(9, 50), (8, 50, 49)], {"max_bucket": 40}, 9),
        # 2 * max_bucket wraps modulo 2^64 to 10: no record fits, so the first one is returned.
        ([(8, 30), (9, 60)], {"max_bucket": 2**63 + 5, "target_mean_bucket": 1000.0}, 8),
        # A float target is compared in single precision: 40.000001 rounds to 40.
        ([(8, 40), (9, 41)], {"target_mean_bucket": 40.000001}, 8),
    ],
)
def test_select_optimal_bit_depth(records, kwargs, expected):
    made = [record_for(bits, *sizes) for bits, *sizes in records]
    assert py_select_optimal_bit_depth(made, **kwargs) == expected


def reference_select(records, target_mean_bucket=50.0, max_bucket=2000):
    """The selection rule, with the comparisons in single precision."""
    if not records:
        return None
    target = F32(target_mean_bucket)
    for r in records:
        if F32(r.mean_bucket_size) >= target and r.max_bucket_size <= max_bucket:
            return r.bits
    limit = (2 * max_bucket) % 2**64
    best = None
    for r in records:
        if r.max_bucket_size <= limit:
            key = int(abs(F32(r.mean_bucket_size) - target))
            if best is None or key < best[0]:
                best = (key, r.bits)
    return records[0].bits if best is None else best[1]


def test_select_on_real_analyses():
    x = gaussian(400, 8, seed=5)
    records = py_analyze_bit_depths(x, min_bits=2, max_bits=9)
    means = sorted({r.mean_bucket_size for r in records})
    maxima = sorted({r.max_bucket_size for r in records})
    targets = means + [m + 0.5 for m in means] + [m + 1.5 for m in means] + [0.0, 1e6]
    limits = maxima + [m // 2 for m in maxima] + [(m - 1) // 2 for m in maxima] + [0, 10**6]
    branches = set()
    for order in (records, records[::-1], records[1::2] + records[::2]):
        for target in targets:
            for limit in limits:
                expected = reference_select(order, target, limit)
                assert py_select_optimal_bit_depth(order, target, limit) == expected
                first = next(
                    (
                        r
                        for r in order
                        if F32(r.mean_bucket_size) >= F32(target) and r.max_bucket_size <= limit
                    ),
                    None,
                )
                fits = any(r.max_bucket_size <= 2 * limit for r in order)
                branches.add("first" if first else ("fallback" if fits else "first record"))
    assert branches == {"first", "fallback", "first record"}
