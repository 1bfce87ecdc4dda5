"""Benchmark of the community functions against FAISS exact k-NN followed by igraph's Louvain.

Usage:

    pip install faiss-cpu igraph            # the peers (both in the `bench` extra)
    python bench/bench_louvain.py           # 10,000 and 50,000 x 384 clustered rows, ~1 minute
    python bench/bench_louvain.py --rows 2000 20000 --dim 128 --repeats 3 --json out.json
    python bench/bench_louvain.py --npy corpus.npy     # the first 10,000 and 50,000 rows of a file

One run measures, for every row count, on the same L2-normalised float32 rows
(`qov_native.datasets.clustered_embeddings(n=rows, dim=dim)`, or the first rows of the --npy file,
any float dtype cast to float32):

- ours: `py_louvain_from_centroids(x, k=15)`: the exact symmetric 15-nearest-neighbour graph by
  dot product, then the Louvain local-moving sweep on it (no aggregation phase).
- peer: FAISS `IndexFlatIP` exact search of every row for its 15 nearest other rows (16 results,
  the row itself dropped), the same symmetrisation (every chosen pair becomes one undirected edge
  weighted by its similarity), an igraph `Graph` built from those edges and
  `community_multilevel(weights="weight")` on it. The peer time covers all four steps.
- ratio: ours / peer (lower is better; target at most 1.0 at 10,000 rows).
- quality: the modularity of both partitions, both computed by igraph on the peer's graph
  (`Graph.modularity(membership, weights="weight")`), the number of communities of each, and the
  share of the undirected edges of our graph (read back with `py_build_knn_graph`, untimed) that
  the peer's graph also holds. igraph's method also merges communities level by level; ours stops
  after the node-level moves, so its modularity is expected to be somewhat lower.

Timing: one untimed call on a small input warms up thread pools and lazy imports; then every
repeat times ours and the peer back to back and the best repeat of each side counts (the peer's
split into k-NN, graph and Louvain is the one of its best repeat). Both sides run
with the same threads: OMP_NUM_THREADS sizes our worker pool and FAISS's; igraph is sequential.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import harness

K = 15
TARGET_RATIO_AT_10K = 1.0
WARMUP_ROWS = 600


def ours(x: np.ndarray, k: int):
    from qov_native import py_louvain_from_centroids

    ids, count = py_louvain_from_centroids(x, k=k)
    return ids, count


def peer_graph(x: np.ndarray, k: int):
    """FAISS exact k-NN, symmetrised: (edges as an (m, 2) int64 array with i < j, weights)."""
    import faiss

    n = x.shape[0]
    index = faiss.IndexFlatIP(x.shape[1])
    index.add(x)
    sims, nbrs = index.search(x, k + 1)
    rows = np.repeat(np.arange(n), k + 1).reshape(n, k + 1)
    # Drop each row's own entry (normally the first; with duplicate rows it may sit elsewhere).
    keep = nbrs != rows
    keep &= np.cumsum(keep, axis=1) <= k
    src, dst, w = rows[keep], nbrs[keep], sims[keep]
    lo, hi = np.minimum(src, dst), np.maximum(src, dst)
    _, first = np.unique(lo * n + hi, return_index=True)
    return np.stack([lo[first], hi[first]], axis=1), w[first].astype(np.float64)


def peer(x: np.ndarray, k: int, parts: list[dict]):
    """The peer's graph and partition; the seconds of its three steps are appended to `parts`."""
    import igraph as ig

    t0 = time.perf_counter()
    edges, weights = peer_graph(x, k)
    t1 = time.perf_counter()
    graph = ig.Graph(n=x.shape[0], edges=edges.tolist(), edge_attrs={"weight": weights.tolist()})
    t2 = time.perf_counter()
    partition = graph.community_multilevel(weights="weight")
    t3 = time.perf_counter()
    parts.append({"knn": t1 - t0, "build": t2 - t1, "multilevel": t3 - t2})
    return graph, partition


def shared_edge_share(x: np.ndarray, k: int, peer_edges: set) -> float:
    from qov_native import py_build_knn_graph

    ours_edges = {
        (min(i, j), max(i, j)) for i, adj in enumerate(py_build_knn_graph(x, k)) for j, _ in adj
    }
    return len(ours_edges & peer_edges) / max(1, len(ours_edges))


def inputs(args: argparse.Namespace):
    """(label, rows) for every row count: generated rows, or the first rows of the --npy file."""
    if not args.npy:
        for n in args.rows:
            data = harness.generated(n, args.dim)
            yield data.source, data.rows
        return
    corpus = harness.from_files(args.npy)
    for n in args.rows:
        if n > len(corpus.rows):
            print(f"{corpus.source} has {len(corpus.rows)} rows: {n} rows left out")
            continue
        yield f"{corpus.source}[:{n}]", corpus.rows[:n]


def compare(x: np.ndarray, k: int, repeats: int) -> dict:
    parts: list[dict] = []
    timings = harness.interleaved(
        {"ours": lambda: ours(x, k), "peer": lambda: peer(x, k, parts)}, repeats, warmup=False
    )
    ids, count = timings.results["ours"]
    graph, partition = timings.results["peer"]
    peer_edges = {tuple(e) for e in graph.get_edgelist()}
    return {
        "rows": x.shape[0],
        "ours_s": timings.best("ours"),
        "peer_s": timings.best("peer"),
        "peer_parts_s": parts[timings.best_run("peer")],
        "ratio": timings.best("ours") / timings.best("peer"),
        "modularity_ours": graph.modularity(ids.tolist(), weights="weight"),
        "modularity_igraph": graph.modularity(partition.membership, weights="weight"),
        "communities_ours": count,
        "communities_igraph": len(partition),
        "shared_edges": shared_edge_share(x, k, peer_edges),
        "ours_all_s": timings.seconds["ours"],
        "peer_all_s": timings.seconds["peer"],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    harness.add_data_options(parser, rows=[10_000, 50_000])
    parser.add_argument("--k", type=int, default=K, help="neighbours per row")
    harness.add_run_options(parser, repeats=2)
    args = parser.parse_args()
    harness.require_positive(parser, args, "rows", "dim", "k", "repeats")

    env = harness.environment("faiss-cpu", "igraph")
    source = args.npy or f"clustered_embeddings(n, dim={args.dim})"
    harness.print_header(env, f"{source}, n in {args.rows}", args.repeats)
    print(f"k = {args.k}\n", flush=True)

    results = []
    for i, (label, x) in enumerate(inputs(args)):
        if i == 0:
            # Thread pools and lazy imports, on a small input of the same width.
            warm = harness.generated(WARMUP_ROWS, x.shape[1]).rows
            ours(warm, args.k)
            peer(warm, args.k, [])
        row = compare(x, args.k, args.repeats)
        row["data"] = label
        row["dim"] = x.shape[1]
        results.append(row)

    header = (
        f"{'rows':>7} {'dim':>4} {'ours s':>8} {'peer s':>8} {'(knn':>7} {'graph':>6} "
        f"{'louvain)':>8} {'ratio':>6} {'Q ours':>7} {'Q igraph':>8} {'comm ours':>9} "
        f"{'comm igraph':>11} {'shared edges':>12}"
    )
    print(header)
    print("-" * len(header))
    for r in results:
        p = r["peer_parts_s"]
        print(
            f"{r['rows']:>7} {r['dim']:>4} {r['ours_s']:>8.3f} {r['peer_s']:>8.3f} "
            f"{p['knn']:>7.3f} {p['build']:>6.3f} {p['multilevel']:>8.3f} {r['ratio']:>6.2f} "
            f"{r['modularity_ours']:>7.4f} {r['modularity_igraph']:>8.4f} "
            f"{r['communities_ours']:>9} {r['communities_igraph']:>11} {r['shared_edges']:>12.4f}"
        )
    for r in results:
        if r["rows"] == 10_000:
            print(
                f"\ntarget ours / peer {harness.target_text(TARGET_RATIO_AT_10K)} at 10,000 rows: "
                f"{harness.verdict(r['ratio'], TARGET_RATIO_AT_10K)}"
            )
    harness.write_json(
        args.json,
        harness.results_head(env, args.repeats) | {"k": args.k, "results": results},
    )


if __name__ == "__main__":
    main()
