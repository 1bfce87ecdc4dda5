/*
 * Exposes one module function, py_dense_search_batch, which turns thirteen Python arguments into a
 * FlatTree of spans plus two float32 matrices. It runs dense_search_batch with the interpreter
 * lock released and returns the (indices, scores) pair built by top_k_arrays. All eleven arrays
 * are borrowed in place through ArrayView objects that live on this function's stack for the whole
 * call, so the spans inside the FlatTree stay valid while the core search reads them.
 * add_dense_search_batch registers the function on the module.
 */
#include "bindings/dense_search.hpp"

#include "bindings/search.hpp"
#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_types.hpp"
#include "core/search/dense_search.hpp"

namespace qov::py {
namespace {

// A one-dimensional array of exactly the given type, read in place (never copied).
template <class T>
bool to_span(PyObject* o, const char* name, DType dtype, ArrayView& view, Span<T>& out) {
  // Dimension 1 is demanded, so view.rows is the element count that becomes the span length; on
  // failure `out` is left untouched and the false propagates up the conversion chain.
  if (!to_array(o, name, dtype, 1, Layout::kRefuseType, view)) return false;
  out = {view.as<T>(), view.rows};
  return true;
}

PyObject* dense_search_batch_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<13> sig{
        "py_dense_search_batch",
        {"is_leaf", "num_bits", "hp_off", "hp_data", "child_off", "child_ids", "child_bids",
         "leaf_off", "leaf_items", "embeddings", "queries", "k", "nprobe"},
        13};
    std::array<PyObject*, 13> a;
    // One view per array argument, indices 0 to 10 of `a`; the views hold the references behind
    // every span and matrix pointer, so they must outlive the search call below.
    std::array<ArrayView, 11> views;
    FlatTree t;
    std::size_t k = 0;
    std::size_t nprobe = 0;
    // Arguments convert in signature order and the chain stops at the first failure; the final 13
    // in the Signature is the required count, so no argument may be omitted.
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_span(a[0], "is_leaf", DType::kUInt8, views[0], t.is_leaf) ||
        !to_span(a[1], "num_bits", DType::kInt32, views[1], t.num_bits) ||
        !to_span(a[2], "hp_off", DType::kInt64, views[2], t.hp_off) ||
        !to_span(a[3], "hp_data", DType::kFloat32, views[3], t.hp_data) ||
        !to_span(a[4], "child_off", DType::kInt64, views[4], t.child_off) ||
        !to_span(a[5], "child_ids", DType::kInt64, views[5], t.child_ids) ||
        !to_span(a[6], "child_bids", DType::kInt64, views[6], t.child_bids) ||
        !to_span(a[7], "leaf_off", DType::kInt64, views[7], t.leaf_off) ||
        !to_span(a[8], "leaf_items", DType::kInt64, views[8], t.leaf_items) ||
        !to_array(a[9], "embeddings", DType::kFloat32, 2, Layout::kRefuseType, views[9]) ||
        !to_array(a[10], "queries", DType::kFloat32, 2, Layout::kRefuseType, views[10]) ||
        !to_size(a[11], "k", k) || !to_size(a[12], "nprobe", nprobe)) {
      return nullptr;
    }
    const ArrayView& emb = views[9];
    const ArrayView& queries = views[10];
    // Every array is read in place and stays referenced by its view for the whole call.
    Result<DenseSearchResult> r = without_interpreter_lock([&] {
      return dense_search_batch(t, emb.as<float>(), emb.rows, emb.cols, queries.as<float>(),
                                queries.rows, queries.cols, k, nprobe);
    });
    // An error Result from the core is turned into a Python exception only here, after the
    // interpreter lock is held again.
    if (!r.is_ok()) return raise(r.error());
    Ref indices;
    Ref scores;
    // top_k_arrays builds two new (nq, k) arrays; PyTuple_Pack takes its own references, and the
    // Refs drop theirs when the lambda returns.
    if (!top_k_arrays(r.value(), indices, scores)) return nullptr;
    return PyTuple_Pack(2, indices.get(), scores.get());
  });
}

PyMethodDef dense_search_batch_def = {
    "py_dense_search_batch", QOV_FASTCALL(dense_search_batch_fn), METH_FASTCALL | METH_KEYWORDS,
    "py_dense_search_batch(is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, "
    "leaf_off, leaf_items, embeddings, queries, k, nprobe)\n--\n\n"
    "Flat tree (CSR) + dense corpus + queries -> (indices, scores) top-k per query."};

}  // namespace

// Returns false when registration fails, which stops the module's exec chain and so the import.
bool add_dense_search_batch(PyObject* module) {
  return add_function(module, &dense_search_batch_def);
}

}  // namespace qov::py
