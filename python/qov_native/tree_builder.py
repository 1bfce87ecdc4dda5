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

``method="kmeans"`` builds a different tree for the same routing rule, one whose best-first walk
visits the leaves in the order of their centroids' similarity to the query, as an inverted-file
index does. The items are clustered by spherical k-means into at most ``n / min_leaf_size``
leaves (every item in the leaf whose centroid it is most similar to). A collection too large for
a k-means over all its rows and all leaves is first split into about sqrt(leaves) coarse groups,
each group is clustered on its own, and rows then move to the best leaf of their few most
similar groups. The heavy loops (assignments by one matrix product per block of rows, centroid
sums in row order, sign codes) run in the extension without the interpreter lock, with results
independent of the number of threads. The leaf centroids are then
grouped by k-means into nodes of at most 64 children, level by level. A node has one hyperplane
row per child and keys child i by the one-hot bucket id 2^i. Every node a carries a vector v_a:
its centroid for a leaf, 0 for the root, and otherwise M_a times the unit mean direction of its
items; the node's row for child b is v_b - v_a, rounded to float16 values. Routing charges child
b the sum of the node's positive projections minus b's own projection, so as long as no
projection at a non-root node is positive the costs add up along a path to a constant minus the
query's similarity to the leaf's centroid. M_a is the smallest factor that keeps the children's
projections at or below zero for 90% of the node's items; for the other items and for queries
unlike them the order of the leaves is approximate.
(The margins that adaptive probing reads mean little in such a tree: the root's rows are not
split directions.)
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Iterator, Optional, Union

import numpy as np

from qov_native import _treebuild
from qov_native._core import PyDensityClassifier
from qov_native.footer import BuildParams, Node
from qov_native.progress import progress_bar

__all__ = ["BuiltTree", "build_tree", "normalise_rows", "sign_codes"]

_MAX_ITEMS = 1 << 32
_ROW_BLOCK = 8192

# The leaf hierarchy of the k-means tree: a leaf (its number) or the list of a node's parts.
_Part = Union[int, list["_Part"]]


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
    out = np.array(x, dtype=np.float32, copy=True)
    # Block by block in place, so that no temporary of the whole matrix's size is made.
    for start in range(0, len(out), _ROW_BLOCK):
        block = out[start : start + _ROW_BLOCK]
        norms = np.linalg.norm(block, axis=1, keepdims=True)
        np.divide(block, np.where(norms > 0, norms, np.float32(1)), out=block)
    return out


def _unit_rows(x: np.ndarray, scale: np.ndarray, items: np.ndarray) -> np.ndarray:
    """A float32 copy of the rows ``items`` scaled to unit length by their inverse norms."""
    xs: np.ndarray = x[items]
    xs *= scale[items, None]
    return xs


_UNIT_BLOCK = 1024  # rows per unit copy of a block: a few hundred KiB whatever the node's size


def _unit_blocks(
    x: np.ndarray, scale: np.ndarray, items: Optional[np.ndarray] = None
) -> Iterator[np.ndarray]:
    """The unit rows (all of them, or ``items`` in that order) as float32 copies of a block of
    rows at a time, so that no copy of a large node's rows is made."""
    count = len(x) if items is None else len(items)
    for start in range(0, count, _UNIT_BLOCK):
        stop = start + _UNIT_BLOCK
        if items is None:
            yield x[start:stop] * scale[start:stop, None]
        else:
            yield _unit_rows(x, scale, items[start:stop])


def _unit_sum(x: np.ndarray, scale: np.ndarray, items: Optional[np.ndarray] = None) -> np.ndarray:
    """The float64 sum of the unit rows (all, or ``items``), block by block."""
    total = np.zeros(x.shape[1], np.float64)
    for block in _unit_blocks(x, scale, items):
        total += block.sum(axis=0, dtype=np.float64)
    return total


def _unit_mean(xs: np.ndarray) -> np.ndarray:
    mean: np.ndarray = xs.mean(axis=0, dtype=np.float64)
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
    rows = np.ascontiguousarray(x, dtype=np.float32)
    return _treebuild.sign_codes(rows, np.ascontiguousarray(planes, dtype=np.float32))


def build_tree(
    embeddings: np.ndarray,
    *,
    max_depth: int = 10,
    num_bits: int = 3,
    min_leaf_size: int = 128,
    seed: int = 42,
    method: str = "pca",
    progress: Optional[bool] = None,
) -> BuiltTree:
    """Builds a tree over the rows of a float (n, dim) array; item i is row i.

    ``method="pca"`` splits nodes by sign codes over ``num_bits`` principal directions;
    ``method="kmeans"`` clusters the items into at most ceil(n / ``min_leaf_size``) leaves (so
    ``min_leaf_size`` is the average leaf size aimed at; clusters left empty are dropped, and
    ``num_bits`` is not used) and visits them by their centroids' similarity to the query; a
    group of leaves that would lie deeper than ``max_depth`` becomes one leaf (see the module
    docstring). ``progress`` shows a bar of the items placed in leaves (see
    ``qov_native.progress``).
    """
    if method not in ("pca", "kmeans"):
        raise ValueError(f"method must be 'pca' or 'kmeans', got {method!r}")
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
    # The rows stay as given (a float32 copy only of other input): every step scales the rows it
    # reads to unit length by their inverse norms, so no normalised copy of the collection exists.
    x = np.ascontiguousarray(x, dtype=np.float32)
    scale = _treebuild.inverse_norms(x)
    if method == "kmeans":
        with progress_bar(n, "building the tree", progress, unit="items") as bar:
            return _build_kmeans_tree(x, scale, max_depth, min_leaf_size, seed, bar)

    nodes: list[Node] = []
    leaf_items: list[np.ndarray] = []
    bar = progress_bar(n, "building the tree", progress, unit="items")

    def make(items: np.ndarray, depth: int) -> int:
        xs = _unit_rows(x, scale, items)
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
        bar.update(len(items))
        return index

    with bar:
        make(np.arange(n, dtype=np.int64), 0)
    # A recursive inner function holds itself through its closure cell, and with it the rows (a
    # float32 copy of other input) and their scales: clearing the cell frees them on return rather
    # than at some later garbage collection.
    del make
    params = BuildParams(
        max_depth=max_depth, num_bits=num_bits, min_leaf_size=min_leaf_size, seed=seed
    )
    return BuiltTree(nodes=nodes, root=0, leaf_items=leaf_items, embedding_dim=dim, params=params)


# ---- k-means tree --------------------------------------------------------------------------------

_MAX_FANOUT = 64  # hyperplane rows per node: one per child, and a bucket id holds 64 bits
_GROUP_SIZE = 32  # leaves per lowest internal node, aimed at when a node needs more than 64
_KMEANS_ITERATIONS = 12


def _nearest(xs: np.ndarray, centroids: np.ndarray) -> np.ndarray:
    """Index of the most similar centroid of every row (the lowest index on a tie)."""
    index, _ = _treebuild.nearest_centroids(
        np.ascontiguousarray(xs, dtype=np.float32), np.ascontiguousarray(centroids, np.float32)
    )
    return index


def _starts(count: int, k: int, seed: int) -> np.ndarray:
    """k distinct row numbers below `count`, drawn with the seed."""
    return np.random.default_rng(seed).choice(count, size=min(k, count), replace=False)


def _spherical_kmeans(
    xs: np.ndarray, k: int, seed: int, scale: Optional[np.ndarray] = None
) -> tuple[np.ndarray, np.ndarray]:
    """(unit centroids, assignment) of k-means by cosine similarity over unit rows (the rows
    times ``scale`` when given), started from k distinct rows drawn with the seed; clusters left
    empty are dropped, so there may be fewer than k centroids. Every row is assigned to its most
    similar centroid."""
    rows = np.ascontiguousarray(xs, dtype=np.float32)
    starts = _starts(len(rows), k, seed).astype(np.int64)
    return _treebuild.spherical_kmeans(rows, starts, _KMEANS_ITERATIONS, scale)


_FLAT_KMEANS_LIMIT = 20_000_000  # rows x leaves of a flat k-means
_COARSE_SAMPLE = 256  # rows per coarse group that its k-means is trained on
_MAX_COARSE = 1024
_CANDIDATE_GROUPS = 6  # coarse groups whose leaves a row may move to
_REFINE_ROUNDS = 2
# Share of a node's items whose children's projections stay <= 0. A bound over nearly all items
# makes the node's vector long, and a query then expands it, 64 projections and all, long before
# its leaves could be probed; at 0.9 the real-text corpus of the search benchmark expands far
# fewer nodes for the same recall (about 25% more queries per second at recall 0.90 than 0.99).
_BOUND_QUANTILE = 0.9


def _shares(count: int, sizes: np.ndarray) -> np.ndarray:
    """`count` split over groups of the given sizes: one each, the rest in proportion to the
    sizes (largest remainders first); the shares add up to `count` when it is at least the
    number of groups."""
    extra = max(0, count - len(sizes)) * sizes / sizes.sum()
    shares: np.ndarray = 1 + np.floor(extra).astype(np.int64)
    missing = count - int(shares.sum())
    if missing > 0:
        shares[np.argsort(-(extra - np.floor(extra)), kind="stable")[:missing]] += 1
    return shares


def _kmeans_leaves(
    x: np.ndarray, scale: np.ndarray, leaves: int, seed: int
) -> tuple[np.ndarray, np.ndarray]:
    """(unit leaf centroids, leaf of every row) for at most `leaves` leaves of the unit rows
    x[i] * scale[i].

    A flat spherical k-means over all rows when a round over all rows and all centroids is
    cheap, so that the clusters follow the collection's own groups whatever their sizes. Larger
    collections are first split into about sqrt(leaves) coarse groups (a k-means trained on a
    sample of the rows, then every row in its most similar group), and each group is clustered
    on its own into a share of the leaves proportional to its size: a round then costs about
    2 sqrt(leaves) products per row instead of `leaves`."""
    n = len(x)
    leaves = max(1, min(leaves, n))
    if n * leaves <= _FLAT_KMEANS_LIMIT:
        return _spherical_kmeans(x, leaves, seed, scale)
    coarse = int(min(_MAX_COARSE, max(2, round(math.sqrt(leaves)))))
    rng = np.random.default_rng(seed)
    sample = np.sort(rng.choice(n, size=min(n, _COARSE_SAMPLE * coarse), replace=False))
    centres, _ = _spherical_kmeans(_unit_rows(x, scale, sample), coarse, seed)
    rows = np.ascontiguousarray(x, dtype=np.float32)
    group, fit = _treebuild.nearest_centroids(rows, centres, scale)
    order = np.argsort(group, kind="stable")
    sizes = np.bincount(group, minlength=len(centres))
    bounds = np.concatenate([[0], np.cumsum(sizes)])
    held = np.flatnonzero(sizes)
    shares = np.zeros(len(sizes), np.int64)
    # Leaves are shared out in proportion to the groups' spread (the sum of 1 - similarity to the
    # group's centre), as a k-means over all rows would place more centroids where rows lie far
    # apart than in tight groups.
    spread = np.bincount(group, weights=np.maximum(1.0 - fit, 1e-6), minlength=len(centres))
    shares[held] = np.minimum(_shares(leaves, spread[held]), sizes[held])
    # Every group is clustered on its own, the groups side by side on the worker pool.
    starts = [_starts(int(sizes[g]), int(shares[g]), seed + int(g) + 1) for g in held]
    table, assign = _treebuild.grouped_spherical_kmeans(
        rows,
        order,
        np.append(bounds[held], n).astype(np.int64),
        np.concatenate(starts).astype(np.int64),
        np.concatenate([[0], np.cumsum([len(s) for s in starts])]).astype(np.int64),
        _KMEANS_ITERATIONS,
        scale,
    )
    # A row near the border of its group may fit a leaf of a neighbouring group better: rounds of
    # assignment to the best leaf of the row's most similar groups, then leaf updates. (Which
    # centres and leaves a row is most similar to does not depend on its length: the raw rows do.)
    leaf_group = np.empty(len(table), np.int64)
    leaf_group[assign] = group
    leaf_bounds = np.searchsorted(leaf_group, np.arange(len(centres) + 1)).astype(np.int64)
    candidates = _most_similar(rows, centres, min(_CANDIDATE_GROUPS, len(centres)))
    for _ in range(_REFINE_ROUNDS):
        assign = _treebuild.nearest_in_groups(rows, table, leaf_bounds, candidates)
        fresh, counts = _treebuild.cluster_directions(rows, assign, len(table), scale)
        held_leaves = counts > 0
        table[held_leaves] = fresh[held_leaves]
    assign = _treebuild.nearest_in_groups(rows, table, leaf_bounds, candidates)
    used = np.unique(assign)
    remap = np.full(len(table), -1, np.int64)
    remap[used] = np.arange(len(used))
    return table[used], remap[assign]


def _most_similar(xs: np.ndarray, centres: np.ndarray, count: int) -> np.ndarray:
    """(rows, count) indices of every row's `count` most similar centres, the most similar first
    (nearest_in_groups takes rows in the order of their first group)."""
    out = np.empty((len(xs), count), np.int64)
    for start in range(0, len(xs), _ROW_BLOCK):
        sims = xs[start : start + _ROW_BLOCK] @ centres.T
        if count < len(centres):
            top = np.argpartition(-sims, count - 1, axis=1)[:, :count]
        else:
            top = np.broadcast_to(np.arange(len(centres)), sims.shape)
        best_first = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1, kind="stable")
        out[start : start + _ROW_BLOCK] = np.take_along_axis(top, best_first, axis=1)
    return out


def _balanced_assign(sims: np.ndarray, cap: int) -> np.ndarray:
    """Assigns every row of `sims` (rows x groups similarities) to a group, at most `cap` rows
    per group: pairs are taken from the most similar down, and a row whose best group is full
    goes to its best group with room."""
    rows, groups = sims.shape
    assign = np.full(rows, -1, np.int64)
    load = np.zeros(groups, np.int64)
    left = rows
    for flat in np.argsort(-sims, axis=None, kind="stable"):
        r, g = divmod(int(flat), groups)
        if assign[r] < 0 and load[g] < cap:
            assign[r] = g
            load[g] += 1
            left -= 1
            if left == 0:
                break
    return assign


def _group(table: np.ndarray, members: np.ndarray, seed: int) -> _Part:
    """The hierarchy over the leaves `members` (rows of `table`): a leaf is an int, an internal
    node the list of its parts; at most 64 parts per node, about 32 leaves per lowest node, and
    no more than two levels for up to 64 x 64 leaves.

    The leaf centroids of one dense group of items lie almost equally far from any centre, so a
    plain k-means over them lets one part take nearly all of them, level after level, and the
    hierarchy becomes a deep chain. The parts are therefore filled by similarity to the k-means
    centres with a cap of 1.25 times the even share."""
    if len(members) == 1:
        return int(members[0])
    if len(members) <= _MAX_FANOUT:
        return [int(m) for m in members]
    groups = min(_MAX_FANOUT, math.ceil(len(members) / _GROUP_SIZE))
    centres, _ = _spherical_kmeans(table[members], groups, seed + len(members))
    if len(centres) < 2:  # identical centroids: split them evenly
        parts = np.array_split(members, groups)
    else:
        cap = math.ceil(1.25 * len(members) / len(centres))
        if len(members) <= _MAX_FANOUT * _MAX_FANOUT:
            # Parts of at most 64 leaves keep the tree at two levels: a third level would add
            # one more node to expand on the way to every leaf.
            cap = max(min(cap, _MAX_FANOUT), math.ceil(len(members) / len(centres)))
        assign = _balanced_assign(table[members] @ centres.T, cap)
        parts = [members[assign == g] for g in range(len(centres))]
    return [_group(table, part, seed) for part in parts if len(part)]


def _flatten(part: _Part) -> list[int]:
    return [part] if isinstance(part, int) else [leaf for p in part for leaf in _flatten(p)]


def _build_kmeans_tree(
    x: np.ndarray, scale: np.ndarray, max_depth: int, leaf_size: int, seed: int, bar: Any
) -> BuiltTree:
    n, dim = x.shape
    # 1. Leaves: every item goes to the leaf centroid it is most similar to.
    table, assign = _kmeans_leaves(x, scale, max(1, math.ceil(n / leaf_size)), seed)
    order = np.argsort(assign, kind="stable")
    bounds = np.searchsorted(assign[order], np.arange(len(table) + 1))
    members = [order[bounds[c] : bounds[c + 1]] for c in range(len(table))]
    # 2. The hierarchy over the leaves, cut at max_depth: below it, one leaf holds the items of
    #    all leaves it replaces.
    shape: _Part = _group(table, np.arange(len(table)), seed) if len(table) > 1 else 0

    def cut(part: _Part, depth: int) -> _Part:
        if isinstance(part, int):
            return part
        if depth >= max_depth:
            merged = np.concatenate([members[leaf] for leaf in _flatten(part)])
            members.append(merged)
            return len(members) - 1
        return [cut(p, depth + 1) for p in part]

    shape = cut(shape, 0)
    del cut  # breaks the cycle through its own closure cell (see build_tree)

    # 3. Nodes in depth-first order, each internal node's rows from its children's vectors.
    nodes: list[Node] = []
    leaf_items: list[np.ndarray] = []
    fanout = 0

    def emit(part: _Part, depth: int) -> Optional[tuple[int, np.ndarray, np.ndarray, np.ndarray]]:
        """(node index, node vector, items, sum of the items' unit rows) of a part of the
        hierarchy; None when it is empty. A node's sum is its children's: the rows are summed
        once, at the leaves."""
        nonlocal fanout
        index = len(nodes)
        if isinstance(part, int):
            items = np.sort(members[part])
            if len(items) == 0:
                return None
            total = _unit_sum(x, scale, items)
            mean = _unit_mean(total[None, :]).astype(np.float32)
            nodes.append(
                Node(centroid=mean, num_items=len(items), batch_index=len(leaf_items))
            )
            leaf_items.append(items.astype(np.uint32))
            bar.update(len(items))
            return index, mean, items, total
        node = Node()
        nodes.append(node)
        built = [c for c in (emit(child, depth + 1) for child in part) if c is not None]
        if not built:
            nodes.pop()
            return None
        items = np.sort(np.concatenate([b[2] for b in built]))
        vectors = np.asarray([b[1] for b in built], np.float32)
        total = np.sum([b[3] for b in built], axis=0)
        mean = _unit_mean(total[None, :]).astype(np.float32)
        node.centroid, node.num_items = mean, len(items)
        if depth == 0:
            own = np.zeros(dim, np.float32)  # the root's rows are its children's vectors
        else:
            # The smallest multiple (at least 1) of the mean direction that no child's vector
            # exceeds in projection on 90% of the node's items; items nearly orthogonal to the
            # mean direction are left out of the bound.
            ratios = []
            for xs in _unit_blocks(x, scale, items):
                along = xs @ mean
                near = along > 0.05
                if near.any():
                    ratios.append((xs[near] @ vectors.T).max(axis=1) / along[near])
            factor = 1.0
            if ratios:
                factor = max(1.0, float(np.quantile(np.concatenate(ratios), _BOUND_QUANTILE)))
            own = (np.float32(factor) * mean).astype(np.float32)
        node.children = [b[0] for b in built]
        node.bucket_ids = [1 << i for i in range(len(built))]
        node.num_bits = len(built)
        # Rounded to float16 values (still stored as float32) when they fit: the searchers then
        # keep the rows as float16 and read half the bytes per projection, same products.
        rows = vectors - own
        with np.errstate(over="ignore"):
            halves = rows.astype(np.float16)
        if np.isfinite(halves).all():
            rows = halves.astype(np.float32)
        node.hyperplanes = rows.ravel()
        fanout = max(fanout, len(built))
        return index, own, items, total

    if isinstance(shape, int) or emit(shape, 0) is None:  # one leaf for everything
        nodes.clear()
        leaf_items.clear()
        nodes.append(
            Node(
                centroid=_unit_mean(_unit_sum(x, scale)[None, :]).astype(np.float32),
                num_items=n,
                batch_index=0,
            )
        )
        leaf_items.append(np.arange(n, dtype=np.uint32))
        bar.update(n)
    del emit  # the same cycle, which would keep the rows and their scales alive
    params = BuildParams(
        max_depth=max_depth, num_bits=max(fanout, 1), min_leaf_size=leaf_size, seed=seed
    )
    return BuiltTree(nodes=nodes, root=0, leaf_items=leaf_items, embedding_dim=dim, params=params)
