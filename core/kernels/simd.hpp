// The one SIMD vector type of the kernels: N floats in a GCC vector, operated on lane by lane
// (each lane an independent sum, never a reduction that changes a fixed order), with unaligned
// loads and stores. The compiler lowers it to whatever registers the target offers.
//
// The helpers are always inlined: the kernels are compiled once per instruction set, and an
// out-of-line copy shared under one name could hand one variant's instructions to another.
#pragma once

#include <cstddef>
#include <utility>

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

namespace detail {

// Lanes of a and b taken in turn from lane `first` of each: a[first], b[first], a[first + 1], ...
template <std::size_t First, class V, std::size_t... K>
[[gnu::always_inline]] inline V interleave(V a, V b, std::index_sequence<K...>) {
  constexpr std::size_t n = sizeof...(K);
  return __builtin_shufflevector(a, b, ((K % 2) * n + First + K / 2)...);
}

}  // namespace detail

// Transposes the square block of N vectors of N lanes (v[j][i] becomes v[i][j]) by log2(N)
// rounds of the perfect shuffle: each round interleaves vector k with vector k + N/2. Eight lanes
// take the steps that stay within 128-bit halves where they can (AVX shuffles cross the halves
// only at a cost): interleave pairs, gather quads, then join the halves.
template <std::size_t N>
[[gnu::always_inline]] inline void transpose(Lanes<N>* v) {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "the block must be a power of two wide");
  if constexpr (N == 8) {
    Lanes<8> t[8];
    for (std::size_t k = 0; k < 4; ++k) {
      t[2 * k] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[2 * k + 1] = __builtin_shufflevector(v[2 * k], v[2 * k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Lanes<8> s[8];
    for (std::size_t h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
      const Lanes<8>* u = t + 4 * h;
      s[4 * h + 0] = __builtin_shufflevector(u[0], u[2], 0, 1, 8, 9, 4, 5, 12, 13);
      s[4 * h + 1] = __builtin_shufflevector(u[0], u[2], 2, 3, 10, 11, 6, 7, 14, 15);
      s[4 * h + 2] = __builtin_shufflevector(u[1], u[3], 0, 1, 8, 9, 4, 5, 12, 13);
      s[4 * h + 3] = __builtin_shufflevector(u[1], u[3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      v[k] = __builtin_shufflevector(s[k], s[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      v[k + 4] = __builtin_shufflevector(s[k], s[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
    return;
  }
  using Order = std::make_index_sequence<N>;
  for (std::size_t round = 1; round < N; round *= 2) {
    Lanes<N> out[N];
    for (std::size_t k = 0; k < N / 2; ++k) {
      out[2 * k] = detail::interleave<0>(v[k], v[k + N / 2], Order{});
      out[2 * k + 1] = detail::interleave<N / 2>(v[k], v[k + N / 2], Order{});
    }
    for (std::size_t k = 0; k < N; ++k) v[k] = out[k];
  }
}

}  // namespace qov::simd
