// Voronoi refinements: one pass against the centroids of the assignment before the call; the new
// assignment is complete before any field is replaced.
#include "core/analysis/refinements.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/analysis/working_set.hpp"
#include "core/kernels/blas.hpp"
#include "core/kernels/ordered_dot.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {
namespace {

// Similarities of the listed items against the listed candidate centroids (one dense product),
// then for each item the candidate chosen by the last-of-equal-maxima rule, written to `out`.
void assign_group(const RowBlock& x, const RefinementWorkingSet& ws, const std::size_t* items,
                  std::size_t m, const std::vector<std::size_t>& candidates,
                  std::vector<std::uint64_t>& out) {
  const std::size_t c = candidates.size();
  if (c == 0) return;
  std::vector<float> rows(m * x.d);
  for (std::size_t j = 0; j < m; ++j) std::copy_n(x.row(items[j]), x.d, rows.data() + j * x.d);
  std::vector<float> cands(c * x.d);
  for (std::size_t j = 0; j < c; ++j) {
    std::copy_n(ws.centroids.row(candidates[j]), x.d, cands.data() + j * x.d);
  }
  std::vector<float> sims(m * c);
  blas::gemm_abt(m, c, x.d, rows.data(), cands.data(), sims.data());
  for (std::size_t j = 0; j < m; ++j) {
    out[items[j]] = ws.buckets.ids[candidates[last_best(sims.data() + j * c, c)]];
  }
}

std::uint64_t count_changed(const std::vector<std::uint64_t>& before,
                            const std::vector<std::uint64_t>& after) {
  const std::size_t n = std::min(before.size(), after.size());
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) changed += before[i] != after[i] ? 1 : 0;
  return changed;
}

}  // namespace

Status check_refinement_input(const DensityClassifier& clf, std::size_t n, std::size_t d) {
  QOV_RETURN_IF_ERROR(clf.check_fitted());
  if (d != clf.embedding_dim) {
    return invalid_value("Embedding dimension mismatch: expected " +
                         std::to_string(clf.embedding_dim) + ", got " + std::to_string(d));
  }
  if (n != clf.bucket_ids.size()) {
    return invalid_value("Embedding row count mismatch: expected the " +
                         std::to_string(clf.bucket_ids.size()) + " fitted items, got " +
                         std::to_string(n));
  }
  return Status::ok();
}

Result<std::uint64_t> voronoi_refine(DensityClassifier& clf, const RowBlock& x,
                                     std::uint32_t max_hamming_distance) {
  QOV_RETURN_IF_ERROR(check_refinement_input(clf, x.n, x.d));
  if (x.n == 0) return std::uint64_t{0};
  const std::size_t num_bits = clf.num_bits;
  const RefinementWorkingSet ws = build_working_set(x, clf.bucket_ids);
  const std::size_t u = ws.size();
  if (u <= 1) return std::uint64_t{0};
  std::vector<std::uint64_t> next(x.n, 0);

  if (max_hamming_distance < num_bits) {
    // Restricted search: each bucket's members against its Hamming neighbours.
    const std::size_t flips = std::min<std::size_t>(max_hamming_distance, 3);
    parallel_for(u, 1, [&](std::size_t b) {
      const std::vector<std::size_t> candidates =
          hamming_candidates(ws, ws.buckets.ids[b], num_bits, flips);
      assign_group(x, ws, ws.buckets.group(b), ws.buckets.group_size(b), candidates, next);
    });
  } else {
    // Full search over every bucket, one block of items at a time.
    for_each_similarity_block(x, ws.centroids,
                              [&](std::size_t first, std::size_t rows, const float* sims) {
                                parallel_for(rows, 64, [&](std::size_t r) {
                                  next[first + r] = ws.buckets.ids[last_best(sims + r * u, u)];
                                });
                              });
  }

  const std::uint64_t changed = count_changed(clf.bucket_ids, next);
  QOV_RETURN_IF_ERROR(check_interrupted());  // an interrupted search leaves `next` incomplete
  clf.assign_buckets(x, std::move(next));
  return changed;
}

Result<MarginOutcome> voronoi_refine_margin(DensityClassifier& clf, const RowBlock& x,
                                            std::uint32_t max_hamming_distance,
                                            float margin_threshold) {
  QOV_RETURN_IF_ERROR(check_refinement_input(clf, x.n, x.d));
  MarginOutcome out;
  if (x.n == 0 || !clf.hyperplanes) return out;
  const std::size_t num_bits = clf.num_bits;
  const std::vector<std::uint64_t>& bucket_ids = clf.bucket_ids;
  const Matrix& h = *clf.hyperplanes;
  const std::size_t k = h.rows;
  const std::vector<float> proj = project_rows(x, h);

  // Margin: the smallest absolute projection, as a running minimum from column 0.
  std::vector<float> margin(x.n, 0.0f);
  parallel_for(x.n, 1024, [&](std::size_t i) {
    if (k == 0) return;
    const float* p = proj.data() + i * k;
    float m = std::fabs(p[0]);
    for (std::size_t c = 1; c < k; ++c) {
      const float a = std::fabs(p[c]);
      if (a < m) m = a;
    }
    margin[i] = m;
  });
  for (std::size_t i = 0; i < x.n; ++i) out.checked += margin[i] < margin_threshold ? 1 : 0;
  if (out.checked == 0) return out;

  const RefinementWorkingSet ws = build_working_set(x, bucket_ids);
  const std::size_t u = ws.size();
  if (u <= 1) return out;
  const std::size_t flips = std::min<std::size_t>(max_hamming_distance, 2);
  std::vector<std::vector<std::size_t>> candidates(u);
  parallel_for(u, 1, [&](std::size_t b) {
    candidates[b] = hamming_candidates(ws, ws.buckets.ids[b], num_bits, flips);
  });

  std::vector<std::uint64_t> next(x.n);
  std::atomic<std::uint64_t> moved{0};
  parallel_for(x.n, 256, [&](std::size_t i) {
    const std::uint64_t old = bucket_ids[i];
    next[i] = old;
    if (!(margin[i] < margin_threshold)) return;
    const std::size_t b = ws.find(old);
    if (b >= u) return;
    // The first of equal maxima wins, so a tie with the own bucket keeps the item in place.
    float best = -std::numeric_limits<float>::infinity();
    std::uint64_t choice = old;
    for (std::size_t cand : candidates[b]) {
      const float s = dot_ordered(x.row(i), ws.centroids.row(cand), x.d);
      if (best < s) {
        best = s;
        choice = ws.buckets.ids[cand];
      }
    }
    next[i] = choice;
    if (choice != old) moved.fetch_add(1, std::memory_order_relaxed);
  });
  out.reassigned = moved.load();
  QOV_RETURN_IF_ERROR(check_interrupted());  // an interrupted search leaves `next` incomplete
  clf.assign_buckets(x, std::move(next));
  return out;
}

Result<std::uint64_t> voronoi_refine_adaptive(DensityClassifier& clf, const RowBlock& x) {
  QOV_RETURN_IF_ERROR(check_refinement_input(clf, x.n, x.d));
  if (x.n == 0) return std::uint64_t{0};
  const std::size_t len = std::min(clf.centroid_similarities.size(), clf.bucket_ids.size());
  // Radius from the item's fit: poor fits search wider.
  std::vector<std::uint8_t> radius(len);
  for (std::size_t i = 0; i < len; ++i) {
    const float s = clf.centroid_similarities[i];
    radius[i] = s < 0.5f ? 3 : (s < 0.7f ? 2 : 1);
  }
  const RefinementWorkingSet ws = build_working_set(x, clf.bucket_ids);
  const std::size_t u = ws.size();
  if (u <= 1) return std::uint64_t{0};

  // tables[r - 1][b]: every bucket within r differing bits of bucket b, ascending.
  std::vector<std::vector<std::size_t>> tables[3];
  for (auto& t : tables) t.resize(u);
  parallel_for(u, 8, [&](std::size_t b) {
    const std::uint64_t id = ws.buckets.ids[b];
    for (std::size_t j = 0; j < u; ++j) {
      const int distance = std::popcount(id ^ ws.buckets.ids[j]);
      for (int r = 1; r <= 3; ++r) {
        if (distance <= r) tables[r - 1][b].push_back(j);
      }
    }
  });

  // Items grouped by (bucket, radius): the members of a bucket split by radius, in item order.
  struct Group {
    std::size_t bucket;
    std::uint8_t radius;
    std::vector<std::size_t> items;
  };
  std::vector<Group> groups;
  for (std::size_t b = 0; b < u; ++b) {
    Group by_radius[3] = {{b, 1, {}}, {b, 2, {}}, {b, 3, {}}};
    const std::size_t* members = ws.buckets.group(b);
    for (std::size_t m = 0; m < ws.buckets.group_size(b); ++m) {
      if (members[m] < len) by_radius[radius[members[m]] - 1].items.push_back(members[m]);
    }
    for (Group& g : by_radius) {
      if (!g.items.empty()) groups.push_back(std::move(g));
    }
  }

  std::vector<std::uint64_t> next(x.n, 0);
  parallel_for(groups.size(), 1, [&](std::size_t g) {
    const Group& group = groups[g];
    assign_group(x, ws, group.items.data(), group.items.size(),
                 tables[group.radius - 1][group.bucket], next);
  });
  const std::uint64_t changed = count_changed(clf.bucket_ids, next);
  QOV_RETURN_IF_ERROR(check_interrupted());  // an interrupted search leaves `next` incomplete
  clf.assign_buckets(x, std::move(next));
  return changed;
}

}  // namespace qov
