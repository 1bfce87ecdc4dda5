"""Nearest centroids, spherical k-means and sign codes for the tree builder."""

from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

def nearest_centroids(
    rows: NDArray[np.float32], centroids: NDArray[np.float32]
) -> tuple[NDArray[np.int64], NDArray[np.float32]]: ...
def spherical_kmeans(
    rows: NDArray[np.float32], k: SupportsIndex, seed: SupportsIndex, iterations: SupportsIndex
) -> tuple[NDArray[np.float32], NDArray[np.int64]]: ...
def sign_codes(rows: NDArray[np.float32], planes: NDArray[np.float32]) -> NDArray[np.uint64]: ...
