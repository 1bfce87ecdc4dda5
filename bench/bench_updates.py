"""Updates benchmark: search speed as rows are added and deleted, against the same collection
re-indexed, and filtered search against FAISS IndexIVFFlat with an IDSelector.

Usage:

    pip install ".[bench]"                        # faiss-cpu
    python bench/bench_updates.py                 # 100,000 x 384 clustered rows, 1,000 queries
    python bench/bench_updates.py --npy corpus.f16.npy --queries-npy queries.f16.npy
    python bench/bench_updates.py --threads 2 --json out.json

Data: the --npy corpus (any float dtype, cast to float32) with its --queries-npy queries, or the
built-in clustered collection with --queries rows held out. Exact top-10 neighbours by cosine over
the live rows are computed with NumPy at every stage; every figure is a recall@10 against them
and queries per second over the whole query batch (best of --repeats runs after a warm-up run),
all methods with the same --threads.

1. Growth. A float32 container is built (build_qov, k-means tree, --leaf-size items per leaf) over
   the first rows of the corpus, so that the rest can be added: 1 / 1.5 of them. Rows are then
   added with Collection.add in steps up to 50 % more than the base (the --growth fractions).
   At each step the eager Collection's QPS at recall@10 = 0.90 is read off an nprobe sweep; at
   10 % and 50 % the same rows are also re-indexed (compact(reindex=True) on a copy) and
   measured, giving the ratio added / re-indexed. Then 10 % of the base items are deleted from a
   copy of the base container, measured, re-indexed and measured again.
2. Filters. On the whole corpus (one container), allowed-id masks drawn at random at each
   --selectivity are searched through Collection.search(filter=mask) over an nprobe sweep, and
   through FAISS IndexIVFFlat (--nlist lists, the same rows) with SearchParametersIVF and an
   IDSelectorBitmap over an nprobe sweep. The truth is the exact top-10 among the passing rows.
   Reported: each method's QPS at recall@10 = 0.90 (log-linear between the sweep points around
   it), the best recall each reaches, and the ratio ours / FAISS (target: at least 1.0 at every
   selectivity with recall at least 0.9).
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import tempfile
import time

import harness


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    harness.add_data_options(p, queries=True)
    p.add_argument("--queries", type=int, default=1000, help="held-out queries")
    p.add_argument("--threads", type=int, default=os.cpu_count(), help="threads for every method")
    p.add_argument("--leaf-size", type=int, default=30, help="average leaf size of our tree")
    p.add_argument("--nprobe", default="4,8,16,24,32,48,64,96,128,192", help="our nprobe sweep")
    p.add_argument("--growth", default="0,0.05,0.1,0.2,0.3,0.5",
                   help="added rows as fractions of the base container")
    p.add_argument("--selectivity", default="0.5,0.1,0.01,0.001",
                   help="shares of the items a filter passes")
    p.add_argument("--filter-nprobe", default="1,2,4,8,16,32,64,128",
                   help="our nprobe sweep under a filter")
    p.add_argument("--nlist", type=int, default=1024, help="IndexIVFFlat list count")
    p.add_argument("--ivf-nprobe", default="4,8,16,32,64,128,256,512,1024",
                   help="IVF nprobe sweep")
    harness.add_run_options(p, repeats=3)
    args = p.parse_args()
    harness.require_positive(p, args, "queries", "threads", "leaf_size", "nlist", "repeats")
    return args


ARGS = parse_args()
# Every library reads its thread count when it starts its pool: set it before any is imported.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "QOV_NATIVE_THREADS"):
    os.environ[var] = str(ARGS.threads)

import numpy as np  # noqa: E402

from qov_native import Collection  # noqa: E402
from qov_native.writer import build_qov  # noqa: E402

K = 10
TARGET = 0.90


def floats(text: str) -> list[float]:
    return [float(v) for v in text.split(",") if v]


def ints(text: str) -> list[int]:
    return [int(v) for v in text.split(",") if v]


def unit(x: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.where(norms > 0, norms, 1)).astype(np.float32)


def exact_top_k(corpus: np.ndarray, queries: np.ndarray, live: np.ndarray | None = None):
    """Ids of the exact top-k among the rows where `live` is true (all rows when None)."""
    truth = np.full((len(queries), K), -1, np.int64)
    for start in range(0, len(queries), 256):
        sims = queries[start : start + 256] @ corpus.T
        if live is not None:
            sims[:, ~live] = -np.inf
        take = min(K, int(live.sum()) if live is not None else corpus.shape[0])
        if take == 0:
            continue
        part = np.argpartition(-sims, take - 1, axis=1)[:, :take]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        truth[start : start + 256, :take] = np.take_along_axis(part, order, axis=1)
    return truth


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = total = 0
    for f, t in zip(found, truth):
        wanted = set(t[t >= 0].tolist())
        hits += len(set(f[f >= 0].tolist()) & wanted)
        total += len(wanted)
    return hits / total if total else 1.0


def timed(search):
    return harness.best_of(search, ARGS.repeats)


def qps_at(points: list[tuple[float, float]], target: float = TARGET):
    """QPS at `target` recall from (recall, qps) points (see harness.qps_at_recall)."""
    return harness.qps_at_recall(points, target)


def sweep_collection(path, queries, truth, sweep, filter=None):
    """(recall, qps, mean leaves probed) per nprobe of an eager Collection."""
    points = []
    with Collection.open(path, num_threads=ARGS.threads) as c:
        for nprobe in sweep:
            secs, r = timed(lambda: c.search(queries, k=K, nprobe=nprobe, filter=filter,
                                             return_routing=True))
            points.append((recall(r.ids, truth), len(queries) / secs,
                           float(r.routing.leaves_probed.mean())))
    return points


def fmt(q):
    return "   n/a" if q is None else f"{q:8,.0f}"


def growth(corpus, queries, workdir):
    sweep = ints(ARGS.nprobe)
    base_rows = int(len(corpus) / 1.5)
    base = os.path.join(workdir, "base.qov")
    start = time.perf_counter()
    build_qov(base, corpus[:base_rows], min_leaf_size=ARGS.leaf_size, quantization="float32")
    print(f"base container: {base_rows:,} rows built in {time.perf_counter() - start:.1f} s")
    grown = os.path.join(workdir, "grown.qov")
    shutil.copy(base, grown)
    uq = unit(queries)
    held = base_rows
    rows = []
    print(f"{'added':>6} {'rows':>9} {'fragm.':>7} {'QPS@0.90':>9} {'reindexed':>9} {'ratio':>6}")
    for fraction in floats(ARGS.growth):
        target_rows = base_rows + int(round(fraction * base_rows))
        with Collection.open(grown) as c:
            if target_rows > held:
                c.add(corpus[held:target_rows])
                held = target_rows
            frag = c.fragmentation
        live = unit(corpus[:held])
        truth = exact_top_k(live, uq)
        qps = qps_at([(r, q) for r, q, _ in sweep_collection(grown, queries, truth, sweep)])
        row = {"added": fraction, "rows": held, "fragmentation": frag, "qps": qps}
        if fraction in (0.1, 0.5):
            copy = os.path.join(workdir, "reindexed.qov")
            shutil.copy(grown, copy)
            with Collection.open(copy) as c:
                start = time.perf_counter()
                c.compact(reindex=True)
                row["reindex_seconds"] = time.perf_counter() - start
            row["qps_reindexed"] = qps_at(
                [(r, q) for r, q, _ in sweep_collection(copy, queries, truth, sweep)])
            os.unlink(copy)
        ratio = (row["qps"] / row["qps_reindexed"]
                 if row.get("qps_reindexed") and row["qps"] else None)
        row["ratio"] = ratio
        print(f"{fraction:>6.0%} {held:>9,} {frag:>7.3f} {fmt(qps)} "
              f"{fmt(row.get('qps_reindexed')) if 'qps_reindexed' in row else '':>9} "
              f"{'' if ratio is None else f'{ratio:.2f}':>6}", flush=True)
        rows.append(row)

    # Deleting 10 % of the base items.
    deleted = os.path.join(workdir, "deleted.qov")
    shutil.copy(base, deleted)
    gone = np.sort(np.random.default_rng(1).choice(base_rows, base_rows // 10, replace=False))
    with Collection.open(deleted) as c:
        c.delete(gone)
        frag = c.fragmentation
    live = np.ones(base_rows, bool)
    live[gone] = False
    truth = exact_top_k(unit(corpus[:base_rows]), uq, live)
    qps = qps_at([(r, q) for r, q, _ in sweep_collection(deleted, queries, truth, sweep)])
    with Collection.open(deleted) as c:
        c.compact(reindex=True)
    qps_re = qps_at([(r, q) for r, q, _ in sweep_collection(deleted, queries, truth, sweep)])
    ratio = qps / qps_re if qps and qps_re else None
    print(f"deleted 10 % of the base: fragmentation {frag:.3f}, QPS@0.90 {fmt(qps)}, "
          f"re-indexed {fmt(qps_re)}, ratio {'n/a' if ratio is None else f'{ratio:.2f}'}")
    return {"base_rows": base_rows, "steps": rows,
            "deleted": {"fraction": 0.1, "fragmentation": frag, "qps": qps,
                        "qps_reindexed": qps_re, "ratio": ratio}}


def filters(corpus, queries, workdir):
    import faiss

    faiss.omp_set_num_threads(ARGS.threads)
    path = os.path.join(workdir, "all.qov")
    build_qov(path, corpus, min_leaf_size=ARGS.leaf_size, quantization="float32")
    uc, uq = unit(corpus), unit(queries)
    dim = corpus.shape[1]
    start = time.perf_counter()
    ivf = faiss.IndexIVFFlat(faiss.IndexFlatIP(dim), dim, ARGS.nlist, faiss.METRIC_INNER_PRODUCT)
    ivf.train(uc)
    ivf.add(uc)
    print(f"IndexIVFFlat nlist={ARGS.nlist}: built in {time.perf_counter() - start:.1f} s")
    rng = np.random.default_rng(2)
    out = []
    print(f"{'passing':>8} {'ours QPS@0.90':>13} {'best':>5} {'FAISS QPS@0.90':>14} {'best':>5} "
          f"{'ratio':>6}")
    for share in floats(ARGS.selectivity):
        mask = rng.random(len(corpus)) < share
        truth = exact_top_k(uc, uq, mask)
        ours = sweep_collection(path, queries, truth, ints(ARGS.filter_nprobe), filter=mask)
        bits = np.packbits(mask.astype(np.uint8), bitorder="little")
        selector = faiss.IDSelectorBitmap(len(mask), faiss.swig_ptr(bits))
        theirs = []
        for nprobe in ints(ARGS.ivf_nprobe):
            if nprobe > ARGS.nlist:
                continue
            params = faiss.SearchParametersIVF(sel=selector, nprobe=nprobe)
            secs, (_, ids) = timed(lambda: ivf.search(uq, K, params=params))
            theirs.append((recall(ids, truth), len(queries) / secs))
        q_ours = qps_at([(r, q) for r, q, _ in ours])
        q_theirs = qps_at(theirs)
        best_ours = max(r for r, _, _ in ours)
        best_theirs = max(r for r, _ in theirs)
        # A peer that never reaches the recall is beaten by any method that does.
        ratio = (q_ours / q_theirs if q_ours and q_theirs
                 else (math.inf if q_ours else None))
        print(f"{share:>8.1%} {fmt(q_ours):>13} {best_ours:>5.3f} {fmt(q_theirs):>14} "
              f"{best_theirs:>5.3f} {'n/a' if ratio is None else f'{ratio:.2f}':>6}", flush=True)
        out.append({"selectivity": share, "passing": int(mask.sum()),
                    "ours": [{"nprobe": p, "recall": r, "qps": q, "leaves_probed": lp}
                             for p, (r, q, lp) in zip(ints(ARGS.filter_nprobe), ours)],
                    "faiss": [{"recall": r, "qps": q} for r, q in theirs],
                    "qps_ours": q_ours, "qps_faiss": q_theirs, "best_recall_ours": best_ours,
                    "best_recall_faiss": best_theirs, "ratio": ratio})
    return out


def main() -> None:
    env = harness.environment("faiss-cpu")
    if ARGS.npy:
        data = harness.hold_out(harness.from_files(ARGS.npy, ARGS.queries_npy), ARGS.queries)
    else:
        data = harness.hold_out(harness.generated(ARGS.rows + ARGS.queries, ARGS.dim),
                                ARGS.queries)
    harness.print_header(env, data.source, ARGS.repeats)
    print(f"threads: {ARGS.threads}, corpus {data.rows.shape}, queries {data.queries.shape}")
    corpus = np.ascontiguousarray(data.rows, dtype=np.float32)
    queries = np.ascontiguousarray(data.queries, dtype=np.float32)
    with tempfile.TemporaryDirectory() as workdir:
        grown = growth(corpus, queries, workdir)
        filtered = filters(corpus, queries, workdir)
    harness.write_json(ARGS.json, harness.results_head(env, ARGS.repeats) | {
        "threads": ARGS.threads, "data": data.source, "growth": grown, "filters": filtered})


if __name__ == "__main__":
    main()
