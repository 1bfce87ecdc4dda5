// Fuzz target: the flattened-tree arrays dense search reads in place. The input is a small header
// (dim, corpus rows, queries, k, nprobe: one byte each) followed by the nine arrays in the order
// is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, leaf_off, leaf_items, each
// as a little-endian u32 element count and then its elements (an array cut short by the end of
// the input keeps the elements present). The corpus and the queries are made up from the header,
// so every array the search reads is exactly as long as the input says.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/search/dense_search.hpp"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  template <class T>
  std::vector<T> array() {
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<std::uint32_t>(byte()) << (8 * i);
    const std::size_t available = (size_ - pos_) / sizeof(T);
    const std::size_t n = count < available ? count : available;
    std::vector<T> out(n);
    if (n > 0) std::memcpy(out.data(), data_ + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <class T>
qov::Span<T> span(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t dim = in.byte() % 65;
  const std::size_t n = in.byte();
  const std::size_t nq = in.byte() % 5;
  const std::size_t k = in.byte() % 17;
  const std::size_t nprobe = in.byte() % 17;
  const auto is_leaf = in.array<std::uint8_t>();
  const auto num_bits = in.array<std::int32_t>();
  const auto hp_off = in.array<std::int64_t>();
  const auto hp_data = in.array<float>();
  const auto child_off = in.array<std::int64_t>();
  const auto child_ids = in.array<std::int64_t>();
  const auto child_bids = in.array<std::int64_t>();
  const auto leaf_off = in.array<std::int64_t>();
  const auto leaf_items = in.array<std::int64_t>();

  qov::FlatTree tree{span(is_leaf),    span(num_bits),  span(hp_off),
                     span(hp_data),    span(child_off), span(child_ids),
                     span(child_bids), span(leaf_off),  span(leaf_items)};
  std::vector<float> corpus(n * dim);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    corpus[i] = static_cast<float>(static_cast<int>((i * 7919u) % 13u) - 6);
  }
  std::vector<float> queries(nq * dim);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    queries[i] = static_cast<float>(static_cast<int>((i * 104729u) % 11u) - 5);
  }
  (void)qov::validate_flat_tree(tree, n, dim);
  qov::Result<qov::DenseSearchResult> found =
      qov::dense_search_batch(tree, corpus.data(), n, dim, queries.data(), nq, dim, k, nprobe);
  if (found.is_ok()) {
    // Every id handed back is a corpus row or the padding.
    const qov::DenseSearchResult& r = found.value();
    for (std::int64_t id : r.indices) {
      if (id < -1 || id >= static_cast<std::int64_t>(n)) __builtin_trap();
    }
  }
  return 0;
}
