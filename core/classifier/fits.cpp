// Fits that replace the default two-stage construction of the hyperplanes. Each ends with the
// shared finishing steps (DensityClassifier::finish_fit).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/checked_size.hpp"
#include "core/classifier/classifier.hpp"
#include "core/kernels/blas.hpp"
#include "core/kernels/blocked_products.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"
#include "core/lsh/buckets.hpp"

namespace qov {

Status DensityClassifier::fit_raw_pca_flat(const RowBlock& x) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), x.n, x.d};
  PcaResult pca;
  // PCA needs more rows than bits; with n <= num_bits, e.g. 10 rows at 14 bits, random hyperplanes
  // from the classifier's seed are used and the variance share and eigenvalues come from a default
  // PcaResult.
  if (x.n > num_bits) {
    pca = compute_pca_flat(xn, num_bits);
  } else {
    ChaCha8 g = generator_from_seed(seed);
    pca.hyperplanes = generate_random_hyperplanes(embedding_dim, g, num_bits);
  }
  std::vector<std::uint64_t> ids = hash_embeddings(xn, pca.hyperplanes);
  hyperplanes = std::move(pca.hyperplanes);
  stage1_variance_explained = pca.variance_share;
  eigenvalues = std::move(pca.eigenvalues);
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

Status DensityClassifier::fit_with_hyperplanes_flat(const RowBlock& x, const RowBlock& planes) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  if (planes.d != x.d) {
    return invalid_value("Hyperplane dimension mismatch: expected " + std::to_string(x.d) +
                         ", got " + std::to_string(planes.d));
  }
  if (planes.n > kMaxBits) {
    return invalid_value("Too many hyperplanes: got " + std::to_string(planes.n) +
                         " rows, a bucket id holds at most 64");
  }
  // The borrowed planes are copied into an owned matrix because the classifier keeps them after
  // the call returns.
  Matrix m(planes.n, planes.d);
  std::copy_n(planes.data, planes.n * planes.d, m.data.data());
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), x.n, x.d};
  std::vector<std::uint64_t> ids = hash_embeddings(xn, m);
  hyperplanes = std::move(m);
  // The depth follows the number of supplied planes, one bit per plane, and the variance share is
  // 0 because no PCA ran.
  num_bits = planes.n;
  stage1_variance_explained = 0.0f;
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

namespace {

// The rows of x listed in `items`, copied in list order into a contiguous block.
std::vector<float> gather_rows(const RowBlock& x, const std::size_t* items, std::size_t count) {
  std::vector<float> out(count * x.d);
  for (std::size_t j = 0; j < count; ++j) {
    std::copy_n(x.row(items[j]), x.d, out.data() + j * x.d);
  }
  return out;
}

Error too_few_directions(const char* fit, std::size_t rows, std::size_t num_bits) {
  return invalid_value(std::string(fit) + " needs " + std::to_string(num_bits) +
                       " hyperplanes, but the PCA yields only " + std::to_string(rows) +
                       " (embedding_dim is smaller than num_bits)");
}

// One ensemble noise value, uniform in [-0.01, 0.01): the top 23 bits of the next word as a
// fraction, scaled and shifted in float32; values that round up to 0.01 are drawn again.
float draw_perturbation(ChaCha8& g) {
  for (;;) {
    // u runs over [0, 1) in steps of 2^-23; for u close to 1 the float32 result rounds up to 0.01,
    // which the loop draws again.
    const float u = static_cast<float>(g.next_u32() >> 9) * 0x1.0p-23f;
    const float e = u * 0.02f + -0.01f;
    if (e < 0.01f) return e;
  }
}

}  // namespace

Status DensityClassifier::fit_itq_flat(const RowBlock& x, std::size_t max_iterations) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  const std::size_t c = num_bits;
  // The bit and finiteness checks apply only when rotations will run; with zero iterations R stays
  // the identity and the fit hashes with the stage-1 planes after the rows are rescaled.
  if (max_iterations > 0) {
    if (c == 0) return invalid_value("ITQ needs at least one bit when max_iterations >= 1");
    // The scan runs over the caller's raw values, and the row is found by division: with d = 4,
    // element 9 is reported as row 2.
    for (std::size_t i = 0; i < x.n * x.d; ++i) {
      if (!std::isfinite(x.data[i])) {
        return invalid_value("ITQ needs finite embeddings: row " + std::to_string(i / x.d) +
                             " holds a NaN or infinite value");
      }
    }
  }
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), x.n, x.d};
  Stage1Hyperplanes stage1 = stage1_hyperplanes(xn, two_stage_config(), seed);
  const Matrix& h = stage1.hyperplanes;
  // Stage 1 can return fewer planes than bits, for example when embedding_dim is smaller than
  // num_bits, and the rotation needs exactly c of them.
  if (h.rows != c) return too_few_directions("fit_itq", h.rows, c);

  // V = X H^T; R starts as the identity.
  const std::vector<float> v = project_rows(xn, h);
  std::vector<float> r(c * c, 0.0f);
  for (std::size_t i = 0; i < c; ++i) r[i * c + i] = 1.0f;
  std::vector<float> z(x.n * c);
  std::vector<float> b(x.n * c);
  std::vector<float> corr;
  std::vector<float> sing(c);
  std::vector<float> u(c * c);
  std::vector<float> yt(c * c);
  for (std::size_t it = 0; it < max_iterations; ++it) {
    // The interrupt is checked once per rotation, before its products.
    QOV_RETURN_IF_ERROR(check_interrupted());
    product_ab(v.data(), x.n, c, r.data(), c, z.data());
    // Each projected value becomes a sign code, with an exact 0 counted as +1.
    for (std::size_t i = 0; i < z.size(); ++i) b[i] = z[i] >= 0.0f ? 1.0f : -1.0f;
    // corr is the c x c product V^T B, which the SVD below factors.
    corr = product_atb(v.data(), c, b.data(), c, x.n);
    if (!blas::svd_square(c, corr.data(), sing.data(), u.data(), yt.data())) {
      return invalid_value(
          "ITQ rotation failed: the singular value decomposition did not converge");
    }
    // The rotation for the next iteration is U times Y^T, overwriting R in place.
    blas::gemm(false, false, c, c, c, u.data(), yt.data(), r.data());
  }

  // F = R^T H, each row rescaled to unit length.
  Matrix f(c, x.d);
  // F = R^T H gives c rotated planes of width d; rescaling each row to unit length follows.
  blas::gemm(true, false, c, x.d, c, r.data(), h.data.data(), f.data.data());
  for (std::size_t row = 0; row < c; ++row) normalise_into(f.row(row), x.d, f.row(row));

  std::vector<std::uint64_t> ids = hash_embeddings(xn, f);
  hyperplanes = std::move(f);
  stage1_variance_explained = stage1.variance_share;
  eigenvalues = std::move(stage1.eigenvalues);
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

Result<std::uint64_t> DensityClassifier::fit_ensemble_flat(const RowBlock& x,
                                                           std::size_t num_seeds) {
  // Only the base checks run, since this fit fills stability from its own votes rather than from
  // compute_scores.
  QOV_RETURN_IF_ERROR(check_embeddings(x.n, x.d));
  // Every item's votes are kept together: n x num_seeds ids.
  QOV_ASSIGN_OR_RETURN(const std::size_t vote_count,
                       array_elements<std::uint64_t>(x.n, num_seeds, "fit_ensemble"));
  // With no hashings the classifier is marked fitted and 0 changed items are returned, and every
  // stored output keeps its previous value.
  if (num_seeds == 0) {
    fitted = true;
    return std::uint64_t{0};
  }
  const std::size_t n = x.n;
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), n, x.d};
  Stage1Hyperplanes stage1 = stage1_hyperplanes(xn, two_stage_config(), seed);
  const Matrix& h = stage1.hyperplanes;
  // A single hashing uses the stage-1 planes as they are, so fewer planes than num_bits are only
  // refused when perturbed copies will be built.
  if (num_seeds >= 2 && h.rows < num_bits) {
    return too_few_directions("fit_ensemble", h.rows, num_bits);
  }

  // ids of hashing g for item i at [i * s + g]: each item's votes sit together.
  const std::size_t s = num_seeds;
  std::vector<std::uint64_t> votes(vote_count);
  for (std::size_t g = 0; g < s; ++g) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    // Hashing 0 uses the stage-1 planes unchanged; each later hashing perturbs a fresh copy with a
    // generator seeded from seed + 1000 * g, e.g. seed 31 and g = 2 give 2031.
    Matrix set = h;
    if (g >= 1) {
      ChaCha8 gen = generator_from_seed(seed + 1000 * static_cast<std::uint64_t>(g));
      for (std::size_t row = 0; row < num_bits; ++row) {
        float* p = set.row(row);
        // Noise is added to every coordinate of a plane, and the plane is then rescaled to unit
        // length.
        for (std::size_t i = 0; i < x.d; ++i) p[i] = draw_perturbation(gen) + p[i];
        normalise_into(p, x.d, p);
      }
    }
    const std::vector<std::uint64_t> ids = hash_embeddings(xn, set);
    for (std::size_t i = 0; i < n; ++i) votes[i * s + g] = ids[i];
  }

  // Majority vote; among tied ids the one from the lowest-numbered hashing wins.
  std::vector<std::uint64_t> consensus(n);
  std::vector<float> stability(n, 1.0f);
  parallel_for(n, 256, [&](std::size_t i) {
    const std::uint64_t* mine = votes.data() + i * s;
    // The sorted copy lets equal_range count how often each vote occurs; only a strictly larger
    // count replaces the leader, so ties go to the lowest hashing. Votes 5, 7, 7, 5 give 5.
    std::vector<std::uint64_t> sorted(mine, mine + s);
    std::sort(sorted.begin(), sorted.end());
    std::size_t best_count = 0;
    std::uint64_t best = mine[0];
    for (std::size_t g = 0; g < s; ++g) {
      const auto range = std::equal_range(sorted.begin(), sorted.end(), mine[g]);
      const auto count = static_cast<std::size_t>(range.second - range.first);
      if (count > best_count) {
        best_count = count;
        best = mine[g];
      }
    }
    consensus[i] = best;
    if (s > 1) {
      const auto distinct =
          static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
      // Stability falls linearly with the number of distinct ids: all agreeing gives 1, all
      // different gives 0, and 3 distinct among 5 hashings give 1 - 2/4 = 0.5. A single hashing
      // keeps 1.
      stability[i] =
          1.0f - ((static_cast<float>(distinct) - 1.0f) / (static_cast<float>(s) - 1.0f));
    }
  });
  std::uint64_t changed = 0;
  // The returned count is the number of items whose consensus differs from the unperturbed
  // hashing's id.
  for (std::size_t i = 0; i < n; ++i) changed += consensus[i] != votes[i * s] ? 1 : 0;

  // The variance share is stored only when stage 1 actually came from a PCA, so other outcomes
  // keep the previous value.
  if (stage1.from_pca) stage1_variance_explained = stage1.variance_share;
  hyperplanes = std::move(stage1.hyperplanes);
  // Only the assignment goes through assign_buckets; stability comes from the votes and isolation
  // follows skip_isolation.
  assign_buckets(xn, std::move(consensus));
  stability_scores = std::move(stability);
  if (skip_isolation) {
    isolation_scores.assign(n, 0.0f);
  } else {
    compute_isolation_scores_flat(xn);
  }
  fitted = true;
  return changed;
}

Result<DensityClassifier::IterativeOutcome> DensityClassifier::fit_iterative_flat(
    const RowBlock& x, std::size_t max_iterations) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  const std::size_t n = x.n;
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), n, x.d};
  // The search starts from random planes seeded by the classifier's seed.
  ChaCha8 g = generator_from_seed(seed);
  Matrix h = generate_random_hyperplanes(embedding_dim, g, num_bits);
  std::vector<std::uint64_t> ids = hash_embeddings(xn, h);

  // changed starts at n, so a run that ends without an iteration reports every item as changed.
  IterativeOutcome out{0, n};
  // A run stops early when fewer than 1% of items change: n = 250 gives a threshold of 2, while
  // for n < 100 the threshold is 0 and only max_iterations ends the loop.
  const std::size_t threshold = n / 100;
  std::optional<float> share;
  // With max_iterations 0 the random planes are kept and share stays empty, so the stored variance
  // share is left as it was.
  while (max_iterations > 0) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    const Matrix centroids = compute_all_centroids_flat(xn, ids, 2);
    // The PCA of centroids needs more centroids than bits; otherwise the current planes are final.
    if (centroids.rows <= num_bits) break;
    const PcaResult pca = compute_pca_flat({centroids.data.data(), centroids.rows, x.d}, num_bits);
    const Matrix& p = pca.hyperplanes;
    if (p.rows < num_bits) return too_few_directions("fit_iterative", p.rows, num_bits);
    share = pca.variance_share;
    // Move every hyperplane halfway towards its new direction, flipped to point the same way.
    Matrix next(num_bits, x.d);
    for (std::size_t r = 0; r < num_bits; ++r) {
      const float agreement = dot_ordered(p.row(r), h.row(r), x.d);
      // A PCA direction can come back with either sign; when it disagrees with the current plane
      // it is subtracted, so the halfway average does not cancel towards zero.
      const float f = agreement >= 0.0f ? 0.5f : -0.5f;
      float* q = next.row(r);
      for (std::size_t l = 0; l < x.d; ++l) q[l] = h.row(r)[l] * 0.5f + p.row(r)[l] * f;
      normalise_into(q, x.d, q);
    }
    std::vector<std::uint64_t> next_ids = hash_embeddings(xn, next);
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) changed += next_ids[i] != ids[i] ? 1 : 0;
    h = std::move(next);
    ids = std::move(next_ids);
    out.iterations += 1;
    out.changed = changed;
    // Both limits are tested after an iteration's results are stored, so the returned iterations
    // and changed describe the final planes.
    if (changed < threshold || out.iterations == max_iterations) break;
  }

  if (share) stage1_variance_explained = *share;
  hyperplanes = std::move(h);
  finish_fit(xn, std::move(ids));
  return out;
}

Status DensityClassifier::fit_recursive_flat(const RowBlock& x, std::size_t bits_per_level,
                                             std::size_t max_depth, std::size_t min_bucket_size) {
  // Only the base checks run, since this fit fills stability with 1 itself and computes no
  // stability runs.
  QOV_RETURN_IF_ERROR(check_embeddings(x.n, x.d));
  // The bound is tested by division so the product cannot overflow: 16 bits per level allow a
  // depth of at most 4, and 5 is refused. bits_per_level 0 skips the test.
  if (bits_per_level > 0 && max_depth > kMaxBits / bits_per_level) {
    return invalid_value(
        "fit_recursive needs max_depth * bits_per_level <= 64 (the bits of every "
        "level must fit in a 64-bit bucket id), got " +
        std::to_string(max_depth) + " * " + std::to_string(bits_per_level));
  }
  const std::size_t n = x.n;
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), n, x.d};

  struct WorkGroup {
    std::uint64_t prefix;
    std::vector<std::size_t> items;
  };
  std::vector<std::uint64_t> ids(n, 0);
  std::vector<WorkGroup> work;
  // The first level starts with one group of all items under prefix 0.
  work.push_back({0, std::vector<std::size_t>(n)});
  for (std::size_t i = 0; i < n; ++i) work[0].items[i] = i;
  std::size_t offset = 0;
  std::size_t levels = 0;
  while (levels < max_depth && !work.empty()) {
    ++levels;
    std::vector<WorkGroup> next;
    for (const WorkGroup& group : work) {
      QOV_RETURN_IF_ERROR(check_interrupted());
      const std::size_t m = group.items.size();
      // A small group is skipped at this level; its items keep the id written when their parent
      // was split, or 0 at the first level.
      if (m <= min_bucket_size) continue;  // final: its items keep the prefix id
      const std::vector<float> rows = gather_rows(xn, group.items.data(), m);
      const RowBlock s{rows.data(), m, x.d};
      // The generator is seeded with seed + m, so groups of equal size get the same random planes
      // at any level.
      ChaCha8 g = generator_from_seed(seed + m);
      Matrix planes = generate_random_hyperplanes(embedding_dim, g, bits_per_level);
      // With enough items, the random planes only seed a first hashing; when that yields more
      // centroids than bits, a PCA of the centroids replaces them.
      if (m > bits_per_level + 1) {
        const std::vector<std::uint64_t> first = hash_embeddings(s, planes);
        const Matrix centroids = compute_all_centroids_flat(s, first, 1);
        if (centroids.rows > bits_per_level) {
          planes = compute_pca_flat({centroids.data.data(), centroids.rows, x.d}, bits_per_level)
                       .hyperplanes;
        }
      }
      const std::vector<std::uint64_t> code = hash_embeddings(s, planes);
      std::vector<std::uint64_t> child(m);
      for (std::size_t j = 0; j < m; ++j) {
        // Each level's code is shifted past the bits of earlier levels and combined with the
        // parent's prefix: with 4 bits per level, code 3 under prefix 5 gives (3 << 4) | 5 = 53.
        child[j] = (code[j] << (offset % 64)) | group.prefix;
        ids[group.items[j]] = child[j];
      }
      // Children keep the parent's item order; large ones are split at the next level.
      std::vector<std::size_t> order(m);
      for (std::size_t j = 0; j < m; ++j) order[j] = j;
      // The stable sort clusters items by child id while keeping their original order inside each
      // child.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return child[a] < child[b]; });
      for (std::size_t start = 0; start < m;) {
        std::size_t end = start;
        while (end < m && child[order[end]] == child[order[start]]) ++end;
        // Only children larger than min_bucket_size go on to the next level; the others keep the
        // id just written.
        if (end - start > min_bucket_size) {
          WorkGroup sub{child[order[start]], {}};
          for (std::size_t t = start; t < end; ++t) sub.items.push_back(group.items[order[t]]);
          next.push_back(std::move(sub));
        }
        start = end;
      }
    }
    work = std::move(next);
    offset += bits_per_level;
  }

  // The recorded depth is levels run times bits_per_level, which can be less than max_depth times
  // bits_per_level when the work runs out.
  num_bits = offset;
  assign_buckets(xn, std::move(ids));
  if (skip_isolation) {
    isolation_scores.assign(n, 0.0f);
  } else {
    compute_isolation_scores_flat(xn);
  }
  stability_scores.assign(n, 1.0f);
  fitted = true;
  return Status::ok();
}

Status DensityClassifier::fit_hierarchical_flat(const RowBlock& x, std::size_t coarse_bits,
                                                std::size_t fine_bits) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  // coarse_bits is bounded first so that kMaxBits - coarse_bits below cannot wrap.
  if (coarse_bits > kMaxBits || fine_bits > kMaxBits - coarse_bits) {
    return invalid_value(
        "fit_hierarchical needs coarse_bits + fine_bits <= 64 (both ids must fit "
        "in a 64-bit bucket id), got " +
        std::to_string(coarse_bits) + " + " + std::to_string(fine_bits));
  }
  const std::size_t n = x.n;
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), n, x.d};
  // The coarse planes come from a PCA of all normalised rows; every region is then hashed again on
  // its own.
  PcaResult coarse = compute_pca_flat(xn, coarse_bits);
  const std::vector<std::uint64_t> coarse_ids = hash_embeddings(xn, coarse.hyperplanes);
  const BucketGroups regions = group_by_bucket(coarse_ids);

  std::vector<std::uint64_t> ids(n, 0);
  // Regions run in parallel; each region's products run inside its own task.
  parallel_for(regions.size(), 1, [&](std::size_t r) {
    const std::uint64_t c = regions.ids[r];
    const std::size_t m = regions.group_size(r);
    const std::size_t* members = regions.group(r);
    const std::vector<float> rows = gather_rows(xn, members, m);
    const RowBlock s{rows.data(), m, x.d};
    Matrix fine;
    // A region with more than fine_bits + 1 rows gets its own PCA; a smaller one gets random
    // planes seeded by its coarse id plus the classifier's seed.
    if (m > fine_bits + 1) {
      fine = compute_pca_flat(s, fine_bits).hyperplanes;
    } else {
      ChaCha8 g = generator_from_seed(c + seed);
      fine = generate_random_hyperplanes(embedding_dim, g, fine_bits);
    }
    const std::vector<std::uint64_t> fine_ids = hash_embeddings(s, fine);
    // The coarse id sits above the fine bits: coarse id 3 and fine id 17 with fine_bits 8 give 3 *
    // 256 + 17 = 785.
    for (std::size_t j = 0; j < m; ++j) ids[members[j]] = (c << (fine_bits % 64)) | fine_ids[j];
  });

  stage1_variance_explained = coarse.variance_share;
  // Only the coarse planes are stored; the per-region fine planes are discarded, while num_bits
  // counts both parts of the id.
  hyperplanes = std::move(coarse.hyperplanes);
  num_bits = coarse_bits + fine_bits;
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

}  // namespace qov
