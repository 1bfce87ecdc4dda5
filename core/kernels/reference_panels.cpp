#include "core/kernels/reference_panels.hpp"

#include <algorithm>

#include "core/kernels/simd.hpp"

namespace qov {
namespace {

#if defined(__AVX512F__)
constexpr std::size_t kLanes = 16;
#else
constexpr std::size_t kLanes = 8;
#endif
using Vec = simd::Lanes<kLanes>;
using simd::load;
using simd::splat;
using simd::store;

// One tile: R query rows against two panels. Each accumulator lane is one (query, reference) sum.
template <std::size_t R>
inline void tile2(const float* const* q, const float* p0, const float* p1, std::size_t d,
                  float* const* out, std::size_t col) {
  Vec acc0[R];
  Vec acc1[R];
  for (std::size_t r = 0; r < R; ++r) acc0[r] = acc1[r] = Vec{};
  for (std::size_t t = 0; t < d; ++t) {
    const Vec b0 = load<Vec>(p0 + t * kLanes);
    const Vec b1 = load<Vec>(p1 + t * kLanes);
    for (std::size_t r = 0; r < R; ++r) {
      const Vec a = splat<Vec>(q[r][t]);
      acc0[r] = acc0[r] + a * b0;
      acc1[r] = acc1[r] + a * b1;
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    store(out[r] + col, acc0[r]);
    store(out[r] + col + kLanes, acc1[r]);
  }
}

template <std::size_t R>
inline void tile1(const float* const* q, const float* p0, std::size_t d, float* const* out,
                  std::size_t col) {
  Vec acc[R];
  for (std::size_t r = 0; r < R; ++r) acc[r] = Vec{};
  for (std::size_t t = 0; t < d; ++t) {
    const Vec b0 = load<Vec>(p0 + t * kLanes);
    for (std::size_t r = 0; r < R; ++r) acc[r] = acc[r] + splat<Vec>(q[r][t]) * b0;
  }
  for (std::size_t r = 0; r < R; ++r) store(out[r] + col, acc[r]);
}

template <std::size_t R>
void rows_against_panels(const float* const* q, float* const* out, const float* packed,
                         std::size_t panel_begin, std::size_t panel_end, std::size_t d) {
  const std::size_t panel_size = d * kLanes;
  std::size_t p = panel_begin;
  for (; p + 2 <= panel_end; p += 2) {
    tile2<R>(q, packed + p * panel_size, packed + (p + 1) * panel_size, d, out, p * kLanes);
  }
  if (p < panel_end) tile1<R>(q, packed + p * panel_size, d, out, p * kLanes);
}

}  // namespace

std::size_t ReferencePanels::lanes() {
  return kLanes;
}

ReferencePanels::ReferencePanels(const RowBlock& x, const std::vector<std::size_t>& rows)
    : rows_(rows.size()), d_(x.d), panels_((rows.size() + kLanes - 1) / kLanes) {
  packed_.assign(panels_ * d_ * kLanes, 0.0f);
  for (std::size_t j = 0; j < rows_; ++j) {
    const float* src = x.row(rows[j]);
    float* dst = packed_.data() + (j / kLanes) * d_ * kLanes + (j % kLanes);
    for (std::size_t t = 0; t < d_; ++t) dst[t * kLanes] = src[t];
  }
}

void ReferencePanels::dots(const RowBlock& q, std::size_t first, std::size_t count, float* out,
                           std::size_t ld) const {
  if (d_ == 0) {  // empty sums: every product is 0
    for (std::size_t i = 0; i < count; ++i) std::fill_n(out + i * ld, padded_rows(), 0.0f);
    return;
  }
  // Reference panels are visited in groups small enough to stay in cache while the query rows
  // stream past them in quads.
  const std::size_t group = std::max<std::size_t>(2, (96 * 1024) / (d_ * kLanes * sizeof(float)));
  for (std::size_t pb = 0; pb < panels_; pb += group) {
    const std::size_t pe = std::min(panels_, pb + group);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const float* qr[4];
      float* orow[4];
      for (std::size_t r = 0; r < 4; ++r) {
        qr[r] = q.row(first + i + r);
        orow[r] = out + (i + r) * ld;
      }
      rows_against_panels<4>(qr, orow, packed_.data(), pb, pe, d_);
    }
    for (; i < count; ++i) {
      const float* qr[1] = {q.row(first + i)};
      float* orow[1] = {out + i * ld};
      rows_against_panels<1>(qr, orow, packed_.data(), pb, pe, d_);
    }
  }
}

}  // namespace qov
