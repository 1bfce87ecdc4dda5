"""Calls into the extension whose results are checked twice: `assert_type` makes mypy confirm
what the stubs declare, and the run-time assertions next to it confirm that the extension
returns exactly that. Together they keep the stubs' return types honest, which stubtest cannot
see (the extension's callables carry no return annotations).

test_typing.py runs this module under `mypy --strict` and calls `exercise` at run time.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import pyarrow as pa
from numpy.typing import NDArray
from typing_extensions import assert_type

import qov_native
from qov_native import (
    Collection,
    PyBitDepthStats,
    PyBridgeAnalysis,
    PyBridgePersistence,
    PyDensityClassifier,
    PyDensityReport,
    PyMultiResolutionAnalysis,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    py_analyze_bit_depths,
    py_build_knn_graph,
    py_dense_search_batch,
    py_louvain_communities,
    py_louvain_from_centroids,
    py_select_optimal_bit_depth,
)
from qov_native.datasets import clustered_embeddings


def _array(a: NDArray[Any], dtype: type[np.generic], ndim: int) -> None:
    assert isinstance(a, np.ndarray), type(a)
    assert a.dtype == dtype, (a.dtype, dtype)
    assert a.ndim == ndim, (a.shape, ndim)


def _ints(values: list[int]) -> None:
    assert isinstance(values, list) and all(type(v) is int for v in values), values


def _floats(values: list[float]) -> None:
    assert isinstance(values, list) and all(type(v) is float for v in values), values


def _classifier(x: NDArray[np.float32]) -> None:
    clf = PyDensityClassifier(x.shape[1], num_bits=6, seed=3, num_stability_seeds=2)
    assert_type(clf.fit(x), None)
    assert_type(clf.is_fitted(), bool)
    assert clf.is_fitted() is True

    ids = assert_type(clf.get_bucket_ids(), NDArray[np.uint64])
    _array(ids, np.uint64, 1)
    _array(assert_type(clf.get_bucket_sizes(), NDArray[np.uint32]), np.uint32, 1)
    for getter in (
        clf.get_centroid_similarities,
        clf.get_isolation_scores,
        clf.get_stability_scores,
        clf.get_eigenvalues,
    ):
        _array(assert_type(getter(), NDArray[np.float32]), np.float32, 1)
    planes = assert_type(clf.get_hyperplanes(), NDArray[np.float32] | None)
    assert planes is not None
    _array(planes, np.float32, 2)

    first = assert_type(clf.get_bucket_id(0), int | None)
    assert type(first) is int
    assert clf.get_bucket_id(len(x)) is None

    report = assert_type(clf.report(), PyDensityReport)
    assert type(report.corpus_size) is int and type(report.median_bucket_size) is int
    assert type(report.mean_bucket_size) is float
    assert type(report.stage1_variance_explained) is float

    # Alternative fits with a result.
    changed = assert_type(clf.fit_ensemble(x, num_seeds=3), int)
    assert type(changed) is int
    iterative = assert_type(clf.fit_iterative(x, max_iterations=2), tuple[int, int])
    assert type(iterative) is tuple and [type(v) for v in iterative] == [int, int]
    assert_type(clf.fit_list(x[:50].tolist()), None)
    arrow = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), x.shape[1])
    assert_type(clf.fit_arrow(arrow), None)

    # Refinements.
    moved = assert_type(clf.voronoi_refine(x), int)
    assert type(moved) is int
    margin = assert_type(clf.voronoi_refine_margin(x), tuple[int, int])
    assert type(margin) is tuple and [type(v) for v in margin] == [int, int]
    assert type(assert_type(clf.voronoi_refine_adaptive(x), int)) is int

    # Analyses and their result objects.
    bridges = assert_type(clf.analyze_bridges(x, bridge_threshold=0.9), PyBridgeAnalysis)
    _ints(bridges.bridge_indices)
    _ints(bridges.bucket_ids)
    _ints(bridges.adjacency_matrix)
    assert type(bridges.n_buckets) is int and type(bridges.bridge_threshold) is float
    a, b = bridges.bucket_ids[0], bridges.bucket_ids[1]
    _ints(assert_type(bridges.bridges_between(a, b), list[int]))
    pairs = assert_type(bridges.top_connected_pairs(3), list[tuple[int, int, int]])
    assert pairs and all([type(v) for v in p] == [int] * 3 for p in pairs), pairs
    assert bridges.bridge_indices
    item, home, connected = assert_type(
        bridges.get_bridge_connections(0), tuple[int, int, list[int]]
    )
    assert type(item) is int and type(home) is int
    _ints(connected)

    persistence = assert_type(clf.bridge_persistence(x), PyBridgePersistence)
    assert type(persistence.n_items) is int and type(persistence.num_bits) is int
    for ints in (
        persistence.bridge_persistence,
        persistence.max_bridge_depth,
        persistence.min_bridge_depth,
        persistence.bridges_per_depth,
        persistence.pairs_per_depth,
        persistence.buckets_per_depth,
    ):
        _ints(ints)
    _floats(persistence.bridge_ratio)
    assert type(persistence.relative_threshold) is float
    profile = assert_type(persistence.item_profile(0), tuple[int, int, int, float])
    assert [type(v) for v in profile] == [int, int, int, float]
    top = assert_type(persistence.top_persistent_pairs(2), list[tuple[int, int, int, int, int]])
    assert all([type(v) for v in p] == [int] * 5 for p in top), top

    multi = assert_type(clf.multi_resolution_analysis(), PyMultiResolutionAnalysis)
    _ints(multi.recovery_depth)
    _floats(multi.recovery_ratio)
    _ints(multi.buckets_per_depth)
    _floats(multi.mean_size_per_depth)
    assert type(multi.dense_threshold) is int and type(multi.n_items) is int
    _ints(assert_type(multi.ids_at_depth([int(i) for i in ids[:5]], 2), list[int]))
    depth_profile = assert_type(multi.item_profile(0), tuple[int, float])
    assert [type(v) for v in depth_profile] == [int, float]


def _functions(x: NDArray[np.float32]) -> None:
    stats = assert_type(py_analyze_bit_depths(x, min_bits=4, max_bits=6), list[PyBitDepthStats])
    assert stats and all(type(s) is PyBitDepthStats for s in stats)
    assert type(stats[0].bits) is int and type(stats[0].mean_bucket_size) is float
    best = assert_type(py_select_optimal_bit_depth(stats, target_mean_bucket=5.0), int | None)
    assert best is None or type(best) is int

    graph = assert_type(py_build_knn_graph(x[:40], k=3), list[list[tuple[int, float]]])
    assert all(
        [type(v) for v in entry] == [int, float] for neighbours in graph for entry in neighbours
    )
    labels, count = assert_type(
        py_louvain_from_centroids(x[:40], k=3), tuple[NDArray[np.uint32], int]
    )
    _array(labels, np.uint32, 1)
    assert type(count) is int
    labels, count = assert_type(
        py_louvain_communities(3, [(0, 1, 1.0), (1, 2, 0.5)]), tuple[NDArray[np.uint32], int]
    )
    _array(labels, np.uint32, 1)
    assert type(count) is int

    # The smallest flattened tree: one leaf holding every row.
    n = 10
    indices, scores = assert_type(
        py_dense_search_batch(
            np.array([1], np.uint8),
            np.array([0], np.int32),
            np.array([0, 0], np.int64),
            np.zeros(0, np.float32),
            np.array([0, 0], np.int64),
            np.zeros(0, np.int64),
            np.zeros(0, np.int64),
            np.array([0, n], np.int64),
            np.arange(n, dtype=np.int64),
            x[:n],
            x[:2],
            3,
            1,
        ),
        tuple[NDArray[np.int64], NDArray[np.float32]],
    )
    _array(indices, np.int64, 2)
    _array(scores, np.float32, 2)


def _container(x: NDArray[np.float32], directory: str) -> None:
    path = os.path.join(directory, "typed.qov")
    build_qov(path, x, min_leaf_size=64, metadata={"k": "v"}, fields={"n": np.arange(len(x))})
    f = assert_type(PyQovFile.open(path), PyQovFile)
    for count in (
        f.format_version,
        f.total_items,
        f.embedding_dim,
        f.num_base_batches,
        f.num_overflow_batches,
        f.num_field_layers,
    ):
        assert type(count) is int
    assert type(assert_type(f.fragmentation, float)) is float
    assert type(assert_type(f.path, str)) is str
    metadata = assert_type(f.metadata, dict[str, str])
    assert metadata["k"] == "v" and sorted(metadata) == ["k", "qov.xxh3"]  # and the checksums
    assert assert_type(f.field_layer_names, list[str]) == ["n"]
    assert type(assert_type(f.read_base_batch(0), bytes)) is bytes
    assert type(assert_type(f.read_field_layer_batch(0, 0), bytes)) is bytes
    assert_type(f.update_metadata({"k": "w"}), None)

    s = assert_type(PyQovSearcher.open(path, lazy=True, cache_size=4), PyQovSearcher)
    assert type(s.n) is int and type(s.dim) is int and type(s.cache_len) is int
    assert type(assert_type(s.lazy, bool)) is bool
    queries = x[:3]
    plain = assert_type(
        s.search_batch(queries, k=4), tuple[NDArray[np.int64], NDArray[np.float32], None]
    )
    _array(plain[0], np.int64, 2)
    _array(plain[1], np.float32, 2)
    assert plain[2] is None
    ids, scores, routing = s.search_batch(queries, k=4, return_routing=True)
    _array(ids, np.int64, 2)
    _array(scores, np.float32, 2)
    assert set(routing) == {"leaves_probed", "candidates_scored", "min_margin", "effective_nprobe"}
    _array(assert_type(routing["leaves_probed"], NDArray[np.uint32]), np.uint32, 1)
    _array(assert_type(routing["candidates_scored"], NDArray[np.uint32]), np.uint32, 1)
    _array(assert_type(routing["min_margin"], NDArray[np.float32]), np.float32, 1)
    _array(assert_type(routing["effective_nprobe"], NDArray[np.uint32]), np.uint32, 1)

    with assert_type(Collection.open(path, scoring="int8", num_threads=2), Collection) as c:
        assert type(assert_type(c.n, int)) is int and type(assert_type(c.dim, int)) is int
        assert assert_type(c.num_threads, "int | None") == 2
        assert assert_type(c.scoring, str) == "int8"
        found = c.search(x[:3].astype(np.float64), k=4, return_routing=True)
        _array(assert_type(found.ids, NDArray[np.int64]), np.int64, 2)
        _array(assert_type(found.scores, NDArray[np.float32]), np.float32, 2)
        stats = found.routing
        assert stats is not None
        _array(assert_type(stats.leaves_probed, NDArray[np.uint32]), np.uint32, 1)
        _array(assert_type(stats.min_margin, NDArray[np.float32]), np.float32, 1)
        one = c.search(x[0], k=4)
        _array(one.ids, np.int64, 1)
        assert one.routing is None


def exercise(directory: str) -> None:
    """Runs every check above; `directory` receives a small container."""
    x = clustered_embeddings(n=400, dim=16, clusters=6, seed=5)
    _classifier(x)
    _functions(x)
    _container(x, directory)
    internal = qov_native.QovInternalError
    assert issubclass(internal, BaseException) and not issubclass(internal, Exception)
