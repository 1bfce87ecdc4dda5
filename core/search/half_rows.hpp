// Hyperplane rows kept as float16 when every value in them is a float16 number: routing reads
// half the bytes per projection (the rows of a large tree do not fit in the core's own cache),
// and the products are the same bit for bit, since each value is widened exactly to the float32
// it stands for before the same multiplications and additions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/container/lsh_tree.hpp"

namespace qov {

// The binary16 bits of x when x is exactly a binary16 number (zeros, infinities and every finite
// value with at most 11 significant bits within binary16's range, subnormals included); false for
// NaN and for every other value.
bool exact_half(float x, std::uint16_t& out);

struct HalfRows {
  // Per node: its num_bits x dim hyperplane values as float16, or empty when the node has no
  // hyperplanes or one of its values is not a float16 number.
  std::vector<std::vector<std::uint16_t>> by_node;

  static HalfRows of(const LshTree& tree, std::size_t dim);
};

}  // namespace qov
