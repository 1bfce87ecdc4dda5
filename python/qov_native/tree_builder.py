"""Builds the LSH tree that a container's footer carries.

Every internal node splits its items by their sign code over the node's own principal
directions: the leading principal components of the node's (unit-length) items, each made
orthogonal to the items' mean direction. Bit j of an item's code is set when its projection on
direction j is >= 0, the same rule the searchers route queries by, and every non-empty code
becomes a child keyed by that code. Removing the mean direction makes each direction split the
node's items through their centre, so the halves stay balanced even when the whole collection
sits in a narrow cone (as real embedding collections do), while routing stays a plain sign test
through the origin.

A node becomes a leaf when it holds at most ``min_leaf_size`` items, when it lies at depth
``max_depth`` (the root is at depth 0), or when its split would put all items in one child.
Leaves are numbered in depth-first order; leaf number b holds its items in base batch b.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qov_native._core import PyDensityClassifier
from qov_native.footer import BuildParams, Node

__all__ = ["BuiltTree", "build_tree", "normalise_rows", "sign_codes"]

_MAX_ITEMS = 1 << 32


@dataclass
class BuiltTree:
    """A tree ready for a footer: ``nodes[root]`` is the root, ``leaf_items[b]`` lists the item
    ids (ascending, uint32) of the leaf whose ``batch_index`` is b."""

    nodes: list[Node]
    root: int
    leaf_items: list[np.ndarray]
    embedding_dim: int
    params: BuildParams


def normalise_rows(x: np.ndarray) -> np.ndarray:
    """A float32 copy of the rows scaled to unit length; all-zero rows stay zero."""
    x = np.asarray(x, dtype=np.float32)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    safe = np.where(norms > 0, norms, np.float32(1))
    return (x / safe).astype(np.float32)


def _unit_mean(xs: np.ndarray) -> np.ndarray:
    mean = xs.mean(axis=0, dtype=np.float64)
    norm = np.linalg.norm(mean)
    return mean / norm if norm > 0 else mean


def _split_directions(xs: np.ndarray, num_bits: int, seed: int) -> np.ndarray:
    """Up to ``num_bits`` orthonormal directions: the principal directions of the rows, each with
    the mean direction removed. Directions that vanish on the way are dropped."""
    dim = xs.shape[1]
    classifier = PyDensityClassifier(
        dim, num_bits=num_bits, seed=seed, num_stability_seeds=0, skip_isolation=True
    )
    classifier.fit_raw_pca(xs)
    planes = classifier.get_hyperplanes()
    if planes is None:
        return np.zeros((0, dim), dtype=np.float32)
    mean = _unit_mean(xs)
    kept: list[np.ndarray] = []
    for row in planes.astype(np.float64):
        row = row - (row @ mean) * mean
        for other in kept:
            row = row - (row @ other) * other
        norm = np.linalg.norm(row)
        if norm > 1e-6:
            kept.append(row / norm)
    if not kept:
        return np.zeros((0, dim), dtype=np.float32)
    return np.asarray(kept, dtype=np.float32)


def sign_codes(x: np.ndarray, planes: np.ndarray) -> np.ndarray:
    """uint64 codes: bit j set when the projection on row j of ``planes`` is >= 0."""
    bits = (x @ planes.T) >= 0
    weights = np.left_shift(np.uint64(1), np.arange(planes.shape[0], dtype=np.uint64))
    return (bits.astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64)


def build_tree(
    embeddings: np.ndarray,
    *,
    max_depth: int = 10,
    num_bits: int = 3,
    min_leaf_size: int = 128,
    seed: int = 42,
) -> BuiltTree:
    """Builds a tree over the rows of a float (n, dim) array; item i is row i."""
    x = np.asarray(embeddings)
    if x.ndim != 2:
        raise ValueError(f"embeddings must be a 2-D array, got {x.ndim} dimensions")
    n, dim = x.shape
    if dim == 0 or dim > 0xFFFF:
        raise ValueError(f"embedding dimension must be between 1 and 65535, got {dim}")
    if n >= _MAX_ITEMS:
        raise ValueError(f"at most {_MAX_ITEMS - 1} items fit in a container, got {n}")
    if not 1 <= num_bits <= 64:
        raise ValueError(f"num_bits must be between 1 and 64, got {num_bits}")
    if not 0 <= max_depth <= 255:
        raise ValueError(f"max_depth must be between 0 and 255, got {max_depth}")
    if not 1 <= min_leaf_size < _MAX_ITEMS:
        raise ValueError(
            f"min_leaf_size must be between 1 and {_MAX_ITEMS - 1}, got {min_leaf_size}"
        )
    if not 0 <= seed < 1 << 64:
        raise ValueError(f"seed must be an unsigned 64-bit integer, got {seed}")
    x = normalise_rows(x)

    nodes: list[Node] = []
    leaf_items: list[np.ndarray] = []

    def make(items: np.ndarray, depth: int) -> int:
        xs = x[items]
        centroid = _unit_mean(xs).astype(np.float32) if len(items) else np.zeros(dim, np.float32)
        node = Node(centroid=centroid, num_items=len(items))
        index = len(nodes)
        nodes.append(node)
        if depth < max_depth and len(items) > min_leaf_size:
            planes = _split_directions(xs, num_bits, seed)
            if len(planes):
                codes = sign_codes(xs, planes)
                groups = np.unique(codes)
                if len(groups) > 1:
                    centred = xs.astype(np.float64) - xs.mean(axis=0, dtype=np.float64)
                    node.hyperplanes = planes.ravel()
                    node.num_bits = len(planes)
                    node.eigenvalues = (
                        ((centred @ planes.T.astype(np.float64)) ** 2)
                        .mean(axis=0)
                        .astype(np.float32)
                    )
                    for code in groups:
                        child = make(items[codes == code], depth + 1)
                        node.children.append(child)
                        node.bucket_ids.append(int(code))
                    return index
        node.batch_index = len(leaf_items)
        leaf_items.append(items.astype(np.uint32))
        return index

    make(np.arange(n, dtype=np.int64), 0)
    params = BuildParams(
        max_depth=max_depth, num_bits=num_bits, min_leaf_size=min_leaf_size, seed=seed
    )
    return BuiltTree(nodes=nodes, root=0, leaf_items=leaf_items, embedding_dim=dim, params=params)
