#include "core/search/compressed_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include "core/kernels/dispatch.hpp"
#include "core/kernels/lane_dot.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

namespace {

constexpr std::size_t kPad = 64;  // the widest int8 kernel's bytes per step
constexpr float kLevels = 127.0f;

// v rounded to the nearest integer (ties to even) and clamped to [-127, 127]; 0 when not finite.
// Clamped first, then rounded by adding and taking off 1.5 x 2^23, which leaves the nearest
// integer in the default rounding mode for any |v| below 2^22: what nearbyint gives, without a
// library call per value, so that the loops over a row run side by side.
std::int8_t code_of(float v) {
  constexpr float kRound = 12582912.0f;  // 1.5 x 2^23
  if (!std::isfinite(v)) return 0;
  const float r = (std::clamp(v, -kLevels, kLevels) + kRound) - kRound;
  return static_cast<std::int8_t>(r);
}

// Working memory of one worker, reused from query to query.
struct CompressedScratch {
  std::vector<std::int8_t, HugePageAllocator<std::int8_t>> query;  // on cache lines
  std::vector<const std::int8_t*> rows;
  std::vector<std::int32_t> sums;
  std::vector<std::int32_t> approx;
  std::vector<std::size_t> order;
  std::vector<std::int32_t> values;
};

thread_local CompressedScratch t_scratch;

constexpr std::size_t kGroup = 8;

// Scores the listed candidates exactly, eight rows side by side, offering them in list order.
// While a group is summed, the next group's rows are fetched into the cache: short-listed rows lie
// scattered over the corpus.
void score_exact(const float* corpus, std::size_t dim, const float* q,
                 std::span<const RowCandidate> c, const std::size_t* pick, std::size_t count,
                 TopK& best) {
  auto group = [&](std::size_t i, const float** rows) {
    const std::size_t n = std::min(kGroup, count - i);
    for (std::size_t r = 0; r < kGroup; ++r) {
      const std::size_t at = i + std::min(r, n - 1);
      rows[r] = corpus + c[pick == nullptr ? at : pick[at]].row * dim;
    }
  };
  const float* rows[kGroup];
  const float* next[kGroup];
  if (count > 0) group(0, rows);
  for (std::size_t i = 0; i < count; i += kGroup) {
    const std::size_t n = std::min(kGroup, count - i);
    const bool more = i + kGroup < count;
    if (more) group(i + kGroup, next);
    float s[kGroup];
    if (n > 4) {
      dot8_rows<8>(rows, q, dim, s, more ? next : nullptr);
    } else {
      dot8_rows<4>(rows, q, dim, s, more ? next : nullptr);
    }
    for (std::size_t r = 0; r < n; ++r) {
      best.offer(s[r], c[pick == nullptr ? i + r : pick[i + r]].id);
    }
    if (more) std::copy_n(next, kGroup, rows);
  }
}

}  // namespace

std::size_t int8_shortlist(std::size_t k) {
  return std::max<std::size_t>(2 * k, 16);
}

Int8Rows Int8Rows::quantise(const float* rows, std::size_t n, std::size_t dim) {
  Int8Rows out;
  out.n_ = n;
  out.dim_ = dim;
  out.stride_ = (dim + kPad - 1) / kPad * kPad;
  out.scale_.assign(dim, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float* x = rows + i * dim;
    for (std::size_t j = 0; j < dim; ++j) {
      const float a = std::fabs(x[j]);
      if (a > out.scale_[j]) out.scale_[j] = a;  // NaN never counts
    }
  }
  std::vector<float> inverse(dim, 0.0f);
  for (std::size_t j = 0; j < dim; ++j) {
    if (std::isfinite(out.scale_[j]) && out.scale_[j] > 0.0f) {
      inverse[j] = kLevels / out.scale_[j];
      out.scale_[j] = out.scale_[j] / kLevels;
    } else {
      out.scale_[j] = 0.0f;
    }
  }
  out.codes_.assign(n * out.stride_, 0);
  out.sums_.assign(n, 0);
  std::int8_t* codes = out.codes_.data();
  std::int32_t* sums = out.sums_.data();
  const std::size_t stride = out.stride_;
  parallel_for(n, 1024, [&](std::size_t i) {
    const float* x = rows + i * dim;
    std::int8_t* c = codes + i * stride;
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      c[j] = code_of(x[j] * inverse[j]);
      sum += c[j];
    }
    sums[i] = sum;
  });
  return out;
}

void Int8Rows::quantise_query(const float* q, std::int8_t* out) const {
  std::fill_n(out, stride_, std::int8_t{0});
  float top = 0.0f;
  for (std::size_t j = 0; j < dim_; ++j) {
    const float w = q[j] * scale_[j];
    if (std::isfinite(w) && std::fabs(w) > top) top = std::fabs(w);
  }
  if (!(top > 0.0f) || !std::isfinite(top)) return;
  const float inverse = kLevels / top;
  for (std::size_t j = 0; j < dim_; ++j) out[j] = code_of((q[j] * scale_[j]) * inverse);
}

void score_compressed(const Int8Rows& codes, const float* corpus, std::size_t dim, const float* q,
                      const std::vector<RowCandidate>& candidates, std::size_t k, TopK& best) {
  const std::size_t count = candidates.size();
  if (count <= int8_shortlist(k)) {
    score_exact(corpus, dim, q, candidates, nullptr, count, best);
    return;
  }
  CompressedScratch& w = t_scratch;
  w.query.resize(codes.stride());
  codes.quantise_query(q, w.query.data());
  w.rows.resize(count);
  w.sums.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    w.rows[i] = codes.row(candidates[i].row);
    w.sums[i] = codes.sum(candidates[i].row);
  }
  w.approx.resize(count);
  kernels().int8_dots(w.rows.data(), w.sums.data(), count, w.query.data(), codes.stride(),
                      w.approx.data(), true);
  // The short list is re-scored in scoring order, so equal exact scores keep the exact
  // searcher's order among the kept candidates.
  shortlist_places(w.approx, int8_shortlist(k), w.order, w.values);
  score_exact(corpus, dim, q, candidates, w.order.data(), w.order.size(), best);
}

void shortlist_places(std::span<const std::int32_t> approx, std::size_t keep,
                      std::vector<std::size_t>& places, std::vector<std::int32_t>& values) {
  const std::size_t count = approx.size();
  places.clear();
  if (count <= keep) {
    for (std::size_t i = 0; i < count; ++i) places.push_back(i);
    return;
  }
  if (keep == 0) return;
  // The keep-th highest score (the cut), repeats counted. `values` gathers the scores that may
  // reach it: the first keep, then every score above `floor`, the keep-th highest gathered so far
  // (a lower bound of the cut), a chunk of kChunk scores at a time. Once it holds over
  // (kSpare - 1) x keep it is cut back to its keep highest, which raises the floor; whatever falls
  // at or below the floor has keep scores at least as high before it.
  constexpr std::size_t kRun = 16;
  constexpr std::size_t kSpare = 4;
  const std::size_t chunk = keep;
  const std::int32_t* v = approx.data();
  auto any_in_run = [v](std::size_t i, std::size_t end, auto passes) {
    std::int32_t found = 0;
    for (std::size_t j = i; j < end; ++j) found += passes(v[j]) ? 1 : 0;
    return found != 0;
  };
  values.resize(kSpare * keep + chunk);
  std::size_t held = keep;
  auto keep_highest = [&] {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                     values.begin() + static_cast<std::ptrdiff_t>(held), std::greater<>());
    held = keep;
    return values[keep - 1];
  };
  std::copy_n(v, keep, values.begin());
  std::int32_t floor = *std::min_element(values.begin(), values.begin() + keep);
  const KernelTable& k = kernels();
  for (std::size_t i = keep; i < count; i += chunk) {
    const std::size_t n = std::min(chunk, count - i);
    held += k.int32_above(v + i, n, floor, values.data() + held);
    if (held > (kSpare - 1) * keep) floor = keep_highest();
  }
  const std::int32_t cut = keep_highest();
  // Every score above the cut is among the keep kept; as many equal to it are taken as there is
  // room for, the first in place order.
  std::size_t above = 0;
  for (std::size_t i = 0; i < keep; ++i) above += values[i] > cut ? 1 : 0;
  std::size_t equal = keep - above;
  places.resize(keep + kRun);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count && taken < keep; i += kRun) {
    const std::size_t end = std::min(count, i + kRun);
    if (!any_in_run(i, end, [cut](std::int32_t x) { return x >= cut; })) continue;
    for (std::size_t j = i; j < end; ++j) {
      const bool tie = v[j] == cut && equal > 0;
      places[taken] = j;
      taken += v[j] > cut || tie ? 1 : 0;
      equal -= tie ? 1 : 0;
    }
  }
  places.resize(taken);
}

namespace {

std::uint64_t shortlist_key(std::int32_t score, std::uint32_t place) {
  const std::uint32_t biased = static_cast<std::uint32_t>(score) ^ 0x80000000u;
  return std::uint64_t{biased} << 32 | static_cast<std::uint32_t>(~place);
}

std::int32_t key_score(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u);
}

}  // namespace

void Shortlists::reset(std::size_t queries, std::size_t keep, std::size_t most) {
  keep_ = keep;
  // A list that can hold every score it is offered is never cut.
  room_ = std::min(4 * std::max<std::size_t>(keep, 1), most) + kMaxRun;
  keys_.resize(queries * room_);
  held_.assign(queries, 0);
  floor_key_.assign(queries, 0);
  floor_score_.assign(queries, std::numeric_limits<std::int32_t>::min());
}

void Shortlists::admit(std::size_t j, const std::int32_t* scores, std::size_t n,
                       std::uint32_t first) {
  if (keep_ == 0) return;
  std::uint64_t* keys = keys_.data() + j * room_;
  std::size_t held = held_[j];
  const std::uint64_t above = floor_key_[j];
  // Every key is written and only those above the floor are kept: which ones pass is as good as
  // random, so a branch per score would be mispredicted about as often as taken. The room holds
  // a whole run past the keys held (the cut below keeps it so).
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t key = shortlist_key(scores[r], first + static_cast<std::uint32_t>(r));
    keys[held] = key;
    held += key > above ? 1 : 0;
  }
  held_[j] = static_cast<std::uint32_t>(held);
  if (held + kMaxRun > room_) {
    held_[j] = static_cast<std::uint32_t>(cut(j));
    floor_key_[j] = keys[keep_ - 1];
    floor_score_[j] = key_score(keys[keep_ - 1]);
  }
}

// Cuts query j's keys back to the keep_ greatest (when it holds more); returns how many remain.
std::size_t Shortlists::cut(std::size_t j) {
  std::uint64_t* keys = keys_.data() + j * room_;
  const std::size_t held = held_[j];
  if (held <= keep_) return held;
  std::nth_element(keys, keys + keep_ - 1, keys + held, std::greater<>());
  return keep_;
}

void Shortlists::places(std::size_t j, std::vector<std::size_t>& out) {
  const std::uint64_t* keys = keys_.data() + j * room_;
  const std::size_t held = cut(j);
  out.resize(held);
  for (std::size_t i = 0; i < held; ++i) out[i] = static_cast<std::uint32_t>(~keys[i]);
  std::sort(out.begin(), out.end());
}

void score_candidates(const float* corpus, std::size_t dim, const float* q,
                      std::span<const RowCandidate> candidates, TopK& best) {
  score_exact(corpus, dim, q, candidates, nullptr, candidates.size(), best);
}

}  // namespace qov
