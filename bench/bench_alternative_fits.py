"""Benchmark of the alternative fits: ITQ against FAISS, and every fit against the default one.

Usage:

    pip install faiss-cpu                      # the peer of the ITQ comparison
    python bench/bench_alternative_fits.py     # 100,000 x 384 clustered rows, ~1 minute on 2 cores
    python bench/bench_alternative_fits.py --rows 20000 --dim 128 --repeats 5 --json out.json

One run measures, on the same float32 rows (`qov_native.datasets.clustered_embeddings`):

1. ITQ training against FAISS (target: ours / FAISS <= 1.0).
   - ours: `PyDensityClassifier(dim, num_bits=14, skip_isolation=True)`, then
     `.fit_itq(x, max_iterations=50)`: normalised copy of the rows, the default fit's stage 1
     (random-hyperplane hash, bucket centroids, PCA of the centroids), the projections V = X.H^T,
     50 rotation iterations (sign codes, C = V^T.B, SVD, R = U.Y^T), the rotated hyperplanes, the
     final hash and the per-item bucket sizes and centroid similarities.
   - FAISS: `faiss.ITQTransform(dim, 14, True)` with `itq.max_iter = 50` and `max_train_per_dim`
     raised to ceil(rows / dim), so that training uses every row (by default FAISS subsamples to
     max(10 x dim, 32768) rows), then `.train(x)`: centring and L2 renormalisation of the rows, a
     PCA from dim to 14 dimensions (dim x dim covariance, eigendecomposition), the projection of
     the rows, 50 ITQ iterations in double precision, and the product of the PCA and the rotation.
     Both sides learn a 14-bit rotated-PCA hash from the same rows with the same bit count and the
     same number of iterations; FAISS's PCA is on all rows, ours on stage-1 bucket centroids.
   - For context (no target): FAISS training plus the codes of every row (`apply` and a sign hash,
     the counterpart of our final hash and bucketing), and the split of both sides into rotation
     loop and the rest: ours `fit_itq(max_iterations=0)` (everything but the loop) and the
     difference to 50 iterations; FAISS `ITQMatrix(14)` with `max_iter = 50` trained on the same
     n x 14 projections V that our loop starts from (the rotation loop alone).
2. Every fit, each with `skip_isolation=True` and the defaults of its signature (14 bits): the
   default `fit`, `fit_raw_pca`, `fit_itq`, `fit_ensemble`, `fit_iterative`, `fit_recursive` and
   `fit_hierarchical`; for each its time relative to the default fit, the mean centroid
   similarity it reaches (`report().mean_centroid_similarity`), the number of buckets and the
   value the fit returns.

Options: `--rows N`, `--dim D` (size of the generated data, default 100,000 x 384), `--npy PATH`
(use the rows of a two-dimensional .npy file of any float dtype instead, cast to float32),
`--repeats R` (timed repeats, the best one counts, the median is shown beside it; default 3),
`--json PATH` (also write every figure and timing).

Timing: one untimed round warms up thread pools, BLAS buffers and lazy imports, then the
measurements are interleaved repeat by repeat so that a disturbance on a shared machine hits all
sides, and the best repeat is reported. Both libraries run with the same threads; set
`OMP_NUM_THREADS` (and `OPENBLAS_NUM_THREADS`) to compare at another thread count.
"""

from __future__ import annotations

import argparse

import numpy as np

import harness

NUM_BITS = 14
ITQ_ITERATIONS = 50
TARGET_ITQ_RATIO = 1.0


# ---------------------------------------------------------------------------------------------
# The measured calls
# ---------------------------------------------------------------------------------------------


def classifier(dim: int):
    from qov_native import PyDensityClassifier

    return PyDensityClassifier(dim, num_bits=NUM_BITS, skip_isolation=True)


def ours_itq(rows: np.ndarray, iterations: int):
    c = classifier(rows.shape[1])
    c.fit_itq(rows, max_iterations=iterations)
    return c


def faiss_itq_transform(rows: np.ndarray):
    import faiss

    n, dim = rows.shape
    itq = faiss.ITQTransform(dim, NUM_BITS, True)
    itq.max_train_per_dim = -(-n // dim)  # train on every row, no subsample
    itq.itq.max_iter = ITQ_ITERATIONS
    itq.train(rows)
    return itq


def faiss_itq_codes(rows: np.ndarray) -> np.ndarray:
    return harness.sign_ids(faiss_itq_transform(rows).apply(rows))


def faiss_rotation_only(projections: np.ndarray):
    import faiss

    itq = faiss.ITQMatrix(projections.shape[1])
    itq.max_iter = ITQ_ITERATIONS
    itq.train(projections)
    return itq


FITS = {
    "fit (default)": lambda c, x: c.fit(x),
    "fit_raw_pca": lambda c, x: c.fit_raw_pca(x),
    "fit_itq (max_iterations=50)": lambda c, x: c.fit_itq(x),
    "fit_ensemble (num_seeds=5)": lambda c, x: c.fit_ensemble(x),
    "fit_iterative (max_iterations=10)": lambda c, x: c.fit_iterative(x),
    "fit_recursive (4, 4, 20)": lambda c, x: c.fit_recursive(x),
    "fit_hierarchical (6, 4)": lambda c, x: c.fit_hierarchical(x),
}


def fitted(call, rows: np.ndarray) -> tuple:
    """A fresh classifier after the fit, and the value the fit returned."""
    c = classifier(rows.shape[1])
    return c, call(c, rows)


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def run(args: argparse.Namespace) -> dict:
    data, env = harness.start(args, "faiss-cpu")
    rows = data.rows
    dim = rows.shape[1]
    if dim < NUM_BITS:
        raise SystemExit(f"the ITQ comparison needs at least {NUM_BITS} dimensions")

    # The n x 14 projections our rotation loop starts from: the rows (already unit length for the
    # generated data; normalised here in any case) on the stage-1 hyperplanes, which fit_itq
    # without iterations returns unrotated.
    unit = rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), np.float32(1e-30))
    stage1 = ours_itq(rows, 0).get_hyperplanes()
    projections = np.ascontiguousarray(unit @ stage1.T, dtype=np.float32)

    itq_timings = harness.interleaved(
        {
            "ours_itq": lambda: ours_itq(rows, ITQ_ITERATIONS),
            "faiss_train": lambda: faiss_itq_transform(rows),
            "ours_itq_0": lambda: ours_itq(rows, 0),
            "faiss_train_codes": lambda: faiss_itq_codes(rows),
            "faiss_rotation": lambda: faiss_rotation_only(projections),
        },
        args.repeats,
    )
    itq = {name: itq_timings.best(name) for name in itq_timings.seconds}

    fit_timings = harness.interleaved(
        {name: (lambda call=call: fitted(call, rows)) for name, call in FITS.items()},
        args.repeats,
    )
    fits = {}
    for name in FITS:
        # The classifier of the last timed run: its report is read outside the timed region.
        c, value = fit_timings.results[name]
        report = c.report()
        fits[name] = {
            "seconds": fit_timings.best(name),
            "median_seconds": fit_timings.median(name),
            "mean_centroid_similarity": report.mean_centroid_similarity,
            "num_buckets": report.num_buckets,
            "returned": value,
        }
    base = fits["fit (default)"]["seconds"]
    for figures in fits.values():
        figures["ratio_to_default"] = figures["seconds"] / base

    results = harness.results_head(env, args.repeats, data)
    results |= {
        "itq": {
            "ours_s": itq["ours_itq"],
            "faiss_s": itq["faiss_train"],
            "ratio": itq["ours_itq"] / itq["faiss_train"],
            "target": TARGET_ITQ_RATIO,
            "faiss_train_and_codes_s": itq["faiss_train_codes"],
            "ours_without_rotation_s": itq["ours_itq_0"],
            "ours_rotation_loop_s": itq["ours_itq"] - itq["ours_itq_0"],
            "faiss_rotation_loop_s": itq["faiss_rotation"],
            "faiss_without_rotation_s": itq["faiss_train"] - itq["faiss_rotation"],
            "timings_s": itq_timings.seconds,
        },
        "fits": fits,
        "fit_timings_s": fit_timings.seconds,
    }
    print_tables(results)
    return results


def print_tables(results: dict) -> None:
    itq = results["itq"]
    met = harness.verdict(itq["ratio"], itq["target"])
    header = (
        f"{'ITQ, 14 bits, 50 iterations':<52} {'ours':>9} {'FAISS':>9} {'ratio':>6} {'target':>7}"
        "  met"
    )
    print()
    print(header)
    print("-" * len(header))
    print(
        f"{'fit_itq vs ITQTransform.train (all rows)':<52} {itq['ours_s']:>8.3f}s "
        f"{itq['faiss_s']:>8.3f}s {itq['ratio']:>6.2f} {harness.target_text(itq['target']):>7}"
        f"  {met}"
    )
    print(
        f"{'  for context: FAISS train + codes of every row':<52} {'':>9} "
        f"{itq['faiss_train_and_codes_s']:>8.3f}s "
        f"{itq['ours_s'] / itq['faiss_train_and_codes_s']:>6.2f}"
    )
    print(
        f"{'  rotation loop (ours 50 - 0 iterations; ITQMatrix)':<52} "
        f"{itq['ours_rotation_loop_s']:>8.3f}s {itq['faiss_rotation_loop_s']:>8.3f}s "
        f"{itq['ours_rotation_loop_s'] / itq['faiss_rotation_loop_s']:>6.2f}"
    )
    print(
        f"{'  everything else (ours 0 iterations; FAISS rest)':<52} "
        f"{itq['ours_without_rotation_s']:>8.3f}s {itq['faiss_without_rotation_s']:>8.3f}s "
        f"{itq['ours_without_rotation_s'] / itq['faiss_without_rotation_s']:>6.2f}"
    )

    fits = results["fits"]
    header = (
        f"{'fit (skip_isolation=True, 14 bits)':<36} {'best':>9} {'median':>9} "
        f"{'vs default':>10} {'mean centroid sim':>17} {'buckets':>8}  returned"
    )
    print()
    print(header)
    print("-" * len(header))
    for name, f in fits.items():
        returned = "" if f["returned"] is None else str(f["returned"])
        print(
            f"{name:<36} {f['seconds']:>8.3f}s {f['median_seconds']:>8.3f}s "
            f"{f['ratio_to_default']:>9.2f}x "
            f"{f['mean_centroid_similarity']:>17.4f} {f['num_buckets']:>8}  {returned}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    harness.add_data_options(parser)
    harness.add_run_options(parser, repeats=3)
    args = parser.parse_args()
    harness.require_positive(parser, args, "rows", "dim", "repeats")
    harness.write_json(args.json, run(args))


if __name__ == "__main__":
    main()
