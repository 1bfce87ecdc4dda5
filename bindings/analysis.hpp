// Result classes of the structure analyses: PyBridgeAnalysis, PyBridgePersistence and
// PyMultiResolutionAnalysis. Instances are made only by the classifier's analysis methods.
#pragma once

#include "bindings/support/py_support.hpp"
#include "core/analysis/structure.hpp"

namespace qov::py {

bool add_bridge_analysis(PyObject* module);
bool add_bridge_persistence(PyObject* module);
bool add_multi_resolution_analysis(PyObject* module);

PyObject* wrap(BridgeAnalysis value);
PyObject* wrap(BridgePersistence value);
PyObject* wrap(MultiResolutionAnalysis value);

}  // namespace qov::py
