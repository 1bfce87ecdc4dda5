#include "core/search/half_rows.hpp"

#include <bit>
#include <cstring>

#include "core/kernels/dispatch.hpp"

namespace qov {

bool exact_half(float x, std::uint16_t& out) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude == 0) {
    out = sign;
    return true;
  }
  if (magnitude == 0x7f800000u) {
    out = static_cast<std::uint16_t>(sign | 0x7c00u);
    return true;
  }
  if (magnitude > 0x7f800000u) return false;  // NaN: its payload need not survive
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  const std::uint32_t mantissa = magnitude & 0x7fffffu;
  if (exponent > 15 || exponent < -24) return false;
  if (exponent >= -14) {  // a normal binary16 number: 10 fraction bits
    if ((mantissa & 0x1fffu) != 0) return false;
    out = static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exponent + 15) << 10 |
                                     mantissa >> 13);
    return true;
  }
  // A binary16 subnormal: k x 2^-24 for an integer k below 1024. x = significand x 2^(e - 23)
  // with a 24-bit significand, so k = significand / 2^-(e + 1) must leave no remainder.
  const std::uint32_t significand = mantissa | 0x800000u;
  const int shift = -(exponent + 1);  // 14 .. 23
  if ((significand & ((std::uint32_t{1} << shift) - 1)) != 0) return false;
  out = static_cast<std::uint16_t>(sign | significand >> shift);
  return true;
}

HalfRows HalfRows::of(const LshTree& tree, std::size_t dim) {
  HalfRows out;
  out.by_node.resize(tree.nodes.size());
  std::vector<float> back;
  for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
    const TreeNode& node = tree.nodes[v];
    if (!node.hyperplanes || node.children.empty()) continue;
    const std::size_t count = std::size_t{node.num_bits} * dim;
    if (count == 0 || node.hyperplanes->size() < count) continue;
    const float* values = node.hyperplanes->data();
    std::vector<std::uint16_t> halves(count);
    bool exact = true;
    for (std::size_t i = 0; i < count && exact; ++i) exact = exact_half(values[i], halves[i]);
    if (!exact) continue;
    // The kernels widen what is kept here: every value must come back with its own bits.
    back.resize(count);
    kernels().widen_halves(halves.data(), count, back.data());
    if (std::memcmp(back.data(), values, count * sizeof(float)) != 0) continue;
    out.by_node[v] = std::move(halves);
  }
  return out;
}

}  // namespace qov
