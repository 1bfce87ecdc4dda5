"""Density analysis of embedding collections with a PCA-based locality-sensitive hash."""

# The extension links against the Arrow C++ library shipped inside pyarrow and against OpenBLAS
# from scipy-openblas32; importing them first makes their shared libraries available by name.
import pyarrow as _pyarrow

from qov_native._build_info import ARROW_VERSION as _BUILT_ARROW_VERSION
from qov_native._runtime_check import check_pyarrow_version as _check_pyarrow_version

# Before the extension is loaded: another pyarrow release would fail in the dynamic loader.
_check_pyarrow_version(_pyarrow.__version__, _BUILT_ARROW_VERSION)

import scipy_openblas32 as _openblas  # noqa: E402, F401

from qov_native._core import (  # noqa: E402
    PyBitDepthStats,
    PyBridgeAnalysis,
    PyBridgePersistence,
    PyDensityClassifier,
    PyDensityReport,
    PyMultiResolutionAnalysis,
    PyQovFile,
    PyQovSearcher,
    QovInternalError,
    py_analyze_bit_depths,
    py_build_knn_graph,
    py_dense_search_batch,
    py_louvain_communities,
    py_louvain_from_centroids,
    py_select_optimal_bit_depth,
)

__all__ = [
    "PyBitDepthStats",
    "PyBridgeAnalysis",
    "PyBridgePersistence",
    "PyDensityClassifier",
    "PyDensityReport",
    "PyMultiResolutionAnalysis",
    "PyQovFile",
    "PyQovSearcher",
    "QovInternalError",
    "py_analyze_bit_depths",
    "py_build_knn_graph",
    "py_dense_search_batch",
    "py_louvain_communities",
    "py_louvain_from_centroids",
    "py_select_optimal_bit_depth",
]

# Writing containers: footer records and codec, the tree builder and the container writer.
from qov_native.footer import (  # noqa: E402
    BatchLocation,
    BuildParams,
    FieldDescriptor,
    FieldLayer,
    Footer,
    Node,
    decode_footer,
    encode_footer,
    read_footer,
    read_footer_bytes,
)
from qov_native.tree_builder import BuiltTree, build_tree  # noqa: E402
from qov_native.writer import (  # noqa: E402
    FieldLayerData,
    build_qov,
    decode_batch,
    encode_batch,
    encode_field_batch,
    write_container,
)

__all__ += [
    "BatchLocation",
    "BuildParams",
    "BuiltTree",
    "FieldDescriptor",
    "FieldLayer",
    "FieldLayerData",
    "Footer",
    "Node",
    "build_qov",
    "build_tree",
    "decode_batch",
    "decode_footer",
    "encode_batch",
    "encode_field_batch",
    "encode_footer",
    "read_footer",
    "read_footer_bytes",
    "write_container",
]

# Working with embedding files and fitted classifiers: the signals, the report, keeping results.
# Importing persist also makes PyDensityClassifier picklable.
from qov_native.density import (  # noqa: E402
    analyze_bit_depths,
    neighbourhood_similarity,
    outlier_scores,
    reseed_stability,
)
from qov_native.inputs import InputError, load_embeddings  # noqa: E402
from qov_native.persist import load_classifier, save_classifier  # noqa: E402
from qov_native.report import report_html  # noqa: E402
from qov_native.verify import verify_container  # noqa: E402

__all__ += [
    "InputError",
    "analyze_bit_depths",
    "load_classifier",
    "load_embeddings",
    "neighbourhood_similarity",
    "outlier_scores",
    "report_html",
    "reseed_stability",
    "save_classifier",
    "verify_container",
]

# Searching a container with one call per batch: any float queries, int8 compressed scoring.
from qov_native.collection import Collection, RoutingStats, SearchResult  # noqa: E402

__all__ += ["Collection", "RoutingStats", "SearchResult"]
