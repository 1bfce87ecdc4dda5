// Fits that replace the default two-stage construction of the hyperplanes. Each ends with the
// shared finishing steps (DensityClassifier::finish_fit).
#include <algorithm>

#include "core/density_classifier.hpp"

namespace qov {

Status DensityClassifier::fit_raw_pca_flat(const RowBlock& x) {
  if (Status s = check_embeddings(x.n, x.d); !s.is_ok()) return s;
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), x.n, x.d};
  PcaResult pca;
  // PCA is used only when there are more rows than bits; with 3 rows and num_bits 3, seeded random
  // hyperplanes are used instead.
  if (x.n > num_bits) {
    pca = compute_pca_flat(xn, num_bits);
  } else {
    ChaCha8 g = generator_from_seed(seed);
    pca.hyperplanes = generate_random_hyperplanes(embedding_dim, g, num_bits);
  }
  // Hashing happens before the hyperplanes are moved into the member.
  std::vector<std::uint64_t> ids = hash_embeddings(xn, pca.hyperplanes);
  hyperplanes = std::move(pca.hyperplanes);
  stage1_variance_explained = pca.variance_share;
  eigenvalues = std::move(pca.eigenvalues);
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

Status DensityClassifier::fit_with_hyperplanes_flat(const RowBlock& x, const RowBlock& planes) {
  if (Status s = check_embeddings(x.n, x.d); !s.is_ok()) return s;
  if (planes.d != x.d) {
    return invalid_value("Hyperplane dimension mismatch: expected " + std::to_string(x.d) +
                         ", got " + std::to_string(planes.d));
  }
  // A bucket id holds one bit per hyperplane, so at most kMaxBits rows are allowed.
  if (planes.n > kMaxBits) {
    return invalid_value("Too many hyperplanes: got " + std::to_string(planes.n) +
                         " rows, a bucket id holds at most 64");
  }
  // The caller's planes are copied into an owned Matrix.
  Matrix m(planes.n, planes.d);
  std::copy_n(planes.data, planes.n * planes.d, m.data.data());
  const std::vector<float> normalised = normalise_rows(x);
  const RowBlock xn{normalised.data(), x.n, x.d};
  std::vector<std::uint64_t> ids = hash_embeddings(xn, m);
  hyperplanes = std::move(m);
  // The bit count comes from the number of supplied planes and replaces the configured num_bits.
  num_bits = planes.n;
  // Supplied planes have no variance share, so 0 is recorded.
  stage1_variance_explained = 0.0f;
  finish_fit(xn, std::move(ids));
  return Status::ok();
}

}  // namespace qov
