"""Top-k search benchmark: the container searcher against FAISS and hnswlib.

Usage:

    pip install ".[bench]"                       # faiss-cpu and hnswlib
    python bench/bench_search.py                 # 100,000 x 384 clustered rows, 1,000 queries
    python bench/bench_search.py --npy a.npy --npy b.npy   # also on these corpora
    python bench/bench_search.py --skip-builtin --npy corpus.f16.npy --queries-npy queries.f16.npy
    python bench/bench_search.py --threads 1 --json out.json

For every corpus (the built-in clustered collection from qov_native.datasets, then each --npy file,
any float dtype cast to float32) the last --queries rows (the built-in collection) are held out as
queries; a .npy corpus takes its queries from the matching --queries-npy file (the i-th for the i-th
--npy), or else --queries rows drawn at random are held out; the rest is the corpus. Exact top-10
neighbours by cosine similarity are computed with NumPy, and every method is scored by recall@10
against them and by queries per second over the whole query batch (best of --repeats runs after
one warm-up run):

* ours: containers written by our own tree builder (build_tree(method="kmeans") with
  --leaf-size items per leaf on average, encode_batch, write_container), searched eagerly and
  lazily (a cache of --cache-fraction of the leaves, and an unbounded cache that every leaf was
  read into before the timing) from float32 and float16 batches over an nprobe sweep and in
  adaptive mode (the k-means tree is the one build_qov writes by default); at every setting the
  eager and lazy searchers of one container are timed in turns, round after round, so that a
  disturbance of the machine falls on all of them alike; the sign-code tree
  (build_tree(method="pca")) is measured too;
* ours through qov_native.Collection on the eager k-means-tree float32 container, with exact and
  with int8 scoring over the same nprobe sweep; the report adds the recall that int8 scoring
  costs against exact scoring at the same nprobe (both against the true neighbours, and int8's
  results against exact scoring's own), and QPS at recall@10 = 0.90, 0.95 and 0.99; int8 scoring
  also runs on further k-means trees with other leaf sizes (--int8-leaf-size, a comma list):
  which leaf size pays depends on the corpus;
* FAISS IndexFlatIP (exact search), IndexIVFFlat for each --nlist over an nprobe sweep, and
  hnswlib (M=--hnsw-m, ef_construction=200) over an ef sweep.

Curves are measured one after another, minutes apart, and this machine's speed drifts by 10 to
20% over minutes; so at the end, the two sweep points around recall@10 = 0.90 of every curve
(ours eager and through Collection, every IndexIVFFlat, hnswlib) are timed again in turns, round
after round, and the report's head-to-head table gives each one's QPS at 0.90 from those timings
and ours divided by the best IndexIVFFlat's and by hnswlib's.

All methods run with the same number of threads (--threads, default: all logical processors),
set before any library starts its thread pool. The summary gives, at recall@10 = 0.90, each
method's QPS interpolated on its fixed-parameter sweep (log QPS linear in recall between the two
points around 0.90 on the curve's upper envelope) and each of our curves' QPS divided by each
peer's; the target is at least 1.0 for the eager float32 searcher against the fastest
IndexIVFFlat. It gives the build time of each of our trees plus the container write (float16
batches) divided by each IndexIVFFlat's train + add time, and that of build_qov with leaves of
ceil(n / nlist) items (about as many leaves as the index has lists) against each, and the scoring
throughput of the eager searcher (candidates scored per second, from the routing statistics) and
the bytes it reads per second as a fraction of the machine's memory read bandwidth, measured in
the same run (before and after the searches; the higher reading counts) by summing a 1 GiB float32
array on every thread.
Unless --skip-memory is given, it also measures the peak memory of build_qov (its defaults, leaves
of --leaf-size) and of each IndexIVFFlat's train + add (on the unit rows, as searched), each in a
fresh interpreter with the harness's probe, in units of the input's size.

Each of our points also splits a query's time into routing and scoring: the routing time is that
of the same search over a twin container with the same tree whose leaves hold no batch (the same
leaves are probed and nothing is scored); the rest of the query's time is scoring (lazily, with the
reading and decoding of the leaves it needs).
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import tempfile
import time

import harness


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    harness.add_data_options(p, several_files=True, queries=True)
    p.add_argument("--queries", type=int, default=1000, help="held-out queries")
    p.add_argument("--skip-builtin", action="store_true", help="run on the --npy files only")
    p.add_argument("--threads", type=int, default=os.cpu_count(), help="threads for every method")
    harness.add_run_options(p, repeats=3, memory=True)
    p.add_argument("--leaf-size", type=int, default=120, help="average leaf size of our tree")
    p.add_argument("--int8-leaf-size", default="60,240",
                   help="average leaf sizes of further k-means trees searched with int8 scoring "
                        "(comma list; 0 or empty = none)")
    p.add_argument("--nprobe", default="4,6,8,12,16,24,32,48,64,128,256,512",
                   help="our nprobe sweep")
    p.add_argument("--nlist", default="1024,2048", help="IndexIVFFlat list counts")
    p.add_argument("--ivf-nprobe", default="8,16,24,32,48,64,96,128", help="IVF nprobe sweep")
    p.add_argument("--hnsw-m", type=int, default=16)
    p.add_argument("--ef", default="10,12,14,16,24,32,48,64,96,128,192,256",
                   help="hnswlib ef sweep")
    p.add_argument("--cache-fraction", type=float, default=0.1,
                   help="lazy cache size as a fraction of the leaves (0 = unbounded)")
    args = p.parse_args()
    harness.require_positive(p, args, "rows", "dim", "queries", "threads", "repeats", "leaf_size")
    try:
        args.int8_leaf_size = [int(v) for v in args.int8_leaf_size.split(",") if v]
    except ValueError:
        p.error("--int8-leaf-size must be a comma list of whole numbers")
    if any(size < 0 for size in args.int8_leaf_size):
        p.error("--int8-leaf-size must be at least 0")
    if len(args.queries_npy) > len(args.npy):
        p.error("every --queries-npy belongs to an --npy given before it")
    return args


# The memory probe loads this file as a module in a fresh interpreter, where the arguments are the
# probe's own and everything it needs is named by the target.
ARGS = parse_args() if __name__ == "__main__" else None
if ARGS is not None:
    # Every library sizes its thread pool from these when it first starts one, so they are set
    # before NumPy (and with it the BLAS) is imported.
    os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)
    os.environ["OPENBLAS_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402

from qov_native import (  # noqa: E402
    Collection,
    PyQovSearcher,
    build_qov,
    build_tree,
    encode_batch,
    write_container,
)
from qov_native.footer import Footer  # noqa: E402

K = 10
TARGET_RECALL = 0.90
TARGET_IVF_RATIO = 1.0


def ints(text: str) -> list[int]:
    return [int(v) for v in text.split(",") if v]


# ---- Data ----------------------------------------------------------------------------------------


def datasets():
    """(name, corpus, queries) of every corpus to run on, float32."""
    if not ARGS.skip_builtin:
        x = harness.generated(ARGS.rows + ARGS.queries, ARGS.dim).rows
        yield "clustered", x[: ARGS.rows], x[ARGS.rows :]
    for i, path in enumerate(ARGS.npy):
        queries = ARGS.queries_npy[i] if i < len(ARGS.queries_npy) else None
        data = harness.hold_out(harness.from_files(path, queries), ARGS.queries)
        yield data.source, data.rows, data.queries


def unit(x: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.where(norms > 0, norms, 1)).astype(np.float32)


def exact_top_k(corpus: np.ndarray, queries: np.ndarray) -> np.ndarray:
    truth = np.empty((len(queries), K), np.int64)
    for start in range(0, len(queries), 256):
        sims = queries[start : start + 256] @ corpus.T
        part = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        truth[start : start + 256] = np.take_along_axis(part, order, axis=1)
    return truth


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


# ---- Timing --------------------------------------------------------------------------------------


def timed(search):
    """(best seconds, last result) of the search over --repeats runs after a warm-up run."""
    return harness.best_of(search, ARGS.repeats)


def memory_bandwidth() -> float:
    """Read bandwidth in bytes per second: every thread sums its share of a 1 GiB array
    (NumPy releases the interpreter lock inside the reduction)."""
    from concurrent.futures import ThreadPoolExecutor

    data = np.ones((1 << 30) // 4, np.float32)
    parts = np.array_split(data, ARGS.threads)
    best = math.inf
    with ThreadPoolExecutor(ARGS.threads) as pool:
        for _ in range(5):
            start = time.perf_counter()
            list(pool.map(np.sum, parts))
            best = min(best, time.perf_counter() - start)
    return data.nbytes / best


# ---- Curves --------------------------------------------------------------------------------------

# The search of every fixed-parameter point of the curves that the head-to-head step times again
# (label -> param -> a search of the whole query batch); filled by run_dataset's curves.
RUNNERS: dict = {}


def qps_at(points: list[dict], target: float = TARGET_RECALL):
    """QPS at `target` recall on a curve of sweep points (see harness.qps_at_recall)."""
    return harness.qps_at_recall(((p["recall"], p["qps"]) for p in points), target)


# ---- Build memory --------------------------------------------------------------------------------


def memory_target(name: str) -> harness.MemoryTarget:
    """"build-<leaf size>": build_qov with its defaults (k-means tree, float16 batches) into a
    temporary file; "ivf-<nlist>": FAISS IndexIVFFlat train + add with that many lists."""
    if name.startswith("build-"):
        def build(rows, _):
            with tempfile.TemporaryDirectory() as tmp:
                build_qov(os.path.join(tmp, "built.qov"), rows,
                          min_leaf_size=int(name.removeprefix("build-")))
        return harness.MemoryTarget(run=build)

    def ivf(rows, _):
        import faiss

        nlist = int(name.removeprefix("ivf-"))
        # Unit rows first, as the searches use: a copy the peer needs as much as we do.
        x = unit(rows)
        index = faiss.IndexIVFFlat(faiss.IndexFlatIP(x.shape[1]), x.shape[1], nlist,
                                   faiss.METRIC_INNER_PRODUCT)
        index.train(x)
        index.add(x)
    return harness.MemoryTarget(run=ivf)


def build_memory(corpus: np.ndarray) -> dict:
    """Peak memory of build_qov and of each IndexIVFFlat build on `corpus`, in fresh
    interpreters, as multiples of the input's size."""
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.npy")
        np.save(path, np.ascontiguousarray(corpus, dtype=np.float32))
        for target in [f"build-{ARGS.leaf_size}", *(f"ivf-{n}" for n in ints(ARGS.nlist))]:
            mem = harness.probe_memory(__file__, target, path)
            figures[target] = mem
            print(f"  peak memory of {target}: {mem['beyond_baseline_ratio']:.2f}x the input "
                  f"with the input counted, {mem['beyond_input_ratio']:.2f}x beyond it",
                  flush=True)
    return figures


# ---- Methods -------------------------------------------------------------------------------------


def write_ours(path: str, corpus: np.ndarray, tree, quantization: str) -> None:
    batches = [encode_batch(items, corpus[items], quantization=quantization)
               for items in tree.leaf_items]
    footer = Footer(embedding_dim=tree.embedding_dim, total_items=len(corpus), root=tree.root,
                    nodes=tree.nodes, build_params=tree.params)
    footer.build_params.quantization = quantization
    write_container(path, footer, batches, [len(items) for items in tree.leaf_items])


def write_routing_twin(path: str, tree) -> None:
    """The same tree with leaves that hold no batch: searching it routes every query exactly as
    the real container does (the same nodes, hyperplanes and leaves probed) and scores nothing,
    so its time is the routing time."""
    nodes = [dataclasses.replace(n, batch_index=-1, num_items=0) if n.is_leaf else n
             for n in tree.nodes]
    footer = Footer(embedding_dim=tree.embedding_dim, total_items=0, root=tree.root,
                    nodes=nodes, build_params=tree.params)
    write_container(path, footer, [], [])


def search_settings(sweep, adaptive):
    """search_batch keywords of every fixed nprobe, then of every adaptive setting, in the order
    run_ours measures them."""
    out = [{"nprobe": n} for n in sweep]
    out += [{"adaptive": True, "margin_lo": lo, "margin_hi": hi, "min_probes": pmin,
             "max_probes": pmax} for lo, hi, pmin, pmax in adaptive]
    return out


def routing_seconds(twin: str, queries, sweep, adaptive) -> list[float]:
    """Seconds per query spent routing, for each of search_settings(sweep, adaptive)."""
    searcher = PyQovSearcher.open(twin)
    out = []
    for kwargs in search_settings(sweep, adaptive):
        secs, _ = timed(lambda: searcher.search_batch(queries, k=K, **kwargs))
        out.append(secs / len(queries))
    return out


def run_ours(name, path, queries, truth, num_leaves, modes, sweep, adaptive, curves, scoring,
             routing_per_query=None):
    """The eager and lazy searchers of one container over the sweep. Each mode is False (eager),
    True (lazy, a cache of --cache-fraction of the leaves) or "warm" (lazy, an unbounded cache
    that every leaf has been read into before the timing starts). At every setting the modes
    are timed in turns, round after round, so that a disturbance of the machine lasting a few
    seconds falls on all of them alike and the lazy-against-eager ratios stay comparable."""
    searchers = {}
    for lazy in modes:
        warm = lazy == "warm"
        cache = 0
        if lazy and not warm and ARGS.cache_fraction > 0:
            cache = max(1, int(num_leaves * ARGS.cache_fraction))
        start = time.perf_counter()
        searcher = PyQovSearcher.open(path, lazy=bool(lazy), cache_size=cache)
        opened = time.perf_counter() - start
        if warm:
            searcher.search_batch(queries[:4], k=K, nprobe=num_leaves)
        label = f"{name}, " + ("lazy warm cache" if warm else
                               f"lazy cache={cache}" if lazy else "eager")
        searchers[label] = (searcher, lazy, opened)
    points: dict = {label: [] for label in searchers}
    for kwargs in search_settings(sweep, adaptive):
        timings = harness.interleaved(
            {label: (lambda s=s: s.search_batch(queries, k=K, return_routing=True, **kwargs))
             for label, (s, _, _) in searchers.items()}, ARGS.repeats)
        for label, (searcher, lazy, _) in searchers.items():
            secs = timings.best(label)
            ids, _, routing = timings.results[label]
            cand = float(routing["candidates_scored"].mean())
            point = {"recall": recall(ids, truth), "qps": len(queries) / secs,
                     "candidates": cand, "cand_per_s": cand * len(queries) / secs}
            if kwargs.get("adaptive"):
                eff = float(routing["effective_nprobe"].mean())
                point |= {"param": f"adaptive {kwargs['min_probes']}..{kwargs['max_probes']} "
                                   f"(mean {eff:.1f})", "adaptive": True}
            else:
                point["param"] = f"nprobe={kwargs['nprobe']}"
            points[label].append(point)
            # The head to head takes the k-means tree's eager searchers (those that hold their
            # rows in memory stay alive until then: one tree's, not every tree's).
            if scoring is not None and not lazy and not kwargs.get("adaptive"):
                RUNNERS.setdefault(label, {})[point["param"]] = (
                    lambda s=searcher, kw=kwargs: s.search_batch(queries, k=K, **kw))
    for label, (_, lazy, opened) in searchers.items():
        if routing_per_query is not None:
            # Routing is the same whatever the batches hold; the rest of a query's time is
            # scoring (and, lazily, reading and decoding leaves).
            for p, r in zip(points[label], routing_per_query):
                p["routing_us"] = 1e6 * r
                p["scoring_us"] = 1e6 / p["qps"] - 1e6 * r
        curves[label] = {"open_seconds": opened, "points": points[label], "ours": True}
        if not lazy and scoring is not None:
            scoring.setdefault(label, points[label])
        print(f"  {label}: opened in {opened:.2f} s", flush=True)


def run_collection_curve(name, path, scoring, queries, truth, sweep, curves) -> dict:
    """One Collection curve over the nprobe sweep; returns the ids found at each nprobe."""
    found = {}
    start = time.perf_counter()
    collection = Collection.open(path, scoring=scoring, num_threads=ARGS.threads)
    opened = time.perf_counter() - start
    label = f"{name}, Collection {scoring}"
    points = []
    for nprobe in sweep:
        secs, result = timed(lambda: collection.search(queries, k=K, nprobe=nprobe,
                                                       return_routing=True))
        found[nprobe] = result.ids
        RUNNERS.setdefault(label, {})[f"nprobe={nprobe}"] = (
            lambda n=nprobe: collection.search(queries, k=K, nprobe=n))
        cand = float(result.routing.candidates_scored.mean())
        points.append({"param": f"nprobe={nprobe}", "recall": recall(result.ids, truth),
                       "qps": len(queries) / secs, "candidates": cand,
                       "cand_per_s": cand * len(queries) / secs})
    curves[label] = {"open_seconds": opened, "points": points, "ours": True}
    print(f"  {label}: opened in {opened:.2f} s", flush=True)
    return found


def run_collection(name, path, queries, truth, sweep, curves, costs):
    """Collection with exact and int8 scoring over the same nprobe sweep, and the recall int8
    scoring costs at each nprobe."""
    found = {}
    for scoring in ("exact", "int8"):
        ids = run_collection_curve(name, path, scoring, queries, truth, sweep, curves)
        found.update({(scoring, nprobe): v for nprobe, v in ids.items()})
    for nprobe in sweep:
        exact, int8 = found["exact", nprobe], found["int8", nprobe]
        costs.append({"nprobe": nprobe, "recall_exact": recall(exact, truth),
                      "recall_int8": recall(int8, truth), "int8_vs_exact": recall(int8, exact)})


def run_faiss(corpus, queries, truth, curves):
    import faiss

    faiss.omp_set_num_threads(ARGS.threads)
    flat = faiss.IndexFlatIP(corpus.shape[1])
    flat.add(corpus)
    secs, (_, ids) = timed(lambda: flat.search(queries, K))
    curves["FAISS IndexFlatIP (exact)"] = {
        "points": [{"param": "exact", "recall": recall(ids, truth), "qps": len(queries) / secs}]}
    for nlist in ints(ARGS.nlist):
        start = time.perf_counter()
        ivf = faiss.IndexIVFFlat(faiss.IndexFlatIP(corpus.shape[1]), corpus.shape[1], nlist,
                                 faiss.METRIC_INNER_PRODUCT)
        ivf.train(corpus)
        ivf.add(corpus)
        built = time.perf_counter() - start
        points = []
        for nprobe in ints(ARGS.ivf_nprobe):
            ivf.nprobe = nprobe
            faiss.cvar.indexIVF_stats.reset()
            secs, (_, ids) = timed(lambda: ivf.search(queries, K))
            cand = faiss.cvar.indexIVF_stats.ndis / (ARGS.repeats + 1) / len(queries)
            points.append({"param": f"nprobe={nprobe}", "recall": recall(ids, truth),
                           "qps": len(queries) / secs, "candidates": cand})
            RUNNERS.setdefault(f"FAISS IndexIVFFlat nlist={nlist}", {})[f"nprobe={nprobe}"] = (
                lambda ivf=ivf, n=nprobe: (setattr(ivf, "nprobe", n), ivf.search(queries, K)))
        curves[f"FAISS IndexIVFFlat nlist={nlist}"] = {"build_seconds": built, "points": points,
                                                       "ivf": True}
        print(f"  IndexIVFFlat nlist={nlist}: built in {built:.1f} s", flush=True)


def matched_builds(corpus) -> dict:
    """build_qov (its defaults, float16 batches) with leaves of ceil(n / nlist) items for each
    --nlist, so that its tree has about as many leaves as the IndexIVFFlat has lists: seconds and
    leaves."""
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        for nlist in ints(ARGS.nlist):
            start = time.perf_counter()
            footer = build_qov(os.path.join(tmp, "matched.qov"), corpus,
                               min_leaf_size=math.ceil(len(corpus) / nlist))
            figures[nlist] = {"seconds": time.perf_counter() - start,
                              "leaves": sum(1 for n in footer.nodes if n.is_leaf)}
            print(f"  build_qov with {figures[nlist]['leaves']} leaves: "
                  f"{figures[nlist]['seconds']:.1f} s", flush=True)
    return figures


def run_hnsw(corpus, queries, truth, curves):
    import hnswlib

    start = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=corpus.shape[1])
    index.init_index(max_elements=len(corpus), ef_construction=200, M=ARGS.hnsw_m, random_seed=1)
    index.add_items(corpus, np.arange(len(corpus)), num_threads=ARGS.threads)
    built = time.perf_counter() - start
    points = []
    for ef in ints(ARGS.ef):
        index.set_ef(max(ef, K))
        secs, (ids, _) = timed(lambda: index.knn_query(queries, k=K, num_threads=ARGS.threads))
        points.append({"param": f"ef={ef}", "recall": recall(ids.astype(np.int64), truth),
                       "qps": len(queries) / secs})
        RUNNERS.setdefault(f"hnswlib M={ARGS.hnsw_m}", {})[f"ef={ef}"] = (
            lambda e=max(ef, K): (index.set_ef(e),
                                  index.knn_query(queries, k=K, num_threads=ARGS.threads)))
    curves[f"hnswlib M={ARGS.hnsw_m}"] = {"build_seconds": built, "points": points}
    print(f"  hnswlib: built in {built:.1f} s", flush=True)


# ---- One corpus ----------------------------------------------------------------------------------


def bracket(points: list[dict], target: float = TARGET_RECALL) -> list[dict]:
    """The sweep points around `target` recall, in order: the fastest of those with the most
    recall below it (none when the curve starts above the target) and the fastest of those with
    the least recall at or above it."""
    above = [p for p in points if p["recall"] >= target]
    below = [p for p in points if p["recall"] < target]
    if not above:
        return []
    out = [max(above, key=lambda p: (-p["recall"], p["qps"]))]
    if below:
        out.insert(0, max(below, key=lambda p: (p["recall"], p["qps"])))
    return out


def head_to_head(curves: dict, num_queries: int) -> dict:
    """QPS at the target recall from the two sweep points around it of every curve with
    RUNNERS, all of them timed again in turns, round after round (--repeats rounds after an
    untimed one): every method meets the same moments of the machine, so their ratios do not
    depend on when in the run each curve was measured."""
    chosen = {label: bracket([p for p in curves[label]["points"] if p["param"] in runs])
              for label, runs in RUNNERS.items() if label in curves}
    steps = {f"{label} | {p['param']}": RUNNERS[label][p["param"]]
             for label, points in chosen.items() for p in points}
    if not steps:
        return {}
    print(f"  head to head: {len(steps)} points timed in turns", flush=True)
    timings = harness.interleaved(steps, ARGS.repeats)
    out = {}
    for label, points in chosen.items():
        if points:
            qps = [(p["recall"], num_queries / timings.best(f"{label} | {p['param']}"))
                   for p in points]
            out[label] = {"points": [p["param"] for p in points],
                          "qps": harness.qps_at_recall(qps, TARGET_RECALL)}
    return out


def run_dataset(name: str, corpus: np.ndarray, queries: np.ndarray, bandwidth: float) -> dict:
    print(f"\n== {name}: {corpus.shape[0]} x {corpus.shape[1]} corpus, {len(queries)} queries",
          flush=True)
    corpus_n, queries_n = unit(corpus), unit(queries)
    truth = exact_top_k(corpus_n, queries_n)
    curves: dict = {}
    scoring: dict = {}
    RUNNERS.clear()
    int8_costs: list = []
    sweep = ints(ARGS.nprobe)
    builds: dict = {}
    writes: dict = {}
    leaves: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        # (method, average or minimum leaf size, batch types, lazy modes, nprobe sweep,
        #  adaptive settings (margin_lo, margin_hi, min_probes, max_probes))
        configs = [
            ("kmeans", ARGS.leaf_size, ("float32", "float16"), (False, True, "warm"), sweep,
             [(0.01, 0.1, 16, 64), (0.01, 0.1, 32, 128)]),
            ("pca", 128, ("float32",), (False,), [16, 32, 64, 128, 256, 512],
             [(0.01, 0.1, 1, 5), (0.01, 0.1, 8, 64), (0.02, 0.2, 16, 256)]),
        ]
        for method, leaf, quants, modes, nprobes, adaptive in configs:
            start = time.perf_counter()
            tree = build_tree(corpus, method=method, min_leaf_size=leaf)
            builds[method] = time.perf_counter() - start
            leaves[method] = len(tree.leaf_items)
            print(f"  tree ({method}): {len(tree.leaf_items)} leaves, {len(tree.nodes)} nodes, "
                  f"built in {builds[method]:.1f} s", flush=True)
            twin = os.path.join(tmp, f"{method}-routing.qov")
            write_routing_twin(twin, tree)
            routing = routing_seconds(twin, queries, nprobes, adaptive)
            for quant in quants:
                path = os.path.join(tmp, f"{method}-{quant}.qov")
                start = time.perf_counter()
                write_ours(path, corpus, tree, quant)
                writes.setdefault(method, {})[quant] = time.perf_counter() - start
                run_ours(f"ours {method} tree, {quant}", path, queries, truth,
                         len(tree.leaf_items), modes, nprobes, adaptive, curves,
                         scoring if method == "kmeans" else None, routing)
                if method == "kmeans" and quant == "float32":
                    run_collection(f"ours {method} tree, {quant}", path, queries, truth,
                                   nprobes, curves, int8_costs)
        for size in ARGS.int8_leaf_size:
            if size == 0 or size == ARGS.leaf_size:
                continue
            # Int8 candidates cost less to score than exact ones, which moves the balance
            # between routing and scoring: further k-means trees for int8 scoring.
            tree = build_tree(corpus, method="kmeans", min_leaf_size=size)
            path = os.path.join(tmp, f"kmeans-int8-leaves-{size}.qov")
            write_ours(path, corpus, tree, "float32")
            run_collection_curve(f"ours kmeans tree (leaves of {size}), float32",
                                 path, "int8", queries, truth, sweep, curves)
    run_faiss(corpus_n, queries_n, truth, curves)
    matched = matched_builds(corpus)
    run_hnsw(corpus_n, queries_n, truth, curves)
    head = head_to_head(curves, len(queries))
    RUNNERS.clear()
    # Measured again after the searches: the higher reading is the less disturbed one.
    bandwidth = max(bandwidth, memory_bandwidth())
    memory = {} if ARGS.skip_memory else build_memory(corpus)
    return {"bandwidth": bandwidth, "name": name, "rows": corpus.shape[0], "dim": corpus.shape[1],
            "queries": len(queries), "tree_build_seconds": builds, "write_seconds": writes,
            "tree_leaves": leaves, "curves": curves, "matched_builds": matched,
            "build_memory": memory,
            "int8_recall_cost": int8_costs, "head_to_head": head,
            "scoring": summarise_scoring(scoring, corpus.shape[1], bandwidth)}


def summarise_scoring(scoring: dict, dim: int, bandwidth: float) -> dict:
    """Scoring throughput of the eager float32 searcher at its largest nprobe (the point where
    scoring dominates the time) and at the point nearest recall 0.90."""
    out = {}
    for label, points in scoring.items():
        fixed = [p for p in points if not p.get("adaptive")]
        for which, p in (("largest nprobe", fixed[-1]),
                         ("nearest 0.90", min(fixed, key=lambda p: abs(p["recall"] - 0.9)))):
            out[f"{label} ({which}: {p['param']})"] = {
                "candidates_per_second": p["cand_per_s"],
                "bandwidth_fraction": p["cand_per_s"] * dim * 4 / bandwidth}
    return out


# ---- Report --------------------------------------------------------------------------------------


def print_report(result: dict) -> None:
    print(f"\n### {result['name']}: {result['rows']} x {result['dim']}, "
          f"{result['queries']} queries, {ARGS.threads} threads\n")
    print("| method | setting | recall@10 | QPS | candidates/query | routing µs/query "
          "| scoring µs/query |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for label, curve in result["curves"].items():
        for p in curve["points"]:
            cand = f"{p['candidates']:.0f}" if "candidates" in p else ""
            route = f"{p['routing_us']:.1f}" if "routing_us" in p else ""
            score = f"{p['scoring_us']:.1f}" if "scoring_us" in p else ""
            print(f"| {label} | {p['param']} | {p['recall']:.3f} | {p['qps']:.0f} | {cand} "
                  f"| {route} | {score} |")
    at = {label: qps_at([p for p in c["points"] if not p.get("adaptive")])
          for label, c in result["curves"].items()}
    ours = [label for label, c in result["curves"].items() if c.get("ours")]
    peers = [label for label, c in result["curves"].items() if not c.get("ours")]
    print(f"\nQPS at recall@10 = {TARGET_RECALL:.2f} (interpolated on the nprobe / ef sweep; "
          "n/a = the curve does not reach it):\n")
    print("| method | QPS @ 0.90 |")
    print("|---|---:|")
    for label, v in at.items():
        print(f"| {label} | {'n/a' if v is None else f'{v:.0f}'} |")
    print("\nOur QPS divided by each peer's, at recall@10 = 0.90:\n")
    print("| ours \\ peer | " + " | ".join(peers) + " |")
    print("|---|" + "---:|" * len(peers))
    ratios: dict = {}
    for mine in ours:
        cells = []
        for peer in peers:
            if at[mine] is None or at[peer] is None:
                cells.append("n/a")
                continue
            ratios.setdefault(mine, {})[peer] = at[mine] / at[peer]
            cells.append(f"{at[mine] / at[peer]:.2f}")
        print(f"| {mine} | " + " | ".join(cells) + " |")
    ivf = [p for p in peers if result["curves"][p].get("ivf") and at[p] is not None]
    headline = "ours kmeans tree, float32, eager"
    if ivf and at.get(headline) is not None:
        strongest = max(ivf, key=lambda p: at[p])
        ratio = at[headline] / at[strongest]
        target = harness.target_text(TARGET_IVF_RATIO, at_least=True)
        verdict = harness.verdict(ratio, TARGET_IVF_RATIO, at_least=True)
        print(f"\n{headline} against the fastest IndexIVFFlat ({strongest}): {ratio:.2f}, "
              f"target {target}: {verdict}")
    lazy_lines = []
    for label in ours:
        name, _, mode = label.rpartition(", ")
        eager = at.get(f"{name}, eager")
        if mode.startswith("lazy") and eager and at[label] is not None:
            lazy_lines.append(f"- {label}: {at[label] / eager:.2f}x eager")
    if lazy_lines:
        print("\nLazy against eager QPS of the same container, at recall@10 = 0.90:\n")
        print("\n".join(lazy_lines))
    print("\nRecall that int8 scoring costs against exact scoring at the same nprobe "
          "(Collection, eager):\n")
    print("| nprobe | recall@10 exact | recall@10 int8 | cost | int8 against exact's results |")
    print("|---:|---:|---:|---:|---:|")
    for c in result["int8_recall_cost"]:
        print(f"| {c['nprobe']} | {c['recall_exact']:.4f} | {c['recall_int8']:.4f} | "
              f"{c['recall_exact'] - c['recall_int8']:.4f} | {c['int8_vs_exact']:.4f} |")
    print("\nCollection QPS at higher recall (n/a = the sweep does not reach it):\n")
    print("| method | QPS @ 0.90 | QPS @ 0.95 | QPS @ 0.99 |")
    print("|---|---:|---:|---:|")
    for label, curve in result["curves"].items():
        if "Collection" not in label:
            continue
        cells = [qps_at(curve["points"], target) for target in (0.90, 0.95, 0.99)]
        print(f"| {label} | " + " | ".join("n/a" if v is None else f"{v:.0f}" for v in cells)
              + " |")
    print("\nBuild: our tree + container write (float16 batches, as build_qov writes by "
          "default) against FAISS IndexIVFFlat train + add:\n")
    ivf_builds = {label: c["build_seconds"] for label, c in result["curves"].items()
                  if c.get("ivf")}
    for method, secs in result["tree_build_seconds"].items():
        total = secs + result["write_seconds"][method].get("float16",
                                                          result["write_seconds"][method]["float32"])
        cells = ", ".join(f"{total / b:.2f}x {label}" for label, b in ivf_builds.items())
        print(f"- {method} tree ({result['tree_leaves'][method]} leaves): {total:.1f} s; "
              f"{cells}")
    print("\nbuild_qov with about as many leaves as each IndexIVFFlat has lists, against its "
          "train + add:\n")
    for nlist, built in result["matched_builds"].items():
        ivf_seconds = ivf_builds[f"FAISS IndexIVFFlat nlist={nlist}"]
        print(f"- {built['leaves']} leaves: {built['seconds']:.1f} s against {ivf_seconds:.1f} s "
              f"for nlist={nlist}: {built['seconds'] / ivf_seconds:.2f}x")
    if result["build_memory"]:
        print("\nPeak memory of a build in a fresh interpreter, in units of the input's size (the "
              "input counted / beyond the input):\n")
        for target, mem in result["build_memory"].items():
            what = ("build_qov (k-means tree, float16 batches)" if target.startswith("build")
                    else f"IndexIVFFlat nlist={target.removeprefix('ivf-')} train + add")
            print(f"- {what}: {mem['beyond_baseline_ratio']:.2f}x / "
                  f"{mem['beyond_input_ratio']:.2f}x")
    print(f"\nEager scoring throughput (memory read bandwidth "
          f"{result['bandwidth'] / 1e9:.1f} GB/s, the higher of two readings; above 100%, part "
          "of the rows come from the processor's caches: a block of queries is scored leaf by "
          "leaf, each leaf's rows read once for all of the block's queries that probe it):\n")
    for label, s in result["scoring"].items():
        print(f"- {label}: {s['candidates_per_second'] / 1e6:.1f} M candidates/s, "
              f"{100 * s['bandwidth_fraction']:.0f}% of the measured read bandwidth")
    print_head_to_head(result)
    result["qps_at_target"] = at
    result["ratios"] = ratios


def print_head_to_head(result: dict) -> None:
    head = {label: h for label, h in result["head_to_head"].items() if h["qps"] is not None}
    if not head:
        return
    peers = {"the best IndexIVFFlat": [label for label, c in result["curves"].items()
                                       if c.get("ivf") and label in head],
             "hnswlib": [label for label in head if label.startswith("hnswlib")]}
    best = {name: max((head[label]["qps"] for label in labels), default=None)
            for name, labels in peers.items()}
    print(f"\nHead to head at recall@10 = {TARGET_RECALL:.2f}: the two sweep points around it of "
          "each curve timed again in turns, round after round, so that every method meets the "
          "same moments of the machine:\n")
    print("| method | points | QPS @ 0.90 | " + " | ".join(f"against {n}" for n in peers) + " |")
    print("|---|---|---:|" + "---:|" * len(peers))
    for label, h in head.items():
        cells = [f"{h['qps'] / b:.2f}" if b and result["curves"][label].get("ours") else ""
                 for b in best.values()]
        print(f"| {label} | {', '.join(h['points'])} | {h['qps']:.0f} | " + " | ".join(cells)
              + " |")


def main() -> None:
    env = harness.environment("faiss-cpu", "hnswlib")
    harness.print_header(env, repeats=ARGS.repeats)
    bandwidth = memory_bandwidth()
    print(f"memory read bandwidth: {bandwidth / 1e9:.1f} GB/s")
    results = []
    for name, corpus, queries in datasets():
        result = run_dataset(name, corpus, queries, bandwidth)
        print_report(result)
        results.append(result)
    harness.write_json(ARGS.json, harness.results_head(env, ARGS.repeats) | {
        "threads": ARGS.threads, "bandwidth": bandwidth, "results": results})


if __name__ == "__main__":
    main()
