/*
 * Exposes three read-only analysis results to Python as heap types built from PyType_Spec tables.
 * A core result is moved into a Boxed value by wrap, which needs the type pointer that the
 * matching add_ function registered first; Python code cannot create these objects itself.
 * Attribute reads go through get_list, get_int and get_float on fields of the boxed value. The few
 * methods parse fastcall arguments against a Signature, check indices against the stored counts,
 * and build tuples or lists with Py_BuildValue, while str and repr go to the core's text
 * formatters.
 */
#include "bindings/analysis.hpp"

#include <string>

#include "bindings/support/py_types.hpp"

namespace qov::py {
namespace {

// Stays null until add_bridge_analysis passes it to add_type, and nothing else assigns it;
// wrap(BridgeAnalysis) reads it, so the type must be registered first. The two pointers below
// follow the same rule for their own types.
PyTypeObject* g_bridge_type = nullptr;
PyTypeObject* g_persistence_type = nullptr;
PyTypeObject* g_multi_type = nullptr;

// Raises ValueError with the valid index range and returns nullptr, so callers can return its
// result directly. An empty collection prints "(0-0)" instead of wrapping count - 1 around to
// 2^64-1. For example, idx 5 with count 3 reads "Index 5 out of range (0-2)".
PyObject* out_of_range(const char* what, std::uint64_t idx, std::uint64_t count) {
  return raise_value_error(std::string(what) + " " + std::to_string(idx) + " out of range (0-" +
                           std::to_string(count == 0 ? 0 : count - 1) + ")");
}

// ---- PyBridgeAnalysis ------------------------------------------------------------------------

PyObject* bridges_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both bucket ids must convert to unsigned 64-bit values, and any parse or conversion failure
  // returns nullptr before the core is touched. The core's vector of bridges becomes a Python list
  // through new_list.
  return guarded([&]() -> PyObject* {
    // The trailing number is how many of the listed names must be given; here both bucket ids are
    // required, positionally or by keyword.
    static constexpr Signature<2> sig{"bridges_between", {"bucket_a", "bucket_b"}, 2};
    std::array<PyObject*, 2> a;
    std::uint64_t bucket_a = 0;
    std::uint64_t bucket_b = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "bucket_a", bucket_a) ||
        !to_u64(a[1], "bucket_b", bucket_b)) {
      return nullptr;
    }
    return new_list(unbox<BridgeAnalysis>(self).bridges_between(bucket_a, bucket_b));
  });
}

PyObject* top_connected_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"top_connected_pairs", {"top_k"}, 1};
    std::array<PyObject*, 1> a;
    std::size_t top_k = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_size(a[0], "top_k", top_k)) return nullptr;
    // The core does the ranking and the truncation to top_k; this wrapper only reshapes each
    // three-field tuple into a Python tuple.
    const auto pairs = unbox<BridgeAnalysis>(self).top_connected_pairs(top_k);
    // The list starts with empty slots. If a tuple fails to build, the early return drops the list
    // held by Ref, and CPython's list teardown skips slots that were never filled.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // "K" packs the two bucket ids as unsigned long long and "k" packs the connection count as
      // unsigned long, matching the casts on each argument.
      PyObject* t = Py_BuildValue("(KKk)", static_cast<unsigned long long>(std::get<0>(pairs[i])),
                                  static_cast<unsigned long long>(std::get<1>(pairs[i])),
                                  static_cast<unsigned long>(std::get<2>(pairs[i])));
      if (t == nullptr) return nullptr;
      // PyList_SET_ITEM takes over the tuple's reference, so t needs no decref here. The macro
      // does no bounds check, which is why i stays below the size the list was created with.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    // release hands the list's reference to the caller instead of letting Ref drop it.
    return list.release();
  });
}

PyObject* get_bridge_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"get_bridge_connections", {"bridge_idx"}, 1};
    std::array<PyObject*, 1> a;
    std::uint64_t idx = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "bridge_idx", idx)) return nullptr;
    const BridgeAnalysis& r = unbox<BridgeAnalysis>(self);
    // idx indexes connections, which the method doc ties to positions in bridge_indices. The check
    // prevents reading past the vector, since operator[] would not.
    if (idx >= r.connections.size()) return out_of_range("Bridge index", idx, r.connections.size());
    const BridgeConnection& c = r.connections[idx];
    // The list of connected buckets is held by Ref because the "O" format adds its own reference
    // to the tuple. Ref then drops the local reference when the lambda returns, leaving the tuple
    // as the only owner. The result is (item, home, connected).
    Ref connected = Ref::steal(new_list(c.connected));
    if (!connected) return nullptr;
    return Py_BuildValue("(KKO)", static_cast<unsigned long long>(c.item),
                         static_cast<unsigned long long>(c.home), connected.get());
  });
}

// Every attribute is read-only because the setter slot is nullptr, so assignment from Python
// raises AttributeError. Each getter converts one field of the boxed BridgeAnalysis on every
// access.
PyGetSetDef bridge_getset[] = {
    {"bridge_indices", get_list<BridgeAnalysis, &BridgeAnalysis::bridge_indices>, nullptr,
     "Indices of bridge items (low centroid similarity)", nullptr},
    {"bucket_ids", get_list<BridgeAnalysis, &BridgeAnalysis::bucket_ids>, nullptr,
     "Unique bucket IDs in order", nullptr},
    {"adjacency_matrix", get_list<BridgeAnalysis, &BridgeAnalysis::adjacency_matrix>, nullptr,
     "Adjacency matrix: flattened n_buckets x n_buckets, bridges connecting bucket pairs", nullptr},
    {"n_buckets", get_int<BridgeAnalysis, &BridgeAnalysis::n_buckets>, nullptr,
     "Number of unique buckets", nullptr},
    {"bridge_threshold", get_float<BridgeAnalysis, &BridgeAnalysis::bridge_threshold>, nullptr,
     "Threshold used for bridge detection", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Every method uses the fastcall-with-keywords convention. The part of each doc string before "--"
// is the text signature that Python's inspect module reads.
PyMethodDef bridge_methods[] = {
    {"bridges_between", QOV_FASTCALL(bridges_between), METH_FASTCALL | METH_KEYWORDS,
     "bridges_between($self, bucket_a, bucket_b)\n--\n\n"
     "Get all bridges that connect two specific buckets"},
    {"top_connected_pairs", QOV_FASTCALL(top_connected_pairs), METH_FASTCALL | METH_KEYWORDS,
     "top_connected_pairs($self, top_k)\n--\n\n"
     "Get the bucket pairs with the most bridges connecting them"},
    {"get_bridge_connections", QOV_FASTCALL(get_bridge_connections), METH_FASTCALL | METH_KEYWORDS,
     "get_bridge_connections($self, bridge_idx)\n--\n\n"
     "Get connection info for a specific bridge by its index in bridge_indices"},
    {nullptr, nullptr, 0, nullptr},
};

// The slots have no Py_tp_new and the spec below disallows instantiation, so instances come only
// from wrap. dealloc_boxed<BridgeAnalysis> matches the Boxed<BridgeAnalysis> size given in the
// spec.
PyType_Slot bridge_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for BridgeAnalysis")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<BridgeAnalysis>)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<BridgeAnalysis, bridge_analysis_to_string>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<BridgeAnalysis, bridge_analysis_repr>)},
    {Py_tp_getset, bridge_getset},
    {Py_tp_methods, bridge_methods},
    {0, nullptr},
};

// The dotted name makes __module__ "qov_native._core" and __name__ "PyBridgeAnalysis". The basic
// size must be the boxed size so make_boxed has room for the value.
PyType_Spec bridge_spec = {"qov_native._core.PyBridgeAnalysis", sizeof(Boxed<BridgeAnalysis>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, bridge_slots};

// ---- PyBridgePersistence ---------------------------------------------------------------------

PyObject* persistence_item_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  // Reads four per-item arrays at the same idx, and the bound check uses n_items, so all four
  // vectors must hold at least n_items entries. The result is (persistence, min_depth, max_depth,
  // peak_ratio). Per the attribute docs, depths of 0 mean the item was never a connector.
  return guarded([&]() -> PyObject* {
    // The Python-visible name is item_profile, so argument errors name the method users call
    // rather than this function.
    static constexpr Signature<1> sig{"item_profile", {"idx"}, 1};
    std::array<PyObject*, 1> a;
    std::uint64_t idx = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "idx", idx)) return nullptr;
    const BridgePersistence& r = unbox<BridgePersistence>(self);
    if (idx >= r.n_items) return out_of_range("Index", idx, r.n_items);
    return Py_BuildValue("(kkkd)", static_cast<unsigned long>(r.bridge_persistence[idx]),
                         static_cast<unsigned long>(r.min_bridge_depth[idx]),
                         static_cast<unsigned long>(r.max_bridge_depth[idx]),
                         static_cast<double>(r.bridge_ratio[idx]));
  });
}

PyObject* top_persistent_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"top_persistent_pairs", {"top_k"}, 1};
    std::array<PyObject*, 1> a;
    std::size_t top_k = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_size(a[0], "top_k", top_k)) return nullptr;
    // Takes the first count entries in the order they are stored in pairs; no sorting happens
    // here. top_k 0 yields an empty list, and a top_k above the number of pairs returns them all,
    // so top_k 10 with 4 pairs gives 4 tuples.
    const std::vector<PersistentPair>& pairs = unbox<BridgePersistence>(self).pairs;
    const std::size_t count = std::min(top_k, pairs.size());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const PersistentPair& p = pairs[i];
      // Five fields: the two bucket ids as "K", then persistence, min_depth and max_depth as "k".
      PyObject* t = Py_BuildValue(
          "(KKkkk)", static_cast<unsigned long long>(p.bucket_a),
          static_cast<unsigned long long>(p.bucket_b), static_cast<unsigned long>(p.persistence),
          static_cast<unsigned long>(p.min_depth), static_cast<unsigned long>(p.max_depth));
      if (t == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

using BP = BridgePersistence;
// Per-item lists hold one entry per analysed item, and per-depth lists hold one entry per depth.
// All of these attributes are read-only.
PyGetSetDef persistence_getset[] = {
    {"n_items", get_int<BP, &BP::n_items>, nullptr, "Number of items analyzed", nullptr},
    {"num_bits", get_int<BP, &BP::num_bits>, nullptr,
     "Number of bits in full-resolution bucket IDs", nullptr},
    {"bridge_persistence", get_list<BP, &BP::bridge_persistence>, nullptr,
     "Per-item: count of depths where this item is a connector (0..num_bits)", nullptr},
    {"max_bridge_depth", get_list<BP, &BP::max_bridge_depth>, nullptr,
     "Per-item: finest (largest) depth K at which this item is a connector (0 = never)", nullptr},
    {"min_bridge_depth", get_list<BP, &BP::min_bridge_depth>, nullptr,
     "Per-item: coarsest (smallest) depth K at which this item is a connector (0 = never)",
     nullptr},
    {"bridge_ratio", get_list<BP, &BP::bridge_ratio>, nullptr,
     "Per-item: peak relative similarity (max_other_sim / own_sim) across depths.\n"
     "0.0 = never a connector. Higher = stronger cross-bucket affinity.",
     nullptr},
    {"bridges_per_depth", get_list<BP, &BP::bridges_per_depth>, nullptr,
     "Per depth K: number of connector items", nullptr},
    {"pairs_per_depth", get_list<BP, &BP::pairs_per_depth>, nullptr,
     "Per depth K: number of connected bucket pairs", nullptr},
    {"buckets_per_depth", get_list<BP, &BP::buckets_per_depth>, nullptr,
     "Per depth K: number of unique coarse buckets", nullptr},
    {"relative_threshold", get_float<BP, &BP::relative_threshold>, nullptr,
     "Relative threshold used (other_sim / own_sim >= this)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// item_profile also exists on PyMultiResolutionAnalysis, but there it returns a two-field tuple.
PyMethodDef persistence_methods[] = {
    {"item_profile", QOV_FASTCALL(persistence_item_profile), METH_FASTCALL | METH_KEYWORDS,
     "item_profile($self, idx)\n--\n\n"
     "Get profile for a single item: (persistence, min_depth, max_depth, peak_ratio)"},
    {"top_persistent_pairs", QOV_FASTCALL(top_persistent_pairs), METH_FASTCALL | METH_KEYWORDS,
     "top_persistent_pairs($self, top_k)\n--\n\n"
     "Get top persistent pairs sorted by persistence count"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot persistence_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for BridgePersistence\n\n"
                                  "Multi-resolution connector detection using relative similarity "
                                  "thresholds.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<BP>)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<BP, bridge_persistence_to_string>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<BP, bridge_persistence_repr>)},
    {Py_tp_getset, persistence_getset},
    {Py_tp_methods, persistence_methods},
    {0, nullptr},
};

// Same naming, size and no-instantiation rules as bridge_spec.
PyType_Spec persistence_spec = {"qov_native._core.PyBridgePersistence", sizeof(Boxed<BP>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                persistence_slots};

// ---- PyMultiResolutionAnalysis ---------------------------------------------------------------

using MR = MultiResolutionAnalysis;

PyObject* ids_at_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"ids_at_depth", {"bucket_ids", "k"}, 2};
    std::array<PyObject*, 2> a;
    std::vector<std::uint64_t> ids;
    std::uint64_t k = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_u64_list(a[0], "bucket_ids", ids) ||
        !to_u64(a[1], "k", k)) {
      return nullptr;
    }
    const MR& r = unbox<MR>(self);
    if (k < 1 || k > r.num_bits) {
      return raise_value_error("Depth k=" + std::to_string(k) + " must be in range 1.." +
                               std::to_string(r.num_bits));
    }
    const std::uint64_t mask = coarse_mask(k);
    // ids is the converted local copy, so masking never changes the caller's Python list.
    for (auto& id : ids) id &= mask;
    return new_list(ids);
  });
}

PyObject* multi_item_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"item_profile", {"idx"}, 1};
    std::array<PyObject*, 1> a;
    std::uint64_t idx = 0;
    if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "idx", idx)) return nullptr;
    const MR& r = unbox<MR>(self);
    // Per the attribute docs, a recovery_depth of 0 means already dense and num_bits+1 means never
    // recovered. recovery_ratio is returned as a Python float.
    if (idx >= r.n_items) return out_of_range("Index", idx, r.n_items);
    return Py_BuildValue("(kd)", static_cast<unsigned long>(r.recovery_depth[idx]),
                         static_cast<double>(r.recovery_ratio[idx]));
  });
}

// dense_threshold goes through get_int, unlike the float thresholds on the other two result types.
PyGetSetDef multi_getset[] = {
    {"n_items", get_int<MR, &MR::n_items>, nullptr, "Number of items analyzed", nullptr},
    {"num_bits", get_int<MR, &MR::num_bits>, nullptr,
     "Number of bits in full-resolution bucket IDs", nullptr},
    {"recovery_depth", get_list<MR, &MR::recovery_depth>, nullptr,
     "Per-item: smallest depth K where coarse bucket_size >= dense_threshold.\n"
     "0 = already dense. num_bits+1 = never recovered.",
     nullptr},
    {"recovery_ratio", get_list<MR, &MR::recovery_ratio>, nullptr,
     "Per-item: bucket_size / expected_size at recovery depth", nullptr},
    {"buckets_per_depth", get_list<MR, &MR::buckets_per_depth>, nullptr,
     "Per depth K (1..num_bits): number of unique coarse buckets", nullptr},
    {"mean_size_per_depth", get_list<MR, &MR::mean_size_per_depth>, nullptr,
     "Per depth K: mean coarse bucket size", nullptr},
    {"dense_threshold", get_int<MR, &MR::dense_threshold>, nullptr, "Dense threshold used",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef multi_methods[] = {
    {"ids_at_depth", QOV_FASTCALL(ids_at_depth), METH_FASTCALL | METH_KEYWORDS,
     "ids_at_depth($self, bucket_ids, k)\n--\n\n"
     "Get coarse bucket IDs at a given depth K by masking low K bits"},
    {"item_profile", QOV_FASTCALL(multi_item_profile), METH_FASTCALL | METH_KEYWORDS,
     "item_profile($self, idx)\n--\n\n"
     "Get profile for a single item: (recovery_depth, recovery_ratio)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot multi_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for MultiResolutionAnalysis")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<MR>)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<MR, multi_resolution_to_string>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<MR, multi_resolution_repr>)},
    {Py_tp_getset, multi_getset},
    {Py_tp_methods, multi_methods},
    {0, nullptr},
};

PyType_Spec multi_spec = {"qov_native._core.PyMultiResolutionAnalysis", sizeof(Boxed<MR>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, multi_slots};

}  // namespace

// Each add_ function registers one spec on the module and stores the created type in its global.
// The matching wrap overload depends on that having happened.
bool add_bridge_analysis(PyObject* module) {
  return add_type(module, &bridge_spec, g_bridge_type);
}
bool add_bridge_persistence(PyObject* module) {
  return add_type(module, &persistence_spec, g_persistence_type);
}
bool add_multi_resolution_analysis(PyObject* module) {
  return add_type(module, &multi_spec, g_multi_type);
}

// Moves the core result into a new Python object of the registered type; in classifier.cpp the
// analysis methods reach these through from_result.
PyObject* wrap(BridgeAnalysis value) {
  return make_boxed(g_bridge_type, std::move(value));
}
PyObject* wrap(BridgePersistence value) {
  return make_boxed(g_persistence_type, std::move(value));
}
PyObject* wrap(MultiResolutionAnalysis value) {
  return make_boxed(g_multi_type, std::move(value));
}

}  // namespace qov::py
