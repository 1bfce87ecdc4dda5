// The module definition of qov_native._core: multi-phase initialisation with one execution step
// that registers the classes and functions in their fixed order.
#include "bindings/analysis.hpp"
#include "bindings/classifier.hpp"
#include "bindings/container.hpp"
#include "bindings/dense_search.hpp"
#include "bindings/graph.hpp"
#include "bindings/search.hpp"
#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_support.hpp"
#include "core/kernels/dispatch.hpp"

namespace {

int exec_module(PyObject* module) {
  using namespace qov::py;
  // Kernels other than the ones QOV_NATIVE_KERNELS asks for never run: the import stops instead.
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) {
    raise(s);
    return -1;
  }
  const bool ok = add_density_classifier(module) &&         //
                  add_density_report(module) &&             //
                  add_bridge_analysis(module) &&            //
                  add_bridge_persistence(module) &&         //
                  add_multi_resolution_analysis(module) &&  //
                  add_bit_depth_stats(module) &&            //
                  add_analyze_bit_depths(module) &&         //
                  add_select_optimal_bit_depth(module) &&   //
                  add_louvain_communities(module) &&        //
                  add_louvain_from_centroids(module) &&     //
                  add_build_knn_graph(module) &&            //
                  add_qov_file(module) &&                   //
                  add_dense_search_batch(module) &&         //
                  add_qov_searcher(module);                 //
  if (!ok || !load_numpy_api()) return -1;
  // The internal-error exception class, for consistency checks reached by malformed input.
  if (!create_internal_error_type()) return -1;
  return PyModule_AddObjectRef(module, "QovInternalError", internal_error_type());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // Class objects are shared process-wide, so the module stays in the main interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Density analysis of embedding collections with a PCA-based locality-sensitive hash.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
  return PyModuleDef_Init(&module_def);
}
