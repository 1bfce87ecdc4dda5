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
(use the rows of a two-dimensional float32 .npy file instead), `--repeats R` (timed repeats, the
best one counts, the median is shown beside it; default 3), `--json PATH` (also write every
figure and timing).

Timing: one untimed round warms up thread pools, BLAS buffers and lazy imports, then the
measurements are interleaved repeat by repeat so that a disturbance on a shared machine hits all
sides, and the best repeat is reported. Both libraries run with the same threads; set
`OMP_NUM_THREADS` (and `OPENBLAS_NUM_THREADS`) to compare at another thread count.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from importlib import metadata

import numpy as np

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


def sign_ids(projections: np.ndarray) -> np.ndarray:
    """Packs bit i = (projection i > 0) of every row into one uint64 id."""
    bits = np.packbits(projections > 0, axis=1, bitorder="little")
    padded = np.zeros((bits.shape[0], 8), dtype=np.uint8)
    padded[:, : bits.shape[1]] = bits
    return padded.view("<u8").ravel()


def faiss_itq_codes(rows: np.ndarray) -> np.ndarray:
    return sign_ids(faiss_itq_transform(rows).apply(rows))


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


# ---------------------------------------------------------------------------------------------
# Environment
# ---------------------------------------------------------------------------------------------


def _version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def environment() -> dict:
    import faiss

    env = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpu_count": os.cpu_count(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "unset"),
        "qov_native": _version("qov_native"),
        "numpy": np.__version__,
        "faiss": faiss.__version__,
        "faiss_threads": faiss.omp_get_max_threads(),
        "blas": [],
    }
    try:
        from qov_native import _testing

        env["qov_workers"] = _testing.worker_count()
    except ImportError:
        env["qov_workers"] = None
    try:
        from threadpoolctl import threadpool_info

        for pool in threadpool_info():
            env["blas"].append(
                {
                    "library": os.path.basename(pool.get("filepath", "")),
                    "api": pool.get("internal_api"),
                    "version": pool.get("version"),
                    "threads": pool.get("num_threads"),
                }
            )
    except ImportError:
        pass
    return env


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def load_rows(args: argparse.Namespace) -> tuple[np.ndarray, str]:
    if args.npy:
        rows = np.load(args.npy)
        if rows.dtype != np.float32 or rows.ndim != 2:
            raise SystemExit(f"{args.npy}: expected a two-dimensional float32 array")
        return np.ascontiguousarray(rows), args.npy
    from qov_native.datasets import clustered_embeddings

    rows = clustered_embeddings(n=args.rows, dim=args.dim)
    return rows, f"clustered_embeddings(n={args.rows}, dim={args.dim})"


def timed_rounds(steps: dict, repeats: int) -> dict[str, list[float]]:
    """One untimed warm-up round, then `repeats` interleaved timed rounds."""
    for step in steps.values():
        step()
    timings: dict[str, list[float]] = {name: [] for name in steps}
    for _ in range(repeats):
        for name, step in steps.items():
            start = time.perf_counter()
            step()
            timings[name].append(time.perf_counter() - start)
    return timings


def run(args: argparse.Namespace) -> dict:
    # Imported here so that the numerical libraries are loaded before the environment is read.
    import faiss  # noqa: F401
    import qov_native._core  # noqa: F401

    rows, source = load_rows(args)
    n, dim = rows.shape
    if dim < NUM_BITS:
        raise SystemExit(f"the ITQ comparison needs at least {NUM_BITS} dimensions")
    env = environment()
    print(f"data: {source}: {n} x {dim} float32 ({rows.nbytes / 2**20:.1f} MiB)")
    print(
        f"threads: OMP_NUM_THREADS={env['OMP_NUM_THREADS']}, os.cpu_count()={env['cpu_count']}, "
        f"qov workers={env['qov_workers']}, faiss threads={env['faiss_threads']}"
    )
    print(
        f"versions: python {env['python']}, qov_native {env['qov_native']}, "
        f"numpy {env['numpy']}, faiss {env['faiss']}"
    )
    for pool in env["blas"]:
        print(f"  {pool['api']} {pool['version']} ({pool['library']}): {pool['threads']} threads")
    print(f"repeats: {args.repeats} (best of)", flush=True)

    # The n x 14 projections our rotation loop starts from: the rows (already unit length for the
    # generated data; normalised here in any case) on the stage-1 hyperplanes, which fit_itq
    # without iterations returns unrotated.
    unit = rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), np.float32(1e-30))
    stage1 = ours_itq(rows, 0).get_hyperplanes()
    projections = np.ascontiguousarray(unit @ stage1.T, dtype=np.float32)

    itq_steps = {
        "ours_itq": lambda: ours_itq(rows, ITQ_ITERATIONS),
        "faiss_train": lambda: faiss_itq_transform(rows),
        "ours_itq_0": lambda: ours_itq(rows, 0),
        "faiss_train_codes": lambda: faiss_itq_codes(rows),
        "faiss_rotation": lambda: faiss_rotation_only(projections),
    }
    itq_timings = timed_rounds(itq_steps, args.repeats)
    itq = {name: min(times) for name, times in itq_timings.items()}

    fit_steps = {name: (lambda call=call: call(classifier(dim), rows))
                 for name, call in FITS.items()}
    fit_timings = timed_rounds(fit_steps, args.repeats)
    fits = {}
    for name, call in FITS.items():
        c = classifier(dim)
        value = call(c, rows)
        report = c.report()
        fits[name] = {
            "seconds": min(fit_timings[name]),
            "median_seconds": float(np.median(fit_timings[name])),
            "mean_centroid_similarity": report.mean_centroid_similarity,
            "num_buckets": report.num_buckets,
            "returned": value,
        }
    base = fits["fit (default)"]["seconds"]
    for figures in fits.values():
        figures["ratio_to_default"] = figures["seconds"] / base

    results = {
        "data": {"source": source, "rows": n, "dim": dim, "bytes": int(rows.nbytes)},
        "environment": env,
        "repeats": args.repeats,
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
            "timings_s": itq_timings,
        },
        "fits": fits,
        "fit_timings_s": fit_timings,
    }
    print_tables(results)
    return results


def print_tables(results: dict) -> None:
    itq = results["itq"]
    met = "yes" if itq["ratio"] <= itq["target"] else f"NO (+{(itq['ratio'] - 1) * 100:.0f}%)"
    header = (
        f"{'ITQ, 14 bits, 50 iterations':<52} {'ours':>9} {'FAISS':>9} {'ratio':>6} {'target':>7}"
        "  met"
    )
    print()
    print(header)
    print("-" * len(header))
    print(
        f"{'fit_itq vs ITQTransform.train (all rows)':<52} {itq['ours_s']:>8.3f}s "
        f"{itq['faiss_s']:>8.3f}s {itq['ratio']:>6.2f} {'<=' + str(itq['target']):>7}  {met}"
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
    parser.add_argument("--rows", type=int, default=100_000, help="rows of generated data")
    parser.add_argument("--dim", type=int, default=384, help="width of generated data")
    parser.add_argument("--npy", help="benchmark a two-dimensional float32 .npy file instead")
    parser.add_argument("--repeats", type=int, default=3, help="timed repeats (best of)")
    parser.add_argument("--json", help="also write the results to this JSON file")
    args = parser.parse_args()
    if args.repeats < 1 or args.rows < 1 or args.dim < 1:
        parser.error("--rows, --dim and --repeats must be positive")
    results = run(args)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)
            out.write("\n")


if __name__ == "__main__":
    main()
