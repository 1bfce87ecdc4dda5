// Every rule by which a row is brought to unit length, side by side. They differ on purpose: each
// caller's results are fixed bit for bit, and the rules differ in the sum's order, the guard
// against a zero norm and whether the division is by the norm or a multiplication by its inverse.
// All sums run in float32 from index 0 with a separate multiply and add (no contraction).
//
//   rule                  | used for                                  | result for a zero row
//   ----------------------+-------------------------------------------+-----------------------
//   normalise_into        | fitted rows, hyperplanes, centroids       | copied unchanged
//   normalise_stored_row  | corpus rows held by the container searcher| left unchanged
//   normalise_query       | queries of both searches                  | zeros (x / 1e-12)
//   cosine_from_dot       | dense-search candidates scored unnormalised| dot / 1e-12
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/kernels/ordered_dot.hpp"

namespace qov {

// normalise_into with the ordered squared norm `s` of x already at hand.
inline void normalise_with_square(const float* x, std::size_t d, float s, float* out) {
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (std::size_t j = 0; j < d; ++j) out[j] = x[j] / norm;
  } else if (out != x) {
    for (std::size_t j = 0; j < d; ++j) out[j] = x[j];
  }
}

// x / |x| into out when the ordered squared norm is positive, otherwise a copy of x (rows of norm
// 0 or NaN stay as they are). `out` may alias `x`.
inline void normalise_into(const float* x, std::size_t d, float* out) {
  normalise_with_square(x, d, dot_ordered(x, x, d), out);
}

// The factor normalise_stored_row multiplies the row's values by: 1 / |x| when |x| > 1e-12, else
// 1 (multiplying by 1 leaves every value as it is), so row[j] * factor is the normalised value.
inline float stored_row_factor(const float* row, std::size_t d) {
  const float norm = std::sqrt(dot_ordered(row, row, d));
  return norm > 1e-12f ? 1.0f / norm : 1.0f;
}

// In place: each value times 1 / |row| when |row| > 1e-12; shorter rows are left as they are.
inline void normalise_stored_row(float* row, std::size_t d) {
  const float norm = std::sqrt(dot_ordered(row, row, d));
  if (norm > 1e-12f) {
    const float inv = 1.0f / norm;
    for (std::size_t j = 0; j < d; ++j) row[j] = row[j] * inv;
  }
}

// stored_row_factor of n rows at once, bit for bit: the rows' ordered sums of squares run side by
// side in the dispatched kernel (one row's sum is a chain of d dependent additions; several rows'
// chains overlap). `scratch` is resized to hold the by-product the kernel also computes.
inline void stored_row_factors(const float* const* rows, std::size_t n, std::size_t d,
                               float* factors, std::vector<float>& scratch) {
  if (n == 0) return;
  scratch.resize(n);
  dots_and_squared_norms(rows, n, rows[0], d, scratch.data(), factors);
  for (std::size_t i = 0; i < n; ++i) {
    const float norm = std::sqrt(factors[i]);
    factors[i] = norm > 1e-12f ? 1.0f / norm : 1.0f;
  }
}

// normalise_stored_row of n contiguous rows of d values, bit for bit, with the sums of squares
// computed as stored_row_factors does.
inline void normalise_stored_rows(float* rows, std::size_t n, std::size_t d) {
  if (n == 0) return;
  std::vector<const float*> starts(n);
  for (std::size_t i = 0; i < n; ++i) starts[i] = rows + i * d;
  std::vector<float> squares(n);
  std::vector<float> by_product(n);
  dots_and_squared_norms(starts.data(), n, starts[0], d, by_product.data(), squares.data());
  for (std::size_t i = 0; i < n; ++i) {
    const float norm = std::sqrt(squares[i]);
    if (norm > 1e-12f) {
      const float inv = 1.0f / norm;
      float* row = rows + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = row[j] * inv;
    }
  }
}

// out = x / (|x| + 1e-12), always (a zero query becomes a zero vector).
inline void normalise_query(const float* x, std::size_t d, float* out) {
  const float denom = std::sqrt(dot_ordered(x, x, d)) + 1e-12f;
  for (std::size_t j = 0; j < d; ++j) out[j] = x[j] / denom;
}

// Cosine of a unit query with a row given its dot product and its ordered squared norm.
inline float cosine_from_dot(float dot, float squared_norm) {
  return dot / (std::sqrt(squared_norm) + 1e-12f);
}

}  // namespace qov
