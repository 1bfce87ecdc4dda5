"""Nearest centroids, spherical k-means and sign codes for the tree builder."""

from typing import Optional, SupportsIndex

import numpy as np
from numpy.typing import NDArray

def inverse_norms(rows: NDArray[np.float32]) -> NDArray[np.float32]: ...
def nearest_centroids(
    rows: NDArray[np.float32],
    centroids: NDArray[np.float32],
    scales: Optional[NDArray[np.float32]] = None,
) -> tuple[NDArray[np.int64], NDArray[np.float32]]: ...
def spherical_kmeans(
    rows: NDArray[np.float32],
    starts: NDArray[np.int64],
    iterations: SupportsIndex,
    scales: Optional[NDArray[np.float32]] = None,
) -> tuple[NDArray[np.float32], NDArray[np.int64]]: ...
def grouped_spherical_kmeans(
    rows: NDArray[np.float32],
    order: NDArray[np.int64],
    bounds: NDArray[np.int64],
    starts: NDArray[np.int64],
    start_bounds: NDArray[np.int64],
    iterations: SupportsIndex,
    scales: Optional[NDArray[np.float32]] = None,
) -> tuple[NDArray[np.float32], NDArray[np.int64]]: ...
def nearest_in_groups(
    rows: NDArray[np.float32],
    centroids: NDArray[np.float32],
    bounds: NDArray[np.int64],
    candidates: NDArray[np.int64],
) -> NDArray[np.int64]: ...
def cluster_directions(
    rows: NDArray[np.float32],
    assign: NDArray[np.int64],
    k: SupportsIndex,
    scales: Optional[NDArray[np.float32]] = None,
) -> tuple[NDArray[np.float32], NDArray[np.uint64]]: ...
def sign_codes(rows: NDArray[np.float32], planes: NDArray[np.float32]) -> NDArray[np.uint64]: ...
