"""Benchmark of the community functions against FAISS exact k-NN followed by igraph's Louvain.

Usage:

    pip install faiss-cpu igraph            # the peers (both in the `bench` extra)
    python bench/bench_louvain.py           # 10,000 and 50,000 x 384 clustered rows, ~1 minute
    python bench/bench_louvain.py --rows 2000 20000 --dim 128 --repeats 3 --json out.json

One run measures, for every row count, on the same L2-normalised float32 rows
(`qov_native.datasets.clustered_embeddings(n=rows, dim=dim)`):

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
repeat times ours and the peer back to back and the best repeat of each side counts. Both sides run
with the same threads: OMP_NUM_THREADS sizes our worker pool and FAISS's; igraph is sequential.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from importlib import metadata

import numpy as np

K = 15
TARGET_RATIO_AT_10K = 1.0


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


def peer(x: np.ndarray, k: int):
    import igraph as ig

    times = {}
    t0 = time.perf_counter()
    edges, weights = peer_graph(x, k)
    t1 = time.perf_counter()
    graph = ig.Graph(n=x.shape[0], edges=edges.tolist(), edge_attrs={"weight": weights.tolist()})
    t2 = time.perf_counter()
    partition = graph.community_multilevel(weights="weight")
    t3 = time.perf_counter()
    times.update(knn=t1 - t0, build=t2 - t1, multilevel=t3 - t2)
    return graph, partition, times


def shared_edge_share(x: np.ndarray, k: int, peer_edges: set) -> float:
    from qov_native import py_build_knn_graph

    ours_edges = {
        (min(i, j), max(i, j)) for i, adj in enumerate(py_build_knn_graph(x, k)) for j, _ in adj
    }
    return len(ours_edges & peer_edges) / max(1, len(ours_edges))


def _version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000, 50_000])
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--k", type=int, default=K)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--json", help="also write every figure and timing to this file")
    args = parser.parse_args()

    import faiss
    import igraph  # noqa: F401

    from qov_native.datasets import clustered_embeddings

    print(
        f"python {platform.python_version()}, cpu_count {os.cpu_count()}, "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
        f"faiss {_version('faiss-cpu')} ({faiss.omp_get_max_threads()} threads), "
        f"igraph {_version('igraph')}, qov_native {_version('qov_native')}"
    )
    print(f"rows of dimension {args.dim}, k = {args.k}, best of {args.repeats} repeats\n")

    warm = clustered_embeddings(n=600, dim=args.dim)
    ours(warm, args.k)
    peer(warm, args.k)

    results = []
    for n in args.rows:
        x = clustered_embeddings(n=n, dim=args.dim)
        ours_times, peer_runs = [], []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            ids, count = ours(x, args.k)
            ours_times.append(time.perf_counter() - t0)
            peer_runs.append(peer(x, args.k))
        graph, partition, _ = peer_runs[-1]
        best_peer = min((sum(t.values()), t) for _, _, t in peer_runs)
        peer_edges = {tuple(e) for e in graph.get_edgelist()}
        row = {
            "rows": n,
            "ours_s": min(ours_times),
            "peer_s": best_peer[0],
            "peer_parts_s": best_peer[1],
            "ratio": min(ours_times) / best_peer[0],
            "modularity_ours": graph.modularity(ids.tolist(), weights="weight"),
            "modularity_igraph": graph.modularity(partition.membership, weights="weight"),
            "communities_ours": count,
            "communities_igraph": len(partition),
            "shared_edges": shared_edge_share(x, args.k, peer_edges),
            "ours_all_s": ours_times,
            "peer_all_s": [sum(t.values()) for _, _, t in peer_runs],
        }
        results.append(row)

    header = (
        f"{'rows':>7} {'ours s':>8} {'peer s':>8} {'(knn':>7} {'graph':>6} {'louvain)':>8} "
        f"{'ratio':>6} {'Q ours':>7} {'Q igraph':>8} {'comm ours':>9} {'comm igraph':>11} "
        f"{'shared edges':>12}"
    )
    print(header)
    print("-" * len(header))
    for r in results:
        p = r["peer_parts_s"]
        print(
            f"{r['rows']:>7} {r['ours_s']:>8.3f} {r['peer_s']:>8.3f} {p['knn']:>7.3f} "
            f"{p['build']:>6.3f} {p['multilevel']:>8.3f} {r['ratio']:>6.2f} "
            f"{r['modularity_ours']:>7.4f} {r['modularity_igraph']:>8.4f} "
            f"{r['communities_ours']:>9} {r['communities_igraph']:>11} {r['shared_edges']:>12.4f}"
        )
    for r in results:
        if r["rows"] == 10_000:
            verdict = "met" if r["ratio"] <= TARGET_RATIO_AT_10K else "MISSED"
            print(f"\ntarget ours / peer <= {TARGET_RATIO_AT_10K} at 10,000 rows: {verdict}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"dim": args.dim, "k": args.k, "results": results}, f, indent=2)


if __name__ == "__main__":
    main()
