#include "core/search/container_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "core/container/batch_decode.hpp"
#include "core/container/file_io.hpp"
#include "core/kernels/lane_dot.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"
#include "core/search/query_batch.hpp"
#include "core/search/routing.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qov {

template <class T>
T* HugePageAllocator<T>::allocate(std::size_t count) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHuge) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(T);
  const bool huge = bytes >= kHuge;
  const std::size_t align = huge ? kHuge : alignof(std::max_align_t);
  const std::size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (huge) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  return static_cast<T*>(p);
}

template struct HugePageAllocator<float>;

// ---- Leaf cache --------------------------------------------------------------------------------

void LeafCache::touch(Entry& e) {
  e.stamp = ++counter_;
  lru_.splice(lru_.end(), lru_, e.position);
}

std::shared_ptr<const LeafData> LeafCache::lookup(std::uint32_t batch) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++counter_;
  const auto it = entries_.find(batch);
  if (it == entries_.end()) return nullptr;
  it->second.stamp = counter_;
  lru_.splice(lru_.end(), lru_, it->second.position);
  return it->second.leaf;
}

void LeafCache::insert(std::uint32_t batch, std::shared_ptr<const LeafData> leaf) {
  // The leaf that eviction drops is released after the lock, in case it is the last holder.
  std::shared_ptr<const LeafData> released;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(batch);
  if (it != entries_.end()) {
    released = std::exchange(it->second.leaf, std::move(leaf));
    touch(it->second);
    return;
  }
  ++counter_;
  if (capacity_ > 0) {
    while (!entries_.empty() && entries_.size() >= capacity_) {
      const auto oldest = entries_.find(lru_.front());
      released = std::move(oldest->second.leaf);
      entries_.erase(oldest);
      lru_.pop_front();
    }
  }
  lru_.push_back(batch);
  entries_.emplace(batch, Entry{std::move(leaf), counter_, std::prev(lru_.end())});
}

std::size_t LeafCache::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- Opening -----------------------------------------------------------------------------------

Status validate_tree(const LshTree& tree, std::size_t dim, std::size_t num_base_batches) {
  const std::size_t count = tree.nodes.size();
  auto fail = [](std::size_t node, const std::string& what) -> Status {
    return invalid_value("invalid tree: node " + std::to_string(node) + " " + what);
  };
  if (tree.root >= count) {
    return invalid_value("invalid tree: root node " + std::to_string(tree.root) +
                         " is out of range (the tree has " + std::to_string(count) + " nodes)");
  }
  return visit_reachable(
      count, tree.root, "invalid tree", [&](std::size_t v, auto& reach) -> Status {
        const TreeNode& node = tree.nodes[v];
        if (node.children.empty()) {
          if (node.batch_index && *node.batch_index >= num_base_batches && node.num_items > 0) {
            return fail(v, "holds " + std::to_string(node.num_items) + " items in base batch " +
                               std::to_string(*node.batch_index) + " but the file has " +
                               std::to_string(num_base_batches) + " base batches");
          }
          return Status::ok();
        }
        if (node.hyperplanes) {
          if (node.num_bits > 64) {
            return fail(v, "has " + std::to_string(node.num_bits) + " hyperplanes (at most 64)");
          }
          const std::size_t needed = static_cast<std::size_t>(node.num_bits) * dim;
          if (node.hyperplanes->size() < needed) {
            return fail(v, "has " + std::to_string(node.hyperplanes->size()) +
                               " hyperplane values but needs " + std::to_string(needed));
          }
        }
        for (const auto& [bid, child] : node.bucket_ids_to_children) {
          if (child >= count) {
            return fail(v, "routes to child " + std::to_string(child) + " beyond the " +
                               std::to_string(count) + " nodes of the tree");
          }
          QOV_RETURN_IF_ERROR(reach(child));
        }
        return Status::ok();
      });
}

namespace {

// Every failure of the searcher is an invalid value, whatever kind the container gave it.
Error as_searcher_failure(Error e) {
  return std::move(e).reported_as(ErrorKind::kInvalidValue);
}

// Checks the item ids of a decoded batch against the corpus size.
Status check_items(const std::vector<std::uint32_t>& items, std::uint64_t n, std::size_t b) {
  for (const std::uint32_t id : items) {
    if (id >= n) {
      return invalid_value("base batch " + std::to_string(b) + " holds item id " +
                           std::to_string(id) + ", not below total_items " + std::to_string(n));
    }
  }
  return Status::ok();
}

}  // namespace

Result<std::unique_ptr<QovSearcher>> QovSearcher::open(const std::string& path, bool lazy,
                                                       std::size_t cache_size, Scoring scoring) {
  if (lazy && scoring == Scoring::kInt8) {
    return invalid_value("int8 scoring needs the eager mode (no corpus to quantise when lazy)");
  }
  // The file is mapped before its footer is read and checked to be the one the path names after,
  // so the footer describes the mapped file: a rename only ever installs another file, never
  // brings one back. A file replaced (or grown past the mapping) meanwhile is mapped anew.
  constexpr int kAttempts = 8;
  std::optional<std::pair<QovFile, FileMap>> pinned;
  for (int attempt = 0; attempt < kAttempts && !pinned; ++attempt) {
    Result<FileMap> map = FileMap::open(path);
    Result<QovFile> opened = QovFile::open(path);
    if (!opened.is_ok()) return as_searcher_failure(opened.error()).with_context("QovFile::open");
    if (!map.is_ok()) return as_searcher_failure(map.error()).with_context("mapping the file");
    if (map.value().is_at(path) && map.value().size() >= opened.value().data_end) {
      pinned.emplace(std::move(opened.value()), std::move(map.value()));
    }
  }
  if (!pinned) {
    return invalid_value("QovFile::open: the file kept changing while it was opened");
  }
  std::unique_ptr<QovSearcher> s(
      new QovSearcher(std::move(pinned->first), std::move(pinned->second), lazy, cache_size));
  const QovFile& f = s->file_;
  const std::size_t dim = f.embedding_dim;
  QOV_RETURN_IF_ERROR(validate_tree(f.tree, dim, f.base_batches.size()));
  if (lazy) return s;

  const std::uint64_t n = f.total_items;
  // Room for the rows the footer announces, but never more than the batch area could hold (two
  // bytes per value at least), so that a damaged footer cannot reserve memory by itself.
  std::uint64_t hint = 0;
  for (const BatchLocation& loc : f.base_batches) hint += loc.num_rows;
  if (dim > 0) {
    const std::uint64_t area = f.data_end > f.data_start ? f.data_end - f.data_start : 0;
    s->corpus_.reserve(static_cast<std::size_t>(std::min(hint, area / (2 * dim))) * dim);
  }
  s->leaves_.resize(f.base_batches.size());
  // Every item id gets one corpus row, at its first appearance; a later row for the same id
  // overwrites it (the later batch wins). The corpus is therefore bounded by the distinct ids the
  // batches really hold, however often the footer lists the same bytes, and a batch of ids seen
  // for the first time keeps its rows contiguous.
  std::unordered_map<std::uint32_t, std::size_t> row_of;
  std::size_t total = 0;
  for (std::size_t b = 0; b < f.base_batches.size(); ++b) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    Result<std::pair<const std::uint8_t*, std::size_t>> bytes = s->batch_bytes(b);
    if (!bytes.is_ok()) {
      return as_searcher_failure(bytes.error())
          .with_context("read_base_batch(" + std::to_string(b) + ")");
    }
    const auto [data, size] = bytes.value();
    QOV_ASSIGN_OR_RETURN(DecodedBatch batch, decode_contiguous(data, size, dim));
    s->map_.drop(f.data_start + f.base_batches[b].offset, size);
    QOV_RETURN_IF_ERROR(check_items(batch.items, n, b));
    EagerLeaf& leaf = s->leaves_[b];
    leaf.first_row = total;
    std::vector<std::size_t> rows(batch.items.size());
    bool contiguous = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const float* src = batch.embeddings.data() + r * dim;
      const auto [it, fresh] = row_of.try_emplace(batch.items[r], total);
      if (fresh) {
        s->corpus_.insert(s->corpus_.end(), src, src + dim);
        ++total;
      } else {
        std::copy_n(src, dim, s->corpus_.data() + it->second * dim);
      }
      rows[r] = it->second;
      contiguous = contiguous && rows[r] == leaf.first_row + r;
    }
    leaf.items = std::move(batch.items);
    if (!contiguous) leaf.rows = std::move(rows);
  }
  float* corpus = s->corpus_.data();
  parallel_for(total, 1024, [&](std::size_t i) { normalise_stored_row(corpus + i * dim, dim); });
  if (scoring == Scoring::kInt8) {
    s->int8_ = std::make_unique<const Int8Rows>(Int8Rows::quantise(corpus, total, dim));
  }
  return s;
}

// ---- Searching ---------------------------------------------------------------------------------

Result<std::pair<const std::uint8_t*, std::size_t>> QovSearcher::batch_bytes(std::size_t b) const {
  const BatchLocation& loc = file_.base_batches[b];
  // Reading nothing never runs past the end, as with a read by path.
  if (loc.length == 0) return std::pair<const std::uint8_t*, std::size_t>{nullptr, 0};
  if (!batch_range_in_file(file_.data_start, loc.offset, loc.length, map_.size())) {
    return io_error(kFillWholeBuffer);
  }
  const std::uint8_t* p = map_.range(file_.data_start + loc.offset, loc.length);
  if (p == nullptr) return io_error(kFillWholeBuffer);
  return std::pair<const std::uint8_t*, std::size_t>{p, static_cast<std::size_t>(loc.length)};
}

Result<std::shared_ptr<const LeafData>> QovSearcher::leaf(std::uint32_t b) const {
  if (std::shared_ptr<const LeafData> hit = cache_.lookup(b)) return hit;
  // Read and decode outside the cache lock: two queries missing the same leaf may both load it.
  Result<std::pair<const std::uint8_t*, std::size_t>> bytes = batch_bytes(b);
  if (!bytes.is_ok()) return as_searcher_failure(bytes.error());
  const std::size_t dim = file_.embedding_dim;
  const auto [raw, size] = bytes.value();
  const std::uint64_t pos = file_.data_start + file_.base_batches[b].offset;
  Result<BatchRows> decoded = decode_in_place(raw, size, dim);
  // Lazy leaves are scored by row, never looked up by item id, so every id is kept. A batch that
  // does not decode ends the search that met it, which passes the decoding failure on as text.
  if (!decoded.is_ok()) {
    map_.drop(pos, size);
    return Error(decoded.error()).nested_in(ErrorKind::kInvalidValue);
  }
  auto data = std::make_shared<LeafData>();
  data->items = std::move(decoded.value().items);
  if (!decoded.value().rows.empty()) {
    // Uncompressed float32 rows are scored where they lie in the mapping, each with the factor
    // that normalising it would apply; the file's pages go back when the leaf leaves the cache.
    data->rows = std::move(decoded.value().rows);
    data->scale.resize(data->rows.size());
    for (std::size_t r = 0; r < data->rows.size(); ++r) {
      data->scale[r] = stored_row_factor(data->rows[r], dim);
    }
    data->pages = &map_;
    data->pos = pos;
    data->len = size;
  } else {
    // The decoded leaf is what stays; the file's pages go back, so memory follows the cache.
    map_.drop(pos, size);
    data->embeddings = std::move(decoded.value().embeddings);
    for (std::size_t r = 0; r < data->items.size(); ++r) {
      normalise_stored_row(data->embeddings.data() + r * dim, dim);
    }
  }
  std::shared_ptr<const LeafData> shared = std::move(data);
  cache_.insert(b, shared);
  return shared;
}

namespace {

// The adaptive leaf count for the margin `mm` met on the primary path so far.
std::size_t resolve_probes(float mm, const SearchParams& p) {
  const float lo = p.margin_lo;
  const float hi = p.margin_hi;
  if (lo >= mm) return p.max_probes;
  if (mm >= hi) return p.min_probes;
  const float t = (mm - lo) / (hi - lo);
  const float max_f = static_cast<float>(p.max_probes);
  const float v = (static_cast<float>(p.min_probes) - max_f) * t + max_f;
  const float r = std::round(v);
  if (!(r >= 1.0f)) return 1;  // also a NaN from NaN margins
  if (r >= 0x1p64f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(r);
}

// The leaf count of a query: `nprobe`, or in adaptive mode resolved from the smallest absolute
// projection met on the primary path (the nodes popped at priority 0) when the first leaf is
// collected.
struct AdaptiveProbeBudget {
  explicit AdaptiveProbeBudget(const SearchParams& p)
      : params(p),
        count(p.adaptive ? std::numeric_limits<std::size_t>::max() : p.nprobe),
        resolved(!p.adaptive) {}
  std::size_t limit() const { return count; }
  void leaf_collected() {
    if (!resolved) {
      count = resolve_probes(margin, params);
      resolved = true;
    }
  }
  void projected(float priority, const std::vector<float>& proj) {
    if (priority != 0.0f) return;
    for (const float v : proj) {
      const float a = std::fabs(v);
      if (a < margin) margin = a;
    }
  }

  const SearchParams& params;
  std::size_t count;
  bool resolved;
  float margin = std::numeric_limits<float>::infinity();
};

// The container's tree as the probe walk reads it. Projections use the searcher's eight-lane dot
// product, eight hyperplanes side by side (four for a short last group); each row's sum has the
// same order whichever group it is in.
struct FileRouting {
  const LshTree& tree;
  std::size_t dim;

  bool is_leaf(std::size_t v) const { return tree.nodes[v].children.empty(); }
  bool project(std::size_t v, const float* q, std::vector<float>& proj) const {
    const TreeNode& node = tree.nodes[v];
    if (!node.hyperplanes) return false;
    const std::size_t bits = node.num_bits;
    const float* planes = node.hyperplanes->data();
    proj.resize(bits);
    for (std::size_t j = 0; j < bits; j += 8) {
      const std::size_t n = std::min<std::size_t>(8, bits - j);
      const float* rows[8];
      for (std::size_t r = 0; r < 8; ++r) rows[r] = planes + (j + std::min(r, n - 1)) * dim;
      float s[8];
      if (n > 4) {
        dot8_rows<8>(rows, q, dim, s);
      } else {
        dot8_rows<4>(rows, q, dim, s);
      }
      std::copy_n(s, n, proj.data() + j);
    }
    return true;
  }
  template <class F>
  void for_each_child(std::size_t v, F&& f) const {
    for (const auto& [bid, child] : tree.nodes[v].bucket_ids_to_children) f(bid, child);
  }
};

constexpr std::size_t kGroup = 8;  // rows scored side by side

// Scores `count` rows given by `row(i)` against q, offering (score, id(i)) in row order. While a
// group of rows is summed, the next group is fetched into the cache; for the last group, the
// rows `after` points to (kGroup of them, typically the next leaf's first rows), if given.
// When `scale` is given, row i's values are each multiplied by scale[i] before the product with
// q: the scores of rows normalised beforehand, for rows read where they lie.
template <class RowAt, class IdAt>
void score_rows(std::size_t count, RowAt row, IdAt id, const float* q, std::size_t dim, TopK& out,
                const float* const* after = nullptr, const float* scale = nullptr) {
  for (std::size_t i = 0; i < count; i += kGroup) {
    // A last, partial group repeats its last row: the group costs about as long as one row's
    // dependent sums, and the extra scores are dropped.
    const std::size_t n = std::min(kGroup, count - i);
    const float* rows[kGroup];
    for (std::size_t r = 0; r < kGroup; ++r) rows[r] = row(i + std::min(r, n - 1));
    const float* next[kGroup];
    const float* const* ahead = after;
    if (i + kGroup < count) {
      const std::size_t m = std::min(kGroup, count - i - kGroup);
      for (std::size_t r = 0; r < kGroup; ++r) next[r] = row(i + kGroup + std::min(r, m - 1));
      ahead = next;
    }
    float s[kGroup];
    if (scale != nullptr) {
      float f[kGroup];
      for (std::size_t r = 0; r < kGroup; ++r) f[r] = scale[i + std::min(r, n - 1)];
      if (n > 4) {
        dot8_rows_scaled<8>(rows, f, q, dim, s, ahead);
      } else {
        dot8_rows_scaled<4>(rows, f, q, dim, s, ahead);
      }
    } else if (n > 4) {
      dot8_rows<8>(rows, q, dim, s, ahead);
    } else {
      dot8_rows<4>(rows, q, dim, s, ahead);
    }
    for (std::size_t r = 0; r < n; ++r) out.offer(s[r], id(i + r));
  }
}

}  // namespace

Status QovSearcher::search_one(const float* x, const SearchParams& params, QueryScratch& w,
                               std::int64_t* ids, float* scores, std::uint32_t* stats,
                               float& min_margin) const {
  const std::size_t dim = file_.embedding_dim;
  const LshTree& tree = file_.tree;
  const float* q = w.unit_query(x, dim);
  AdaptiveProbeBudget budget(params);
  w.walk.collect(FileRouting{tree, dim}, tree.root, q, budget);
  const std::vector<std::size_t>& probes = w.walk.probes;

  // Scoring, leaf by leaf in probe order; compressed scoring gathers the candidates first.
  w.best.reset(params.k);
  thread_local std::vector<RowCandidate> candidates;
  candidates.clear();
  std::size_t scored = 0;
  auto batch_of = [&](std::size_t v) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t>& b = tree.nodes[v].batch_index;
    if (!b || *b >= file_.base_batches.size()) return std::nullopt;
    return b;
  };
  for (std::size_t pi = 0; pi < probes.size(); ++pi) {
    const std::optional<std::uint32_t> b = batch_of(probes[pi]);
    if (!b) continue;
    if (int8_) {
      const EagerLeaf& leaf = leaves_[*b];
      for (std::size_t i = 0; i < leaf.items.size(); ++i) {
        candidates.push_back({eager_index(leaf, i), std::int64_t{leaf.items[i]}});
      }
      scored += leaf.items.size();
    } else if (!lazy_) {
      const EagerLeaf& leaf = leaves_[*b];
      // The first rows of the next leaf that has any, fetched during this leaf's last group.
      const float* after[kGroup];
      bool have_after = false;
      for (std::size_t pj = pi + 1; pj < probes.size() && !have_after; ++pj) {
        const std::optional<std::uint32_t> nb = batch_of(probes[pj]);
        if (!nb || leaves_[*nb].items.empty()) continue;
        const EagerLeaf& next = leaves_[*nb];
        for (std::size_t r = 0; r < kGroup; ++r) {
          after[r] = eager_row(next, std::min(r, next.items.size() - 1));
        }
        have_after = true;
      }
      score_rows(
          leaf.items.size(), [&](std::size_t i) { return eager_row(leaf, i); },
          [&](std::size_t i) { return std::int64_t{leaf.items[i]}; }, q, dim, w.best,
          have_after ? after : nullptr);
      scored += leaf.items.size();
    } else {
      QOV_ASSIGN_OR_RETURN(const std::shared_ptr<const LeafData> got, leaf(*b));
      const LeafData& data = *got;
      auto id = [&](std::size_t i) { return std::int64_t{data.items[i]}; };
      if (data.in_place()) {
        score_rows(
            data.items.size(), [&](std::size_t i) { return data.rows[i]; }, id, q, dim, w.best,
            nullptr, data.scale.data());
      } else {
        const float* rows = data.embeddings.data();
        score_rows(
            data.items.size(), [&](std::size_t i) { return rows + i * dim; }, id, q, dim, w.best);
      }
      scored += data.items.size();
    }
  }
  if (int8_) score_compressed(*int8_, corpus_.data(), dim, q, candidates, params.k, w.best);
  w.best.finish(ids, scores);

  stats[0] = static_cast<std::uint32_t>(probes.size());
  stats[1] = static_cast<std::uint32_t>(scored);
  stats[2] = static_cast<std::uint32_t>(budget.resolved ? budget.count : probes.size());
  min_margin = std::isinf(budget.margin) ? 0.0f : budget.margin;
  return Status::ok();
}

Result<SearchResult> QovSearcher::search_batch(const float* queries, std::size_t nq,
                                               std::size_t query_dim,
                                               const SearchParams& params) const {
  const std::size_t dim = file_.embedding_dim;
  QOV_RETURN_IF_ERROR(check_query_batch(nq, query_dim, dim, params.k));
  SearchResult out;
  out.shape(nq, params.k);
  out.routing.leaves_probed.resize(nq);
  out.routing.candidates_scored.resize(nq);
  out.routing.min_margin.resize(nq);
  out.routing.effective_nprobe.resize(nq);
  QOV_RETURN_IF_ERROR(run_query_blocks(queries, dim, out,
                                       [&](std::size_t i, const float* x, QueryScratch& w,
                                           std::int64_t* ids, float* scores) -> Status {
                                         std::uint32_t stats[3];
                                         float margin = 0.0f;
                                         QOV_RETURN_IF_ERROR(
                                             search_one(x, params, w, ids, scores, stats, margin));
                                         out.routing.leaves_probed[i] = stats[0];
                                         out.routing.candidates_scored[i] = stats[1];
                                         out.routing.effective_nprobe[i] = stats[2];
                                         out.routing.min_margin[i] = margin;
                                         return Status::ok();
                                       }));
  return out;
}

}  // namespace qov
