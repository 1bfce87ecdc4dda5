// Top-k similarity search over a container: the searcher opens a .qov file either eagerly (the
// whole corpus decoded into one normalised matrix, row i = item i) or lazily (leaves decoded on
// demand into a bounded LRU cache shared by all queries), routes every query best-first through
// the file's LSH tree and scores the items of the leaves it collects. The searcher maps the file
// it opened for its whole life, so it reads one consistent snapshot: a compaction or rewrite of
// the path meanwhile does not change what it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/container/batch_decode.hpp"
#include "core/container/checksums.hpp"
#include "core/container/file_map.hpp"
#include "core/container/qov_file.hpp"
#include "core/search/compressed_scoring.hpp"
#include "core/search/half_rows.hpp"
#include "core/search/huge_pages.hpp"
#include "core/search/search_result.hpp"

namespace qov {

// The rows of a base batch that lie uncompressed in the searcher's mapping, found on the batch's
// first reading and kept for the searcher's life (the mapped data area never changes): later
// readings of the batch skip the IPC reader, its checks (already passed) and the rows' norms.
// The item ids are a copy: whatever is written over the file's bytes, an id returned is one the
// batch held when it was checked.
struct InPlaceRows {
  std::vector<std::uint32_t> ids;
  const void* values = nullptr;  // row r starts at r x dim values: float32, or float16 if `half`
  bool half = false;
  std::size_t count = 0;
  // The factor that brings each row to unit length: row value x factor, in float32, is the value
  // normalising a decoded copy of the row gives.
  std::vector<float> scale;

  const float* floats() const { return static_cast<const float*>(values); }
  const std::uint16_t* halves() const { return static_cast<const std::uint16_t*>(values); }
};

// One base batch as the lazy searcher scores it, shared read-only between the cache and the
// queries that use it; freed when the last holder lets go.
struct LeafData {
  LeafData() = default;
  LeafData(const LeafData&) = delete;
  LeafData& operator=(const LeafData&) = delete;
  ~LeafData() {
    if (pages != nullptr) pages->release(len);
  }

  // Decoded batches: the item ids and the rows, unit length, row-major, dim values per row.
  std::vector<std::uint32_t> items;
  FloatBuffer embeddings;
  // Batches read in place: their rows in the mapping, and the mapping with the length of the
  // batch, released to it when the last holder lets go.
  const InPlaceRows* place = nullptr;
  const FileMap* pages = nullptr;
  std::uint64_t len = 0;

  bool in_place() const { return place != nullptr; }
  std::span<const std::uint32_t> ids() const {
    return place != nullptr ? std::span<const std::uint32_t>(place->ids)
                            : std::span<const std::uint32_t>(items);
  }
};

// The lazy searcher's leaf cache. One lock guards the map, the LRU order and the counter; it is
// held only for lookups, stamp updates, evictions and insertions, never while a batch is read or
// decoded.
class LeafCache {
 public:
  explicit LeafCache(std::size_t capacity) : capacity_(capacity) {}
  LeafCache(const LeafCache&) = delete;
  LeafCache& operator=(const LeafCache&) = delete;

  // Counts one use; the cached leaf of base batch `batch` (now the most recently used), if any.
  std::shared_ptr<const LeafData> lookup(std::uint32_t batch);
  // Counts one use and stores `leaf` for `batch`, replacing a leaf another query loaded
  // meanwhile or else evicting least recently used leaves down to the capacity (0 = unbounded).
  void insert(std::uint32_t batch, std::shared_ptr<const LeafData> leaf);
  // Counts one use of each batch in order, making those still cached the most recently used:
  // what a lookup of each would do, without returning the leaves.
  void touch(std::span<const std::uint32_t> batches);
  // Keeps a flag per batch below `batches`, readable without the lock: whether the cache holds
  // the batch (set and cleared under the lock, so a reader may see it a moment late).
  void track(std::size_t batches);
  bool resident(std::uint32_t batch) const {
    return batch < tracked_ && resident_[batch].load(std::memory_order_relaxed);
  }
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::shared_ptr<const LeafData> leaf;
    std::uint64_t stamp;
    std::list<std::uint32_t>::iterator position;  // in lru_
  };
  // Every stamp update takes the newest counter value, so moving an entry to the back of lru_
  // keeps the list ordered by stamp: the front is always the least recently used entry.
  void touch(Entry& e);
  void mark(std::uint32_t batch, bool held) {
    if (batch < tracked_) resident_[batch].store(held, std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;
  std::unique_ptr<std::atomic<bool>[]> resident_;
  std::size_t tracked_ = 0;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::list<std::uint32_t> lru_;
  std::uint64_t counter_ = 0;
  std::size_t capacity_;
};

// A set of item ids whose memory follows the ids it holds, not the largest of them (an id can be
// anything below a total_items the file claims): one flag per id up to the largest when the ids
// are dense enough, a sorted list searched by bisection otherwise.
class IdSet {
 public:
  IdSet() = default;
  // From ids ascending and distinct.
  explicit IdSet(std::vector<std::uint32_t> ids);
  bool empty() const { return count_ == 0; }
  bool contains(std::uint32_t id) const {
    if (!sorted_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    return id < flags_.size() && flags_[id] != 0;
  }

 private:
  std::vector<std::uint8_t> flags_;
  std::vector<std::uint32_t> sorted_;
  std::size_t count_ = 0;
};

struct QueryScratch;  // a worker's working memory, reused from query to query
struct BlockScratch;  // the same for a block of queries scored together

// What a searcher reads of its file.
enum class SearchScope {
  // The base batches the tree's leaves name, nothing else (PyQovSearcher).
  kRoutedLeaves,
  // Every item the file holds: besides the routed leaves, the rows no leaf names (overflow
  // batches, base batches no leaf names) are scored exactly for every query, and ids recorded in
  // the deletion layers are never returned.
  kEveryItem,
};

// The field layers whose batches list deleted item ids (an item_index column each).
inline constexpr const char* kDeletedLayer = "qov.deleted";

struct SearchParams {
  std::size_t k = 10;
  std::size_t nprobe = 256;
  bool adaptive = false;
  float margin_lo = 0.01f;
  float margin_hi = 0.1f;
  std::size_t min_probes = 1;
  std::size_t max_probes = 5;
  // A filter: one flag per item id below n() (non-zero: the item may be returned), or null.
  // Under a filter or recorded deletions, only passing items are scored, and probing goes on past
  // the leaf limit (doubling it) until k passing items were scored or the tree is exhausted.
  const std::uint8_t* allowed = nullptr;
};

// Per-query routing statistics, one entry per query.
struct RoutingStats {
  std::vector<std::uint32_t> leaves_probed;
  std::vector<std::uint32_t> candidates_scored;
  std::vector<float> min_margin;
  std::vector<std::uint32_t> effective_nprobe;
};

struct SearchResult : TopKResult {
  RoutingStats routing;
};

// The tree as routing reads it, flat and node by node, so that a walk touches a few bytes per
// node rather than the node's record: whether it is a leaf, whether it has hyperplanes and how
// many, and its routed children, bucket ids and node indices side by side from first[v] to
// first[v + 1].
struct RoutingTable {
  std::vector<std::uint8_t> leaf;
  std::vector<std::uint8_t> planes;
  std::vector<std::uint8_t> bits;
  std::vector<std::size_t> first;
  std::vector<std::uint64_t> bucket_ids;
  std::vector<std::size_t> children;
  static RoutingTable of(const LshTree& tree);
};

class QovSearcher {
 public:
  // Opens the container and checks its tree. Eager opening reads and decodes every base batch.
  // Every failure is an invalid-value error. Int8 scoring quantises the eager corpus once here;
  // the lazy searcher refuses it. With `verify`, the file must carry checksums
  // (core/container/checksums.hpp): the footer's digest is checked here, and every batch's digest
  // when the searcher first reads the batch (at opening, or at a lazy leaf's first reading); a
  // mismatch fails with an error naming the file and the batch.
  static Result<std::unique_ptr<QovSearcher>> open(const std::string& path, bool lazy,
                                                   std::size_t cache_size,
                                                   Scoring scoring = Scoring::kExact,
                                                   SearchScope scope = SearchScope::kRoutedLeaves,
                                                   bool verify = false);

  // Searches `nq` query rows of `query_dim` values each (row-major, contiguous). Queries run on
  // the worker pool; the result rows are in query order.
  Result<SearchResult> search_batch(const float* queries, std::size_t nq, std::size_t query_dim,
                                    const SearchParams& params) const;

  std::uint64_t n() const { return file_.total_items; }
  std::size_t dim() const { return file_.embedding_dim; }
  bool lazy() const { return lazy_; }
  Scoring scoring() const { return int8_ ? Scoring::kInt8 : Scoring::kExact; }
  bool verifies() const { return verification_ != nullptr; }
  std::size_t cache_len() const { return cache_.size(); }
  // kEveryItem only: the live rows no leaf names, the ids recorded as deleted (ascending, each
  // once, those below n()), and the live items of the routed leaves.
  std::size_t unrouted_rows() const { return extra_ids_.size(); }
  // The rows the footer declares in base and overflow batches.
  std::uint64_t stored_rows() const {
    std::uint64_t total = 0;
    for (const BatchLocation& loc : file_.base_batches) total += loc.num_rows;
    for (const BatchLocation& loc : file_.overflow_batches) total += loc.num_rows;
    return total;
  }
  const std::vector<std::uint32_t>& deleted_ids() const { return deleted_ids_; }

  // The container as the searcher opened it: the footer's records. Its batches are read from the
  // searcher's mapping, so they are the bytes the file held then, whatever the path holds now.
  const QovFile& file() const { return file_; }
  // The bytes of a batch the footer names, in the mapping; refused, before anything is read, when
  // the range does not lie inside the mapped file.
  Result<std::span<const std::uint8_t>> mapped_batch(const BatchLocation& loc) const;
  // Counts `len` bytes read through mapped_batch as no longer needed, so that the pages a copy
  // brought back are let go like those of the searcher's own reads (see FileMap::release).
  void release_mapped(std::uint64_t len) const { map_.release(len); }

 private:
  QovSearcher(QovFile file, FileMap map, bool lazy, std::size_t cache_size)
      : file_(std::move(file)), map_(std::move(map)), lazy_(lazy), cache_(cache_size) {}

  // The bytes of base batch `b` (an index below the batch count) in the mapped file; the range is
  // checked against the file before anything is read.
  Result<std::pair<const std::uint8_t*, std::size_t>> batch_bytes(std::size_t b) const;

  // With verification: checks the file's footer digest (the bytes of `footer`) and keeps the
  // batches' digests.
  Status start_verification(const std::uint8_t* footer, std::size_t size);
  // With verification: the digest of `size` bytes at `data` against the stored one, the batch
  // named `where` in the error.
  Status check_digest(const std::string& where, std::uint64_t stored, const std::uint8_t* data,
                      std::size_t size) const;
  // The same for base batch `b`, once in the searcher's life (a batch that passed is not hashed
  // again); nothing without verification.
  Status check_base_batch(std::size_t b, const std::uint8_t* data, std::size_t size) const;

  // The leaf of base batch `b` in lazy mode, from the cache or read and decoded.
  Result<std::shared_ptr<const LeafData>> leaf(std::uint32_t b) const;
  // The corpus rows and ids of the items a filter passes, scored exactly instead of routing.
  struct PassingRows {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> ids;
  };
  Status search_one(const float* x, const SearchParams& params, const PassingRows* exhaustive,
                    QueryScratch& scratch, std::int64_t* ids, float* scores,
                    std::uint32_t* stats_u32, float& min_margin) const;
  // With no filter and no recorded deletions: the queries [begin, end) of the batch, routed side
  // by side and then scored together, leaf by leaf. Each query gets what search_one gives it.
  Status search_block(const float* queries, std::size_t begin, std::size_t end,
                      const SearchParams& params, BlockScratch& block, SearchResult& out) const;
  // Exact scoring of the leaves the walks of the first `count` queries of `block` collected.
  Status score_block(std::size_t count, BlockScratch& block) const;
  // The walks of the first `count` queries of `block` (unit rows in block.queries), run together.
  void route_block(const SearchParams& params, std::size_t count, BlockScratch& block) const;
  // kEveryItem: reads the deletion layers and the rows no leaf names.
  Status load_every_item();
  // Whether an item of a routed leaf may be returned under the filter `allowed` (or null).
  bool routed_passes(std::uint32_t id, const std::uint8_t* allowed) const {
    if (id >= file_.total_items) return false;
    if (hidden_.contains(id)) return false;
    return allowed == nullptr || allowed[id] != 0;
  }
  // Scores the rows no leaf names that pass `allowed` into the scratch's top k.
  void score_unrouted(const float* q, const std::uint8_t* allowed, TopK& best) const;
  // Eager, filtered, kEveryItem: the routed rows the filter passes, when they are no more than
  // the routed search would score (about its leaf limit times the mean leaf size); false (and
  // `out` partly filled) otherwise.
  bool passing_rows(const SearchParams& params, PassingRows& out) const;
  // Scores the passing routed rows, then the passing rows no leaf names.
  void score_passing(const float* q, const PassingRows& passing, const std::uint8_t* allowed,
                     QueryScratch& w) const;

  QovFile file_;
  FileMap map_;  // the file the footer was read from
  bool lazy_;
  HalfRows half_rows_;    // the tree's hyperplane rows that float16 holds exactly
  RoutingTable routing_;  // the tree as the walks read it
  // Eager mode: one normalised row per item id, in order of first appearance, batch after batch,
  // so that a leaf's rows are contiguous and stream through the cache in order.
  struct EagerLeaf {
    std::vector<std::uint32_t> items;  // the batch's item ids in row order
    std::size_t first_row = 0;         // the batch's first row in corpus_
    // Set only when some item of the batch appeared before (in an earlier batch or earlier in
    // this one): the corpus row of each entry, one row per item id.
    std::vector<std::size_t> rows;
  };
  // The corpus row scored for entry i of an eager leaf.
  static std::size_t eager_index(const EagerLeaf& leaf, std::size_t i) {
    return leaf.rows.empty() ? leaf.first_row + i : leaf.rows[i];
  }
  const float* eager_row(const EagerLeaf& leaf, std::size_t i) const {
    return corpus_.data() + eager_index(leaf, i) * file_.embedding_dim;
  }

  std::vector<float, HugePageAllocator<float>> corpus_;
  std::vector<EagerLeaf> leaves_;  // one per base batch
  // Int8 scoring only: the codes of corpus_, row for row.
  std::unique_ptr<const Int8Rows> int8_;
  mutable LeafCache cache_;
  // Lazy mode, one per base batch: its rows in the mapping once a first reading found them
  // there, published by whichever thread read it first (the others drop their own finding).
  struct InPlaceSpot {
    InPlaceSpot() = default;
    InPlaceSpot(const InPlaceSpot&) = delete;
    InPlaceSpot& operator=(const InPlaceSpot&) = delete;
    ~InPlaceSpot() { delete rows.load(std::memory_order_acquire); }
    std::atomic<const InPlaceRows*> rows{nullptr};
  };
  mutable std::vector<InPlaceSpot> in_place_;

  // Opened with verification only: the file's digests, and one flag per base batch, set once the
  // batch passed (by whichever thread checked it first).
  struct Verification {
    Checksums sums;
    std::unique_ptr<std::atomic<bool>[]> base_checked;
  };
  std::unique_ptr<Verification> verification_;

  // kEveryItem only. The live rows no leaf names, normalised, one per item id (the last row
  // stored for an id wins), in file order: overflow batches after base batches.
  SearchScope scope_ = SearchScope::kRoutedLeaves;
  std::vector<float> extra_rows_;
  std::vector<std::uint32_t> extra_ids_;
  std::vector<std::uint32_t> deleted_ids_;
  // The ids not scored from routed leaves, because they are deleted or a row no leaf names holds
  // them now.
  IdSet hidden_;
  // Eager only: (item id, corpus row) of every id a base batch holds, ascending by id, and the
  // mean number of items of a routed leaf.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_of_id_;
  double items_per_leaf_ = 0.0;
};

// Checks the invariants routing relies on, for the nodes reachable from the root: the root and
// every routed child index lie inside the node list, no node is reached twice (so there is no
// cycle), every internal node with hyperplanes has at most 64 of them and at least num_bits x dim
// values, and every leaf that records items names a base batch that exists.
Status validate_tree(const LshTree& tree, std::size_t dim, std::size_t num_base_batches);

}  // namespace qov
