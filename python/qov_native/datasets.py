"""Built-in, deterministic embedding collections for demonstrations, tests and benchmarks."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray


def clustered_embeddings(
    n: int = 20_000,
    dim: int = 384,
    clusters: int = 64,
    spread: float = 0.35,
    seed: int = 7,
) -> NDArray[np.float32]:
    """Unit-length float32 rows gathered around `clusters` random directions.

    Cluster sizes follow a Zipf-like law, so the collection has dense and sparse regions, and
    the same arguments always give the same array.
    """
    rng = np.random.default_rng(seed)
    # Cluster centres vary mostly along a few directions with decaying variance, as real embedding
    # collections do, so the leading principal directions are well separated.
    spectrum = 1.0 / np.sqrt(np.arange(1, dim + 1))
    basis, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    centres = (rng.standard_normal((clusters, dim)) * spectrum) @ basis.T
    centres = centres.astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    weights = 1.0 / np.arange(1, clusters + 1)
    labels = rng.choice(clusters, size=n, p=weights / weights.sum())
    noise = rng.standard_normal((n, dim)).astype(np.float32) * np.float32(spread / np.sqrt(dim))
    rows = centres[labels] + noise
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return np.ascontiguousarray(rows, dtype=np.float32)
