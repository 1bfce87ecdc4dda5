"""Verification benchmark: what checking a container's checksums costs a searcher.

Usage:

    python bench/bench_verify.py                     # 100,000 x 384 clustered rows, then the
                                                     # real corpus beside the checkout if present
    python bench/bench_verify.py --npy corpus.f16.npy --queries-npy queries.f16.npy
    python bench/bench_verify.py --no-generated --json out.json

Data: the built-in clustered collection (--rows x --dim, --queries rows held out) unless
--no-generated, then every --npy corpus (any float dtype, cast to float32) with its --queries-npy
queries or --queries held-out rows; without --npy, the Debian package descriptions in
../shared/data/ beside the checkout when they are there.

For each data set a container is written with build_qov (k-means tree, --leaf-size items per
leaf, --quantization values, checksums on, as build_qov writes them) and searched through
Collection with verify=False and verify=True, eagerly and lazily (an unbounded cache):

- open: Collection.open, then close. Eager opening reads every base batch (and with verify, hashes
  it and the footer); lazy opening reads no batch of the tree (with verify, it hashes the footer).
- open+search: open, one search of every query (k=10, --nprobe), close: lazily, the leaves the
  queries reach are read, and checked with verify, at their first reading.
- warm search: a second search on a collection that has read its leaves (checked once already):
  verification costs nothing there.

Every step runs once untimed, then --repeats times interleaved (the best counts), so the file is
in the page cache: the figures are the hashing's cost against memory, not against a disk.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_NPY = os.path.join(HERE, "..", "..", "shared", "data", "debian-descriptions.f16.npy")
DEFAULT_QUERIES = os.path.join(
    HERE, "..", "..", "shared", "data", "debian-descriptions-queries.f16.npy"
)


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    harness.add_data_options(p, several_files=True, queries=True)
    p.add_argument("--no-generated", action="store_true", help="leave out the generated rows")
    p.add_argument("--queries", type=int, default=1000, help="held-out queries")
    p.add_argument("--threads", type=int, default=os.cpu_count(), help="worker threads")
    p.add_argument("--leaf-size", type=int, default=120, help="average leaf size of the tree")
    p.add_argument("--quantization", default="float16", choices=["float16", "float32"])
    p.add_argument("--nprobe", type=int, default=16, help="leaves probed per query")
    harness.add_run_options(p, repeats=5)
    args = p.parse_args()
    harness.require_positive(p, args, "rows", "dim", "queries", "threads", "leaf_size", "nprobe",
                             "repeats")
    if not args.npy and os.path.exists(DEFAULT_NPY):
        args.npy = [DEFAULT_NPY]
        args.queries_npy = [DEFAULT_QUERIES] if os.path.exists(DEFAULT_QUERIES) else []
    if args.queries_npy and len(args.queries_npy) != len(args.npy):
        p.error("give one --queries-npy per --npy, or none")
    return args


ARGS = parse_args()
# Every library reads its thread count when it starts its pool: set it before any is imported.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[var] = str(ARGS.threads)

import numpy as np  # noqa: E402

from qov_native import Collection, PyQovFile, build_qov  # noqa: E402

K = 10
MODES = ("eager", "lazy")


def data_sets() -> list[harness.Data]:
    out = []
    if not ARGS.no_generated:
        out.append(
            harness.hold_out(harness.generated(ARGS.rows + ARGS.queries, ARGS.dim), ARGS.queries)
        )
    for i, npy in enumerate(ARGS.npy):
        queries = ARGS.queries_npy[i] if ARGS.queries_npy else None
        out.append(harness.hold_out(harness.from_files(npy, queries), ARGS.queries))
    return out


def steps(path: str, queries: np.ndarray) -> dict[str, harness.Step]:
    """Every step for both modes, verification off and on, named `mode step verify=on|off`."""
    out: dict[str, harness.Step] = {}
    for mode in MODES:
        for verify in (False, True):
            tag = f"verify={'on' if verify else 'off'}"

            def opened(mode: str = mode, verify: bool = verify) -> None:
                Collection.open(path, mode=mode, verify=verify).close()

            def searched(mode: str = mode, verify: bool = verify) -> None:
                with Collection.open(path, mode=mode, verify=verify) as c:
                    c.search(queries, k=K, nprobe=ARGS.nprobe)

            def warm(mode: str = mode, verify: bool = verify) -> Collection:
                c = Collection.open(path, mode=mode, verify=verify)
                c.search(queries, k=K, nprobe=ARGS.nprobe)
                return c

            def again(c: Collection) -> None:
                c.search(queries, k=K, nprobe=ARGS.nprobe)
                c.close()

            out[f"{mode} open {tag}"] = opened
            out[f"{mode} open+search {tag}"] = searched
            out[f"{mode} warm search {tag}"] = harness.Prepared(warm, again)
    return out


def run(data: harness.Data, workdir: str) -> dict:
    corpus = np.ascontiguousarray(data.rows, dtype=np.float32)
    queries = np.ascontiguousarray(data.queries, dtype=np.float32)
    path = os.path.join(workdir, "verify.qov")
    start = time.perf_counter()
    build_qov(path, corpus, min_leaf_size=ARGS.leaf_size, quantization=ARGS.quantization)
    built = time.perf_counter() - start
    f = PyQovFile.open(path)
    size = os.path.getsize(path)
    print(f"\n{data.describe()}")
    print(f"container: {ARGS.quantization}, {f.num_base_batches:,} base batches, "
          f"{size / 2**20:.1f} MiB, built in {built:.1f} s; {len(queries):,} queries, "
          f"k={K}, nprobe={ARGS.nprobe}, {ARGS.threads} threads")
    # Verified and unverified searches must agree before either is timed.
    for mode in MODES:
        with Collection.open(path, mode=mode) as off, \
                Collection.open(path, mode=mode, verify=True) as on:
            a = off.search(queries, k=K, nprobe=ARGS.nprobe)
            b = on.search(queries, k=K, nprobe=ARGS.nprobe)
            assert np.array_equal(a.ids, b.ids) and np.array_equal(a.scores, b.scores)
    timings = harness.interleaved(steps(path, queries), ARGS.repeats)
    print(f"{'mode':<6} {'step':<12} {'verify off':>11} {'verify on':>11} {'on/off':>7} "
          f"{'extra':>10}")
    rows = []
    for mode in MODES:
        for step in ("open", "open+search", "warm search"):
            off = timings.best(f"{mode} {step} verify=off")
            on = timings.best(f"{mode} {step} verify=on")
            print(f"{mode:<6} {step:<12} {off * 1e3:>8.1f} ms {on * 1e3:>8.1f} ms "
                  f"{on / off:>7.2f} {(on - off) * 1e3:>+7.1f} ms", flush=True)
            rows.append({"mode": mode, "step": step, "off_s": off, "on_s": on,
                         "ratio": on / off})
    return {"data": data.summary(), "file_bytes": size, "base_batches": f.num_base_batches,
            "build_s": built, "results": rows, "timings_s": timings.seconds}


def main() -> None:
    env = harness.environment()
    harness.print_header(env, repeats=ARGS.repeats)
    out = []
    with tempfile.TemporaryDirectory() as workdir:
        for data in data_sets():
            out.append(run(data, workdir))
    harness.write_json(ARGS.json, harness.results_head(env, ARGS.repeats) | {
        "threads": ARGS.threads, "nprobe": ARGS.nprobe, "leaf_size": ARGS.leaf_size,
        "quantization": ARGS.quantization, "runs": out})


if __name__ == "__main__":
    main()
