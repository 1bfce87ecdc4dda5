"""Fit benchmarks for the density classifier against plain NumPy / scikit-learn baselines.

One run measures, on the same float32 rows:

1. the default fit with isolation skipped against a scikit-learn randomized PCA (14 components)
   plus a NumPy sign hash of the rows on those components;
2. the cost of the isolation scores (a fit with them minus a fit without) against a NumPy float32
   product of the rows with a 1000-row sample plus the per-row top-10 mean and median;
3. the peak resident memory of the default fit, measured in a fresh subprocess.

Times are the best of several repeats; the two sides of every comparison are interleaved so that a
disturbance on the machine hits both. See README.md in this directory for the definitions.
"""

from __future__ import annotations

import argparse

import numpy as np

import harness

NUM_BITS = 14
SAMPLE_SIZE = 1000
TOP_K = 10

TARGET_FIT_RATIO = 0.5
TARGET_ISOLATION_RATIO = 1.5
TARGET_PEAK_MEMORY = 2.5


# ---------------------------------------------------------------------------------------------
# The two sides of each comparison
# ---------------------------------------------------------------------------------------------


def ours_fit(rows: np.ndarray, skip_isolation: bool) -> None:
    from qov_native._core import PyDensityClassifier

    PyDensityClassifier(
        rows.shape[1], num_stability_seeds=0, skip_isolation=skip_isolation
    ).fit(rows)


def peer_pca_hash(rows: np.ndarray) -> np.ndarray:
    from sklearn.decomposition import PCA

    pca = PCA(n_components=NUM_BITS, svd_solver="randomized", random_state=0).fit(rows)
    components = pca.components_.astype(np.float32, copy=False)
    return harness.sign_ids(rows @ components.T)


def peer_isolation(rows: np.ndarray, sample: np.ndarray, block: int) -> np.ndarray:
    """Top-10 mean minus median of each row's similarities to the sample, in row blocks."""
    n, m = rows.shape[0], sample.shape[0]
    k = min(TOP_K, m)
    # Position of the median in the descending order is m // 2, i.e. m - 1 - m // 2 ascending.
    median_pos = m - 1 - m // 2
    kth = sorted({median_pos, m - k})
    scores = np.empty(n, dtype=np.float32)
    sample_t = np.ascontiguousarray(sample.T)
    for start in range(0, n, block):
        sims = rows[start : start + block] @ sample_t
        sims.partition(kth, axis=1)
        top = sims[:, m - k :].mean(axis=1, dtype=np.float32)
        scores[start : start + block] = top - sims[:, median_pos]
    return scores


def memory_target(name: str) -> harness.MemoryTarget:
    """The default fit, isolation scores included; "fit-warmup" first runs a tiny fit before the
    baseline is read."""
    from qov_native._core import PyDensityClassifier

    def warmup() -> None:
        # A tiny fit starts the worker threads and the BLAS buffers, whose size does not depend
        # on the input, so they belong to the baseline and not to the fit.
        tiny = np.random.default_rng(0).standard_normal((64, 8)).astype(np.float32)
        PyDensityClassifier(8).fit(tiny)

    return harness.MemoryTarget(
        run=lambda rows, _: PyDensityClassifier(rows.shape[1]).fit(rows),
        before_baseline=warmup if name == "fit-warmup" else None,
    )


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def run(args: argparse.Namespace) -> dict:
    data, env = harness.start(args, "scikit-learn")
    rows = data.rows
    n = rows.shape[0]

    sample_idx = np.random.default_rng(12345).choice(n, size=min(SAMPLE_SIZE, n), replace=False)
    sample = np.ascontiguousarray(rows[np.sort(sample_idx)])
    timings = harness.interleaved(
        {
            "fit_skip": lambda: ours_fit(rows, skip_isolation=True),
            "fit_full": lambda: ours_fit(rows, skip_isolation=False),
            "peer_pca": lambda: peer_pca_hash(rows),
            "peer_iso": lambda: peer_isolation(rows, sample, args.block),
        },
        args.repeats,
    )
    fit_skip, fit_full = timings.best("fit_skip"), timings.best("fit_full")
    peer_pca, peer_iso = timings.best("peer_pca"), timings.best("peer_iso")
    isolation = fit_full - fit_skip

    results = harness.results_head(env, args.repeats, data, timings)
    results |= {
        "fit": {
            "ours_s": fit_skip,
            "peer_s": peer_pca,
            "ratio": fit_skip / peer_pca,
            "target": TARGET_FIT_RATIO,
        },
        "isolation": {
            "ours_s": isolation,
            "ours_fit_with_s": fit_full,
            "ours_fit_without_s": fit_skip,
            "peer_s": peer_iso,
            "ratio": isolation / peer_iso,
            "target": TARGET_ISOLATION_RATIO,
        },
    }

    if not args.skip_memory:
        target = "fit-warmup" if args.memory_warmup else "fit"
        with harness.float32_file(data) as path:
            mem = harness.probe_memory(__file__, target, path)
        mem["warmup"] = args.memory_warmup
        mem["target"] = TARGET_PEAK_MEMORY
        results["memory"] = mem

    print_table(results)
    return results


def print_table(results: dict) -> None:
    def cells(ratio: float, target: float) -> str:
        return f"{ratio:>7.2f} {harness.target_text(target):>7}  {harness.verdict(ratio, target)}"

    header = f"{'measurement':<44} {'ours':>10} {'peer':>10} {'ratio':>7} {'target':>7}  met"
    print()
    print(header)
    print("-" * len(header))
    fit = results["fit"]
    print(
        f"{'default fit, skip_isolation=True':<44} {fit['ours_s']:>9.3f}s {fit['peer_s']:>9.3f}s "
        + cells(fit["ratio"], fit["target"])
    )
    iso = results["isolation"]
    print(
        f"{'isolation scores (fit with - fit without)':<44} {iso['ours_s']:>9.3f}s "
        f"{iso['peer_s']:>9.3f}s " + cells(iso["ratio"], iso["target"])
    )
    print(
        f"{'  (fit with isolation / without)':<44} {iso['ours_fit_with_s']:>9.3f}s "
        f"{iso['ours_fit_without_s']:>9.3f}s"
    )
    mem = results.get("memory")
    if mem:
        print(
            f"{'fit peak beyond baseline with input / input':<44} {'':>10} {'':>10} "
            + cells(mem["beyond_input_ratio"], mem["target"])
        )
        print(
            f"{'fit peak beyond baseline w/o input / input':<44} {'':>10} {'':>10} "
            + cells(mem["beyond_baseline_ratio"], mem["target"])
        )
        print(
            f"  memory (MiB): input {mem['input_bytes'] / 2**20:.1f}, "
            f"baseline {mem['baseline_without_input_kib'] / 1024:.1f}, "
            f"with input {mem['baseline_with_input_kib'] / 1024:.1f}, "
            f"peak during fit {mem['peak_kib'] / 1024:.1f}; "
            f"high-water mark reset before the fit: {'yes' if mem['peak_reset'] else 'no'}"
            f"{'; WARNING: peak may predate the fit' if mem['masked'] else ''}"
        )
    print("peer: fit = sklearn PCA(14, randomized) + NumPy sign hash; isolation = NumPy sample "
          "product + np.partition top-10 mean and median")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    harness.add_data_options(parser)
    harness.add_run_options(parser, repeats=5, memory=True)
    parser.add_argument(
        "--block", type=int, default=8192, help="row block of the NumPy isolation baseline"
    )
    parser.add_argument(
        "--memory-warmup",
        action="store_true",
        help="run a tiny fit before the memory baseline (worker threads counted in the baseline)",
    )
    args = parser.parse_args()
    harness.require_positive(parser, args, "rows", "dim", "repeats", "block")
    harness.write_json(args.json, run(args))


if __name__ == "__main__":
    main()
