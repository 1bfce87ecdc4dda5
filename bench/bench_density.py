"""The package's per-item signals as outlier detectors against scikit-learn's LocalOutlierFactor
and IsolationForest, on a real embedding corpus with planted outliers.

Planted rows (1 % of the corpus by default, in three equal kinds):

* random: Gaussian rows scaled to unit length, unlike any text;
* rotated: corpus rows under one fixed random rotation, i.e. text-like rows of another domain
  whose neighbourhoods are unlike the corpus's;
* mixed: the normalised mean of two unrelated corpus rows plus noise, rows that sit between
  topics.

For every detector: ROC-AUC over all rows, precision among the top-ranked rows as many as were
planted, and the time against LOF's. Usage:

    python bench/bench_density.py [--npy PATH] [--rows N] [--share 0.01] [--bits 14] [--json OUT]

The header (data, threads, versions, BLAS and OpenMP runtimes) and the JSON output come from the
shared harness; every detector runs once (LOF alone takes minutes), --repeats N keeps the best of N.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_NPY = os.path.join(HERE, "..", "..", "shared", "data", "debian-descriptions.f16.npy")


def unit(x: np.ndarray) -> np.ndarray:
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


KINDS = ("random", "rotated", "mixed")


def plant(x: np.ndarray, share: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """The corpus with planted rows at random positions, and per row 0 for a corpus row or
    1 + the index of its kind in KINDS."""
    rng = np.random.default_rng(seed)
    n, d = x.shape
    count = max(3, int(round(share * n)))
    per = [count // 3, count // 3, count - 2 * (count // 3)]
    random_rows = unit(rng.standard_normal((per[0], d)))
    rotation, _ = np.linalg.qr(rng.standard_normal((d, d)))
    rotated = unit(x[rng.choice(n, per[1], replace=False)] @ rotation.astype(np.float32))
    a = x[rng.choice(n, per[2], replace=False)]
    b = x[rng.choice(n, per[2], replace=False)]
    noise = unit(rng.standard_normal((per[2], d))) * 0.5
    mixed = unit(unit(a + b) + noise)
    planted = np.concatenate([random_rows, rotated, mixed])
    all_rows = np.concatenate([x, planted])
    kind = np.concatenate([np.zeros(n, np.int8)] + [np.full(c, k + 1, np.int8) for k, c in enumerate(per)])
    order = rng.permutation(len(all_rows))
    return np.ascontiguousarray(all_rows[order], dtype=np.float32), kind[order]


def precision_at(scores: np.ndarray, truth: np.ndarray) -> float:
    k = int(truth.sum())
    top = np.argsort(-scores, kind="stable")[:k]
    return float(truth[top].mean())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--npy", default=DEFAULT_NPY, help="corpus rows (float, n x d)")
    parser.add_argument("--rows", type=int, default=100_000, help="corpus rows to use")
    parser.add_argument("--share", type=float, default=0.01, help="share of planted rows")
    parser.add_argument("--bits", type=int, default=14, help="bits of the classifier")
    parser.add_argument("--seed", type=int, default=0, help="seed of the planted rows")
    parser.add_argument("--skip-lof", action="store_true", help="leave LocalOutlierFactor out")
    harness.add_run_options(parser, repeats=1)
    args = parser.parse_args()
    harness.require_positive(parser, args, "rows", "repeats")

    from sklearn.ensemble import IsolationForest
    from sklearn.metrics import roc_auc_score
    from sklearn.neighbors import LocalOutlierFactor

    from qov_native import PyDensityClassifier
    from qov_native.density import neighbourhood_similarity, outlier_scores

    corpus, _ = harness.load_matrix(args.npy)
    x, kind = plant(corpus[: args.rows], args.share, args.seed)
    truth = (kind > 0).astype(np.int8)
    n, d = x.shape
    data = harness.Data(os.path.basename(args.npy), x)
    env = harness.environment("scikit-learn")
    harness.print_header(env, data.describe(), args.repeats)
    print(f"{int(truth.sum())} planted rows ({args.share:.1%}) among {n}")

    def fit() -> PyDensityClassifier:
        c = PyDensityClassifier(d, num_bits=args.bits)
        c.fit(x)
        return c

    steps: dict[str, harness.Step] = {"fit": fit}
    timings = harness.interleaved(steps, args.repeats, warmup=False)
    classifier = timings.results["fit"]
    steps = {
        "neighbour similarity": lambda: neighbourhood_similarity(
            x, classifier.get_bucket_ids(), num_bits=args.bits, progress=False
        ),
        "outlier_scores": lambda: outlier_scores(x, classifier, progress=False),
        "IsolationForest": lambda: -IsolationForest(random_state=0).fit(x).score_samples(x),
    }
    if not args.skip_lof:
        steps["LocalOutlierFactor(20)"] = lambda: -LocalOutlierFactor(
            n_neighbors=20
        ).fit(x).negative_outlier_factor_
    rest = harness.interleaved(steps, args.repeats, warmup=False)
    fit_time = timings.best("fit")
    # Our signals include the fit they are read from.
    results: list[tuple[str, np.ndarray, float]] = [
        ("isolation score (fit)", -classifier.get_isolation_scores(), fit_time),
        ("neighbour similarity (fit + knn)", -rest.results["neighbour similarity"],
         fit_time + rest.best("neighbour similarity")),
        ("outlier_scores (fit + score)", rest.results["outlier_scores"],
         fit_time + rest.best("outlier_scores")),
        ("IsolationForest", rest.results["IsolationForest"], rest.best("IsolationForest")),
    ]
    if not args.skip_lof:
        results.insert(3, ("LocalOutlierFactor(20)", rest.results["LocalOutlierFactor(20)"],
                           rest.best("LocalOutlierFactor(20)")))

    lof_time = next((t for name, _, t in results if name.startswith("LocalOutlier")), None)
    per_kind = "".join(f" {'AUC ' + k:>12}" for k in KINDS)
    print(f"{'detector':<34} {'ROC-AUC':>8} {'prec@k':>7} {'seconds':>8} {'x LOF':>7}{per_kind}")
    corpus_rows = kind == 0
    figures = []
    for name, s, t in results:
        ratio = f"{t / lof_time:7.3f}" if lof_time else "      -"
        kinds = []
        for k in range(1, len(KINDS) + 1):
            pick = corpus_rows | (kind == k)
            kinds.append(float(roc_auc_score(kind[pick] == k, s[pick])))
        auc, precision = float(roc_auc_score(truth, s)), precision_at(s, truth)
        print(
            f"{name:<34} {auc:8.3f} {precision:7.3f} {t:8.2f} {ratio}"
            + "".join(f" {v:12.3f}" for v in kinds)
        )
        figures.append({"detector": name, "roc_auc": auc, "precision_at_planted": precision,
                        "seconds": t, "auc_by_kind": dict(zip(KINDS, kinds))})

    out = harness.results_head(env, args.repeats, data)
    out["timings_s"] = {**timings.seconds, **rest.seconds}
    out["detectors"] = figures
    harness.write_json(args.json, out)


if __name__ == "__main__":
    main()
