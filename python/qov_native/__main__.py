"""Main job: fit the density classifier on the built-in collection and print what it found."""

from __future__ import annotations

import argparse

import numpy as np

from qov_native import PyDensityClassifier
from qov_native.datasets import clustered_embeddings


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m qov_native", description=__doc__)
    parser.add_argument("--items", type=int, default=20_000, help="rows in the built-in collection")
    parser.add_argument("--dim", type=int, default=384, help="embedding width")
    parser.add_argument("--bits", type=int, default=14, help="hyperplanes of the hash")
    args = parser.parse_args()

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


if __name__ == "__main__":
    main()
