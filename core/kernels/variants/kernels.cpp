// The CPU-dependent kernels, compiled once per variant with that variant's instruction-set flags
// (baseline x86-64, AVX2, AVX-512). Everything defined here lives in the variant's own namespace or
// has internal linkage: a function emitted under the same name by two variants would be merged by
// the linker, and a caller on an older CPU could end up running AVX-512 code. The build checks the
// compiled object for any symbol outside the variant's namespace.
//
// Only the register width changes between variants. Every sum keeps its fixed order, and the
// whole core is compiled without multiply-add contraction, so all variants agree bit for bit.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__AVX2__) || defined(__AVX512BW__) || defined(__F16C__)
#include <immintrin.h>
#endif

#include "core/kernels/kernel_table.hpp"
#include "core/kernels/simd.hpp"

#ifndef QOV_KERNEL_VARIANT
#error "QOV_KERNEL_VARIANT must name the variant being compiled"
#endif

#define QOV_KERNEL_STRING_INNER(x) #x
#define QOV_KERNEL_STRING(x) QOV_KERNEL_STRING_INNER(x)
#define QOV_KERNEL_NAMESPACE_INNER(x) variant_##x
#define QOV_KERNEL_NAMESPACE(x) QOV_KERNEL_NAMESPACE_INNER(x)

namespace qov::QOV_KERNEL_NAMESPACE(QOV_KERNEL_VARIANT) {
namespace {

using simd::load;
using simd::splat;
using simd::store;

// ---- The eight-lane dot products ------------------------------------------------------------

using Lanes8 = simd::Lanes<8>;

inline float fold8(const Lanes8& acc) {
  float s = acc[0];
  for (int j = 1; j < 8; ++j) s = s + acc[j];
  return s;
}

// One register of eight sums per row, the rows' dependent sums side by side. When `ahead` is
// given (R row pointers), those rows are fetched into the cache along the way, one 64-byte line
// of each per 16 values summed, so the next rows are there when their turn comes.
//
// With `Scaled`, row r's values are each multiplied by scale[r] before the product with the query:
// the same roundings as scoring a copy of the row scaled beforehand, without making the copy.
//
// With `keep`, the scaled values are also stored, row r's from keep + r * stride: rows scored
// against several queries are scaled once, and the others read the copy with the plain products.
template <int R, bool Scaled>
void dot8_rows_impl(const float* const* rows, const float* scale, const float* q, std::size_t m,
                    float* out, const float* const* ahead, float* keep = nullptr,
                    std::size_t stride = 0) {
  const std::size_t m8 = m & ~static_cast<std::size_t>(7);
  Lanes8 acc[R];
  Lanes8 factor[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = Lanes8{};
    if constexpr (Scaled) factor[r] = splat<Lanes8>(scale[r]);
  }
  for (std::size_t i = 0; i < m8; i += 8) {
    if (ahead != nullptr && (i & 15) == 0) {
      for (int r = 0; r < R; ++r) __builtin_prefetch(ahead[r] + i);
    }
    const Lanes8 qv = load<Lanes8>(q + i);
    for (int r = 0; r < R; ++r) {
      if constexpr (Scaled) {
        const Lanes8 v = load<Lanes8>(rows[r] + i) * factor[r];
        if (keep != nullptr) store(keep + r * stride + i, v);
        acc[r] = acc[r] + v * qv;
      } else {
        acc[r] = acc[r] + load<Lanes8>(rows[r] + i) * qv;
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    float s = fold8(acc[r]);
    for (std::size_t e = m8; e < m; ++e) {
      if constexpr (Scaled) {
        const float v = rows[r][e] * scale[r];
        if (keep != nullptr) keep[r * stride + e] = v;
        s = s + v * q[e];
      } else {
        s = s + rows[r][e] * q[e];
      }
    }
    out[r] = s;
  }
}

template <int R>
void dot8_rows(const float* const* rows, const float* q, std::size_t m, float* out,
               const float* const* ahead) {
  dot8_rows_impl<R, false>(rows, nullptr, q, m, out, ahead);
}

template <int R>
void dot8_rows_scaled(const float* const* rows, const float* scale, const float* q, std::size_t m,
                      float* out, const float* const* ahead) {
  dot8_rows_impl<R, true>(rows, scale, q, m, out, ahead);
}

template <int R>
void dot8_rows_scaled_keep(const float* const* rows, const float* scale, const float* q,
                           std::size_t m, float* out, const float* const* ahead, float* keep,
                           std::size_t stride) {
  dot8_rows_impl<R, true>(rows, scale, q, m, out, ahead, keep, stride);
}

// ---- Rows held as float16 values ------------------------------------------------------------

void widen_halves(const std::uint16_t* in, std::size_t count, float* out);

// Eight float16 values widened to float32, exactly.
[[gnu::always_inline]] inline Lanes8 widen8(const std::uint16_t* h) {
#if defined(__F16C__)
  const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  Lanes8 out;
  __builtin_memcpy(&out, &v, sizeof out);
  return out;
#else
  float f[8];
  widen_halves(h, 8, f);
  return load<Lanes8>(f);
#endif
}

// dot8_rows of rows stored as float16: each value is widened to the float32 it stands for and
// then summed exactly as dot8_rows sums a float32 row holding those values. `ahead` as for
// dot8_rows: one 64-byte line of each of those rows per 32 values summed. With `Scaled`, each
// widened value is multiplied by its row's factor first, as dot8_rows_scaled does.
template <int R, bool Scaled>
void dot8_rows_halves_impl(const std::uint16_t* const* rows, const float* scale, const float* q,
                           std::size_t m, float* out, const std::uint16_t* const* ahead,
                           float* keep = nullptr, std::size_t stride = 0) {
  const std::size_t m8 = m & ~static_cast<std::size_t>(7);
  Lanes8 acc[R];
  Lanes8 factor[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = Lanes8{};
    if constexpr (Scaled) factor[r] = splat<Lanes8>(scale[r]);
  }
  for (std::size_t i = 0; i < m8; i += 8) {
    if (ahead != nullptr && (i & 31) == 0) {
      for (int r = 0; r < R; ++r) __builtin_prefetch(ahead[r] + i);
    }
    const Lanes8 qv = load<Lanes8>(q + i);
    for (int r = 0; r < R; ++r) {
      if constexpr (Scaled) {
        const Lanes8 v = widen8(rows[r] + i) * factor[r];
        if (keep != nullptr) store(keep + r * stride + i, v);
        acc[r] = acc[r] + v * qv;
      } else {
        acc[r] = acc[r] + widen8(rows[r] + i) * qv;
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    float s = fold8(acc[r]);
    for (std::size_t e = m8; e < m; ++e) {
      float v;
      widen_halves(rows[r] + e, 1, &v);
      if constexpr (Scaled) {
        v = v * scale[r];
        if (keep != nullptr) keep[r * stride + e] = v;
        s = s + v * q[e];
      } else {
        s = s + v * q[e];
      }
    }
    out[r] = s;
  }
}

template <int R>
void dot8_rows_halves(const std::uint16_t* const* rows, const float* q, std::size_t m, float* out,
                      const std::uint16_t* const* ahead) {
  dot8_rows_halves_impl<R, false>(rows, nullptr, q, m, out, ahead);
}

template <int R>
void dot8_rows_halves_scaled(const std::uint16_t* const* rows, const float* scale, const float* q,
                             std::size_t m, float* out, const std::uint16_t* const* ahead) {
  dot8_rows_halves_impl<R, true>(rows, scale, q, m, out, ahead);
}

template <int R>
void dot8_rows_halves_scaled_keep(const std::uint16_t* const* rows, const float* scale,
                                  const float* q, std::size_t m, float* out,
                                  const std::uint16_t* const* ahead, float* keep,
                                  std::size_t stride) {
  dot8_rows_halves_impl<R, true>(rows, scale, q, m, out, ahead, keep, stride);
}

// ---- Query rows against packed reference panels ---------------------------------------------

// One panel is one register wide: 4 floats with SSE2, 8 with AVX, 16 with AVX-512.
#if defined(__AVX512F__)
constexpr std::size_t kLanes = 16;
#elif defined(__AVX__)
constexpr std::size_t kLanes = 8;
#else
constexpr std::size_t kLanes = 4;
#endif
using Vec = simd::Lanes<kLanes>;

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

void panel_dots(const float* packed, std::size_t panels, std::size_t d, const float* q,
                std::size_t q_stride, std::size_t count, float* out, std::size_t ld) {
  if (d == 0) {  // empty sums: every product is 0
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < panels * kLanes; ++j) out[i * ld + j] = 0.0f;
    }
    return;
  }
  // Reference panels are visited in groups small enough to stay in cache while the query rows
  // stream past them in quads.
  const std::size_t fit = (96 * 1024) / (d * kLanes * sizeof(float));
  const std::size_t group = fit > 2 ? fit : 2;
  for (std::size_t pb = 0; pb < panels; pb += group) {
    const std::size_t pe = panels - pb < group ? panels : pb + group;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const float* qr[4];
      float* orow[4];
      for (std::size_t r = 0; r < 4; ++r) {
        qr[r] = q + (i + r) * q_stride;
        orow[r] = out + (i + r) * ld;
      }
      rows_against_panels<4>(qr, orow, packed, pb, pe, d);
    }
    for (; i < count; ++i) {
      const float* qr[1] = {q + i * q_stride};
      float* orow[1] = {out + i * ld};
      rows_against_panels<1>(qr, orow, packed, pb, pe, d);
    }
  }
}

// ---- Rows side by side, one lane each ---------------------------------------------------------

// Each row's two sums are sequential, so speed comes only from running kRows rows at once, one
// per lane. Blocks of kRows columns are loaded row by row and transposed in registers, so each
// step adds one column of every row. AVX-512 runs eight rows too: its 16 x 16 transpose costs
// more than the wider registers gain.
#if defined(__AVX__)
constexpr std::size_t kRows = 8;
#else
constexpr std::size_t kRows = 4;
#endif
using RowVec = simd::Lanes<kRows>;

void dots_and_squared_norms(const float* const* rows, std::size_t n, const float* q, std::size_t m,
                            float* dq, float* rr) {
  for (std::size_t g = 0; g < n; g += kRows) {
    // A last, partial group repeats its last row; the extra lanes are dropped.
    const std::size_t count = n - g < kRows ? n - g : kRows;
    const float* r[kRows];
    for (std::size_t j = 0; j < kRows; ++j) r[j] = rows[g + (j < count ? j : count - 1)];
    // The next group's rows are fetched into the cache along the way, one 64-byte line of each
    // per 16 columns: candidate rows lie scattered over the corpus.
    const std::size_t after = g + kRows < n ? n - g - kRows : 0;
    const std::size_t next = after < kRows ? after : kRows;
    const float* const* ahead = rows + g + (next > 0 ? kRows : 0);
    RowVec aq = RowVec{};
    RowVec ar = RowVec{};
    std::size_t c = 0;
    for (; c + kRows <= m; c += kRows) {
      if ((c & 15) == 0) {
        for (std::size_t j = 0; j < next; ++j) __builtin_prefetch(ahead[j] + c);
      }
      RowVec col[kRows];
      for (std::size_t j = 0; j < kRows; ++j) col[j] = load<RowVec>(r[j] + c);
      simd::transpose<kRows>(col);
      for (std::size_t t = 0; t < kRows; ++t) {
        aq = aq + splat<RowVec>(q[c + t]) * col[t];
        ar = ar + col[t] * col[t];
      }
    }
    for (; c < m; ++c) {
      RowVec col;
      for (std::size_t j = 0; j < kRows; ++j) col[j] = r[j][c];
      aq = aq + splat<RowVec>(q[c]) * col;
      ar = ar + col * col;
    }
    for (std::size_t j = 0; j < count; ++j) {
      dq[g + j] = aq[j];
      rr[g + j] = ar[j];
    }
  }
}

// ---- Int8 rows against an int8 query -----------------------------------------------------------

// Several rows share each load of the query. With AVX2 and AVX-512BW the products come from
// vpmaddubsw, which multiplies unsigned by signed bytes: the query's magnitudes meet the row
// values carrying the query's signs, so each pair of products stays within 2 x 127 x 127 and
// never saturates its 16 bits; vpmaddwd against ones then widens the pairs to 32-bit sums. With
// VNNI one vpdpbusd takes four products into each 32-bit sum without saturating, so the query is
// offset instead, once for all rows: bytes q + 128 against the rows as stored give
// q.r + 128 x (sum of r), and the row's sum, given, is taken off. The sums wrap modulo 2^32 on the
// way, so the result is q.r exactly whenever q.r itself fits in 32 bits, as in every variant.
#if defined(__AVX512BW__)
// The sums of the sixteen lanes of four registers, side by side: pairs of registers are
// interleaved and added until each 128-bit quarter holds one partial sum of each register, then
// the quarters are added. (Integer sums: any order gives the same numbers.)
inline __m128i hsum4(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  const __m512i abcd =
      _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  const __m256i half =
      _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

template <std::size_t R>
void int8_group(const std::int8_t* const* rows, [[maybe_unused]] const std::int32_t* sums,
                const std::int8_t* q, std::size_t m, std::int32_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc[R];
  for (std::size_t r = 0; r < R; ++r) acc[r] = zero;
#if defined(__AVX512VNNI__)
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::size_t i = 0; i < m; i += 64) {
    const __m512i qo = _mm512_xor_si512(_mm512_loadu_si512(q + i), offset);  // q + 128, unsigned
    for (std::size_t r = 0; r < R; ++r) {
      acc[r] = _mm512_dpbusd_epi32(acc[r], qo, _mm512_loadu_si512(rows[r] + i));
    }
  }
  // 128 x sum, taken off modulo 2^32.
  std::uint32_t off[R];
  for (std::size_t r = 0; r < R; ++r) off[r] = static_cast<std::uint32_t>(sums[r]) << 7;
#else
  const __m512i ones = _mm512_set1_epi16(1);
  for (std::size_t i = 0; i < m; i += 64) {
    const __m512i qv = _mm512_loadu_si512(q + i);
    const __m512i qa = _mm512_abs_epi8(qv);
    const __mmask64 negative = _mm512_movepi8_mask(qv);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512i rv = _mm512_loadu_si512(rows[r] + i);
      const __m512i signed_rv = _mm512_mask_sub_epi8(rv, negative, zero, rv);
      const __m512i pairs = _mm512_maddubs_epi16(qa, signed_rv);
      acc[r] = _mm512_add_epi32(acc[r], _mm512_madd_epi16(pairs, ones));
    }
  }
  std::uint32_t off[R] = {};
#endif
  std::uint32_t total[R];
  if constexpr (R % 4 == 0) {
    for (std::size_t r = 0; r < R; r += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(total + r),
                       hsum4(acc[r], acc[r + 1], acc[r + 2], acc[r + 3]));
    }
  } else {
    // hsum4 adds as unsigned lanes: the sums may wrap on the way (see above), which
    // _mm512_reduce_add_epi32's signed additions would make undefined.
    for (std::size_t r = 0; r < R; ++r) {
      total[r] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hsum4(acc[r], zero, zero, zero)));
    }
  }
  for (std::size_t r = 0; r < R; ++r) out[r] = static_cast<std::int32_t>(total[r] - off[r]);
}
#elif defined(__AVX2__)
inline std::int32_t hsum(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1)));
}

template <std::size_t R>
void int8_group(const std::int8_t* const* rows, const std::int32_t*, const std::int8_t* q,
                std::size_t m, std::int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[R];
  for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < m; i += 32) {
    const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
    const __m256i qa = _mm256_abs_epi8(qv);
    for (std::size_t r = 0; r < R; ++r) {
      const __m256i rv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i));
      const __m256i pairs = _mm256_maddubs_epi16(qa, _mm256_sign_epi8(rv, qv));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(pairs, ones));
    }
  }
  for (std::size_t r = 0; r < R; ++r) out[r] = hsum(acc[r]);
}
#else
template <std::size_t R>
void int8_group(const std::int8_t* const* rows, const std::int32_t*, const std::int8_t* q,
                std::size_t m, std::int32_t* out) {
  std::int32_t acc[R] = {};
  for (std::size_t i = 0; i < m; ++i) {
    const std::int32_t qi = q[i];
    for (std::size_t r = 0; r < R; ++r) acc[r] += qi * std::int32_t{rows[r][i]};
  }
  for (std::size_t r = 0; r < R; ++r) out[r] = acc[r];
}
#endif

// Rows summed side by side (eight were slower than four with AVX-512 too).
constexpr std::size_t kInt8Rows = 4;

// Candidate rows lie in runs (one run per leaf) scattered over the codes: when asked, the next
// group of rows is fetched into the cache while a group is summed.
void int8_dots(const std::int8_t* const* rows, const std::int32_t* sums, std::size_t n,
               const std::int8_t* q, std::size_t m, std::int32_t* out, bool fetch) {
  std::size_t j = 0;
  for (; j + kInt8Rows <= n; j += kInt8Rows) {
    if (fetch) {
      for (std::size_t r = j + kInt8Rows; r < std::min(n, j + 2 * kInt8Rows); ++r) {
        for (std::size_t i = 0; i < m; i += 64) __builtin_prefetch(rows[r] + i);
      }
    }
    int8_group<kInt8Rows>(rows + j, sums + j, q, m, out + j);
  }
  for (; j < n; ++j) int8_group<1>(rows + j, sums + j, q, m, out + j);
}

// ---- Scores above a floor ----------------------------------------------------------------------

// The values of v[0..n) above `floor`, in order, written to out (room for n); returns how many.
// AVX-512 compresses sixteen at a time; otherwise every value is written and kept by advancing
// the count, without a branch on the comparison.
std::size_t int32_above(const std::int32_t* v, std::size_t n, std::int32_t floor,
                        std::int32_t* out) {
  std::size_t held = 0;
  std::size_t i = 0;
#if defined(__AVX512F__)
  const __m512i f = _mm512_set1_epi32(floor);
  for (; i + 16 <= n; i += 16) {
    const __m512i x = _mm512_loadu_si512(v + i);
    const __mmask16 above = _mm512_cmpgt_epi32_mask(x, f);
    if (above == 0) continue;
    _mm512_mask_compressstoreu_epi32(out + held, above, x);
    held += static_cast<std::size_t>(__builtin_popcount(above));
  }
#endif
  for (; i < n; ++i) {
    out[held] = v[i];
    held += v[i] > floor ? 1 : 0;
  }
  return held;
}

// ---- Routing costs ----------------------------------------------------------------------------

// Children side by side, sixteen at a time: for each bit from 0 upwards, every child whose bit
// disagrees adds the bit's magnitude, the others keep their sum (as if they added +0: a sum that
// starts at +0 and only adds absolute values is never -0, so +0 would leave it as it is). Each
// lane is therefore the one-child sum bit for bit.
constexpr std::size_t kCostLanes = 16;

void routing_costs(const float* magnitude, std::size_t bits, std::uint64_t positive,
                   const std::uint64_t* bucket_ids, std::size_t count, float* out) {
  const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  const std::size_t low_bits = std::min<std::size_t>(bits, 32);
  for (std::size_t c = 0; c < count; c += kCostLanes) {
    const std::size_t n = std::min(kCostLanes, count - c);
    // The disagreeing bits of each child, in two 32-bit halves.
    alignas(64) std::uint32_t lo[kCostLanes] = {};
    alignas(64) std::uint32_t hi[kCostLanes] = {};
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t d = (positive ^ bucket_ids[c + r]) & mask;
      lo[r] = static_cast<std::uint32_t>(d);
      hi[r] = static_cast<std::uint32_t>(d >> 32);
    }
    alignas(64) float cost[kCostLanes];
#if defined(__AVX512F__)
    __m512 sum = _mm512_setzero_ps();
    const __m512i low = _mm512_load_si512(lo);
    const __m512i high = _mm512_load_si512(hi);
    for (std::size_t j = 0; j < low_bits; ++j) {
      const __mmask16 differ =
          _mm512_test_epi32_mask(low, _mm512_set1_epi32(static_cast<int>(1u << j)));
      sum = _mm512_mask_add_ps(sum, differ, sum, _mm512_set1_ps(magnitude[j]));
    }
    for (std::size_t j = 32; j < bits; ++j) {
      const __mmask16 differ =
          _mm512_test_epi32_mask(high, _mm512_set1_epi32(static_cast<int>(1u << (j - 32))));
      sum = _mm512_mask_add_ps(sum, differ, sum, _mm512_set1_ps(magnitude[j]));
    }
    _mm512_store_ps(cost, sum);
#else
    for (std::size_t r = 0; r < kCostLanes; ++r) cost[r] = 0.0f;
    for (std::size_t j = 0; j < low_bits; ++j) {
      const float a = magnitude[j];
      for (std::size_t r = 0; r < kCostLanes; ++r) {
        cost[r] = cost[r] + (((lo[r] >> j) & 1u) != 0 ? a : 0.0f);
      }
    }
    for (std::size_t j = 32; j < bits; ++j) {
      const float a = magnitude[j];
      for (std::size_t r = 0; r < kCostLanes; ++r) {
        cost[r] = cost[r] + (((hi[r] >> (j - 32)) & 1u) != 0 ? a : 0.0f);
      }
    }
#endif
    std::copy_n(cost, n, out + c);
  }
}

// ---- Sums of rows ----------------------------------------------------------------------------

// Elementwise, so the loop runs as wide as the variant's registers without changing any sum.
void add_scaled_row(const float* row, float scale, std::size_t d, double* sum) {
  for (std::size_t j = 0; j < d; ++j) sum[j] += static_cast<double>(row[j] * scale);
}

// ---- Float16 widening ------------------------------------------------------------------------

// Written without branches so that the loop runs as wide as the variant's registers: every case
// is computed and the right one selected. Integer arithmetic and one exact multiplication, so
// every variant gives the same bits.
void widen_halves(const std::uint16_t* in, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t h = in[i];
    const std::uint32_t magnitude = h & 0x7fffu;
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    // Normal numbers: rebias the exponent from 15 to 127.
    const std::uint32_t normal = (magnitude << 13) + (112u << 23);
    // Infinities and NaNs: all-ones exponent, the payload moved to the top of the wider mantissa.
    const std::uint32_t special = (magnitude << 13) | 0x7f800000u;
    // Zeros and subnormals: mantissa * 2^-24, a normal (or zero) binary32 value, computed exactly.
    const auto small = std::bit_cast<std::uint32_t>(static_cast<float>(magnitude) * 0x1p-24f);
    const std::uint32_t bits =
        magnitude >= 0x7c00u ? special : (magnitude < 0x400u ? small : normal);
    out[i] = std::bit_cast<float>(bits | sign);
  }
}

}  // namespace

extern const KernelTable kTable;
const KernelTable kTable = {
    .name = QOV_KERNEL_STRING(QOV_KERNEL_VARIANT),
    .dot8_rows4 = &dot8_rows<4>,
    .dot8_rows8 = &dot8_rows<8>,
    .dot8_rows4_scaled = &dot8_rows_scaled<4>,
    .dot8_rows8_scaled = &dot8_rows_scaled<8>,
    .dot8_rows4_halves = &dot8_rows_halves<4>,
    .dot8_rows8_halves = &dot8_rows_halves<8>,
    .dot8_rows4_halves_scaled = &dot8_rows_halves_scaled<4>,
    .dot8_rows8_halves_scaled = &dot8_rows_halves_scaled<8>,
    .dot8_rows8_scaled_keep = &dot8_rows_scaled_keep<8>,
    .dot8_rows8_halves_scaled_keep = &dot8_rows_halves_scaled_keep<8>,
    .panel_lanes = kLanes,
    .panel_dots = &panel_dots,
    .dots_and_squared_norms = &dots_and_squared_norms,
    .int8_dots = &int8_dots,
    .routing_costs = &routing_costs,
    .int32_above = &int32_above,
    .add_scaled_row = &add_scaled_row,
    .widen_halves = &widen_halves,
};

}  // namespace qov::QOV_KERNEL_NAMESPACE(QOV_KERNEL_VARIANT)
