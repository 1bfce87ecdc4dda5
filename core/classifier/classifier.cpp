#include "core/classifier/classifier.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

BucketGroups group_by_bucket(const std::vector<std::uint64_t>& ids) {
  const std::size_t n = ids.size();
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {ids[i], i};
  std::sort(keyed.begin(), keyed.end());
  BucketGroups g;
  g.members.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) {
      g.ids.push_back(keyed[i].first);
      g.offsets.push_back(i);
    }
    g.members[i] = keyed[i].second;
  }
  g.offsets.push_back(n);
  return g;
}

std::vector<float> normalise_rows(const RowBlock& x) {
  std::vector<float> out(x.n * x.d);
  parallel_for(x.n, 256,
               [&](std::size_t i) { normalise_into(x.row(i), x.d, out.data() + i * x.d); });
  return out;
}

namespace {

// Divides an accumulated sum by the member count, then scales it to unit length.
void finish_centroid(float* c, std::size_t d, std::size_t count) {
  const float fc = static_cast<float>(count);
  for (std::size_t j = 0; j < d; ++j) c[j] /= fc;
  normalise_into(c, d, c);
}

}  // namespace

std::vector<float> compute_centroid_flat(const RowBlock& x, const std::size_t* members,
                                         std::size_t count) {
  std::vector<float> c(x.d, 0.0f);
  if (count == 0) return c;
  for (std::size_t m = 0; m < count; ++m) {
    const float* r = x.row(members[m]);
    for (std::size_t j = 0; j < x.d; ++j) c[j] += r[j];
  }
  finish_centroid(c.data(), x.d, count);
  return c;
}

Matrix compute_all_centroids_flat(const RowBlock& x, const std::vector<std::uint64_t>& ids,
                                  std::size_t min_size) {
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (std::uint64_t id : ids) ++counts[id];
  std::vector<std::uint64_t> kept;
  for (const auto& [id, count] : counts) {
    if (count >= min_size) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end());  // ascending ids: a reproducible row order
  std::unordered_map<std::uint64_t, std::size_t> slot;
  slot.reserve(kept.size());
  for (std::size_t s = 0; s < kept.size(); ++s) slot.emplace(kept[s], s);

  Matrix sums(kept.size(), x.d);
  for (std::size_t i = 0; i < ids.size(); ++i) {  // members summed in increasing item order
    const auto it = slot.find(ids[i]);
    if (it == slot.end()) continue;
    float* s = sums.row(it->second);
    const float* r = x.row(i);
    for (std::size_t j = 0; j < x.d; ++j) s[j] += r[j];
  }
  parallel_for(kept.size(), 16,
               [&](std::size_t s) { finish_centroid(sums.row(s), x.d, counts[kept[s]]); });
  return sums;
}

Result<DensityClassifier> DensityClassifier::create(std::size_t embedding_dim, std::size_t num_bits,
                                                    std::uint64_t seed,
                                                    std::size_t num_stability_seeds,
                                                    bool skip_isolation, std::string_view backend) {
  Result<ComputeBackend> b = parse_backend(backend);
  if (!b.is_ok()) return b.error();
  if (embedding_dim == 0) return invalid_value("embedding_dim must be at least 1");
  if (num_bits > kMaxBits) {
    return invalid_value(
        "num_bits must be at most 64 (one bit per hyperplane in a 64-bit bucket "
        "id), got " +
        std::to_string(num_bits));
  }
  DensityClassifier c;
  c.embedding_dim = embedding_dim;
  c.num_bits = num_bits;
  c.seed = seed;
  c.num_stability_seeds = num_stability_seeds;
  c.skip_isolation = skip_isolation;
  c.backend = b.value();
  return c;
}

Status DensityClassifier::check_embeddings(std::size_t n, std::size_t d) const {
  if (n == 0) return invalid_value("Embeddings cannot be empty");
  if (d != embedding_dim) {
    return invalid_value("Embedding dimension mismatch: expected " + std::to_string(embedding_dim) +
                         ", got " + std::to_string(d));
  }
  return Status::ok();
}

Status DensityClassifier::check_fitted() const {
  if (!fitted) return invalid_value(kNotFitted);
  return Status::ok();
}

Status DensityClassifier::fit_flat(const RowBlock& x) {
  if (Status s = check_embeddings(x.n, x.d); !s.is_ok()) return s;
  const std::vector<float> normalised = normalise_rows(x);
  fit_internal_flat({normalised.data(), x.n, x.d});
  return Status::ok();
}

Status DensityClassifier::fit_rows(const std::vector<std::vector<float>>& rows) {
  if (rows.empty()) return invalid_value("Embeddings cannot be empty");
  const std::size_t d = rows[0].size();
  if (Status s = check_embeddings(rows.size(), d); !s.is_ok()) return s;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() != d) {
      return invalid_value("All rows must have the same length: row " + std::to_string(i) +
                           " has " + std::to_string(rows[i].size()) + " values, expected " +
                           std::to_string(d));
    }
  }
  std::vector<float> block(rows.size() * d);
  parallel_for(rows.size(), 256,
               [&](std::size_t i) { normalise_into(rows[i].data(), d, block.data() + i * d); });
  fit_internal_flat({block.data(), rows.size(), d});
  return Status::ok();
}

PcaResult DensityClassifier::compute_pca_flat(const RowBlock& x, std::size_t k) const {
  return compute_pca(x, k, seed, embedding_dim);
}

Stage1Hyperplanes stage1_hyperplanes(const DensityClassifier& c, const RowBlock& x,
                                     std::uint64_t stage1_seed) {
  ChaCha8 g = generator_from_seed(stage1_seed);
  Matrix random_planes = generate_random_hyperplanes(c.embedding_dim, g, c.num_bits);
  const std::vector<std::uint64_t> stage1 = hash_embeddings(x, random_planes);
  const Matrix centroids = compute_all_centroids_flat(x, stage1, 2);

  Stage1Hyperplanes out;
  if (c.num_bits < centroids.rows) {
    PcaResult pca = c.compute_pca_flat({centroids.data.data(), centroids.rows, x.d}, c.num_bits);
    out.hyperplanes = std::move(pca.hyperplanes);
    out.variance_share = pca.variance_share;
    out.eigenvalues = std::move(pca.eigenvalues);
    out.from_pca = true;
  } else {
    out.hyperplanes = std::move(random_planes);
  }
  return out;
}

TwoStageHash two_stage_hash(const DensityClassifier& c, const RowBlock& x,
                            std::uint64_t stage1_seed) {
  TwoStageHash out;
  static_cast<Stage1Hyperplanes&>(out) = stage1_hyperplanes(c, x, stage1_seed);
  out.ids = hash_embeddings(x, out.hyperplanes);
  return out;
}

void DensityClassifier::fit_internal_flat(const RowBlock& x) {
  TwoStageHash h = two_stage_hash(*this, x, seed);
  hyperplanes = std::move(h.hyperplanes);
  stage1_variance_explained = h.variance_share;
  eigenvalues = std::move(h.eigenvalues);
  finish_fit(x, std::move(h.ids));
}

void DensityClassifier::finish_fit(const RowBlock& x, std::vector<std::uint64_t> ids) {
  assign_buckets(x, std::move(ids));
  compute_scores(x);
  fitted = true;
}

void DensityClassifier::assign_buckets(const RowBlock& x, std::vector<std::uint64_t> ids) {
  const std::size_t n = x.n;
  const BucketGroups groups = group_by_bucket(ids);
  bucket_ids = std::move(ids);
  num_buckets = groups.size();
  bucket_sizes.assign(n, 0);
  centroid_similarities.assign(n, 0.0f);
  // Every group writes only its own members' entries.
  parallel_for(groups.size(), 1, [&](std::size_t g) {
    const std::size_t* members = groups.group(g);
    const std::size_t count = groups.group_size(g);
    const std::vector<float> c = compute_centroid_flat(x, members, count);
    for (std::size_t m = 0; m < count; ++m) {
      const std::size_t i = members[m];
      bucket_sizes[i] = static_cast<std::uint32_t>(count);
      centroid_similarities[i] = dot_ordered(x.row(i), c.data(), x.d);
    }
  });
}

void DensityClassifier::compute_scores(const RowBlock& x) {
  if (skip_isolation) {
    isolation_scores.assign(x.n, 0.0f);
    stability_scores.assign(x.n, 1.0f);
  } else {
    compute_isolation_scores_flat(x);
    compute_stability_scores_flat(x);
  }
}

}  // namespace qov
