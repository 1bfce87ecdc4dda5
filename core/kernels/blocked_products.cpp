#include "core/kernels/blocked_products.hpp"

#include <algorithm>

#include "core/kernels/blas.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {
namespace {

constexpr std::size_t kRowBlock = 2048;     // rows per task of a row-parallel product
constexpr std::size_t kReduceBlock = 8192;  // rows per partial result of a reduction

std::size_t blocks(std::size_t n, std::size_t size) {
  return (n + size - 1) / size;
}

// Sums per-block partial results of `width` floats in block order. Partials are computed on the
// pool in waves that hold at most about 64 MB of partials (but at least one per worker), which
// bounds memory without changing the order of the sums; small partials all fit in one wave.
template <class Partial>
std::vector<float> reduce_over_blocks(std::size_t n, std::size_t width, Partial partial) {
  std::vector<float> total(width, 0.0f);
  const std::size_t count = blocks(n, kReduceBlock);
  constexpr std::size_t kWaveFloats = std::size_t{16} << 20;
  const std::size_t wave = std::max({std::size_t{1}, kWaveFloats / std::max<std::size_t>(width, 1),
                                     static_cast<std::size_t>(worker_count())});
  std::vector<float> parts;
  for (std::size_t first = 0; first < count; first += wave) {
    if (interrupted()) break;  // the interrupted call discards the sum
    const std::size_t in_wave = std::min(wave, count - first);
    parts.assign(in_wave * width, 0.0f);
    parallel_for(in_wave, 1, [&](std::size_t w) {
      const std::size_t block = first + w;
      const std::size_t start = block * kReduceBlock;
      partial(start, std::min(kReduceBlock, n - start), parts.data() + w * width);
    });
    for (std::size_t w = 0; w < in_wave; ++w) {
      const float* p = parts.data() + w * width;
      if (first + w == 0) {
        std::copy_n(p, width, total.data());
      } else {
        for (std::size_t j = 0; j < width; ++j) total[j] += p[j];
      }
    }
  }
  return total;
}

}  // namespace

void product_abt(const float* a, std::size_t n, std::size_t k, const float* b, std::size_t m,
                 float* c) {
  if (n == 0 || m == 0) return;
  parallel_for(blocks(n, kRowBlock), 1, [&](std::size_t blk) {
    const std::size_t start = blk * kRowBlock;
    const std::size_t rows = std::min(kRowBlock, n - start);
    if (k == 0) {
      std::fill_n(c + start * m, rows * m, 0.0f);
    } else {
      blas::gemm_abt(rows, m, k, a + start * k, b, c + start * m);
    }
  });
}

void product_ab(const float* a, std::size_t n, std::size_t k, const float* b, std::size_t m,
                float* c) {
  if (n == 0 || m == 0) return;
  parallel_for(blocks(n, kRowBlock), 1, [&](std::size_t blk) {
    const std::size_t start = blk * kRowBlock;
    const std::size_t rows = std::min(kRowBlock, n - start);
    blas::gemm(false, false, rows, m, k, a + start * k, b, c + start * m);
  });
}

std::vector<float> product_atb(const float* a, std::size_t ka, const float* b, std::size_t kb,
                               std::size_t n) {
  if (ka == 0 || kb == 0) return std::vector<float>(ka * kb, 0.0f);
  return reduce_over_blocks(n, ka * kb, [&](std::size_t start, std::size_t rows, float* out) {
    blas::gemm(true, false, ka, kb, rows, a + start * ka, b + start * kb, out);
  });
}

std::vector<float> centred_gram(const float* x, std::size_t n, std::size_t d,
                                const std::vector<float>& mean) {
  if (d == 0) return {};
  return reduce_over_blocks(n, d * d, [&](std::size_t start, std::size_t rows, float* out) {
    std::vector<float> centred(rows * d);
    for (std::size_t i = 0; i < rows; ++i) {
      const float* r = x + (start + i) * d;
      float* o = centred.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) o[j] = r[j] - mean[j];
    }
    blas::gemm_ata(rows, d, centred.data(), 0.0f, out);
  });
}

}  // namespace qov
