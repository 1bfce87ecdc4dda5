"""Main job: fit the density classifier on the built-in collection and print what it found, then
write the collection into a .qov container, read it back and search it, printing recall@10
against exact search."""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from typing import Optional, Sequence

import numpy as np

from qov_native import PyDensityClassifier, PyQovFile, PyQovSearcher, build_qov, decode_batch
from qov_native.datasets import clustered_embeddings
from qov_native.outputs import replacing


def main(argv: Optional[Sequence[str]] = None, prog: str = "python -m qov_native") -> None:
    parser = argparse.ArgumentParser(prog=prog, description=__doc__)
    parser.add_argument("--items", type=int, default=20_000, help="rows in the built-in collection")
    parser.add_argument("--dim", type=int, default=384, help="embedding width")
    parser.add_argument("--bits", type=int, default=14, help="hyperplanes of the hash")
    parser.add_argument(
        "--container", help="where to write the .qov container (default: a temporary file)"
    )
    parser.add_argument("--queries", type=int, default=500, help="search queries to run")
    args = parser.parse_args(argv)

    x = clustered_embeddings(n=args.items, dim=args.dim)
    classifier = PyDensityClassifier(args.dim, num_bits=args.bits, num_stability_seeds=3)
    classifier.fit(x)
    print(classifier.report())
    print()

    ids = classifier.get_bucket_ids()
    sizes = classifier.get_bucket_sizes()
    sims = classifier.get_centroid_similarities()
    isolation = classifier.get_isolation_scores()
    stability = classifier.get_stability_scores()
    print("Per-item metrics (first 5 items, then the 5 most isolated):")
    print(f"{'item':>6} {'bucket_id':>10} {'size':>6} {'centroid':>9} {'isolation':>10} {'stability':>10}")
    shown = list(range(5)) + list(np.argsort(isolation)[::-1][:5])
    for i in shown:
        print(
            f"{i:>6} {ids[i]:>10} {sizes[i]:>6} {sims[i]:>9.3f} {isolation[i]:>10.3f} "
            f"{stability[i]:>10.3f}"
        )
    print()

    if args.container:
        show_container(args.container, x, ids)
        show_search(args.container, x, args.queries)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "collection.qov")
            show_container(path, x, ids)
            show_search(path, x, args.queries)


def show_container(path: str, x: np.ndarray, bucket_ids: np.ndarray) -> None:
    """Writes the collection (with the bucket ids as a field layer) and reads it back."""
    with replacing(path) as temporary:  # an old file at `path` stays whole if the build fails
        footer = build_qov(
            temporary,
            x,
            metadata={"source": "built-in collection"},
            fields={"bucket_id": bucket_ids},
        )
    nodes = footer.nodes or []
    leaves = [n for n in nodes if n.is_leaf]
    print(
        f"Container: {os.path.getsize(path)} bytes, {len(nodes)} tree nodes, "
        f"{len(leaves)} leaves of {min(n.num_items for n in leaves)} to "
        f"{max(n.num_items for n in leaves)} items"
    )
    f = PyQovFile.open(path)
    print(f)
    print(f"metadata={f.metadata} field_layers={f.field_layer_names}")
    seen = np.zeros(len(x), dtype=bool)
    worst = 0.0
    for b in range(f.num_base_batches):
        items, rows = decode_batch(f.read_base_batch(b))
        seen[items] = True
        worst = max(worst, float(np.abs(rows - x[items]).max(initial=0.0)))
    print(
        f"Read back {int(seen.sum())} of {len(x)} items from {f.num_base_batches} base batches; "
        f"largest float16 rounding error {worst:.2e}"
    )


def show_search(path: str, x: np.ndarray, num_queries: int) -> None:
    """Searches the container with queries near the collection's items, eagerly and lazily, and
    compares the top 10 with exact search."""
    rng = np.random.default_rng(5)
    picks = rng.choice(len(x), size=min(num_queries, len(x)), replace=False)
    noise = rng.standard_normal((len(picks), x.shape[1])).astype(np.float32)
    queries = x[picks] + np.float32(0.5 / np.sqrt(x.shape[1])) * noise
    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    sims = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ unit.T
    exact = np.argsort(-sims, axis=1)[:, :10]
    print()
    print(
        f"Search: {len(queries)} queries near the collection's items, "
        "top 10 against exact search"
    )
    print(f"{'mode':>6} {'nprobe':>7} {'recall@10':>10} {'leaves':>7} {'scored':>8} {'ms':>7}")
    for lazy in (False, True):
        searcher = PyQovSearcher.open(path, lazy=lazy, cache_size=256)
        for nprobe in (4, 16, 64):
            start = time.perf_counter()
            found, _, routing = searcher.search_batch(
                queries, k=10, nprobe=nprobe, return_routing=True
            )
            ms = 1000 * (time.perf_counter() - start)
            hits = sum(len(set(f) & set(e)) for f, e in zip(found.tolist(), exact.tolist()))
            print(
                f"{'lazy' if lazy else 'eager':>6} {nprobe:>7} {hits / exact.size:>10.3f} "
                f"{routing['leaves_probed'].mean():>7.1f} "
                f"{routing['candidates_scored'].mean():>8.0f} {ms:>7.1f}"
            )


if __name__ == "__main__":
    main()
