"""Resident memory of the lazy searcher on a container several times larger than its cache.

Usage:

    python bench/bench_lazy_memory.py                  # a 3 GB float32 container, cache of 10 %
    python bench/bench_lazy_memory.py --gb 6 --quantization float16 --json out.json

Writes a container of about --gb gigabytes of random rows (--dim wide, --leaf-rows rows per leaf,
as --quantization batches) under a two-level tree of random hyperplanes (64 x 64 leaves at most),
then, in a fresh interpreter for each mode, opens it lazily with a cache of --cache-fraction of the
leaves (and eagerly, for comparison), searches --rounds rounds of --queries random queries with
--nprobe leaves each (so every round reads far more leaves than the cache holds) and reads the
process's resident memory from /proc/self/status: the growth from just before the first search to
the end, and the peak over the searches (VmHWM, reset just before them where the kernel allows).
The figures are set beside the file's size and, for scale, the size of the cache's leaves as
float32 rows.
No peer: the measurement is of our own bound.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import harness

_FANOUT = 64  # children per node: the root's and every internal node's bucket ids are one-hot


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--gb", type=float, default=3.0, help="size of the container in gigabytes")
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--leaf-rows", type=int, default=1000, help="rows per leaf")
    p.add_argument("--quantization", choices=["float32", "float16"], default="float32")
    p.add_argument("--cache-fraction", type=float, default=0.1,
                   help="lazy cache size as a fraction of the leaves")
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--nprobe", type=int, default=256)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--json", help="also write every figure and the environment here")
    p.add_argument("--measure", nargs=2, metavar=("PATH", "MODE"), help=argparse.SUPPRESS)
    args = p.parse_args()
    harness.require_positive(p, args, "dim", "leaf_rows", "queries", "nprobe", "rounds",
                             "threads")
    if not 0 < args.cache_fraction <= 1 or args.gb <= 0:
        p.error("--gb must be positive and --cache-fraction in (0, 1]")
    return args


ARGS = parse_args()
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)
os.environ["OPENBLAS_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402

from qov_native import PyQovSearcher, encode_batch, write_container  # noqa: E402
from qov_native.footer import BuildParams, Footer, Node  # noqa: E402

_BYTES_PER_VALUE = {"float32": 4, "float16": 2}


def write_big(path: str) -> int:
    """Writes the container; returns its number of leaves."""
    leaf_bytes = ARGS.leaf_rows * ARGS.dim * _BYTES_PER_VALUE[ARGS.quantization]
    leaves = max(1, min(_FANOUT * _FANOUT, round(ARGS.gb * 1e9 / leaf_bytes)))
    groups = -(-leaves // _FANOUT)
    rng = np.random.default_rng(7)
    zero = np.zeros(ARGS.dim, np.float32)

    def planes(count: int) -> np.ndarray:
        return rng.standard_normal((count, ARGS.dim)).astype(np.float32).ravel()

    nodes = [Node(children=[], bucket_ids=[1 << g for g in range(groups)], num_bits=groups,
                  hyperplanes=planes(groups), centroid=zero)]
    batch = 0
    for g in range(groups):
        size = min(_FANOUT, leaves - g * _FANOUT)
        nodes[0].children.append(len(nodes))
        parent = Node(children=[], bucket_ids=[1 << i for i in range(size)], num_bits=size,
                      hyperplanes=planes(size), centroid=zero)
        nodes.append(parent)
        for _ in range(size):
            parent.children.append(len(nodes))
            nodes.append(Node(centroid=zero, batch_index=batch, num_items=ARGS.leaf_rows))
            batch += 1
    data = []
    for b in range(leaves):
        rows = rng.standard_normal((ARGS.leaf_rows, ARGS.dim), dtype=np.float32)
        ids = np.arange(b * ARGS.leaf_rows, (b + 1) * ARGS.leaf_rows)
        data.append(encode_batch(ids, rows, quantization=ARGS.quantization))
    params = BuildParams(num_bits=_FANOUT, quantization=ARGS.quantization)
    footer = Footer(embedding_dim=ARGS.dim, total_items=leaves * ARGS.leaf_rows, nodes=nodes,
                    build_params=params)
    write_container(path, footer, data, [ARGS.leaf_rows] * leaves)
    return leaves


def measure(path: str, mode: str) -> None:
    """In the fresh interpreter: open, search, print the memory figures as one JSON line."""
    leaves = int(mode.split(":")[1]) if ":" in mode else 0
    cache = max(1, round(ARGS.cache_fraction * leaves)) if mode.startswith("lazy") else 0
    rng = np.random.default_rng(11)
    queries = rng.standard_normal((ARGS.queries, ARGS.dim)).astype(np.float32)
    before_open = harness.status_kib()["VmRSS"]
    searcher = PyQovSearcher.open(path, lazy=mode.startswith("lazy"), cache_size=cache)
    searcher.search_batch(queries[:1], k=10, nprobe=1)
    before = harness.status_kib()
    reset = harness.reset_peak()
    probed = 0
    start = time.perf_counter()
    for _ in range(ARGS.rounds):
        _, _, routing = searcher.search_batch(queries, k=10, nprobe=ARGS.nprobe,
                                              return_routing=True)
        probed += int(routing["leaves_probed"].sum())
    seconds = time.perf_counter() - start
    after = harness.status_kib()
    print(json.dumps({
        "mode": mode.split(":")[0], "cache_leaves": cache, "leaves_probed": probed,
        "seconds": seconds, "opened_kib": before["VmRSS"] - before_open,
        "growth_kib": after["VmRSS"] - before["VmRSS"],
        "peak_over_start_kib": after["VmHWM"] - before["VmRSS"] if reset else None,
        "peak_reset": reset,
    }))


def main() -> None:
    env = harness.environment()
    harness.print_header(env)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.qov")
        start = time.perf_counter()
        leaves = write_big(path)
        size = os.path.getsize(path)
        leaf_bytes = ARGS.leaf_rows * ARGS.dim * 4  # a leaf as float32 rows: the scale of the cache
        print(f"container: {size / 1e9:.2f} GB, {leaves} leaves of {ARGS.leaf_rows} x {ARGS.dim} "
              f"{ARGS.quantization} rows, written in {time.perf_counter() - start:.0f} s")
        figures = []
        for mode in (f"lazy:{leaves}", "eager"):
            cmd = [sys.executable, os.path.abspath(__file__), *sys.argv[1:],
                   "--measure", path, mode]
            done = subprocess.run(cmd, check=True, capture_output=True, text=True)
            figures.append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"\n| searcher | cache (leaves) | the cache's leaves as float32 | leaves read | opened | "
          f"growth while searching | peak over the searches' start |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for f in figures:
        bound = f"{f['cache_leaves'] * leaf_bytes / 1e6:.0f} MB" if f["cache_leaves"] else ""
        peak = ("n/a" if f["peak_over_start_kib"] is None
                else f"{f['peak_over_start_kib'] * 1024 / 1e6:.0f} MB")
        print(f"| {f['mode']} | {f['cache_leaves'] or ''} | {bound} | {f['leaves_probed']} | "
              f"{f['opened_kib'] * 1024 / 1e6:.0f} MB | {f['growth_kib'] * 1024 / 1e6:.0f} MB | "
              f"{peak} |")
    print(f"\nfile: {size / 1e6:.0f} MB")
    harness.write_json(ARGS.json, harness.results_head(env, 1) | {
        "file_bytes": size, "leaves": leaves, "leaf_rows": ARGS.leaf_rows, "dim": ARGS.dim,
        "quantization": ARGS.quantization, "figures": figures})


if __name__ == "__main__":
    if ARGS.measure:
        measure(*ARGS.measure)
    else:
        main()
