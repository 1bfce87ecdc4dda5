// The one SIMD vector type of the kernels: N floats in a GCC vector, operated on lane by lane
// (each lane an independent sum, never a reduction that changes a fixed order), with unaligned
// loads and stores. The compiler lowers it to whatever registers the target offers.
//
// The helpers are always inlined: the kernels are compiled once per instruction set, and an
// out-of-line copy shared under one name could hand one variant's instructions to another.
#pragma once

#include <cstddef>

namespace qov::simd {

template <std::size_t N>
struct FloatLanesOf {
  typedef float type __attribute__((vector_size(N * sizeof(float))));
};

// N float lanes: Lanes<8> is one AVX register, Lanes<16> one AVX-512 register.
template <std::size_t N>
using Lanes = typename FloatLanesOf<N>::type;

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline V splat(float x) {
  return V{} + x;
}

}  // namespace qov::simd
