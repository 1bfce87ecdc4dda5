"""Benchmark of the refinements and structure analyses against the default fit.

Usage:

    python bench/bench_refinements.py                  # 100,000 x 384 clustered rows
    python bench/bench_refinements.py --rows 20000 --dim 128 --repeats 3 --json out.json
    python bench/bench_refinements.py --only full_search --skip-memory
    python bench/bench_refinements.py --clusters 4000 --spread 2.0   # about 15,000 buckets

One run fits `PyDensityClassifier(dim)` with the default fit on the same float32 rows
(`qov_native.datasets.clustered_embeddings`, 14 bits, isolation scores included) and measures, each
with the default arguments of its signature:

| name | call |
|---|---|
| `voronoi_refine` | `voronoi_refine(x)` (restricted search, Hamming radius 2) |
| `full_search` | `voronoi_refine(x, max_hamming_distance=14)` (every bucket, rows in blocks) |
| `voronoi_refine_margin` | `voronoi_refine_margin(x)` (margin below 0.1, radius 2) |
| `voronoi_refine_adaptive` | `voronoi_refine_adaptive(x)` (radius 1 to 3 by centroid similarity) |
| `analyze_bridges` | `analyze_bridges(x)` (bridges below 0.5, connections from 0.3) |
| `bridge_persistence` | `bridge_persistence(x)` (relative threshold 0.8, depths 1 to 14) |
| `multi_resolution_analysis` | `multi_resolution_analysis()` (dense threshold 10, no embeddings) |

Time: every operation runs on a classifier freshly fitted with the default fit (refinements change
the classifier, so each repeat gets its own fit, which is not timed); the best of `--repeats`
timed runs is reported, in seconds and relative to the best time of the default fit itself in the
same run. One untimed round of the fit warms up the worker pool and the BLAS buffers first.

Peak memory: each operation runs once more in a fresh interpreter, which loads the rows from a
`.npy` file, fits, resets the kernel's peak resident size (`/proc/self/clear_refs`, value 5) where
the kernel allows it, reads `VmRSS` as its baseline, runs the operation and reads `VmHWM`. The table
gives the peak beyond that baseline in MiB and in units of the input's size (rows x dim x 4
bytes); the row `fit` is the default fit itself, measured from the baseline with the rows loaded.
Without a reset (the output says so) the peak of the fit is still in `VmHWM`, and the figure of an
operation that needs less than the fit is hidden by it.

Options: `--rows N`, `--dim D` (default 100,000 x 384), `--clusters C`, `--spread S` (passed to
`clustered_embeddings`; more clusters and a wider spread give many more buckets: 4000 and 2.0 give
about 15,000 of the 16,384 possible), `--npy PATH` (the rows of a two-dimensional float32 .npy
file instead), `--repeats R` (timed runs per operation, default 1),
`--only NAME ...` (a subset of the operations), `--skip-memory`, `--json PATH` (also write every
figure and timing). Threads: the classifier's worker pool follows `OMP_NUM_THREADS`; BLAS its own
setting (`OPENBLAS_NUM_THREADS`).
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

import numpy as np

NUM_BITS = 14

OPERATIONS = {
    "voronoi_refine": lambda c, x: c.voronoi_refine(x),
    "full_search": lambda c, x: c.voronoi_refine(x, max_hamming_distance=NUM_BITS),
    "voronoi_refine_margin": lambda c, x: c.voronoi_refine_margin(x),
    "voronoi_refine_adaptive": lambda c, x: c.voronoi_refine_adaptive(x),
    "analyze_bridges": lambda c, x: c.analyze_bridges(x),
    "bridge_persistence": lambda c, x: c.bridge_persistence(x),
    "multi_resolution_analysis": lambda c, x: c.multi_resolution_analysis(),
}


def fitted(rows: np.ndarray):
    from qov_native import PyDensityClassifier

    c = PyDensityClassifier(rows.shape[1], num_bits=NUM_BITS)
    c.fit(rows)
    return c


def describe(result) -> str:
    """A short account of what an operation returned, for the table."""
    if isinstance(result, tuple):
        return f"checked {result[0]}, moved {result[1]}"
    if isinstance(result, int):
        return f"moved {result}"
    name = type(result).__name__
    if name == "PyBridgeAnalysis":
        return f"{len(result.bridge_indices)} bridges, {result.n_buckets} buckets"
    if name == "PyBridgePersistence":
        connectors = sum(1 for p in result.bridge_persistence if p)
        pairs = repr(result).split("pairs=")[1].split(",")[0]
        return f"{connectors} connectors, {pairs} pairs"
    if name == "PyMultiResolutionAnalysis":
        return repr(result).split("recovered=")[1].rstrip(")") + " recovered"
    return name


# ---------------------------------------------------------------------------------------------
# Peak memory, in a fresh interpreter per operation
# ---------------------------------------------------------------------------------------------


def _status_kib() -> dict[str, int]:
    values = {}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, rest = line.split(":", 1)
                values[key] = int(rest.split()[0])
    return values


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")
    except OSError:
        return False
    return True


def memory_child(npy_path: str, name: str) -> None:
    """Loads the rows, fits, and prints the peak of one operation (or of the fit) as JSON."""
    rows = np.ascontiguousarray(np.load(npy_path), dtype=np.float32)
    if name == "fit":
        call = fitted
    else:
        c = fitted(rows)
        call = lambda rows: OPERATIONS[name](c, rows)  # noqa: E731
    reset = _reset_peak()
    before = _status_kib()
    call(rows)
    after = _status_kib()
    print(json.dumps({
        "input_bytes": int(rows.nbytes),
        "baseline_kib": before["VmRSS"],
        "peak_before_kib": before["VmHWM"],
        "peak_kib": after["VmHWM"],
        "peak_reset": reset,
    }))


def measure_memory(npy_path: str, name: str) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", npy_path, name]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    extra = (figures["peak_kib"] - figures["baseline_kib"]) * 1024
    figures["extra_mib"] = extra / 2**20
    figures["extra_ratio"] = extra / figures["input_bytes"]
    # Without a reset the high-water mark still holds the fit's peak.
    figures["masked"] = not figures["peak_reset"] and figures["peak_kib"] == figures[
        "peak_before_kib"]
    return figures


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def environment() -> dict:
    env = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpu_count": os.cpu_count(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "unset"),
        "OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS", "unset"),
        "numpy": np.__version__,
    }
    try:
        from qov_native import _testing

        env["qov_workers"] = _testing.worker_count()
    except ImportError:
        env["qov_workers"] = None
    return env


def load_rows(args: argparse.Namespace) -> tuple[np.ndarray, str]:
    if args.npy:
        rows = np.load(args.npy)
        if rows.dtype != np.float32 or rows.ndim != 2:
            raise SystemExit(f"{args.npy}: expected a two-dimensional float32 array")
        return np.ascontiguousarray(rows), args.npy
    from qov_native.datasets import clustered_embeddings

    extra = {}
    if args.clusters is not None:
        extra["clusters"] = args.clusters
    if args.spread is not None:
        extra["spread"] = args.spread
    rows = clustered_embeddings(n=args.rows, dim=args.dim, **extra)
    label = ", ".join([f"n={args.rows}", f"dim={args.dim}"] + [f"{k}={v}" for k, v in extra.items()])
    return rows, f"clustered_embeddings({label})"


def run(args: argparse.Namespace) -> dict:
    rows, source = load_rows(args)
    names = args.only or list(OPERATIONS)
    results = {"data": source, "shape": list(rows.shape), "environment": environment(),
               "operations": {}}

    fitted(rows)  # warm-up: worker pool, BLAS buffers
    fit_times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        c = fitted(rows)
        fit_times.append(time.perf_counter() - start)
    report = c.report()
    results["fit"] = {"times": fit_times, "best": min(fit_times),
                      "buckets": report.num_buckets}
    print(f"default fit: {min(fit_times):.2f} s, {report.num_buckets} buckets", flush=True)

    for name in names:
        times = []
        for _ in range(args.repeats):
            c = fitted(rows)
            start = time.perf_counter()
            result = OPERATIONS[name](c, rows)
            times.append(time.perf_counter() - start)
        results["operations"][name] = {"times": times, "best": min(times),
                                       "result": describe(result)}
        print(f"{name}: {min(times):.2f} s ({describe(result)})", flush=True)
        del result, c

    if not args.skip_memory:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "rows.npy")
            np.save(path, rows)
            results["fit"]["memory"] = measure_memory(path, "fit")
            for name in names:
                results["operations"][name]["memory"] = measure_memory(path, name)
                print(f"{name}: memory measured", flush=True)
    return results


def print_table(results: dict) -> None:
    env = results["environment"]
    n, d = results["shape"]
    fit = results["fit"]
    print()
    print(f"data: {results['data']}, {n} x {d} float32 ({n * d * 4 / 2**20:.0f} MiB), "
          f"{fit['buckets']} buckets after the default fit")
    print(f"threads: OMP_NUM_THREADS={env['OMP_NUM_THREADS']} (workers {env['qov_workers']}), "
          f"OPENBLAS_NUM_THREADS={env['OPENBLAS_NUM_THREADS']}, cpus {env['cpu_count']}")
    print()
    header = (f"{'operation':<27} {'time s':>8} {'x fit':>7} {'peak MiB':>9} {'x input':>8}"
              "  result")
    print(header)
    print("-" * len(header))

    def memory_cells(entry: dict) -> str:
        m = entry.get("memory")
        if m is None:
            return f"{'-':>9} {'-':>8}"
        mark = "*" if m["masked"] else ""
        return f"{m['extra_mib']:>8.0f}{mark:1} {m['extra_ratio']:>8.2f}"

    print(f"{'fit (default)':<27} {fit['best']:>8.2f} {1.0:>7.2f} {memory_cells(fit)}")
    for name, entry in results["operations"].items():
        ratio = entry["best"] / fit["best"]
        print(f"{name:<27} {entry['best']:>8.3f} {ratio:>7.2f} {memory_cells(entry)}  "
              f"{entry['result']}")
    memories = [e.get("memory") for e in [fit, *results["operations"].values()]]
    if any(m is not None and not m["peak_reset"] for m in memories):
        print("\n* the kernel refused the peak reset: figures marked * are the fit's peak")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--clusters", type=int)
    parser.add_argument("--spread", type=float)
    parser.add_argument("--npy")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--only", nargs="+", choices=list(OPERATIONS))
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--memory-child", nargs=2, metavar=("NPY", "NAME"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    results = run(args)
    print_table(results)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
