#include "core/search/container_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "core/container/batch_decode.hpp"
#include "core/kernels/lane_dot.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"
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
  // Depth-first over the routed edges. Marking a node when it is first reached refuses a second
  // path to it, which also refuses every cycle, so the walk ends after at most `count` nodes.
  std::vector<bool> reached(count, false);
  std::vector<std::size_t> stack{tree.root};
  reached[tree.root] = true;
  while (!stack.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    const TreeNode& node = tree.nodes[v];
    if (node.children.empty()) {
      if (node.batch_index && *node.batch_index >= num_base_batches && node.num_items > 0) {
        return fail(v, "holds " + std::to_string(node.num_items) + " items in base batch " +
                           std::to_string(*node.batch_index) + " but the file has " +
                           std::to_string(num_base_batches) + " base batches");
      }
      continue;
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
      if (reached[child]) {
        return invalid_value("invalid tree: node " + std::to_string(child) +
                             " is reached twice from the root (a cycle or a shared child)");
      }
      reached[child] = true;
      stack.push_back(child);
    }
  }
  return Status::ok();
}

namespace {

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
                                                       std::size_t cache_size) {
  Result<QovFile> opened = QovFile::open(path);
  if (!opened.is_ok()) return invalid_value("QovFile::open: " + opened.error().message);
  std::unique_ptr<QovSearcher> s(new QovSearcher(std::move(opened.value()), lazy, cache_size));
  const QovFile& f = s->file_;
  const std::size_t dim = f.embedding_dim;
  if (Status st = validate_tree(f.tree, dim, f.base_batches.size()); !st.is_ok()) {
    return st.error();
  }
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
    Result<Bytes> bytes = f.read_base_batch(b);
    if (!bytes.is_ok()) {
      return invalid_value("read_base_batch(" + std::to_string(b) + "): " + bytes.error().message);
    }
    Result<DecodedBatch> decoded =
        decode_contiguous(bytes.value().data(), bytes.value().size(), dim);
    if (!decoded.is_ok()) return decoded.error();
    DecodedBatch& batch = decoded.value();
    if (Status st = check_items(batch.items, n, b); !st.is_ok()) return st.error();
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
  return s;
}

// ---- Searching ---------------------------------------------------------------------------------

// Working memory of one worker, reused from query to query.
struct QovSearcher::Query {
  std::vector<float> q;
  std::vector<float> proj;
  Frontier frontier;
  std::vector<std::size_t> probes;
  TopK best;
};

Result<std::shared_ptr<const LeafData>> QovSearcher::leaf(std::uint32_t b) const {
  if (std::shared_ptr<const LeafData> hit = cache_.lookup(b)) return hit;
  // Read and decode outside the cache lock: two queries missing the same leaf may both load it.
  Result<Bytes> bytes = file_.read_base_batch(b);
  if (!bytes.is_ok()) return invalid_value(bytes.error().message);
  const std::size_t dim = file_.embedding_dim;
  Result<DecodedBatch> decoded = decode_contiguous(bytes.value().data(), bytes.value().size(), dim);
  // Lazy leaves are scored by row, never looked up by item id, so every id is kept.
  if (!decoded.is_ok()) return invalid_value("ValueError: " + decoded.error().message);
  auto data = std::make_shared<LeafData>();
  data->items = std::move(decoded.value().items);
  data->embeddings = std::move(decoded.value().embeddings);
  for (std::size_t r = 0; r < data->items.size(); ++r) {
    normalise_stored_row(data->embeddings.data() + r * dim, dim);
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

constexpr std::size_t kGroup = 8;  // rows scored side by side

// Scores `count` rows given by `row(i)` against q, offering (score, id(i)) in row order. While a
// group of rows is summed, the next group is fetched into the cache; for the last group, the
// rows `after` points to (kGroup of them, typically the next leaf's first rows), if given.
template <class RowAt, class IdAt>
void score_rows(std::size_t count, RowAt row, IdAt id, const float* q, std::size_t dim, TopK& out,
                const float* const* after = nullptr) {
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
    if (n > 4) {
      dot8_rows<8>(rows, q, dim, s, ahead);
    } else {
      dot8_rows<4>(rows, q, dim, s, ahead);
    }
    for (std::size_t r = 0; r < n; ++r) out.offer(s[r], id(i + r));
  }
}

}  // namespace

Status QovSearcher::search_one(const float* x, const SearchParams& params, Query& w,
                               std::int64_t* ids, float* scores, std::uint32_t* stats,
                               float& min_margin) const {
  const std::size_t dim = file_.embedding_dim;
  const LshTree& tree = file_.tree;

  w.q.resize(dim);
  normalise_query(x, dim, w.q.data());
  const float* q = w.q.data();

  // Best-first routing: a child costs the absolute projections whose sign (>= 0 counts as
  // positive) disagrees with its bucket id.
  constexpr std::size_t kUnresolved = std::numeric_limits<std::size_t>::max();
  std::size_t limit = params.adaptive ? kUnresolved : params.nprobe;
  bool resolved = !params.adaptive;
  float mm = std::numeric_limits<float>::infinity();
  w.frontier.reset(0.0f, tree.root);
  w.probes.clear();
  while (w.probes.size() < limit && !w.frontier.empty()) {
    float p;
    std::size_t v;
    w.frontier.pop(p, v);
    const TreeNode& node = tree.nodes[v];
    if (node.children.empty()) {
      w.probes.push_back(v);
      if (!resolved) {
        limit = resolve_probes(mm, params);
        resolved = true;
      }
      continue;
    }
    if (!node.hyperplanes) continue;
    const std::size_t bits = node.num_bits;
    const float* planes = node.hyperplanes->data();
    w.proj.resize(bits);
    std::uint64_t positive = 0;
    for (std::size_t j = 0; j < bits; j += 4) {
      const std::size_t n = std::min<std::size_t>(4, bits - j);
      const float* rows[4];
      for (std::size_t r = 0; r < 4; ++r) rows[r] = planes + (j + std::min(r, n - 1)) * dim;
      float s[4];
      dot8_rows<4>(rows, q, dim, s);
      std::copy_n(s, n, w.proj.data() + j);
    }
    for (std::size_t j = 0; j < bits; ++j) {
      if (w.proj[j] >= 0.0f) positive |= std::uint64_t{1} << j;
    }
    if (p == 0.0f) {
      for (std::size_t j = 0; j < bits; ++j) {
        const float a = std::fabs(w.proj[j]);
        if (a < mm) mm = a;
      }
    }
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    for (const auto& [bid, child] : node.bucket_ids_to_children) {
      std::uint64_t disagree = (positive ^ bid) & mask;
      float cost = 0.0f;
      while (disagree != 0) {
        const int j = __builtin_ctzll(disagree);
        cost = cost + std::fabs(w.proj[static_cast<std::size_t>(j)]);
        disagree &= disagree - 1;
      }
      w.frontier.push(p + cost, child);
    }
  }

  // Scoring, leaf by leaf in probe order.
  w.best.reset(params.k);
  std::size_t scored = 0;
  auto batch_of = [&](std::size_t v) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t>& b = tree.nodes[v].batch_index;
    if (!b || *b >= file_.base_batches.size()) return std::nullopt;
    return b;
  };
  for (std::size_t pi = 0; pi < w.probes.size(); ++pi) {
    const std::optional<std::uint32_t> b = batch_of(w.probes[pi]);
    if (!b) continue;
    if (!lazy_) {
      const EagerLeaf& leaf = leaves_[*b];
      // The first rows of the next leaf that has any, fetched during this leaf's last group.
      const float* after[kGroup];
      bool have_after = false;
      for (std::size_t pj = pi + 1; pj < w.probes.size() && !have_after; ++pj) {
        const std::optional<std::uint32_t> nb = batch_of(w.probes[pj]);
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
      Result<std::shared_ptr<const LeafData>> got = leaf(*b);
      if (!got.is_ok()) return got.error();
      const LeafData& data = *got.value();
      const float* rows = data.embeddings.data();
      score_rows(
          data.items.size(), [&](std::size_t i) { return rows + i * dim; },
          [&](std::size_t i) { return std::int64_t{data.items[i]}; }, q, dim, w.best);
      scored += data.items.size();
    }
  }
  w.best.finish(ids, scores);

  stats[0] = static_cast<std::uint32_t>(w.probes.size());
  stats[1] = static_cast<std::uint32_t>(scored);
  stats[2] = static_cast<std::uint32_t>(resolved ? limit : w.probes.size());
  min_margin = std::isinf(mm) ? 0.0f : mm;
  return Status::ok();
}

Result<SearchResult> QovSearcher::search_batch(const float* queries, std::size_t nq,
                                               std::size_t query_dim,
                                               const SearchParams& params) const {
  const std::size_t dim = file_.embedding_dim;
  if (Status st = check_top_k_shape(nq, params.k); !st.is_ok()) return st.error();
  if (query_dim != dim) {
    return invalid_value("Query dimension mismatch: expected " + std::to_string(dim) + ", got " +
                         std::to_string(query_dim));
  }
  SearchResult out;
  out.rows = nq;
  out.k = nq == 0 ? 0 : params.k;
  out.indices.resize(nq * out.k);
  out.scores.resize(nq * out.k);
  out.routing.leaves_probed.resize(nq);
  out.routing.candidates_scored.resize(nq);
  out.routing.min_margin.resize(nq);
  out.routing.effective_nprobe.resize(nq);
  if (nq == 0) return out;

  // Queries go to the pool in fixed blocks; each block reuses one set of working buffers, and
  // every query writes only its own row, so the result does not depend on the worker count.
  std::vector<std::optional<Error>> failures(nq);
  parallel_for_blocks(nq, kQueryBlock, [&](std::size_t begin, std::size_t end) {
    Query w;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t stats[3];
      float margin = 0.0f;
      Status st = search_one(queries + i * dim, params, w, out.indices.data() + i * params.k,
                             out.scores.data() + i * params.k, stats, margin);
      if (!st.is_ok()) {
        failures[i] = st.error();
        continue;
      }
      out.routing.leaves_probed[i] = stats[0];
      out.routing.candidates_scored[i] = stats[1];
      out.routing.effective_nprobe[i] = stats[2];
      out.routing.min_margin[i] = margin;
    }
  });
  for (const std::optional<Error>& f : failures) {
    if (f) return *f;
  }
  return out;
}

}  // namespace qov
