"""Density analysis of embedding collections with a PCA-based locality-sensitive hash."""

# The extension links against the Arrow C++ library shipped inside pyarrow and against OpenBLAS
# from scipy-openblas32; importing them first makes their shared libraries available by name.
import pyarrow as _pyarrow  # noqa: F401
import scipy_openblas32 as _openblas  # noqa: F401

from qov_native._core import (  # noqa: E402
    PyBitDepthStats,
    PyBridgeAnalysis,
    PyBridgePersistence,
    PyDensityClassifier,
    PyDensityReport,
    PyMultiResolutionAnalysis,
    QovInternalError,
    py_analyze_bit_depths,
    py_select_optimal_bit_depth,
)

__all__ = [
    "PyBitDepthStats",
    "PyBridgeAnalysis",
    "PyBridgePersistence",
    "PyDensityClassifier",
    "PyDensityReport",
    "PyMultiResolutionAnalysis",
    "QovInternalError",
    "py_analyze_bit_depths",
    "py_select_optimal_bit_depth",
]
