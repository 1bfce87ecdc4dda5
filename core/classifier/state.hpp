// The classifier record as bytes, so a fitted classifier can be kept and restored without
// refitting: every per-item sequence, the hyperplanes, the eigenvalues and every setting.
//
// Layout (little-endian): "QOVC", u32 layout version, u64 embedding_dim, num_bits, seed,
// num_stability_seeds, u8 skip_isolation, fitted, has_hyperplanes, 0, f32
// stage1_variance_explained, u64 num_buckets, item count n, eigenvalue count, hyperplane rows,
// hyperplane columns, then n u64 bucket ids, n u32 bucket sizes, n f32 each of centroid
// similarities, isolation scores and stability scores, the eigenvalues and the hyperplanes
// row-major.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "core/classifier/classifier.hpp"

namespace qov {

inline constexpr std::uint32_t kStateLayoutVersion = 1;

std::string encode_state(const DensityClassifier& c);

// Rebuilds a classifier from encode_state's bytes. Refuses, before building anything, bytes of
// another layout or a newer layout version, counts that run past the end or leave bytes over,
// settings a constructor would refuse, and a fitted state whose sizes, bucket count or
// hyperplane width disagree with its bucket ids.
Result<DensityClassifier> decode_state(const std::uint8_t* data, std::size_t size);

}  // namespace qov
