// The classifier record: creation, input checks, the steps that store a fit's assignment, and the
// helpers every fit shares.
#include "core/classifier/classifier.hpp"

#include <string>
#include <utility>

#include "core/base/checked_size.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/ordered_dot.hpp"
#include "core/kernels/parallel.hpp"
#include "core/lsh/buckets.hpp"

namespace qov {

std::vector<float> normalise_rows(const RowBlock& x) {
  // The output holds n * d values; row i of the result is written at offset i * d by
  // normalise_rows_into.
  std::vector<float> out(x.n * x.d);
  normalise_rows_into(x, out.data());
  return out;
}

void normalise_rows_into(const RowBlock& x, float* out) {
  // One row's squared norm is a chain of d dependent additions: the dispatched kernel runs the
  // chains of several rows side by side, each bit for bit normalise_into's sum.
  constexpr std::size_t kGroup = 64;
  // Rows are handed out in blocks of at most kGroup, so the fixed-size arrays below always have
  // room for one block.
  parallel_for_blocks(x.n, kGroup, [&](std::size_t begin, std::size_t end) {
    const float* rows[kGroup] = {};
    float squares[kGroup];
    float unused[kGroup];
    const std::size_t count = end - begin;
    for (std::size_t i = 0; i < count; ++i) rows[i] = x.row(begin + i);
    // Only the squared norms are used; the dot products against rows[0] land in a scratch array
    // and are discarded.
    dots_and_squared_norms(rows, count, rows[0], x.d, unused, squares);
    for (std::size_t i = 0; i < count; ++i) {
      // Each row is divided using the square computed for it above, so the norm is not summed a
      // second time.
      normalise_with_square(rows[i], x.d, squares[i], out + (begin + i) * x.d);
    }
  });
}

Result<DensityClassifier> DensityClassifier::create(std::size_t embedding_dim, std::size_t num_bits,
                                                    std::uint64_t seed,
                                                    std::size_t num_stability_seeds,
                                                    bool skip_isolation, std::string_view backend) {
  // The backend name is parsed first, so an unknown name is reported even when the dimension is
  // also zero.
  QOV_ASSIGN_OR_RETURN(const ComputeBackend parsed, parse_backend(backend));
  if (embedding_dim == 0) return invalid_value("embedding_dim must be at least 1");
  // num_bits of 0 is accepted; num_stability_seeds is not checked here but in check_scored_fit,
  // once n is known.
  if (num_bits > kMaxBits) {
    return invalid_value(
        "num_bits must be at most 64 (one bit per hyperplane in a 64-bit bucket "
        "id), got " +
        std::to_string(num_bits));
  }
  // Every other field keeps its default: no fit outputs, zero buckets, fitted false.
  DensityClassifier c;
  c.embedding_dim = embedding_dim;
  c.num_bits = num_bits;
  c.seed = seed;
  c.num_stability_seeds = num_stability_seeds;
  c.skip_isolation = skip_isolation;
  c.backend = parsed;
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

Status DensityClassifier::check_scored_fit(std::size_t n, std::size_t d) const {
  QOV_RETURN_IF_ERROR(check_embeddings(n, d));
  // The n x num_stability_seeds product is checked only when stability scores will actually be
  // computed from more than one seed.
  if (!skip_isolation && num_stability_seeds > 1) {
    QOV_RETURN_IF_ERROR(array_elements<std::uint64_t>(n, num_stability_seeds, "Stability scoring"));
  }
  return Status::ok();
}

Status DensityClassifier::check_fitted() const {
  if (!fitted) return invalid_value(kNotFitted);
  return Status::ok();
}

// Passes the classifier's seed and embedding_dim so every PCA a fit runs is reproducible from the
// constructor fields.
PcaResult DensityClassifier::compute_pca_flat(const RowBlock& x, std::size_t k) const {
  return compute_pca(x, k, seed, embedding_dim);
}

// Scores are computed from the same normalised block after the assignment is stored; fitted is set
// only after both steps.
void DensityClassifier::finish_fit(const RowBlock& x, std::vector<std::uint64_t> ids) {
  assign_buckets(x, std::move(ids));
  compute_scores(x);
  fitted = true;
}

void DensityClassifier::assign_buckets(const RowBlock& x, std::vector<std::uint64_t> ids) {
  const std::size_t n = x.n;
  // The groups are built before the ids are moved into bucket_ids, since the move leaves ids
  // without its contents.
  const BucketGroups groups = group_by_bucket(ids);
  bucket_ids = std::move(ids);
  num_buckets = groups.size();
  // Both per-item arrays are sized n up front; each item belongs to exactly one group, so the
  // parallel writes below fill every entry once without overlap.
  bucket_sizes.assign(n, 0);
  centroid_similarities.assign(n, 0.0f);
  // Every group writes only its own members' entries.
  parallel_for(groups.size(), 1, [&](std::size_t g) {
    const std::size_t* members = groups.group(g);
    const std::size_t count = groups.group_size(g);
    // The group's centroid is computed inside its own task with a grain of 1, so large and small
    // groups are scheduled independently.
    const std::vector<float> c = compute_centroid_flat(x, members, count);
    for (std::size_t m = 0; m < count; ++m) {
      const std::size_t i = members[m];
      // The size is narrowed to 32 bits for storage in bucket_sizes.
      bucket_sizes[i] = static_cast<std::uint32_t>(count);
      // An item's centroid similarity is its normalised row's dot product with its bucket's
      // centroid.
      centroid_similarities[i] = dot_ordered(x.row(i), c.data(), x.d);
    }
  });
}

void DensityClassifier::compute_scores(const RowBlock& x) {
  // With skip_isolation the scores are neutral constants: isolation 0 and stability 1 for every
  // item.
  if (skip_isolation) {
    isolation_scores.assign(x.n, 0.0f);
    stability_scores.assign(x.n, 1.0f);
  } else {
    compute_isolation_scores_flat(x);
    compute_stability_scores_flat(x);
  }
}

}  // namespace qov
