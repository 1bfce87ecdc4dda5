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
same run. One untimed fit warms up the worker pool and the BLAS buffers first; then the fit and the
operations are interleaved repeat by repeat.

Peak memory: each operation runs once more in a fresh interpreter, which loads the rows from a
`.npy` file, fits, resets the kernel's peak resident size (`/proc/self/clear_refs`, value 5) where
the kernel allows it, reads `VmRSS` as its baseline, runs the operation and reads `VmHWM`. The table
gives the peak beyond that baseline in MiB and in units of the input's size (rows x dim x 4
bytes); the row `fit` is the default fit itself, measured from the baseline with the rows loaded.
Without a reset (the output says so) the peak of the fit is still in `VmHWM`, and the figure of an
operation that needs less than the fit is hidden by it.

Options: `--rows N`, `--dim D` (default 100,000 x 384), `--clusters C`, `--spread S` (passed to
`clustered_embeddings`; more clusters and a wider spread give many more buckets: 4000 and 2.0 give
about 15,000 of the 16,384 possible), `--npy PATH` (the rows of a two-dimensional .npy file of any
float dtype instead, cast to float32), `--repeats R` (timed runs per operation, default 1),
`--only NAME ...` (a subset of the operations), `--skip-memory`, `--json PATH` (also write every
figure and timing). Threads: the classifier's worker pool follows `OMP_NUM_THREADS`; BLAS its own
setting (`OPENBLAS_NUM_THREADS`).
"""

from __future__ import annotations

import argparse

import numpy as np

import harness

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


def memory_target(name: str) -> harness.MemoryTarget:
    """The default fit ("fit"), or one operation on a classifier fitted before the peak reset."""
    if name == "fit":
        return harness.MemoryTarget(run=lambda rows, _: fitted(rows))
    return harness.MemoryTarget(prepare=fitted, run=lambda rows, c: OPERATIONS[name](c, rows))


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def run(args: argparse.Namespace) -> dict:
    generator = {k: v for k, v in (("clusters", args.clusters), ("spread", args.spread))
                 if v is not None}
    data, env = harness.start(args, **generator)
    rows = data.rows
    names = args.only or list(OPERATIONS)

    fitted(rows)  # warm-up: worker pool, BLAS buffers
    steps: dict[str, harness.Step] = {"fit": lambda: fitted(rows)}
    for name in names:
        # Only the account of the result is kept: some results hold a U x U matrix.
        steps[name] = harness.Prepared(
            setup=lambda: fitted(rows),
            run=lambda c, name=name: describe(OPERATIONS[name](c, rows)),
        )
    timings = harness.interleaved(steps, args.repeats, warmup=False, progress=True)
    report = timings.results.pop("fit").report()
    results = harness.results_head(env, args.repeats, data, timings)
    results |= {
        "fit": {"best": timings.best("fit"), "buckets": report.num_buckets},
        "operations": {
            name: {"best": timings.best(name), "result": timings.results[name]} for name in names
        },
    }

    if not args.skip_memory:
        with harness.float32_file(data) as path:
            for name, entry in [("fit", results["fit"]), *results["operations"].items()]:
                mem = harness.probe_memory(__file__, name, path)
                mem["extra_mib"] = mem["extra_bytes"] / 2**20
                entry["memory"] = mem
                print(f"  {name}: memory measured", flush=True)
    return results


def print_table(results: dict) -> None:
    fit = results["fit"]
    print(f"\n{fit['buckets']} buckets after the default fit\n")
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
    harness.add_data_options(parser)
    parser.add_argument("--clusters", type=int, help="clusters of the generated data")
    parser.add_argument("--spread", type=float, help="spread of the generated data")
    harness.add_run_options(parser, repeats=1, memory=True)
    parser.add_argument("--only", nargs="+", choices=list(OPERATIONS), help="these operations")
    args = parser.parse_args()
    harness.require_positive(parser, args, "rows", "dim", "repeats", "clusters")
    results = run(args)
    print_table(results)
    harness.write_json(args.json, results)


if __name__ == "__main__":
    main()
