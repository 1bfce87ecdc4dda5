// qov_native._testing: direct access to the hashing kernels for the test suite, so that the
// generator, the sign hash and the PCA step can be checked against independent derivations.
#include <algorithm>
#include <string>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_support.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/rng.hpp"
#include "core/lsh/hashing.hpp"

namespace {

using namespace qov;
using namespace qov::py;

#define QOV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyObject* chacha_block_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"chacha_block", {"state", "rounds"}, 2};
  std::array<PyObject*, 2> a;
  std::uint32_t rounds = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_u32(a[1], "rounds", rounds)) return nullptr;
  Ref seq = Ref::steal(PySequence_Fast(a[0], "state must be a sequence of 16 words"));
  if (!seq) return nullptr;
  if (PySequence_Fast_GET_SIZE(seq.get()) != 16) {
    PyErr_SetString(PyExc_ValueError, "state must hold 16 words");
    return nullptr;
  }
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 16; ++i) {
    if (!to_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "state", in[i])) return nullptr;
  }
  std::array<std::uint32_t, 16> out{};
  chacha_block(in, static_cast<int>(rounds), out);
  Ref list = Ref::steal(PyList_New(16));
  if (!list) return nullptr;
  for (int i = 0; i < 16; ++i) PyList_SET_ITEM(list.get(), i, new_int(out[i]));
  return list.release();
}

PyObject* generator_key_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<1> sig{"generator_key", {"seed"}, 1};
  std::array<PyObject*, 1> a;
  std::uint64_t seed = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "seed", seed)) return nullptr;
  const ChaCha8 g = generator_from_seed(seed);
  Ref list = Ref::steal(PyList_New(8));
  if (!list) return nullptr;
  for (int i = 0; i < 8; ++i) PyList_SET_ITEM(list.get(), i, new_int(g.key()[i]));
  return list.release();
}

// ops: a sequence of "u32", "u64", "pm1" or ("index", lo, hi), drawn in order from one generator.
PyObject* draw_sequence_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"draw_sequence", {"seed", "ops"}, 2};
  std::array<PyObject*, 2> a;
  std::uint64_t seed = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "seed", seed)) return nullptr;
  Ref ops = Ref::steal(PySequence_Fast(a[1], "ops must be a sequence"));
  if (!ops) return nullptr;
  ChaCha8 g = generator_from_seed(seed);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(ops.get());
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* op = PySequence_Fast_GET_ITEM(ops.get(), i);
    PyObject* value = nullptr;
    if (PyUnicode_Check(op)) {
      const std::string kind = PyUnicode_AsUTF8(op);
      if (kind == "u32") value = new_int(g.next_u32());
      if (kind == "u64") value = new_int(g.next_u64());
      if (kind == "pm1") value = new_float(draw_uniform_pm1(g));
    } else if (PyTuple_Check(op) && PyTuple_GET_SIZE(op) == 3) {
      std::uint64_t lo = 0;
      std::uint64_t hi = 0;
      if (!to_u64(PyTuple_GET_ITEM(op, 1), "lo", lo) ||
          !to_u64(PyTuple_GET_ITEM(op, 2), "hi", hi)) {
        return nullptr;
      }
      if (lo >= hi) {
        PyErr_SetString(PyExc_ValueError, "index draws need lo < hi");
        return nullptr;
      }
      value = new_int(draw_index(g, lo, hi));
    }
    if (value == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "unknown draw");
      return nullptr;
    }
    PyList_SET_ITEM(out.get(), i, value);
  }
  return out.release();
}

PyObject* random_hyperplanes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<3> sig{"random_hyperplanes", {"dim", "seed", "num_bits"}, 3};
  std::array<PyObject*, 3> a;
  std::size_t dim = 0;
  std::uint64_t seed = 0;
  std::size_t bits = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_size(a[0], "dim", dim) ||
      !to_u64(a[1], "seed", seed) || !to_size(a[2], "num_bits", bits)) {
    return nullptr;
  }
  ChaCha8 g = generator_from_seed(seed);
  const Matrix m = generate_random_hyperplanes(dim, g, bits);
  return new_matrix(m.data.data(), m.rows, m.cols);
}

PyObject* hash_embeddings_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"hash_embeddings", {"embeddings", "hyperplanes"}, 2};
  std::array<PyObject*, 2> a;
  ArrayView x;
  ArrayView h;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x) ||
      !to_f32_matrix(a[1], "hyperplanes", Layout::kCopy, h)) {
    return nullptr;
  }
  if (h.cols != x.cols || h.rows > 64) {
    PyErr_SetString(PyExc_ValueError, "hyperplanes must have the embeddings' width and <= 64 rows");
    return nullptr;
  }
  Matrix planes(h.rows, h.cols);
  std::copy_n(h.as<float>(), h.rows * h.cols, planes.data.data());
  return new_array(hash_embeddings(x.block(), planes));
}

PyObject* power_iteration_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<4> sig{
      "power_iteration", {"matrix", "components", "iterations", "seed"}, 4};
  std::array<PyObject*, 4> a;
  ArrayView c;
  std::size_t components = 0;
  std::size_t iterations = 0;
  std::uint64_t seed = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "matrix", Layout::kCopy, c) ||
      !to_size(a[1], "components", components) || !to_size(a[2], "iterations", iterations) ||
      !to_u64(a[3], "seed", seed)) {
    return nullptr;
  }
  if (c.rows != c.cols) {
    PyErr_SetString(PyExc_ValueError, "matrix must be square");
    return nullptr;
  }
  const EigenDecomposition e = power_iteration(c.as<float>(), c.rows, components, iterations, seed);
  std::vector<float> flat;
  for (const auto& v : e.vectors) flat.insert(flat.end(), v.begin(), v.end());
  Ref vecs = Ref::steal(new_matrix(flat.data(), e.vectors.size(), c.rows));
  Ref vals = Ref::steal(new_array(e.values));
  if (!vecs || !vals) return nullptr;
  return PyTuple_Pack(2, vecs.get(), vals.get());
}

PyObject* compute_pca_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<4> sig{"compute_pca", {"block", "k", "seed", "embedding_dim"}, 4};
  std::array<PyObject*, 4> a;
  ArrayView x;
  std::size_t k = 0;
  std::uint64_t seed = 0;
  std::size_t dim = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "block", Layout::kCopy, x) ||
      !to_size(a[1], "k", k) || !to_u64(a[2], "seed", seed) ||
      !to_size(a[3], "embedding_dim", dim)) {
    return nullptr;
  }
  const PcaResult r = compute_pca(x.block(), k, seed, dim);
  Ref planes =
      Ref::steal(new_matrix(r.hyperplanes.data.data(), r.hyperplanes.rows, r.hyperplanes.cols));
  Ref share = Ref::steal(new_float(r.variance_share));
  Ref eig = Ref::steal(new_array(r.eigenvalues));
  if (!planes || !share || !eig) return nullptr;
  return PyTuple_Pack(3, planes.get(), share.get(), eig.get());
}

PyObject* worker_count_fn(PyObject*, PyObject*) {
  return new_int(static_cast<std::uint64_t>(worker_count()));
}

PyMethodDef testing_methods[] = {
    {"chacha_block", QOV_FASTCALL(chacha_block_fn), METH_FASTCALL | METH_KEYWORDS,
     "chacha_block(state, rounds)\n--\n\nOne ChaCha block over a 16-word state."},
    {"generator_key", QOV_FASTCALL(generator_key_fn), METH_FASTCALL | METH_KEYWORDS,
     "generator_key(seed)\n--\n\nThe 8 key words expanded from a seed."},
    {"draw_sequence", QOV_FASTCALL(draw_sequence_fn), METH_FASTCALL | METH_KEYWORDS,
     "draw_sequence(seed, ops)\n--\n\nDraws from one generator in order."},
    {"random_hyperplanes", QOV_FASTCALL(random_hyperplanes_fn), METH_FASTCALL | METH_KEYWORDS,
     "random_hyperplanes(dim, seed, num_bits)\n--\n\nRandom unit hyperplanes from a seed."},
    {"hash_embeddings", QOV_FASTCALL(hash_embeddings_fn), METH_FASTCALL | METH_KEYWORDS,
     "hash_embeddings(embeddings, hyperplanes)\n--\n\nSign hash of the rows."},
    {"power_iteration", QOV_FASTCALL(power_iteration_fn), METH_FASTCALL | METH_KEYWORDS,
     "power_iteration(matrix, components, iterations, seed)\n--\n\nEigenvectors and values."},
    {"compute_pca", QOV_FASTCALL(compute_pca_fn), METH_FASTCALL | METH_KEYWORDS,
     "compute_pca(block, k, seed, embedding_dim)\n--\n\nThe PCA step."},
    {"worker_count", worker_count_fn, METH_NOARGS,
     "worker_count()\n--\n\nNumber of workers of the pool."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_def = {PyModuleDef_HEAD_INIT,
                           "_testing",
                           "Kernel access for the test suite.",
                           0,
                           testing_methods,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__testing(void) {
  return PyModule_Create(&testing_def);
}
