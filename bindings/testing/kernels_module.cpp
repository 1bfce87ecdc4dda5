// qov_native._testing: direct access to the hashing kernels for the test suite, so that the
// generator, the sign hash and the PCA step can be checked against independent derivations, and
// to every kernel variant this CPU can run, so that their results can be compared bit for bit.
#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_support.hpp"
#include "bindings/testing/container_faults.hpp"
#include "core/kernels/dispatch.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/reference_panels.hpp"
#include "core/kernels/rng.hpp"
#include "core/lsh/hashing.hpp"
#include "core/search/compressed_scoring.hpp"
#include "core/search/half_rows.hpp"
#include "core/search/routing.hpp"

namespace {

using namespace qov;
using namespace qov::py;

// Casts a fastcall function to PyCFunction so it fits the method table. Going through void (*)()
// first is the usual way to cast between unrelated function pointer types without a
// cast-function-type warning.
#define QOV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyObject* chacha_block_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The last field is how many arguments are required. Here both state and rounds must be given.
  static constexpr Signature<2> sig{"chacha_block", {"state", "rounds"}, 2};
  std::array<PyObject*, 2> a;
  std::uint32_t rounds = 0;
  // The converters run in order and stop at the first failure, so rounds is only read after
  // parsing has succeeded. Each failing step leaves a Python exception set.
  if (!parse(sig, args, nargs, kw, a) || !to_u32(a[1], "rounds", rounds)) return nullptr;
  // PySequence_Fast gives a list or tuple view of any sequence. The Ref owns it and drops it on
  // every return path below.
  Ref seq = Ref::steal(PySequence_Fast(a[0], "state must be a sequence of 16 words"));
  if (!seq) return nullptr;
  if (PySequence_Fast_GET_SIZE(seq.get()) != 16) {
    PyErr_SetString(PyExc_ValueError, "state must hold 16 words");
    return nullptr;
  }
  // Each of the 16 words must pass to_u32; the first word that fails ends the call with that
  // word's error.
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 16; ++i) {
    if (!to_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "state", in[i])) return nullptr;
  }
  std::array<std::uint32_t, 16> out{};
  // rounds comes in as uint32 and is narrowed to int for chacha_block.
  chacha_block(in, static_cast<int>(rounds), out);
  Ref list = Ref::steal(PyList_New(16));
  if (!list) return nullptr;
  // PyList_SET_ITEM steals the new int, so the list becomes its only owner.
  for (int i = 0; i < 16; ++i) PyList_SET_ITEM(list.get(), i, new_int(out[i]));
  // release hands the list's reference to the caller, so the Ref's destructor does not drop it.
  return list.release();
}

PyObject* generator_key_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<1> sig{"generator_key", {"seed"}, 1};
  std::array<PyObject*, 1> a;
  std::uint64_t seed = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "seed", seed)) return nullptr;
  // A fresh generator is built from the seed; only its eight key words are read, and no draw is
  // made.
  const ChaCha8 g = generator_from_seed(seed);
  Ref list = Ref::steal(PyList_New(8));
  if (!list) return nullptr;
  for (int i = 0; i < 8; ++i) PyList_SET_ITEM(list.get(), i, new_int(g.key()[i]));
  return list.release();
}

// ops: a sequence of "u32", "u64", "pm1" or ("index", lo, hi), drawn in order from one generator.
PyObject* draw_sequence_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Both arguments are required. Each op is matched by its form: a string or a 3-tuple.
  static constexpr Signature<2> sig{"draw_sequence", {"seed", "ops"}, 2};
  std::array<PyObject*, 2> a;
  std::uint64_t seed = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_u64(a[0], "seed", seed)) return nullptr;
  Ref ops = Ref::steal(PySequence_Fast(a[1], "ops must be a sequence"));
  if (!ops) return nullptr;
  // One generator serves every op, so each draw continues the stream where the last one stopped.
  // Reordering ops changes every value after the change.
  ChaCha8 g = generator_from_seed(seed);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(ops.get());
  // The list is sized to n up front and each slot is filled in order. On an early return the Ref
  // frees the partly filled list.
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* op = PySequence_Fast_GET_ITEM(ops.get(), i);
    PyObject* value = nullptr;
    // A string op that is none of "u32", "u64" or "pm1" leaves value null and falls through to the
    // unknown-draw error.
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
      // An empty range is refused before draw_index runs. For example, ("index", 5, 5) raises
      // instead of drawing.
      if (lo >= hi) {
        PyErr_SetString(PyExc_ValueError, "index draws need lo < hi");
        return nullptr;
      }
      value = new_int(draw_index(g, lo, hi));
    }
    // A null value has two causes: a failed conversion, which already set an exception, or an op
    // that was not recognised. Only the second case gets the "unknown draw" message.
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
  // The hyperplanes come from a generator seeded the same way as generator_key's, so a test can
  // rebuild the same stream.
  ChaCha8 g = generator_from_seed(seed);
  const Matrix m = generate_random_hyperplanes(dim, g, bits);
  // The returned Matrix is copied into a rows x cols array through new_matrix.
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
  // The hyperplanes must match the embeddings' width, and at most 64 of them are accepted. The
  // check runs before any hashing.
  if (h.cols != x.cols || h.rows > 64) {
    PyErr_SetString(PyExc_ValueError, "hyperplanes must have the embeddings' width and <= 64 rows");
    return nullptr;
  }
  // hash_embeddings takes a Matrix, so the view's values are copied into one the function owns.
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
  // The matrix's single side length is passed on as the dimension, so a non-square input is
  // rejected first.
  if (c.rows != c.cols) {
    PyErr_SetString(PyExc_ValueError, "matrix must be square");
    return nullptr;
  }
  const EigenDecomposition e = power_iteration(c.as<float>(), c.rows, components, iterations, seed);
  std::vector<float> flat;
  // Each eigenvector is appended in turn, making a row-major matrix with one row per vector,
  // e.vectors.size() x c.rows.
  for (const auto& v : e.vectors) flat.insert(flat.end(), v.begin(), v.end());
  Ref vecs = Ref::steal(new_matrix(flat.data(), e.vectors.size(), c.rows));
  Ref vals = Ref::steal(new_array(e.values));
  // If either array failed to build, the Refs drop whichever one did succeed.
  if (!vecs || !vals) return nullptr;
  // PyTuple_Pack takes its own references, and the Refs drop theirs on return, so the tuple ends
  // up as the only owner.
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
  // The result is returned as the tuple (hyperplanes, variance share, eigenvalues).
  const PcaResult r = compute_pca(x.block(), k, seed, dim);
  Ref planes =
      Ref::steal(new_matrix(r.hyperplanes.data.data(), r.hyperplanes.rows, r.hyperplanes.cols));
  Ref share = Ref::steal(new_float(r.variance_share));
  Ref eig = Ref::steal(new_array(r.eigenvalues));
  // Each of the three objects must exist before packing; any failure returns null, and the Refs
  // free the rest.
  if (!planes || !share || !eig) return nullptr;
  return PyTuple_Pack(3, planes.get(), share.get(), eig.get());
}

// Hammers one borrow flag from `threads` native threads, `rounds` attempts each (every third an
// exclusive one, the rest shared), without the interpreter lock. While a borrow is held the holder
// registers itself in counters of its own and checks the other kind's: an exclusive holder that
// meets any other holder, or a shared holder that meets an exclusive one, is an overlap.
PyObject* borrow_stress_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"borrow_stress", {"threads", "rounds"}, 2};
  std::array<PyObject*, 2> a;
  std::size_t threads = 0;
  std::size_t rounds = 0;
  if (!parse(sig, args, nargs, kw, a) || !to_size(a[0], "threads", threads) ||
      !to_size(a[1], "rounds", rounds)) {
    return nullptr;
  }
  // The thread count is bounded to 1..256 before any thread starts. rounds has no bound, and zero
  // rounds is accepted.
  if (threads == 0 || threads > 256) {
    PyErr_SetString(PyExc_ValueError, "threads must be between 1 and 256");
    return nullptr;
  }
  // The flag and every counter live on this stack frame. The workers capture them by reference and
  // are all joined before the frame ends.
  BorrowFlag flag;
  std::atomic<std::uint64_t> exclusive_holders{0};
  std::atomic<std::uint64_t> shared_holders{0};
  std::atomic<std::uint64_t> exclusive_taken{0};
  std::atomic<std::uint64_t> shared_taken{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> overlaps{0};
  // This is a start gate: each worker spins on it, so all threads begin contending at about the
  // same moment instead of one by one as they are created.
  std::atomic<bool> go{false};
  // Keeps a holder inside its borrow for a moment, widening the window a broken flag would show.
  const auto linger = [] {
    // atomic_signal_fence is only a compiler barrier and emits no hardware fence. The loop stalls
    // the holder without touching shared memory.
    for (int spin = 0; spin < 64; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
  };
  const auto worker = [&](std::size_t t) {
    while (!go.load()) std::this_thread::yield();
    for (std::size_t r = 0; r < rounds; ++r) {
      // Adding t staggers which round is exclusive for each thread. Thread 0 tries it in round 0,
      // thread 1 in round 2, thread 2 in round 1, so exclusive attempts from different threads are
      // spread across rounds.
      if ((r + t) % 3 == 0) {
        // A refused attempt is counted and skipped, with no retry, so taken plus refused equals
        // threads x rounds.
        if (!flag.try_acquire_exclusive()) {
          refused.fetch_add(1);
          continue;
        }
        exclusive_taken.fetch_add(1);
        // fetch_add returns the previous count, so a nonzero value means another exclusive holder
        // was already inside. Registering comes after the acquire and unregistering before the
        // release, so a flag that works never lets these overlap.
        if (exclusive_holders.fetch_add(1) != 0 || shared_holders.load() != 0) {
          overlaps.fetch_add(1);
        }
        linger();
        exclusive_holders.fetch_sub(1);
        flag.release_exclusive();
      } else {
        if (!flag.try_acquire_shared()) {
          refused.fetch_add(1);
          continue;
        }
        shared_taken.fetch_add(1);
        // A shared holder registers before checking for an exclusive one, the mirror of the
        // exclusive path. Other shared holders being present is allowed.
        shared_holders.fetch_add(1);
        if (exclusive_holders.load() != 0) overlaps.fetch_add(1);
        linger();
        shared_holders.fetch_sub(1);
        flag.release_shared();
      }
    }
  };
  // The interpreter lock is released only while the native threads run. The workers touch no
  // Python objects, and the lock is taken back before any dict is built.
  const Py_ssize_t final_state = [&] {
    Py_BEGIN_ALLOW_THREADS;
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    // The gate opens only after every thread exists, so no worker starts before the last one is
    // created.
    go.store(true);
    for (std::thread& th : pool) th.join();
    Py_END_ALLOW_THREADS;
    // The flag's state is read after every join, so it reflects only how acquires and releases
    // balanced out.
    return flag.state.load();
  }();
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"exclusive_taken", exclusive_taken.load()},
      {"shared_taken", shared_taken.load()},
      {"refused", refused.load()},
      {"overlaps", overlaps.load()},
      {"final_state", static_cast<std::uint64_t>(final_state)},
  };
  // On a failed int or insert, the dict built so far is freed by its Ref and the exception is
  // returned.
  for (const auto& [key, value] : entries) {
    Ref v = Ref::steal(new_int(value));
    if (!v || PyDict_SetItemString(out.get(), key, v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* worker_count_fn(PyObject*, PyObject*) {
  return new_int(static_cast<std::uint64_t>(worker_count()));
}

PyObject* kernel_variant_fn(PyObject*, PyObject*) {
  // This reports the name of the kernel table the kernels currently dispatch to.
  return new_string(kernels().name);
}

PyObject* kernel_variants_fn(PyObject*, PyObject*) {
  // The names come from runnable_kernel_variants; a failed string build returns null, and the Ref
  // frees the list.
  const std::vector<std::string> names = runnable_kernel_variants();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* name = new_string(names[i]);
    if (name == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

// This is the converter every variant-taking function uses. A name is accepted only if
// kernel_table returns a table for it, which rules out variants this CPU cannot run.
bool to_kernel_table(PyObject* o, const KernelTable*& out) {
  std::string name;
  if (!to_string(o, "variant", name)) return false;
  out = kernel_table(name);
  if (out == nullptr) {
    raise_value_error("variant " + name + " is not a kernel variant this CPU can run");
    return false;
  }
  return true;
}

// The eight-lane dot products of every row with the query, taken `group` (4 or 8) rows at a time
// the way the searcher takes them: a last, partial group repeats its last row. With `scale`, row i
// is scored through the scaled kernels with factor scale[i]. With `halves`, the rows must all be
// float16 numbers and are scored from a float16 copy through the float16 kernels (scaled ones
// when `scale` is given too).
PyObject* lane_dots_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<6> sig{
      "lane_dots", {"rows", "query", "group", "variant", "scale", "halves"}, 4};
  std::array<PyObject*, 6> a;
  ArrayView rows;
  ArrayView q;
  ArrayView scale;
  std::size_t group = 0;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "query", DType::kFloat32, 1, Layout::kCopy, q) ||
      !to_size(a[2], "group", group) || !to_kernel_table(a[3], table) ||
      (a[4] != nullptr && a[4] != Py_None &&
       !to_array(a[4], "scale", DType::kFloat32, 1, Layout::kCopy, scale))) {
    return nullptr;
  }
  // Width and group are checked after all conversions succeed; any group other than 4 or 8 is
  // refused.
  if (q.rows != rows.cols || (group != 4 && group != 8)) {
    return raise_value_error("the query needs the rows' width and group must be 4 or 8");
  }
  // scale=None counts the same as leaving it out.
  const bool scaled = a[4] != nullptr && a[4] != Py_None;
  // Only a true result from PyObject_IsTrue turns halves on; leaving the argument out keeps it
  // off.
  const bool halves = a[5] != nullptr && PyObject_IsTrue(a[5]) == 1;
  if (scaled && scale.rows != rows.rows) return raise_value_error("one factor per row");
  const float* base = rows.as<float>();
  const std::size_t m = rows.cols;
  // The float16 copy is empty unless halves is on, so the loop below runs only in that case.
  std::vector<std::uint16_t> half(halves ? rows.rows * m : 0);
  for (std::size_t i = 0; i < half.size(); ++i) {
    // Every value must convert exactly; the first one that does not ends the call before any
    // kernel runs.
    if (!exact_half(base[i], half[i])) return raise_value_error("a value is not a float16 number");
  }
  std::vector<float> out(rows.rows);
  // With zero rows the loop never runs, and an empty array is returned.
  for (std::size_t i = 0; i < rows.rows; i += group) {
    // n is the number of real rows in this group. For example, with 10 rows and group 4, the
    // groups start at 0, 4 and 8, and the last one has n = 2.
    const std::size_t n = std::min(group, rows.rows - i);
    const float* ptr[8];
    const std::uint16_t* hptr[8];
    float f[8];
    for (std::size_t r = 0; r < group; ++r) {
      // Slots past n point at the group's last real row. In the 10-row example, slots 2 and 3 of
      // the last group both use row 9, so the kernel always gets a full group.
      const std::size_t row = i + std::min(r, n - 1);
      ptr[r] = base + row * m;
      hptr[r] = half.data() + row * m;
      // Without scale every factor is 1; only the scaled kernels read f.
      f[r] = scaled ? scale.as<float>()[row] : 1.0f;
    }
    float s[8];
    // Group size and the halves and scale flags together pick one of eight kernel entries of the
    // chosen table.
    if (halves && scaled) {
      (group == 4 ? table->dot8_rows4_halves_scaled : table->dot8_rows8_halves_scaled)(
          hptr, f, q.as<float>(), m, s, nullptr);
    } else if (halves) {
      (group == 4 ? table->dot8_rows4_halves : table->dot8_rows8_halves)(hptr, q.as<float>(), m, s,
                                                                         nullptr);
    } else if (scaled) {
      (group == 4 ? table->dot8_rows4_scaled : table->dot8_rows8_scaled)(ptr, f, q.as<float>(), m,
                                                                         s, nullptr);
    } else {
      (group == 4 ? table->dot8_rows4 : table->dot8_rows8)(ptr, q.as<float>(), m, s, nullptr);
    }
    // Only the first n results are kept, so the repeated last row's extra results are dropped.
    std::copy_n(s, n, out.data() + i);
  }
  return new_array(out);
}

// exact_half over float32 values: (1 where a value is a float16 number, else 0; its float16 bits
// or 0), both as uint32.
PyObject* exact_halves_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<1> sig{"exact_halves", {"values"}, 1};
  std::array<PyObject*, 1> a;
  ArrayView values;
  if (!parse(sig, args, nargs, kw, a) ||
      !to_array(a[0], "values", DType::kFloat32, 1, Layout::kCopy, values)) {
    return nullptr;
  }
  // Both outputs are uint32 so they return as plain arrays. bits stays 0 wherever the value is not
  // exact.
  std::vector<std::uint32_t> exact(values.rows);
  std::vector<std::uint32_t> bits(values.rows, 0);
  for (std::size_t i = 0; i < values.rows; ++i) {
    std::uint16_t h = 0;
    // exact_half reports whether the float32 converts to float16 exactly and writes the bits into
    // h.
    exact[i] = exact_half(values.as<float>()[i], h) ? 1 : 0;
    bits[i] = exact[i] != 0 ? h : 0;
  }
  PyObject* first = new_array(exact.data(), exact.size());
  if (first == nullptr) return nullptr;
  PyObject* second = new_array(bits.data(), bits.size());
  // If the second array fails, the first one is dropped by hand, because neither array is held by
  // a Ref.
  if (second == nullptr) {
    Py_DECREF(first);
    return nullptr;
  }
  // "N" hands both references to the tuple without adding new ones.
  return Py_BuildValue("(NN)", first, second);
}

// The int8 kernel's integer dot products. Rows and query come as float32 holding whole numbers in
// [-127, 127]; they are stored as int8 rows padded with zeros to a multiple of 64 values.
PyObject* int8_dots_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Only rows, query and variant are required. fetch keeps its default of true when left out.
  static constexpr Signature<4> sig{"int8_dots", {"rows", "query", "variant", "fetch"}, 3};
  std::array<PyObject*, 4> a{};
  ArrayView rows;
  ArrayView q;
  const KernelTable* table = nullptr;
  bool fetch = true;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "query", DType::kFloat32, 1, Layout::kCopy, q) ||
      !to_kernel_table(a[2], table) || (a[3] != nullptr && !to_bool(a[3], "fetch", fetch))) {
    return nullptr;
  }
  if (q.rows != rows.cols) return raise_value_error("the query needs the rows' width");
  const std::size_t m = rows.cols;
  // The stride rounds the width up to a multiple of 64. For example, 100 becomes 128, 64 stays 64,
  // and 0 stays 0.
  const std::size_t stride = (m + 63) / 64 * 64;
  bool in_range = true;
  // in_range is sticky: once any value is fractional, NaN or outside [-127, 127], every later code
  // is 0. The error is raised only after all values have been seen.
  auto code = [&](float v) {
    in_range =
        in_range && v == static_cast<float>(static_cast<int>(v)) && v >= -127.0f && v <= 127.0f;
    return in_range ? static_cast<std::int8_t>(v) : std::int8_t{0};
  };
  // Both buffers start at zero, so padding lanes past the width add nothing to any product.
  std::vector<std::int8_t> codes(rows.rows * stride, 0);
  std::vector<std::int8_t> query(stride, 0);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    for (std::size_t j = 0; j < m; ++j) codes[i * stride + j] = code(rows.as<float>()[i * m + j]);
  }
  for (std::size_t j = 0; j < m; ++j) query[j] = code(q.as<float>()[j]);
  if (!in_range) return raise_value_error("values must be whole numbers in [-127, 127]");
  std::vector<const std::int8_t*> ptr(rows.rows);
  std::vector<std::int32_t> sums(rows.rows, 0);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    ptr[i] = codes.data() + i * stride;
    // Each row's sum of its int8 codes is handed to the kernel along with the rows. Padding adds
    // nothing to it.
    for (std::size_t j = 0; j < m; ++j) sums[i] += codes[i * stride + j];
  }
  std::vector<std::int32_t> out(rows.rows);
  table->int8_dots(ptr.data(), sums.data(), rows.rows, query.data(), stride, out.data(), fetch);
  // The int32 results are widened to int64 for the returned array.
  return new_array(std::vector<std::int64_t>(out.begin(), out.end()));
}

// Every row's dot product with the query and its squared norm, rows side by side.
PyObject* dots_and_squared_norms_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  static constexpr Signature<3> sig{"dots_and_squared_norms", {"rows", "query", "variant"}, 3};
  std::array<PyObject*, 3> a;
  ArrayView rows;
  ArrayView q;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "query", DType::kFloat32, 1, Layout::kCopy, q) ||
      !to_kernel_table(a[2], table)) {
    return nullptr;
  }
  if (q.rows != rows.cols) return raise_value_error("the query needs the rows' width");
  // The kernel takes one pointer per row, so pointers are built into the row-major copy at steps
  // of the row width.
  std::vector<const float*> ptr(rows.rows);
  for (std::size_t j = 0; j < rows.rows; ++j) ptr[j] = rows.as<float>() + j * rows.cols;
  std::vector<float> dq(rows.rows);
  std::vector<float> rr(rows.rows);
  // The kernel fills dq with the dot products with the query and rr with the squared norms, one
  // entry per row.
  table->dots_and_squared_norms(ptr.data(), rows.rows, q.as<float>(), rows.cols, dq.data(),
                                rr.data());
  Ref dq_array = Ref::steal(new_array(dq));
  Ref rr_array = Ref::steal(new_array(rr));
  if (!dq_array || !rr_array) return nullptr;
  return PyTuple_Pack(2, dq_array.get(), rr_array.get());
}

// Every query row's products with every reference row through the reference panels.
PyObject* panel_dots_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<3> sig{"panel_dots", {"queries", "references", "variant"}, 3};
  std::array<PyObject*, 3> a;
  ArrayView q;
  ArrayView ref;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "queries", Layout::kCopy, q) ||
      !to_f32_matrix(a[1], "references", Layout::kCopy, ref) || !to_kernel_table(a[2], table)) {
    return nullptr;
  }
  if (q.cols != ref.cols) return raise_value_error("queries and references differ in width");
  // Every reference index, in order, so the panels hold all reference rows and column j of the
  // result is reference row j.
  std::vector<std::size_t> all(ref.rows);
  for (std::size_t j = 0; j < ref.rows; ++j) all[j] = j;
  const ReferencePanels panels(ref.block(), all, *table);
  // The tile's row stride is the panels' padded row count, which may be more than ref.rows.
  const std::size_t ld = panels.padded_rows();
  std::vector<float> tile(q.rows * ld);
  // dots fills query rows 0 to q.rows into the tile, one ld-long row per query.
  panels.dots(q.block(), 0, q.rows, tile.data(), ld);
  std::vector<float> out(q.rows * ref.rows);
  for (std::size_t i = 0; i < q.rows; ++i) {
    // Only the first ref.rows columns of each tile row are copied out, which drops the padding.
    std::copy_n(tile.data() + i * ld, ref.rows, out.data() + i * ref.rows);
  }
  return new_matrix(out.data(), q.rows, ref.rows);
}

// The float64 sums of the rows, each times its scale, added row after row in one variant; the
// sums are returned as their bits (uint64), which the caller views as float64.
PyObject* add_scaled_rows_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<3> sig{"add_scaled_rows", {"rows", "scales", "variant"}, 3};
  std::array<PyObject*, 3> a;
  ArrayView rows;
  ArrayView scales;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "scales", DType::kFloat32, 1, Layout::kCopy, scales) ||
      !to_kernel_table(a[2], table)) {
    return nullptr;
  }
  if (scales.rows != rows.rows) return raise_value_error("one scale per row is needed");
  // The float64 accumulator starts at zero and each row is added in index order. Changing that
  // order can change the bits of the sums.
  std::vector<double> sum(rows.cols, 0.0);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    table->add_scaled_row(rows.as<float>() + i * rows.cols, scales.as<float>()[i], rows.cols,
                          sum.data());
  }
  std::vector<std::uint64_t> bits(sum.size());
  // bit_cast keeps every bit of each sum, including the sign of zero and NaN payloads, so variants
  // can be compared exactly.
  for (std::size_t j = 0; j < sum.size(); ++j) bits[j] = std::bit_cast<std::uint64_t>(sum[j]);
  return new_array(bits);
}

// The scaled eight-lane products of the rows with the query, eight rows at a time (a last,
// partial group repeats its last row), through the entries that also keep the scaled values, in
// one variant: (products, the kept values as a matrix). With `halves`, from a float16 copy (every
// value must be a float16 number).
PyObject* scaled_keep_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<5> sig{
      "scaled_keep", {"rows", "query", "scales", "variant", "halves"}, 4};
  std::array<PyObject*, 5> a;
  ArrayView rows;
  ArrayView q;
  ArrayView scales;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "query", DType::kFloat32, 1, Layout::kCopy, q) ||
      !to_array(a[2], "scales", DType::kFloat32, 1, Layout::kCopy, scales) ||
      !to_kernel_table(a[3], table)) {
    return nullptr;
  }
  if (scales.rows != rows.rows || q.rows != rows.cols) {
    return raise_value_error("one scale per row and a query of the rows' width are needed");
  }
  // Only a true result from PyObject_IsTrue turns halves on; leaving the argument out keeps it
  // off.
  const bool halves = a[4] != nullptr && PyObject_IsTrue(a[4]) == 1;
  const std::size_t m = rows.cols;
  const float* base = rows.as<float>();
  std::vector<std::uint16_t> half(halves ? rows.rows * m : 0);
  // As in lane_dots, every value must be an exact float16 number before any kernel runs.
  for (std::size_t i = 0; i < half.size(); ++i) {
    if (!exact_half(base[i], half[i])) return raise_value_error("a value is not a float16 number");
  }
  std::vector<float> dots(rows.rows);
  std::vector<float> kept(rows.rows * m);
  const std::size_t stride = m + 5;  // the copy's rows apart by more than their length
  // This buffer is reused for each group of eight and holds the kept values of all eight slots at
  // the stride spacing.
  std::vector<float> group_kept(8 * stride);
  for (std::size_t i = 0; i < rows.rows; i += 8) {
    const std::size_t n = std::min<std::size_t>(8, rows.rows - i);
    const float* ptr[8];
    const std::uint16_t* hptr[8];
    float f[8];
    for (std::size_t r = 0; r < 8; ++r) {
      // Slots past n repeat the group's last real row. For example, with 10 rows the second group
      // has n = 2, and slots 2 to 7 all use row 9.
      const std::size_t row = i + std::min(r, n - 1);
      ptr[r] = base + row * m;
      hptr[r] = half.data() + row * m;
      f[r] = scales.as<float>()[row];
    }
    float s[8];
    if (halves) {
      table->dot8_rows8_halves_scaled_keep(hptr, f, q.as<float>(), m, s, hptr, group_kept.data(),
                                           stride);
    } else {
      table->dot8_rows8_scaled_keep(ptr, f, q.as<float>(), m, s, ptr, group_kept.data(), stride);
    }
    // Only the first n products are copied out, which drops the repeated slots.
    std::copy_n(s, n, dots.data() + i);
    for (std::size_t r = 0; r < n; ++r) {
      // Each kept row is copied from its strided slot into a tightly packed rows x m matrix.
      std::copy_n(group_kept.data() + r * stride, m, kept.data() + (i + r) * m);
    }
  }
  Ref products = Ref::steal(new_array(dots));
  if (!products) return nullptr;
  Ref values = Ref::steal(new_matrix(kept.data(), rows.rows, m));
  if (!values) return nullptr;
  return PyTuple_Pack(2, products.get(), values.get());
}

// Every binary16 code, 0 to 0xffff in order, widened in one variant.
PyObject* widen_halves_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<1> sig{"widen_halves", {"variant"}, 1};
  std::array<PyObject*, 1> a;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) || !to_kernel_table(a[0], table)) return nullptr;
  // The table holds every 16-bit code once, in order, so index i of the output is the widening of
  // code i.
  std::vector<std::uint16_t> codes(std::size_t{1} << 16);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint16_t>(i);
  std::vector<float> out(codes.size());
  table->widen_halves(codes.data(), codes.size(), out.data());
  return new_array(out);
}

// The order in which the best-first frontier gives entries back: entry i (node i, priority
// priorities[i]) is pushed (the first one starts the frontier), then pops[i] entries are taken (as
// many as there are); after the last push the frontier is emptied. Returns the nodes popped.
PyObject* frontier_pops_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"frontier_pops", {"priorities", "pops"}, 2};
  std::array<PyObject*, 2> a;
  ArrayView priorities;
  ArrayView pops;
  if (!parse(sig, args, nargs, kw, a) ||
      !to_array(a[0], "priorities", DType::kFloat32, 1, Layout::kCopy, priorities) ||
      !to_array(a[1], "pops", DType::kUInt8, 1, Layout::kCopy, pops)) {
    return nullptr;
  }
  // Both arrays need the same length and at least one entry, because entry 0 must start the
  // frontier through reset.
  if (pops.rows != priorities.rows || priorities.rows == 0) {
    return raise_value_error("priorities and pops need one entry each, at least one");
  }
  const float* p = priorities.as<float>();
  const std::uint8_t* take = pops.as<std::uint8_t>();
  Frontier frontier;
  std::vector<std::uint64_t> out;
  // Each call takes up to count entries and stops early if the frontier empties, so asking for
  // more than it holds is harmless.
  auto pop_some = [&](std::size_t count) {
    for (std::size_t t = 0; t < count && !frontier.empty(); ++t) {
      float priority;
      std::size_t node;
      frontier.pop(priority, node);
      out.push_back(node);
    }
  };
  for (std::size_t i = 0; i < priorities.rows; ++i) {
    // Entry 0 goes in through reset and the others through push; node ids are the entry indexes.
    if (i == 0) {
      frontier.reset(p[0], 0);
    } else {
      frontier.push(p[i], i);
    }
    pop_some(take[i]);
  }
  // At most priorities.rows entries were ever pushed, so asking for that many pops is enough to
  // empty the frontier.
  pop_some(priorities.rows);
  return new_array(out.data(), out.size());
}

// The places of the short list that compressed scoring keeps from the integer scores: from all of
// them at once, or, with `runs` (the index of each run of `run` places, in the order to offer
// them), as a block's short lists gather them, run by run in that order.
PyObject* shortlist_places_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Only scores and keep are required. run is read only when runs is also given.
  static constexpr Signature<4> sig{"shortlist_places", {"scores", "keep", "run", "runs"}, 2};
  std::array<PyObject*, 4> a;
  ArrayView scores;
  ArrayView runs;
  std::size_t keep = 0;
  std::size_t run = 0;
  if (!parse(sig, args, nargs, kw, a) ||
      !to_array(a[0], "scores", DType::kInt32, 1, Layout::kCopy, scores) ||
      !to_size(a[1], "keep", keep) || (a[2] != nullptr && !to_size(a[2], "run", run)) ||
      (a[3] != nullptr && !to_array(a[3], "runs", DType::kInt64, 1, Layout::kCopy, runs))) {
    return nullptr;
  }
  const std::int32_t* v = scores.as<std::int32_t>();
  std::vector<std::size_t> places;
  // Without runs, every score goes to shortlist_places in one call; the scratch vector of values
  // is discarded.
  if (a[3] == nullptr) {
    std::vector<std::int32_t> values;
    shortlist_places(std::span<const std::int32_t>(v, scores.rows), keep, places, values);
  } else {
    if (run == 0 || run > Shortlists::kMaxRun) return raise_value_error("run must be 1 to 32");
    Shortlists lists;
    // The Shortlists are set up with one list, index 0, which is the only one offered to and read.
    lists.reset(1, keep, scores.rows);
    for (std::size_t i = 0; i < runs.rows; ++i) {
      const auto r = static_cast<std::size_t>(runs.as<std::int64_t>()[i]);
      // A run must start inside the scores. For example, with 70 scores and run 32, run 2 starts
      // at 64 and is accepted, while run 3 starts at 96 and is refused.
      if (r * run >= scores.rows) return raise_value_error("a run lies beyond the scores");
      // The last run may be short. In the same example, run 2 offers only 6 scores.
      const std::size_t n = std::min(run, scores.rows - r * run);
      // Each run is offered with its starting place, so the places read back index into the whole
      // scores array.
      lists.offer(0, v + r * run, n, static_cast<std::uint32_t>(r * run));
    }
    lists.places(0, places);
  }
  return new_array(std::vector<std::int64_t>(places.begin(), places.end()));
}

// The routing costs of children with the given bucket ids, in one variant.
PyObject* routing_costs_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<4> sig{
      "routing_costs", {"magnitudes", "positive", "bucket_ids", "variant"}, 4};
  std::array<PyObject*, 4> a;
  ArrayView magnitudes;
  std::uint64_t positive = 0;
  ArrayView ids;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) ||
      !to_array(a[0], "magnitudes", DType::kFloat32, 1, Layout::kCopy, magnitudes) ||
      !to_u64(a[1], "positive", positive) ||
      !to_array(a[2], "bucket_ids", DType::kUInt64, 1, Layout::kCopy, ids) ||
      !to_kernel_table(a[3], table)) {
    return nullptr;
  }
  // At most 64 magnitudes are accepted; ids may be of any length, including zero.
  if (magnitudes.rows > 64) return raise_value_error("at most 64 magnitudes");
  std::vector<float> out(ids.rows);
  table->routing_costs(magnitudes.as<float>(), magnitudes.rows, positive, ids.as<std::uint64_t>(),
                       ids.rows, out.data());
  return new_array(out);
}

// The int8 codes of rows (n x dim, then the codes' sums) and of one query against them.
PyObject* int8_codes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<2> sig{"int8_codes", {"rows", "query"}, 2};
  std::array<PyObject*, 2> a;
  ArrayView rows;
  ArrayView q;
  if (!parse(sig, args, nargs, kw, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
      !to_array(a[1], "query", DType::kFloat32, 1, Layout::kCopy, q)) {
    return nullptr;
  }
  if (q.rows != rows.cols) return raise_value_error("the query needs the rows' width");
  // The rows are quantised once; values, sums and the query's codes all come from this one object.
  const Int8Rows codes = Int8Rows::quantise(rows.as<float>(), rows.rows, rows.cols);
  std::vector<std::int64_t> values(rows.rows * rows.cols);
  std::vector<std::int64_t> sums(rows.rows);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    for (std::size_t j = 0; j < rows.cols; ++j) values[i * rows.cols + j] = codes.row(i)[j];
    sums[i] = codes.sum(i);
  }
  // The query buffer is stride() long, the padded length the codes use.
  std::vector<std::int8_t> query(codes.stride());
  codes.quantise_query(q.as<float>(), query.data());
  Ref matrix = Ref::steal(new_matrix(values.data(), rows.rows, rows.cols));
  Ref sum_array = Ref::steal(new_array(sums));
  Ref query_array =
      Ref::steal(new_array(std::vector<std::int64_t>(query.begin(), query.begin() + q.rows)));
  if (!matrix || !sum_array || !query_array) return nullptr;
  return PyTuple_Pack(3, matrix.get(), sum_array.get(), query_array.get());
}

// The values above a floor, in order, through one variant's kernel.
PyObject* int32_above_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature<3> sig{"int32_above", {"values", "floor", "variant"}, 3};
  std::array<PyObject*, 3> a;
  ArrayView values;
  ArrayView floor;
  const KernelTable* table = nullptr;
  if (!parse(sig, args, nargs, kw, a) ||
      !to_array(a[0], "values", DType::kInt32, 1, Layout::kCopy, values) ||
      !to_array(a[1], "floor", DType::kInt32, 1, Layout::kCopy, floor) ||
      !to_kernel_table(a[2], table)) {
    return nullptr;
  }
  // floor comes in as an array and must hold exactly one value.
  if (floor.rows != 1) return raise_value_error("floor must hold one value");
  std::vector<std::int32_t> out(values.rows);
  // out starts with room for every value, and the kernel returns how many it wrote, so the resize
  // keeps only those.
  out.resize(table->int32_above(values.as<std::int32_t>(), values.rows, floor.as<std::int32_t>()[0],
                                out.data()));
  return new_array(std::vector<std::int64_t>(out.begin(), out.end()));
}

// Fastcall entries are flagged METH_FASTCALL | METH_KEYWORDS and go through QOV_FASTCALL, while
// the METH_NOARGS entries take (self, unused). Each docstring's "name(...)\n--\n\n" header is
// CPython's text-signature form, which gives the function a signature that inspect can read. The
// all-null entry ends the table.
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
    {"borrow_stress", QOV_FASTCALL(borrow_stress_fn), METH_FASTCALL | METH_KEYWORDS,
     "borrow_stress(threads, rounds)\n--\n\nHammers one borrow flag from native threads."},
    {"worker_count", worker_count_fn, METH_NOARGS,
     "worker_count()\n--\n\nNumber of workers of the pool."},
    {"kernel_variant", kernel_variant_fn, METH_NOARGS,
     "kernel_variant()\n--\n\nThe kernel variant the kernels run in."},
    {"kernel_variants", kernel_variants_fn, METH_NOARGS,
     "kernel_variants()\n--\n\nThe kernel variants this CPU can run, baseline first."},
    {"lane_dots", QOV_FASTCALL(lane_dots_fn), METH_FASTCALL | METH_KEYWORDS,
     "lane_dots(rows, query, group, variant, scale=None, halves=False)\n--\n\nEight-lane dot "
     "products in one variant."},
    {"exact_halves", QOV_FASTCALL(exact_halves_fn), METH_FASTCALL | METH_KEYWORDS,
     "exact_halves(values)\n--\n\nWhich values are float16 numbers, and their bits."},
    {"int8_dots", QOV_FASTCALL(int8_dots_fn), METH_FASTCALL | METH_KEYWORDS,
     "int8_dots(rows, query, variant, fetch=True)\n--\n\nInt8 integer dot products in one "
     "variant."},
    {"routing_costs", QOV_FASTCALL(routing_costs_fn), METH_FASTCALL | METH_KEYWORDS,
     "routing_costs(magnitudes, positive, bucket_ids, variant)\n--\n\nChildren's routing costs "
     "in one variant."},
    {"dots_and_squared_norms", QOV_FASTCALL(dots_and_squared_norms_fn),
     METH_FASTCALL | METH_KEYWORDS,
     "dots_and_squared_norms(rows, query, variant)\n--\n\nOrdered dot products and squared norms."},
    {"panel_dots", QOV_FASTCALL(panel_dots_fn), METH_FASTCALL | METH_KEYWORDS,
     "panel_dots(queries, references, variant)\n--\n\nReference-panel products in one variant."},
    {"add_scaled_rows", QOV_FASTCALL(add_scaled_rows_fn), METH_FASTCALL | METH_KEYWORDS,
     "add_scaled_rows(rows, scales, variant)\n--\n\nBits of the float64 sums of scaled rows."},
    {"scaled_keep", QOV_FASTCALL(scaled_keep_fn), METH_FASTCALL | METH_KEYWORDS,
     "scaled_keep(rows, query, scales, variant, halves=False)\n--\n\n"
     "Scaled products and the scaled values kept."},
    {"widen_halves", QOV_FASTCALL(widen_halves_fn), METH_FASTCALL | METH_KEYWORDS,
     "widen_halves(variant)\n--\n\nEvery binary16 code widened in one variant."},
    {"frontier_pops", QOV_FASTCALL(frontier_pops_fn), METH_FASTCALL | METH_KEYWORDS,
     "frontier_pops(priorities, pops)\n--\n\nThe order the best-first frontier pops entries."},
    {"int8_codes", QOV_FASTCALL(int8_codes_fn), METH_FASTCALL | METH_KEYWORDS,
     "int8_codes(rows, query)\n--\n\nInt8 codes of rows, their sums, and a query's codes."},
    {"int32_above", QOV_FASTCALL(int32_above_fn), METH_FASTCALL | METH_KEYWORDS,
     "int32_above(values, floor, variant)\n--\n\nThe values above floor[0], in order."},
    {"shortlist_places", QOV_FASTCALL(shortlist_places_fn), METH_FASTCALL | METH_KEYWORDS,
     "shortlist_places(scores, keep, run=0, runs=None)\n--\n\n"
     "The places of the int8 short list, ascending."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state.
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
  // The kernel request is checked first, so a failing request stops the import before numpy is
  // loaded or the module exists.
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) return qov::py::raise(s);
  // The numpy API must be loaded before any function here builds an array.
  if (!qov::py::load_numpy_api()) return nullptr;
  PyObject* module = PyModule_Create(&testing_def);
  // If adding the container fault functions fails, the half-built module is dropped and null is
  // returned, with the exception that call set.
  if (module != nullptr && !qov::py::add_container_fault_functions(module)) Py_CLEAR(module);
  return module;
}
