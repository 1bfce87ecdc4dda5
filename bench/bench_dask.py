"""The density fit and sharded search on a local Dask cluster.

One run measures:

1. the fit of --rows generated rows on the cluster (--workers processes of one thread, chunks of
   --chunk rows read from a float32 file on the workers) against the in-memory fit of the same
   rows (timed in a fresh interpreter holding them, so the client process that hosts the
   scheduler is as light as a user's): time ratio, and the peak resident memory of every worker
   against the chunk's size;
2. the fit of --big-rows rows generated chunk by chunk on the workers (never in one process's
   memory): seconds per million rows and peak memory per worker, for each count given;
3. sharded search (--shards containers built on the cluster) against one container of the same
   rows, on the --npy corpus with its --queries-npy queries and on --search-rows generated rows
   with held-out queries: recall@10 against exact search and queries per second, the single
   container's nprobe chosen so that it scores at least as many candidates per query.

Smoke run: python bench/bench_dask.py --rows 20000 --chunk 4000 --big-rows 40000 --search-rows 20000
See README.md in this directory for the shared options.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Any

import harness

TARGET_FIT_RATIO = 1.3
NUM_BITS = 14
K = 10
SHARD_SETTINGS = [(1, 4), (1, 16), (2, 8), (2, 32), (4, 32)]  # (shards_per_query, nprobe)


# ---------------------------------------------------------------------------------------------
# Cluster helpers (run on the workers)
# ---------------------------------------------------------------------------------------------


def _load_rows(path: str, start: int, stop: int) -> Any:
    """Rows start..stop of a float32 .npy file, read into memory of their own (a view of a
    memory map would leave the reading to whichever task touches the rows first)."""
    import numpy as np

    header = np.load(path, mmap_mode="r")
    dim = header.shape[1]
    return np.fromfile(
        path, dtype=np.float32, count=(stop - start) * dim, offset=header.offset + start * dim * 4
    ).reshape(stop - start, dim)


def _generate_rows(index: int, rows: int, dim: int) -> Any:
    from qov_native.datasets import clustered_embeddings

    return clustered_embeddings(n=rows, dim=dim, seed=1000 + index)


def _chunked(make: Any, sizes: list[int], dim: int) -> Any:
    import dask
    import dask.array as da
    import numpy as np

    parts = []
    start = 0
    for i, size in enumerate(sizes):
        parts.append(
            da.from_delayed(dask.delayed(make)(i, start, size), (size, dim), dtype=np.float32)
        )
        start += size
    return da.concatenate(parts)


def _sizes(total: int, chunk: int) -> list[int]:
    return [min(chunk, total - s) for s in range(0, total, chunk)]


def _worker_peaks(client: Any) -> list[float]:
    """Peak resident MiB of every worker since its last reset."""
    peaks = client.run(harness.status_kib)
    return [v["VmHWM"] / 1024 for _, v in sorted(peaks.items())]


def _reset_worker_peaks(client: Any) -> None:
    client.run(harness.reset_peak)


_ENVIRONMENT: dict[str, str] = {}


def _cluster(workers: int, memory_limit: str) -> tuple[Any, Any]:
    import distributed

    # The workers import the harness (memory readings) from this directory.
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    # The cluster sets one-thread variables (OMP_NUM_THREADS and others) in this process's
    # environment for its workers; the in-memory fit's interpreter gets the environment from before.
    _ENVIRONMENT.update(os.environ)
    cluster = distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        memory_limit=memory_limit,
        dashboard_address=":0",
    )
    return cluster, distributed.Client(cluster)


# ---------------------------------------------------------------------------------------------
# 1. Dask fit against the in-memory fit
# ---------------------------------------------------------------------------------------------


def _in_memory_fit(path: str, ids_path: str) -> tuple[float, str]:
    """Seconds of the in-memory fit of the rows of a float32 .npy file, timed in a fresh
    interpreter that holds the rows (the client process hosting the cluster's scheduler stays as
    light as a user's would), and its report; the bucket ids go to `ids_path`."""
    code = (
        "import json, sys, time\n"
        "import numpy as np\n"
        "from qov_native import PyDensityClassifier\n"
        "rows = np.load(sys.argv[1])\n"
        f"clf = PyDensityClassifier(rows.shape[1], num_bits={NUM_BITS})\n"
        "start = time.perf_counter()\n"
        "clf.fit(rows)\n"
        "seconds = time.perf_counter() - start\n"
        "np.save(sys.argv[2], clf.get_bucket_ids())\n"
        "print(json.dumps({'seconds': seconds, 'report': str(clf.report())}))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, path, ids_path],
        check=True,
        capture_output=True,
        text=True,
        env=_ENVIRONMENT or None,
    )
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return float(figures["seconds"]), str(figures["report"])


def fit_comparison(args: argparse.Namespace, data: harness.Data, client: Any) -> dict:
    import numpy as np

    from qov_native import dask as qd

    n, dim = data.rows.shape
    seconds: dict[str, list[float]] = {"in_memory": [], "dask": []}
    with harness.float32_file(data) as path, tempfile.TemporaryDirectory() as tmp:
        ids_path = os.path.join(tmp, "ids.npy")
        sizes = _sizes(n, args.chunk)
        darr = _chunked(lambda i, start, size: _load_rows(path, start, start + size), sizes, dim)
        # A warm-up round, then the timed rounds, each running both fits.
        for round_ in range(args.repeats + 1):
            in_memory_s, report = _in_memory_fit(path, ids_path)
            _reset_worker_peaks(client)
            start = time.perf_counter()
            result = qd.fit(darr, num_bits=NUM_BITS)
            dask_s = time.perf_counter() - start
            peaks = _worker_peaks(client)
            if round_ > 0:
                seconds["in_memory"].append(in_memory_s)
                seconds["dask"].append(dask_s)
                print(f"  in_memory: {in_memory_s:.3f} s\n  dask: {dask_s:.3f} s", flush=True)
        expected_ids = np.load(ids_path)
    best = {name: min(values) for name, values in seconds.items()}
    same = np.array_equal(result.bucket_ids.compute(), expected_ids) and str(
        result.report
    ) == report
    chunk_mib = args.chunk * dim * 4 / 2**20
    out = {
        "in_memory_s": best["in_memory"],
        "dask_s": best["dask"],
        "ratio": best["dask"] / best["in_memory"],
        "target": TARGET_FIT_RATIO,
        "identical": bool(same),
        "chunk_rows": args.chunk,
        "chunk_mib": chunk_mib,
        "worker_peak_mib": peaks,
        "worker_peak_over_chunk": [p / chunk_mib for p in peaks],
        "timings_s": seconds,
    }
    print(
        f"fit {n} x {dim}: in memory {out['in_memory_s']:.2f} s, dask {out['dask_s']:.2f} s, "
        f"ratio {out['ratio']:.2f} (target {harness.target_text(TARGET_FIT_RATIO)}: "
        f"{harness.verdict(out['ratio'], TARGET_FIT_RATIO)}), identical: {same}"
    )
    print(
        f"  worker peaks (MiB): {', '.join(f'{p:.0f}' for p in peaks)}; "
        f"chunk {chunk_mib:.0f} MiB ({args.chunk} rows)"
    )
    return out


# ---------------------------------------------------------------------------------------------
# 2. Fits of rows generated chunk by chunk
# ---------------------------------------------------------------------------------------------


def big_fits(args: argparse.Namespace, client: Any) -> list[dict]:
    from qov_native import dask as qd

    out = []
    for total in args.big_rows:
        darr = _chunked(
            lambda i, start, size: _generate_rows(i, size, args.dim),
            _sizes(total, args.chunk),
            args.dim,
        )
        # The fit reads every chunk once per pass, generating it again each time: one pass that
        # only generates the rows gives the share of the time that is generation.
        start = time.perf_counter()
        darr[:, 0].sum().compute()
        generation = time.perf_counter() - start
        _reset_worker_peaks(client)
        start = time.perf_counter()
        result = qd.fit(darr, num_bits=NUM_BITS)
        seconds = time.perf_counter() - start
        peaks = _worker_peaks(client)
        entry = {
            "rows": total,
            "seconds": seconds,
            "seconds_per_million": seconds / (total / 1e6),
            "generation_pass_s": generation,
            "worker_peak_mib": peaks,
            "buckets": int(result.report.num_buckets),
        }
        out.append(entry)
        print(
            f"generated fit {total} x {args.dim}: {seconds:.1f} s, "
            f"{entry['seconds_per_million']:.2f} s per million rows (one pass generating the "
            f"rows alone: {generation:.1f} s), worker peaks (MiB): "
            f"{', '.join(f'{p:.0f}' for p in peaks)}",
            flush=True,
        )
    return out


# ---------------------------------------------------------------------------------------------
# 3. Sharded search against one container
# ---------------------------------------------------------------------------------------------


def exact_top(rows: Any, queries: Any, k: int) -> Any:
    import numpy as np

    from qov_native.tree_builder import normalise_rows

    unit = normalise_rows(rows)
    q = normalise_rows(queries)
    out = np.empty((len(q), k), np.int64)
    for s in range(0, len(q), 256):
        sims = q[s : s + 256] @ unit.T
        top = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1, kind="stable")
        out[s : s + 256] = np.take_along_axis(top, order, axis=1)
    return out


def recall(found: Any, truth: Any) -> float:
    hits = [len(set(f[f >= 0].tolist()) & set(t.tolist())) for f, t in zip(found, truth)]
    return sum(hits) / truth.size


def sharded_search(args: argparse.Namespace, data: harness.Data, client: Any) -> dict:
    import numpy as np

    from qov_native import PyQovSearcher, build_qov
    from qov_native import dask as qd

    rows, queries = data.rows, data.queries
    truth = exact_top(rows, queries, K)
    with tempfile.TemporaryDirectory() as tmp, harness.float32_file(data) as path:
        # The workers read the rows from the file: the client never sends the matrix.
        darr = _chunked(
            lambda i, start, size: _load_rows(path, start, start + size),
            _sizes(len(rows), args.chunk),
            rows.shape[1],
        )
        start = time.perf_counter()
        qd.build_shards(darr, os.path.join(tmp, "shards"), num_shards=args.shards)
        build_sharded_s = time.perf_counter() - start
        start = time.perf_counter()
        build_qov(os.path.join(tmp, "one.qov"), rows)
        build_one_s = time.perf_counter() - start
        collection = qd.ShardedCollection(os.path.join(tmp, "shards"), client=client)
        one = PyQovSearcher.open(os.path.join(tmp, "one.qov"))

        def one_search(nprobe: int) -> tuple[Any, float, float]:
            start = time.perf_counter()
            ids, _, routing = one.search_batch(queries, k=K, nprobe=nprobe, return_routing=True)
            seconds = time.perf_counter() - start
            return ids, seconds, float(np.mean(routing["candidates_scored"]))

        # Every shard opened on its worker (and its digest checked) before anything is timed.
        collection.search(queries[:64], k=K, nprobe=1)
        settings = []
        for per_query, nprobe in SHARD_SETTINGS:
            if per_query > len(collection.shards):
                continue
            collection.search(queries[:8], k=K, nprobe=nprobe, shards_per_query=per_query)
            start = time.perf_counter()
            ids, _, scored = collection.search_with_candidates(
                queries, k=K, nprobe=nprobe, shards_per_query=per_query
            )
            seconds = time.perf_counter() - start
            candidates = float(np.mean(scored))
            # The single container's smallest nprobe scoring at least as many candidates: doubled
            # until it does, then bisected.
            low, high = 0, 1
            while one_search(high)[2] < candidates and high < 1 << 16:
                low, high = high, high * 2
            while high - low > 1:
                mid = (low + high) // 2
                if one_search(mid)[2] < candidates:
                    low = mid
                else:
                    high = mid
            probe = high
            one_ids, one_s, one_candidates = one_search(probe)
            entry = {
                "shards_per_query": per_query,
                "nprobe": nprobe,
                "candidates": candidates,
                "recall": recall(ids, truth),
                "qps": len(queries) / seconds,
                "one_nprobe": probe,
                "one_candidates": one_candidates,
                "one_recall": recall(one_ids, truth),
                "one_qps": len(queries) / one_s,
            }
            settings.append(entry)
            print(
                f"  shards/query {per_query} nprobe {nprobe}: {candidates:.0f} candidates, "
                f"recall@10 {entry['recall']:.3f}, {entry['qps']:.0f} QPS | one container "
                f"nprobe {probe}: {one_candidates:.0f} candidates, recall@10 "
                f"{entry['one_recall']:.3f}, {entry['one_qps']:.0f} QPS",
                flush=True,
            )
    return {
        "data": data.summary(),
        "build_sharded_s": build_sharded_s,
        "build_one_s": build_one_s,
        "settings": settings,
    }


# ---------------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------------


def run(args: argparse.Namespace) -> dict:
    data, env = harness.start(args, "dask", "distributed")
    cluster, client = _cluster(args.workers, args.memory_limit)
    try:
        results = harness.results_head(env, args.repeats, data)
        results["workers"] = args.workers
        results["fit"] = fit_comparison(args, data, client)
        if not args.skip_big:
            results["generated_fits"] = big_fits(args, client)
        if not args.skip_search:
            corpora = []
            if args.npy and data.queries is not None:
                corpora.append(data)
            corpora.append(
                harness.hold_out(harness.generated(args.search_rows, args.dim), args.queries)
            )
            results["search"] = []
            for corpus in corpora:
                print(f"sharded search, {corpus.describe()}:", flush=True)
                results["search"].append(sharded_search(args, corpus, client))
    finally:
        client.close()
        cluster.close()
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    harness.add_data_options(parser, rows=1_000_000, queries=True)
    harness.add_run_options(parser, repeats=3)
    parser.add_argument("--chunk", type=int, default=100_000, help="rows per chunk")
    parser.add_argument("--workers", type=int, default=2, help="worker processes")
    parser.add_argument("--memory-limit", default="6GiB", help="memory limit per worker")
    parser.add_argument(
        "--big-rows", type=int, nargs="+", default=[10_000_000], help="generated fit sizes"
    )
    parser.add_argument("--skip-big", action="store_true", help="leave out the generated fits")
    parser.add_argument("--search-rows", type=int, default=1_000_000, help="generated corpus")
    parser.add_argument("--queries", type=int, default=1000, help="held-out generated queries")
    parser.add_argument("--shards", type=int, default=8, help="shards of each corpus")
    parser.add_argument("--skip-search", action="store_true", help="leave out sharded search")
    args = parser.parse_args()
    harness.require_positive(
        parser, args, "rows", "dim", "repeats", "chunk", "workers", "big_rows", "search_rows",
        "queries", "shards",
    )
    harness.write_json(args.json, run(args))


if __name__ == "__main__":
    sys.exit(main())
