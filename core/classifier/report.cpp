// The report: corpus and bucket counts, bucket size statistics and the means of the per-item
// metrics, with its text forms.
#include <algorithm>
#include <string>

#include "core/base/text_format.hpp"
#include "core/classifier/classifier.hpp"

namespace qov {
namespace {

// Adds in float32 in index order starting from 0, then divides by the count. {2,3,4} gives 9/3 =
// 3, and an empty vector gives 0.
template <class T>
float mean_f32(const std::vector<T>& v) {
  if (v.empty()) return 0.0f;
  float s = 0.0f;
  for (const T& x : v) s += static_cast<float>(x);
  return s / static_cast<float>(v.size());
}

}  // namespace

// bucket_sizes holds one entry per item, the size of that item's bucket (decode_state checks
// this), so the mean, median and max run over items. A bucket of 5 counts five times.
DensityReport DensityClassifier::report() const {
  DensityReport r;
  r.corpus_size = bucket_ids.size();
  r.num_buckets = num_buckets;
  r.stage1_variance_explained = stage1_variance_explained;
  r.mean_bucket_size = mean_f32(bucket_sizes);
  if (!bucket_sizes.empty()) {
    // The sort works on a copy because report is const and must not reorder the member. The median
    // is the upper middle entry: sorted {1,2,5,8} gives index 2, which is 5.
    std::vector<std::uint32_t> sorted = bucket_sizes;
    std::sort(sorted.begin(), sorted.end());
    r.median_bucket_size = sorted[sorted.size() / 2];
    r.max_bucket_size = sorted.back();
  }
  r.mean_centroid_similarity = mean_f32(centroid_similarities);
  r.mean_isolation_score = mean_f32(isolation_scores);
  r.mean_stability_score = mean_f32(stability_scores);
  return r;
}

// The variance share is stored as a fraction and is scaled by 100 for printing, so 0.25 prints as
// 25.0%.
std::string report_to_string(const DensityReport& r) {
  return "Corpus: " + std::to_string(r.corpus_size) +
         " items\n  Buckets: " + std::to_string(r.num_buckets) +
         "\n  Mean bucket size: " + format_fixed(r.mean_bucket_size, 1) +
         "\n  Median bucket size: " + std::to_string(r.median_bucket_size) +
         "\n  Max bucket size: " + std::to_string(r.max_bucket_size) +
         "\n  Mean centroid similarity: " + format_fixed(r.mean_centroid_similarity, 3) +
         "\n  Mean isolation score: " + format_fixed(r.mean_isolation_score, 3) +
         "\n  Mean stability score: " + format_fixed(r.mean_stability_score, 3) +
         "\n  PCA variance explained: " + format_fixed(r.stage1_variance_explained * 100.0f, 1) +
         "%";
}

// A one-line form that shows only the corpus, the bucket count and the mean bucket size.
std::string report_repr(const DensityReport& r) {
  return "DensityReport(corpus=" + std::to_string(r.corpus_size) +
         ", buckets=" + std::to_string(r.num_buckets) +
         ", mean_bucket=" + format_fixed(r.mean_bucket_size, 1) + ")";
}

}  // namespace qov
