// The kernels whose machine code depends on the CPU: one table of entry points per variant, each
// compiled from the same source with its own instruction-set flags. Every entry computes the same
// numbers in every variant, bit for bit: the variants differ only in how many independent sums
// share a register, never in the order of any sum, and none of them fuses a multiply with an add.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qov {

struct KernelTable {
  const char* name;  // "baseline", "avx2", "avx512" or "avx512vnni"

  // The searcher's eight-lane dot products of 4 or 8 rows with one query (see lane_dot.hpp).
  void (*dot8_rows4)(const float* const* rows, const float* q, std::size_t m, float* out,
                     const float* const* ahead);
  void (*dot8_rows8)(const float* const* rows, const float* q, std::size_t m, float* out,
                     const float* const* ahead);
  // The same with row r's values each multiplied by scale[r] first (rounded to float32), as if
  // the rows had been scaled in a copy beforehand.
  void (*dot8_rows4_scaled)(const float* const* rows, const float* scale, const float* q,
                            std::size_t m, float* out, const float* const* ahead);
  void (*dot8_rows8_scaled)(const float* const* rows, const float* scale, const float* q,
                            std::size_t m, float* out, const float* const* ahead);
  // The same for rows stored as IEEE binary16: bit for bit the products of float32 rows holding
  // the widened values.
  void (*dot8_rows4_halves)(const std::uint16_t* const* rows, const float* q, std::size_t m,
                            float* out, const std::uint16_t* const* ahead);
  void (*dot8_rows8_halves)(const std::uint16_t* const* rows, const float* q, std::size_t m,
                            float* out, const std::uint16_t* const* ahead);
  // Float16 rows with each widened value multiplied by its row's factor first, as the scaled
  // float32 entries do.
  void (*dot8_rows4_halves_scaled)(const std::uint16_t* const* rows, const float* scale,
                                   const float* q, std::size_t m, float* out,
                                   const std::uint16_t* const* ahead);
  void (*dot8_rows8_halves_scaled)(const std::uint16_t* const* rows, const float* scale,
                                   const float* q, std::size_t m, float* out,
                                   const std::uint16_t* const* ahead);
  // dot8_rows8_scaled and dot8_rows8_halves_scaled that also store the scaled values, row r's
  // from keep + r * stride: rows scored against several queries are scaled once, with the first
  // query's products, and the plain entries read the copy for the others, giving the same bits.
  void (*dot8_rows8_scaled_keep)(const float* const* rows, const float* scale, const float* q,
                                 std::size_t m, float* out, const float* const* ahead, float* keep,
                                 std::size_t stride);
  void (*dot8_rows8_halves_scaled_keep)(const std::uint16_t* const* rows, const float* scale,
                                        const float* q, std::size_t m, float* out,
                                        const std::uint16_t* const* ahead, float* keep,
                                        std::size_t stride);

  // Reference rows per panel (the width of one SIMD register, in floats) and the products of
  // `count` query rows (row i at q + i * q_stride) with every row of `panels` packed panels of d
  // columns: out[i * ld + j] = sum over t of q_i[t] * ref_j[t], t from 0 upward
  // (see reference_panels.hpp for the packing).
  std::size_t panel_lanes;
  void (*panel_dots)(const float* packed, std::size_t panels, std::size_t d, const float* q,
                     std::size_t q_stride, std::size_t count, float* out, std::size_t ld);

  // For each of n rows: dq[j] = sum of q[i] * rows[j][i] and rr[j] = sum of rows[j][i]^2, each
  // summed in float32 from i = 0 upward (see ordered_dot.hpp).
  void (*dots_and_squared_norms)(const float* const* rows, std::size_t n, const float* q,
                                 std::size_t m, float* dq, float* rr);

  // Integer dot products of n int8 rows with an int8 query of m values each, m a multiple of 64
  // (rows and query padded with zeros): out[j] = sum of q[i] * rows[j][i] in int32. Every value
  // lies in [-127, 127], so no step saturates; integer sums are exact, so every variant gives the
  // same numbers whatever order it adds in. sums[j] is the sum of row j's values (a variant may
  // use it to offset the query). With `fetch`, rows further down the list are fetched into the
  // cache while earlier ones are summed (for rows that are not there yet).
  void (*int8_dots)(const std::int8_t* const* rows, const std::int32_t* sums, std::size_t n,
                    const std::int8_t* q, std::size_t m, std::int32_t* out, bool fetch);

  // The routing costs of `count` children of a node with `bits` hyperplanes (at most 64): out[c]
  // is the sum in float32, from +0 and from bit 0 upwards, of magnitude[j] (the absolute
  // projection on hyperplane j) over the bits j < bits where bucket_ids[c] differs from
  // `positive` (bit j set when projection j is >= 0).
  void (*routing_costs)(const float* magnitude, std::size_t bits, std::uint64_t positive,
                        const std::uint64_t* bucket_ids, std::size_t count, float* out);

  // The values of v[0..n) greater than `floor`, in order, written to out (room for n values);
  // returns their number.
  std::size_t (*int32_above)(const std::int32_t* v, std::size_t n, std::int32_t floor,
                             std::int32_t* out);

  // sum[j] += (double)(row[j] * scale) for j < d: each value is multiplied in float32, widened
  // exactly and added on its own, so the sums are the same in every variant (a k-means centroid
  // update adds up its members' unit rows this way).
  void (*add_scaled_row)(const float* row, float scale, std::size_t d, double* sum);

  // IEEE binary16 -> binary32 for `count` values, exact: signs, subnormals, infinities and NaN
  // payloads are kept (see batch_decode.hpp).
  void (*widen_halves)(const std::uint16_t* in, std::size_t count, float* out);
};

}  // namespace qov
