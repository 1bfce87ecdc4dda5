// PyDensityClassifier, its result classes and the bit-depth functions.
#pragma once

#include "bindings/support/py_support.hpp"

namespace qov::py {

bool add_density_classifier(PyObject* module);
bool add_density_report(PyObject* module);
bool add_bit_depth_stats(PyObject* module);
bool add_analyze_bit_depths(PyObject* module);
bool add_select_optimal_bit_depth(PyObject* module);

}  // namespace qov::py
