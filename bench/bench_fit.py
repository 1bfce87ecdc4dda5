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
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from importlib import metadata

import numpy as np

NUM_BITS = 14
SAMPLE_SIZE = 1000
TOP_K = 10

TARGET_FIT_RATIO = 0.5
TARGET_ISOLATION_RATIO = 1.5
TARGET_PEAK_MEMORY = 2.5


# ---------------------------------------------------------------------------------------------
# Process memory
# ---------------------------------------------------------------------------------------------


def _status_kib() -> dict[str, int]:
    """VmRSS and VmHWM of this process in KiB, from /proc/self/status."""
    values = {}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, rest = line.split(":", 1)
                values[key] = int(rest.split()[0])
    return values


def _reset_peak() -> bool:
    """Resets VmHWM to the current RSS where the kernel allows it (clear_refs value 5)."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")
    except OSError:
        return False
    return True


def memory_child(npy_path: str, warmup: bool) -> None:
    """Runs in a fresh interpreter: loads the rows, fits once and prints the memory figures."""
    from qov_native._core import PyDensityClassifier

    if warmup:
        # A tiny fit starts the worker threads and the BLAS buffers, whose size does not depend
        # on the input, so they belong to the baseline and not to the fit.
        tiny = np.random.default_rng(0).standard_normal((64, 8)).astype(np.float32)
        PyDensityClassifier(8).fit(tiny)
    without_input = _status_kib()["VmRSS"]

    rows = np.load(npy_path)
    rows = np.ascontiguousarray(rows, dtype=np.float32)
    after_load = _status_kib()
    with_input = after_load["VmRSS"]
    reset = _reset_peak()
    before_fit = _status_kib()

    classifier = PyDensityClassifier(rows.shape[1])
    classifier.fit(rows)
    after_fit = _status_kib()

    print(
        json.dumps(
            {
                "input_bytes": int(rows.nbytes),
                "baseline_without_input_kib": without_input,
                "baseline_with_input_kib": with_input,
                "peak_before_fit_kib": before_fit["VmHWM"],
                "peak_after_fit_kib": after_fit["VmHWM"],
                "rss_after_fit_kib": after_fit["VmRSS"],
                "peak_reset": reset,
                "warmup": warmup,
            }
        )
    )


def measure_memory(npy_path: str, warmup: bool) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", npy_path]
    if warmup:
        cmd.append("--memory-warmup")
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    peak = figures["peak_after_fit_kib"] * 1024
    input_bytes = figures["input_bytes"]
    figures["beyond_input_ratio"] = (
        peak - figures["baseline_with_input_kib"] * 1024
    ) / input_bytes
    figures["beyond_baseline_ratio"] = (
        peak - figures["baseline_without_input_kib"] * 1024
    ) / input_bytes
    # Without a reset the high-water mark may still hold a peak from before the fit (loading).
    figures["peak_masked"] = (
        not figures["peak_reset"]
        and figures["peak_before_fit_kib"] >= figures["peak_after_fit_kib"]
    )
    return figures


# ---------------------------------------------------------------------------------------------
# The two sides of each comparison
# ---------------------------------------------------------------------------------------------


def ours_fit(rows: np.ndarray, skip_isolation: bool) -> None:
    from qov_native._core import PyDensityClassifier

    PyDensityClassifier(
        rows.shape[1], num_stability_seeds=0, skip_isolation=skip_isolation
    ).fit(rows)


def sign_ids(projections: np.ndarray) -> np.ndarray:
    """Packs bit i = (projection i > 0) of every row into one uint64 id."""
    bits = np.packbits(projections > 0, axis=1, bitorder="little")
    padded = np.zeros((bits.shape[0], 8), dtype=np.uint8)
    padded[:, : bits.shape[1]] = bits
    return padded.view("<u8").ravel()


def peer_pca_hash(rows: np.ndarray) -> np.ndarray:
    from sklearn.decomposition import PCA

    pca = PCA(n_components=NUM_BITS, svd_solver="randomized", random_state=0).fit(rows)
    components = pca.components_.astype(np.float32, copy=False)
    return sign_ids(rows @ components.T)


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


# ---------------------------------------------------------------------------------------------
# Environment
# ---------------------------------------------------------------------------------------------


def _version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def environment() -> dict:
    import sklearn

    env = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpu_count": os.cpu_count(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "unset"),
        "qov_native": _version("qov_native"),
        "numpy": np.__version__,
        "scikit-learn": sklearn.__version__,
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


def best_of(times: list[float]) -> float:
    return min(times)


def run(args: argparse.Namespace) -> dict:
    # Imported here so that the numerical libraries are loaded before the environment is read.
    import qov_native._core  # noqa: F401
    import sklearn.decomposition  # noqa: F401

    rows, source = load_rows(args)
    n, dim = rows.shape
    env = environment()
    print(f"data: {source}: {n} x {dim} float32 ({rows.nbytes / 2**20:.1f} MiB)")
    print(
        f"threads: OMP_NUM_THREADS={env['OMP_NUM_THREADS']}, os.cpu_count()={env['cpu_count']}, "
        f"qov workers={env['qov_workers']}"
    )
    print(
        f"versions: python {env['python']}, qov_native {env['qov_native']}, "
        f"numpy {env['numpy']}, scikit-learn {env['scikit-learn']}"
    )
    for pool in env["blas"]:
        print(
            f"  {pool['api']} {pool['version']} ({pool['library']}): {pool['threads']} threads"
        )
    print(f"repeats: {args.repeats} (best of)", flush=True)

    sample_idx = np.random.default_rng(12345).choice(n, size=min(SAMPLE_SIZE, n), replace=False)
    sample = np.ascontiguousarray(rows[np.sort(sample_idx)])

    timings: dict[str, list[float]] = {"fit_skip": [], "fit_full": [], "peer_pca": [], "peer_iso": []}
    steps = {
        "fit_skip": lambda: ours_fit(rows, skip_isolation=True),
        "fit_full": lambda: ours_fit(rows, skip_isolation=False),
        "peer_pca": lambda: peer_pca_hash(rows),
        "peer_iso": lambda: peer_isolation(rows, sample, args.block),
    }
    # One untimed round warms up thread pools, BLAS buffers and lazy imports on both sides.
    for step in steps.values():
        step()
    for _ in range(args.repeats):
        for name, step in steps.items():
            start = time.perf_counter()
            step()
            timings[name].append(time.perf_counter() - start)

    fit_skip = best_of(timings["fit_skip"])
    fit_full = best_of(timings["fit_full"])
    peer_pca = best_of(timings["peer_pca"])
    peer_iso = best_of(timings["peer_iso"])
    isolation = fit_full - fit_skip

    results = {
        "data": {"source": source, "rows": n, "dim": dim, "bytes": int(rows.nbytes)},
        "environment": env,
        "repeats": args.repeats,
        "timings_s": timings,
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
        if args.npy:
            results["memory"] = measure_memory(os.path.abspath(args.npy), args.memory_warmup)
        else:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "rows.npy")
                np.save(path, rows)
                results["memory"] = measure_memory(path, args.memory_warmup)
        results["memory"]["target"] = TARGET_PEAK_MEMORY

    print_table(results)
    return results


def print_table(results: dict) -> None:
    def verdict(ratio: float, target: float) -> str:
        return "yes" if ratio <= target else f"NO (+{(ratio / target - 1) * 100:.0f}%)"

    header = f"{'measurement':<44} {'ours':>10} {'peer':>10} {'ratio':>7} {'target':>7}  met"
    print()
    print(header)
    print("-" * len(header))
    fit = results["fit"]
    print(
        f"{'default fit, skip_isolation=True':<44} {fit['ours_s']:>9.3f}s {fit['peer_s']:>9.3f}s "
        f"{fit['ratio']:>7.2f} {'<=' + str(fit['target']):>7}  {verdict(fit['ratio'], fit['target'])}"
    )
    iso = results["isolation"]
    print(
        f"{'isolation scores (fit with - fit without)':<44} {iso['ours_s']:>9.3f}s "
        f"{iso['peer_s']:>9.3f}s {iso['ratio']:>7.2f} {'<=' + str(iso['target']):>7}  "
        f"{verdict(iso['ratio'], iso['target'])}"
    )
    print(
        f"{'  (fit with isolation / without)':<44} {iso['ours_fit_with_s']:>9.3f}s "
        f"{iso['ours_fit_without_s']:>9.3f}s"
    )
    mem = results.get("memory")
    if mem:
        target = mem["target"]
        mib = 1024.0
        print(
            f"{'fit peak beyond baseline with input / input':<44} "
            f"{'':>10} {'':>10} {mem['beyond_input_ratio']:>7.2f} {'<=' + str(target):>7}  "
            f"{verdict(mem['beyond_input_ratio'], target)}"
        )
        print(
            f"{'fit peak beyond baseline w/o input / input':<44} {'':>10} {'':>10} "
            f"{mem['beyond_baseline_ratio']:>7.2f} {'<=' + str(target):>7}  "
            f"{verdict(mem['beyond_baseline_ratio'], target)}"
        )
        print(
            f"  memory (MiB): input {mem['input_bytes'] / 2**20:.1f}, "
            f"baseline {mem['baseline_without_input_kib'] / mib:.1f}, "
            f"with input {mem['baseline_with_input_kib'] / mib:.1f}, "
            f"peak during fit {mem['peak_after_fit_kib'] / mib:.1f}; "
            f"high-water mark reset before the fit: {'yes' if mem['peak_reset'] else 'no'}"
            f"{'; WARNING: peak may predate the fit' if mem['peak_masked'] else ''}"
        )
    print("peer: fit = sklearn PCA(14, randomized) + NumPy sign hash; isolation = NumPy sample "
          "product + np.partition top-10 mean and median")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000, help="rows of generated data")
    parser.add_argument("--dim", type=int, default=384, help="width of generated data")
    parser.add_argument("--npy", help="benchmark a two-dimensional float32 .npy file instead")
    parser.add_argument("--repeats", type=int, default=5, help="timed repeats per side (best of)")
    parser.add_argument(
        "--block", type=int, default=8192, help="row block of the NumPy isolation baseline"
    )
    parser.add_argument("--skip-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument(
        "--memory-warmup",
        action="store_true",
        help="run a tiny fit before the memory baseline (worker threads counted in the baseline)",
    )
    parser.add_argument("--json", help="also write the results to this JSON file")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(args.memory_child, warmup=args.memory_warmup)
        return
    if args.repeats < 1 or args.rows < 1 or args.dim < 1 or args.block < 1:
        parser.error("--rows, --dim, --repeats and --block must be positive")
    results = run(args)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)
            out.write("\n")


if __name__ == "__main__":
    main()
