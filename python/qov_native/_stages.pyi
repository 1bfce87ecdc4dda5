"""The default fit's stages over blocks of rows."""

from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import NDArray

from qov_native._core import PyDensityReport

STAGE_ROW_ALIGNMENT: int
STAGE_STABILITY_SEED_STEP: int

def stage_normalise(rows: NDArray[np.float32]) -> NDArray[np.float32]: ...
def stage_random_hyperplanes(
    embedding_dim: SupportsIndex, num_bits: SupportsIndex, seed: SupportsIndex
) -> NDArray[np.float32]: ...
def stage_hash(
    rows: NDArray[np.float32], hyperplanes: NDArray[np.float32]
) -> NDArray[np.uint64]: ...
def stage_fold_sums(
    rows: NDArray[np.float32],
    ids: NDArray[np.uint64],
    keys: NDArray[np.uint64],
    sums: NDArray[np.float32],
) -> NDArray[np.float32]: ...
def stage_finish_centroids(
    sums: NDArray[np.float32], counts: NDArray[np.uint64]
) -> NDArray[np.float32]: ...
def stage_pca(
    centroids: NDArray[np.float32],
    num_bits: SupportsIndex,
    seed: SupportsIndex,
    embedding_dim: SupportsIndex,
) -> tuple[NDArray[np.float32], float, list[float]]: ...
def stage_reference_sample(n: SupportsIndex, seed: SupportsIndex) -> NDArray[np.uint64]: ...
def stage_centroid_similarities(
    rows: NDArray[np.float32],
    ids: NDArray[np.uint64],
    keys: NDArray[np.uint64],
    centroids: NDArray[np.float32],
) -> NDArray[np.float32]: ...
def stage_isolation_scores(
    rows: NDArray[np.float32],
    first_item: SupportsIndex,
    reference_rows: NDArray[np.float32],
    sample: NDArray[np.uint64],
) -> NDArray[np.float32]: ...
def stage_stability_scores(run_ids: NDArray[np.uint64]) -> NDArray[np.float32]: ...
def stage_sum_in_order(
    values: NDArray[np.float32], start: SupportsFloat | SupportsIndex = 0.0
) -> float: ...
def stage_report(
    corpus_size: SupportsIndex,
    num_buckets: SupportsIndex,
    stage1_variance_explained: SupportsFloat | SupportsIndex,
    mean_bucket_size: SupportsFloat | SupportsIndex,
    median_bucket_size: SupportsIndex,
    max_bucket_size: SupportsIndex,
    mean_centroid_similarity: SupportsFloat | SupportsIndex,
    mean_isolation_score: SupportsFloat | SupportsIndex,
    mean_stability_score: SupportsFloat | SupportsIndex,
) -> PyDensityReport: ...
