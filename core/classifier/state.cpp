/*
 * Turns a DensityClassifier into a flat byte string and reads it back. The bytes are a four-byte
 * tag, the layout version, the settings as 64-bit values, four flag bytes, the variance share and
 * the counts, then the per-item arrays, the eigenvalues and any hyperplanes. All values are copied
 * in native byte order. decode_state reads through a bounds-checked Reader and rebuilds the
 * classifier with DensityClassifier::create from the settings. It then checks the flags, shapes
 * and leftover bytes, and for a fitted state it checks that bucket ids and sizes agree.
 */
#include "core/classifier/state.hpp"

#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/base/checked_size.hpp"

namespace qov {
namespace {

constexpr char kMagic[4] = {'Q', 'O', 'V', 'C'};

// Appends the value's object bytes unchanged, so a uint64 adds 8 bytes in native byte order.
template <class T>
void put(std::string& out, const T& value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <class T>
void put_all(std::string& out, const T* values, std::size_t count) {
  // An empty array appends nothing, so the pointer of an empty vector is never read.
  if (count > 0) out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
}

// Reads from a byte range, never past its end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  template <class T>
  bool get(T& value) {
    // A short read returns false without moving, so the position and count stay as they were.
    if (left_ < sizeof(T)) return false;
    std::memcpy(&value, data_, sizeof(T));
    advance(sizeof(T));
    return true;
  }

  template <class T>
  bool get_all(std::vector<T>& out, std::uint64_t count) {
    // Compares the count with the whole items left, never count * sizeof(T), so a huge count taken
    // from the bytes cannot overflow. With 10 bytes left and 4-byte items, at most 2 fit.
    if (count > left_ / sizeof(T)) return false;
    out.resize(static_cast<std::size_t>(count));
    if (count > 0) std::memcpy(out.data(), data_, out.size() * sizeof(T));
    advance(out.size() * sizeof(T));
    return true;
  }

  std::size_t left() const { return left_; }

 private:
  void advance(std::size_t n) {
    data_ += n;
    left_ -= n;
  }
  const std::uint8_t* data_;
  std::size_t left_;
};

Error bad_state(const std::string& what) {
  return invalid_value("Invalid classifier state: " + what);
}

}  // namespace

std::string encode_state(const DensityClassifier& c) {
  // Fields are written in the exact order decode_state reads them; changing either side alone
  // breaks every stored state.
  std::string out(kMagic, sizeof(kMagic));
  put(out, kStateLayoutVersion);
  put<std::uint64_t>(out, c.embedding_dim);
  put<std::uint64_t>(out, c.num_bits);
  put<std::uint64_t>(out, c.seed);
  put<std::uint64_t>(out, c.num_stability_seeds);
  put<std::uint8_t>(out, c.skip_isolation ? 1 : 0);
  put<std::uint8_t>(out, c.fitted ? 1 : 0);
  put<std::uint8_t>(out, c.hyperplanes ? 1 : 0);
  // This padding byte must be 0, and decode_state refuses anything else.
  put<std::uint8_t>(out, 0);
  put(out, c.stage1_variance_explained);
  put<std::uint64_t>(out, c.num_buckets);
  put<std::uint64_t>(out, c.bucket_ids.size());
  put<std::uint64_t>(out, c.eigenvalues.size());
  put<std::uint64_t>(out, c.hyperplanes ? c.hyperplanes->rows : 0);
  put<std::uint64_t>(out, c.hyperplanes ? c.hyperplanes->cols : 0);
  // The arrays carry no counts of their own; decode_state reads each of the five per-item arrays
  // as bucket_ids.size() entries.
  put_all(out, c.bucket_ids.data(), c.bucket_ids.size());
  put_all(out, c.bucket_sizes.data(), c.bucket_sizes.size());
  put_all(out, c.centroid_similarities.data(), c.centroid_similarities.size());
  put_all(out, c.isolation_scores.data(), c.isolation_scores.size());
  put_all(out, c.stability_scores.data(), c.stability_scores.size());
  put_all(out, c.eigenvalues.data(), c.eigenvalues.size());
  if (c.hyperplanes) put_all(out, c.hyperplanes->data.data(), c.hyperplanes->data.size());
  return out;
}

Result<DensityClassifier> decode_state(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  char magic[4];
  // The tag is read a byte at a time, so input shorter than the tag reports "too short".
  for (char& m : magic) {
    std::uint8_t b = 0;
    if (!r.get(b)) return bad_state("too short");
    m = static_cast<char>(b);
  }
  if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) return bad_state("not a classifier state");
  std::uint32_t version = 0;
  if (!r.get(version)) return bad_state("too short");
  // Newer layouts are refused with their own message, and 0 is refused too; any other version
  // reads the same fields.
  if (version > kStateLayoutVersion) {
    return invalid_value("Classifier state layout " + std::to_string(version) +
                         " is newer than this build reads (up to " +
                         std::to_string(kStateLayoutVersion) + ")");
  }
  if (version == 0) return bad_state("layout version 0");
  std::uint64_t dim = 0, bits = 0, seed = 0, stability_seeds = 0;
  std::uint8_t skip = 0, fitted = 0, has_planes = 0, pad = 0;
  float share = 0.0f;
  std::uint64_t num_buckets = 0, n = 0, num_eigen = 0, plane_rows = 0, plane_cols = 0;
  if (!r.get(dim) || !r.get(bits) || !r.get(seed) || !r.get(stability_seeds) || !r.get(skip) ||
      !r.get(fitted) || !r.get(has_planes) || !r.get(pad) || !r.get(share) || !r.get(num_buckets) ||
      !r.get(n) || !r.get(num_eigen) || !r.get(plane_rows) || !r.get(plane_cols)) {
    return bad_state("too short");
  }
  // Each flag must be exactly 0 or 1.
  if (skip > 1 || fitted > 1 || has_planes > 1 || pad != 0) return bad_state("bad flags");
  // dim and the seed count are cast to size_t for create, so values too large for size_t are
  // refused first.
  if (dim > std::numeric_limits<std::size_t>::max() ||
      stability_seeds > std::numeric_limits<std::size_t>::max()) {
    return bad_state("settings out of range");
  }
  QOV_ASSIGN_OR_RETURN(
      DensityClassifier c,
      DensityClassifier::create(static_cast<std::size_t>(dim), static_cast<std::size_t>(bits), seed,
                                static_cast<std::size_t>(stability_seeds), skip != 0, "auto"));
  if (!has_planes && (plane_rows != 0 || plane_cols != 0)) return bad_state("bad hyperplanes");
  if (plane_rows > 0 && plane_cols != dim) {
    return bad_state("hyperplanes of width " + std::to_string(plane_cols) + " for dimension " +
                     std::to_string(dim));
  }
  if (plane_rows > kMaxBits) return bad_state("more than 64 hyperplanes");
  // Each count must fit the bytes left, or the state is refused before anything is read past the
  // end.
  if (!r.get_all(c.bucket_ids, n) || !r.get_all(c.bucket_sizes, n) ||
      !r.get_all(c.centroid_similarities, n) || !r.get_all(c.isolation_scores, n) ||
      !r.get_all(c.stability_scores, n) || !r.get_all(c.eigenvalues, num_eigen)) {
    return bad_state("counts run past the end");
  }
  if (has_planes) {
    Matrix planes;
    planes.rows = static_cast<std::size_t>(plane_rows);
    planes.cols = static_cast<std::size_t>(plane_cols);
    // Both counts come from the bytes: their product may wrap around 2^64.
    std::size_t plane_values = 0;
    if (!checked_mul(static_cast<std::size_t>(plane_rows), static_cast<std::size_t>(plane_cols),
                     plane_values) ||
        !r.get_all(planes.data, plane_values)) {
      return bad_state("counts run past the end");
    }
    c.hyperplanes = std::move(planes);
  }
  // Trailing bytes are refused, so the input must be exactly one state.
  if (r.left() != 0) return bad_state(std::to_string(r.left()) + " bytes left over");

  // An unfitted state must hold no items or buckets; its share and bucket count stay as create set
  // them.
  if (!fitted) {
    if (n != 0 || num_buckets != 0) return bad_state("an unfitted state holds items");
    return c;
  }
  if (n == 0) return bad_state("a fitted state holds no items");
  // The bucket ids are recounted. Ids {4,4,9} give {4:2, 9:1}, so num_buckets must be 2 and the
  // sizes {2,2,1}.
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t id : c.bucket_ids) ++counts[id];
  if (counts.size() != num_buckets) return bad_state("bucket count disagrees with the bucket ids");
  for (std::size_t i = 0; i < c.bucket_ids.size(); ++i) {
    if (counts[c.bucket_ids[i]] != c.bucket_sizes[i]) {
      return bad_state("bucket size of item " + std::to_string(i) +
                       " disagrees with the bucket ids");
    }
  }
  // Bucket count, share and fitted are set only after every check has passed.
  c.num_buckets = static_cast<std::size_t>(num_buckets);
  c.stage1_variance_explained = share;
  c.fitted = true;
  return c;
}

}  // namespace qov
