/*
 * Implements the seeded ChaCha8 generator and its draws. from_seed fills the key from eight PCG32
 * steps. refill writes four 8-round blocks into a 64-word buffer, which next_u32 and next_u64
 * consume, refilling whenever it runs out.
 */
#include "core/kernels/rng.hpp"

#include <bit>
#include <cstring>

namespace qov {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int c) {
  return (v << c) | (v >> (32 - c));
}

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl(x[d], 16);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl(x[b], 12);
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl(x[d], 8);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl(x[b], 7);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output) {
  std::array<std::uint32_t, 16> x = input;
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

ChaCha8 ChaCha8::from_seed(std::uint64_t seed) {
  ChaCha8 g;
  std::uint64_t state = seed;
  for (auto& word : g.key_) {
    state = state * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The rotation comes from the state's top five bits, so it is always 0 to 31.
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return g;
}

void ChaCha8::refill() {
  std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
  // Words 12 to 15 hold the block counter and the stream, each with its low word first.
  input[14] = static_cast<std::uint32_t>(stream_);
  input[15] = static_cast<std::uint32_t>(stream_ >> 32);
  std::array<std::uint32_t, 16> block;
  for (int b = 0; b < 4; ++b) {
    const std::uint64_t counter = counter_ + static_cast<std::uint64_t>(b);
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    chacha_block(input, 8, block);
    std::memcpy(buffer_.data() + 16 * b, block.data(), sizeof(block));
  }
  // The blocks used counters counter_ to counter_ + 3, so the next refill starts past them.
  counter_ += 4;
  pos_ = 0;
}

std::uint32_t ChaCha8::next_u32() {
  if (pos_ >= 64) refill();
  return buffer_[pos_++];
}

std::uint64_t ChaCha8::next_u64() {
  std::uint64_t lo;
  std::uint64_t hi;
  if (pos_ <= 62) {
    lo = buffer_[pos_];
    hi = buffer_[pos_ + 1];
    pos_ += 2;
  } else if (pos_ == 63) {
    lo = buffer_[63];
    refill();
    hi = buffer_[0];
    pos_ = 1;
  } else {
    refill();
    lo = buffer_[0];
    hi = buffer_[1];
    pos_ = 2;
  }
  return lo | (hi << 32);
}

float draw_uniform_pm1(ChaCha8& g) {
  for (;;) {
    const std::uint32_t u = g.next_u32();
    // The top 23 bits of u become the mantissa of a float in [1, 2); subtracting 1 gives [0, 1),
    // and 2x - 1 maps that exactly onto [-1, 1).
    const float x = std::bit_cast<float>((u >> 9) | 0x3F800000u) - 1.0f;
    const float v = (x + x) + -1.0f;
    if (v < 1.0f) return v;
  }
}

std::uint64_t draw_index(ChaCha8& g, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t range = hi - lo;
  // zone + 1 is range shifted up to its top bit: for range 6, countl_zero is 61, so zone + 1 is 6
  // << 61.
  const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(g.next_u64()) * static_cast<unsigned __int128>(range);
    // Each high half k accepts the multiples of range in a window that is itself a multiple of
    // range long, so every result is equally likely.
    if (static_cast<std::uint64_t>(product) <= zone) {
      return lo + static_cast<std::uint64_t>(product >> 64);
    }
  }
}

}  // namespace qov
