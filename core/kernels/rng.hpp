// The seeded generator: ChaCha with 8 rounds over a 256-bit key expanded from a 64-bit seed by the
// PCG32 (XSH-RR) step, and the three ways values are drawn from it. Every draw is bit-exact: fits
// are reproducible from their seeds alone.
#pragma once

#include <array>
#include <cstdint>

namespace qov {

// One ChaCha block: `rounds` rounds (an even number) over the 16-word input state, followed by the
// feed-forward addition of the input.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output);

class ChaCha8 {
 public:
  // Seed expansion: eight PCG32 outputs form the key; counter and stream start at 0.
  static ChaCha8 from_seed(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  const std::array<std::uint32_t, 8>& key() const { return key_; }

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 64> buffer_{};
  unsigned pos_ = 64;
};

inline ChaCha8 generator_from_seed(std::uint64_t seed) {
  return ChaCha8::from_seed(seed);
}

// A float32 in [-1, 1) with 23 random mantissa bits; one 32-bit word per value.
float draw_uniform_pm1(ChaCha8& g);

// Uniform in [lo, hi) by widening multiplication with rejection; requires lo < hi.
std::uint64_t draw_index(ChaCha8& g, std::uint64_t lo, std::uint64_t hi);

}  // namespace qov
