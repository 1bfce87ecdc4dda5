#include "core/search/container_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "core/container/batch_decode.hpp"
#include "core/container/file_io.hpp"
#include "core/kernels/lane_dot.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"
#include "core/search/query_batch.hpp"
#include "core/search/routing.hpp"

namespace qov {

// ---- Leaf cache --------------------------------------------------------------------------------

void LeafCache::touch(Entry& e) {
  e.stamp = ++counter_;
  lru_.splice(lru_.end(), lru_, e.position);
}

void LeafCache::track(std::size_t batches) {
  const std::lock_guard<std::mutex> lock(mutex_);
  resident_ = std::make_unique<std::atomic<bool>[]>(batches);
  tracked_ = batches;
  for (const auto& [batch, entry] : entries_) {
    if (batch < tracked_) resident_[batch].store(true, std::memory_order_relaxed);
  }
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

void LeafCache::touch(std::span<const std::uint32_t> batches) {
  if (batches.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::uint32_t batch : batches) {
    ++counter_;
    const auto it = entries_.find(batch);
    if (it == entries_.end()) continue;  // evicted meanwhile by another query
    it->second.stamp = counter_;
    lru_.splice(lru_.end(), lru_, it->second.position);
  }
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
      mark(oldest->first, false);
      entries_.erase(oldest);
      lru_.pop_front();
    }
  }
  lru_.push_back(batch);
  entries_.emplace(batch, Entry{std::move(leaf), counter_, std::prev(lru_.end())});
  mark(batch, true);
}

std::size_t LeafCache::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- Opening -----------------------------------------------------------------------------------

RoutingTable RoutingTable::of(const LshTree& tree) {
  RoutingTable t;
  const std::size_t n = tree.nodes.size();
  t.leaf.resize(n);
  t.planes.resize(n);
  t.bits.resize(n);
  t.first.assign(1, 0);
  for (const TreeNode& node : tree.nodes) {
    t.leaf[t.first.size() - 1] = node.children.empty() ? 1 : 0;
    t.planes[t.first.size() - 1] = node.hyperplanes ? 1 : 0;
    t.bits[t.first.size() - 1] = node.num_bits;
    for (const auto& [bid, child] : node.bucket_ids_to_children) {
      t.bucket_ids.push_back(bid);
      t.children.push_back(child);
    }
    t.first.push_back(t.children.size());
  }
  return t;
}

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

// The footer bytes `f` was decoded from, in the mapping of its file: located by the trailer's
// values QOV2 opening read (and still the same bytes), or by the header of a read-only layout,
// which is never changed in place. Empty when the mapping no longer holds them.
std::span<const std::uint8_t> mapped_footer(const QovFile& f, const FileMap& map) {
  if (f.format_version == 2) {
    const std::uint8_t* p = map.range(f.stamp.footer_offset, f.stamp.footer_len);
    if (p == nullptr || !footer_matches_stamp(f.stamp, p, f.stamp.footer_len)) return {};
    return {p, static_cast<std::size_t>(f.stamp.footer_len)};
  }
  const std::uint64_t header_len = f.format_version == 3 ? 32 : 16;
  const std::uint8_t* len = map.range(4, 8);
  if (len == nullptr) return {};
  const std::uint64_t footer_len = load_u64(len);
  const std::uint8_t* p = map.range(header_len, footer_len);
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(footer_len)};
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
                                                       std::size_t cache_size, Scoring scoring,
                                                       SearchScope scope, bool verify) {
  if (lazy && scoring == Scoring::kInt8) {
    return invalid_value("int8 scoring needs the eager mode (no corpus to quantise when lazy)");
  }
  // The mapping must hold the bytes the footer describes. A QOV2 file is mapped after its footer
  // was read, and kept when it is the same file (device and inode) and reaches the footer's data
  // end: in-place mutations only write at or past the data end, so whatever was appended since,
  // the mapped data area is the one the footer describes. A read-only layout is never changed in
  // place, only replaced; it is mapped before its footer is read and checked to be the one the
  // path names after (a rename only ever installs another file, never brings one back). A file
  // replaced meanwhile is opened anew, and so is one whose footer the mapping no longer holds
  // when it is to be verified.
  constexpr int kAttempts = 8;
  std::optional<std::pair<QovFile, FileMap>> pinned;
  for (int attempt = 0; attempt < kAttempts && !pinned; ++attempt) {
    Result<FileMap> map = FileMap::open(path);
    Result<QovFile> opened = QovFile::open(path);
    if (!opened.is_ok()) return as_searcher_failure(opened.error()).with_context("QovFile::open");
    const QovFile& f = opened.value();
    if (f.format_version == 2) map = FileMap::open(path);
    if (!map.is_ok()) return as_searcher_failure(map.error()).with_context("mapping the file");
    const bool same = f.format_version == 2 ? map.value().is_file(f.stamp.device, f.stamp.inode)
                                            : map.value().is_at(path);
    if (same && map.value().size() >= f.data_end &&
        (!verify || !mapped_footer(f, map.value()).empty())) {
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
  if (verify) {
    const std::span<const std::uint8_t> footer = mapped_footer(f, s->map_);
    QOV_RETURN_IF_ERROR(s->start_verification(footer.data(), footer.size()));
  }
  QOV_RETURN_IF_ERROR(validate_tree(f.tree, dim, f.base_batches.size()));
  s->half_rows_ = HalfRows::of(f.tree, dim);
  s->routing_ = RoutingTable::of(f.tree);
  // Pages of the mapping go back in bulk (see FileMap::release): an eager searcher copies every
  // batch, so a few of them at a time are enough; a lazy one keeps about twice what its cache
  // holds; an unbounded cache keeps everything anyway.
  constexpr std::uint64_t kMinBudget = std::uint64_t{4} << 20;
  if (!lazy) {
    s->map_.set_release_budget(kMinBudget);
  } else if (cache_size > 0) {
    const std::uint64_t area = f.data_end > f.data_start ? f.data_end - f.data_start : 0;
    const std::uint64_t per_batch = area / std::max<std::uint64_t>(f.base_batches.size(), 1);
    const std::uint64_t held =
        per_batch > UINT64_MAX / 2 / cache_size ? UINT64_MAX / 2 : 2 * cache_size * per_batch;
    s->map_.set_release_budget(std::max(held, kMinBudget));
  }
  s->scope_ = scope;
  if (lazy) {
    s->in_place_ = std::vector<InPlaceSpot>(f.base_batches.size());
    s->cache_.track(f.base_batches.size());
    if (scope == SearchScope::kEveryItem) QOV_RETURN_IF_ERROR(s->load_every_item());
    return s;
  }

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
    QOV_RETURN_IF_ERROR(s->check_base_batch(b, data, size));
    QOV_ASSIGN_OR_RETURN(DecodedBatch batch, decode_contiguous(data, size, dim));
    s->map_.release(size);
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
  parallel_for_blocks(total, 1024, [&](std::size_t begin, std::size_t end) {
    normalise_stored_rows(corpus + begin * dim, end - begin, dim);
  });
  if (scope == SearchScope::kEveryItem) {
    s->row_of_id_.reserve(row_of.size());
    for (const auto& [id, row] : row_of) {
      s->row_of_id_.emplace_back(id, static_cast<std::uint32_t>(row));
    }
    std::sort(s->row_of_id_.begin(), s->row_of_id_.end());
    QOV_RETURN_IF_ERROR(s->load_every_item());
  }
  if (scoring == Scoring::kInt8) {
    s->int8_ = std::make_unique<const Int8Rows>(Int8Rows::quantise(corpus, total, dim));
  }
  return s;
}

// ---- Verification ------------------------------------------------------------------------------

Status QovSearcher::start_verification(const std::uint8_t* footer, std::size_t size) {
  const std::string& path = file_.path;
  Result<std::optional<FooterChecksums>> read = footer_checksums(footer, size);
  if (!read.is_ok()) return invalid_value(path + ": footer: " + read.error().message);
  if (!read.value()) {
    return invalid_value(path +
                         ": the file carries no checksums to verify (verify=True needs a "
                         "file written with them)");
  }
  FooterChecksums& got = *read.value();
  if (got.sums.footer != got.computed) {
    return invalid_value(path + ": footer: checksum mismatch (stored " +
                         hex_digest(got.sums.footer) + ", computed " + hex_digest(got.computed) +
                         ")");
  }
  const Status counted = checksum_counts_match(got.sums, file_);
  if (!counted.is_ok()) {
    return invalid_value(path + ": footer: the checksum record does not match the batches: " +
                         counted.error().message);
  }
  auto v = std::make_unique<Verification>();
  v->sums = std::move(got.sums);
  v->base_checked = std::make_unique<std::atomic<bool>[]>(file_.base_batches.size());
  verification_ = std::move(v);
  return Status::ok();
}

Status QovSearcher::check_digest(const std::string& where, std::uint64_t stored,
                                 const std::uint8_t* data, std::size_t size) const {
  if (verification_ == nullptr) return Status::ok();
  const std::uint64_t computed = xxh3_digest(data, size);
  if (computed == stored) return Status::ok();
  return invalid_value(file_.path + ": " + where + ": checksum mismatch (stored " +
                       hex_digest(stored) + ", computed " + hex_digest(computed) + ")");
}

Status QovSearcher::check_base_batch(std::size_t b, const std::uint8_t* data,
                                     std::size_t size) const {
  if (verification_ == nullptr) return Status::ok();
  std::atomic<bool>& checked = verification_->base_checked[b];
  if (checked.load(std::memory_order_acquire)) return Status::ok();
  QOV_RETURN_IF_ERROR(
      check_digest("base batch " + std::to_string(b), verification_->sums.base[b], data, size));
  checked.store(true, std::memory_order_release);
  return Status::ok();
}

IdSet::IdSet(std::vector<std::uint32_t> ids) : count_(ids.size()) {
  if (ids.empty()) return;
  // Flags cost one byte per id up to the largest: taken when that is at most a few bytes per id
  // held (or little in any case), so that the common dense ids are looked up without a search.
  constexpr std::size_t kFlagsPerId = 16;
  constexpr std::size_t kFlagsAnyway = std::size_t{1} << 20;
  const std::size_t span = std::size_t{ids.back()} + 1;
  if (span <= kFlagsAnyway || span / kFlagsPerId <= ids.size()) {
    flags_.assign(span, 0);
    for (const std::uint32_t id : ids) flags_[id] = 1;
  } else {
    sorted_ = std::move(ids);
  }
}

// ---- Searching ---------------------------------------------------------------------------------

Result<std::span<const std::uint8_t>> QovSearcher::mapped_batch(const BatchLocation& loc) const {
  // Reading nothing never runs past the end, as with a read by path.
  if (loc.length == 0) return std::span<const std::uint8_t>();
  if (!batch_range_in_file(file_.data_start, loc.offset, loc.length, map_.size())) {
    return io_error(kFillWholeBuffer);
  }
  const std::uint8_t* p = map_.range(file_.data_start + loc.offset, loc.length);
  if (p == nullptr) return io_error(kFillWholeBuffer);
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(loc.length));
}

Result<std::pair<const std::uint8_t*, std::size_t>> QovSearcher::batch_bytes(std::size_t b) const {
  QOV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes,
                       mapped_batch(file_.base_batches[b]));
  return std::pair<const std::uint8_t*, std::size_t>{bytes.data(), bytes.size()};
}

Status QovSearcher::load_every_item() {
  const QovFile& f = file_;
  const std::size_t dim = f.embedding_dim;
  const std::uint64_t n = f.total_items;
  auto bytes_at =
      [&](const BatchLocation& loc) -> Result<std::pair<const std::uint8_t*, std::size_t>> {
    QOV_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> bytes, mapped_batch(loc));
    return std::pair<const std::uint8_t*, std::size_t>{bytes.data(), bytes.size()};
  };

  // Deleted ids: every batch of every deletion layer; ids not below n name no item.
  for (std::size_t l = 0; l < f.field_layers.size(); ++l) {
    const FieldLayer& layer = f.field_layers[l];
    if (layer.name != kDeletedLayer) continue;
    for (std::size_t b = 0; b < layer.batches.size(); ++b) {
      const std::string where =
          "deletion layer " + std::to_string(l) + " batch " + std::to_string(b);
      Result<std::pair<const std::uint8_t*, std::size_t>> got = bytes_at(layer.batches[b]);
      if (!got.is_ok()) return as_searcher_failure(got.error()).with_context(where);
      if (verification_ != nullptr) {
        QOV_RETURN_IF_ERROR(
            check_digest("field layer '" + layer.name + "' batch " + std::to_string(b),
                         verification_->sums.layers[l][b], got.value().first, got.value().second));
      }
      Result<std::vector<std::uint32_t>> ids =
          decode_item_ids(got.value().first, got.value().second);
      if (!ids.is_ok()) return as_searcher_failure(ids.error()).with_context(where);
      for (const std::uint32_t id : ids.value()) {
        if (id < n) deleted_ids_.push_back(id);
      }
    }
  }
  std::sort(deleted_ids_.begin(), deleted_ids_.end());
  deleted_ids_.erase(std::unique(deleted_ids_.begin(), deleted_ids_.end()), deleted_ids_.end());
  auto deleted = [&](std::uint32_t id) {
    return std::binary_search(deleted_ids_.begin(), deleted_ids_.end(), id);
  };

  // The base batches that a leaf reachable from the root names; the others, and the overflow
  // batches after them, hold the rows scored for every query.
  std::vector<bool> named(f.base_batches.size(), false);
  std::size_t routed_leaves = 0;
  std::uint64_t routed_items = 0;
  QOV_RETURN_IF_ERROR(visit_reachable(
      f.tree.nodes.size(), f.tree.root, "invalid tree", [&](std::size_t v, auto& reach) -> Status {
        const TreeNode& node = f.tree.nodes[v];
        if (node.children.empty()) {
          if (node.batch_index && *node.batch_index < named.size()) {
            named[*node.batch_index] = true;
          }
          return Status::ok();
        }
        for (const auto& [bid, child] : node.bucket_ids_to_children) {
          QOV_RETURN_IF_ERROR(reach(child));
        }
        return Status::ok();
      }));
  std::unordered_map<std::uint32_t, std::size_t> row_of;
  // `check` verifies the batch's bytes when the searcher verifies.
  auto take = [&](const BatchLocation& loc, const std::string& where, auto&& check) -> Status {
    QOV_RETURN_IF_ERROR(check_interrupted());
    Result<std::pair<const std::uint8_t*, std::size_t>> got = bytes_at(loc);
    if (!got.is_ok()) return as_searcher_failure(got.error()).with_context(where);
    QOV_RETURN_IF_ERROR(check(got.value().first, got.value().second));
    Result<DecodedBatch> batch = decode_contiguous(got.value().first, got.value().second, dim);
    map_.release(got.value().second);
    if (!batch.is_ok()) return as_searcher_failure(batch.error()).with_context(where);
    const DecodedBatch& rows = batch.value();
    for (std::size_t r = 0; r < rows.items.size(); ++r) {
      const std::uint32_t id = rows.items[r];
      if (id >= n) {
        return invalid_value(where + " holds item id " + std::to_string(id) +
                             ", not below total_items " + std::to_string(n));
      }
      const float* src = rows.embeddings.data() + r * dim;
      const auto [it, fresh] = row_of.try_emplace(id, extra_ids_.size());
      if (fresh) {
        extra_ids_.push_back(id);
        extra_rows_.insert(extra_rows_.end(), src, src + dim);
      } else {
        std::copy_n(src, dim, extra_rows_.data() + it->second * dim);
      }
    }
    return Status::ok();
  };
  for (std::size_t b = 0; b < f.base_batches.size(); ++b) {
    if (named[b]) {
      routed_items += f.base_batches[b].num_rows;
      routed_leaves += f.base_batches[b].num_rows > 0 ? 1 : 0;
      continue;
    }
    QOV_RETURN_IF_ERROR(take(f.base_batches[b], "base batch " + std::to_string(b),
                             [&](const std::uint8_t* data, std::size_t size) {
                               return check_base_batch(b, data, size);
                             }));
  }
  for (std::size_t b = 0; b < f.overflow_batches.size(); ++b) {
    const std::string where = "overflow batch " + std::to_string(b);
    QOV_RETURN_IF_ERROR(
        take(f.overflow_batches[b], where, [&](const std::uint8_t* data, std::size_t size) {
          if (verification_ == nullptr) return Status::ok();
          return check_digest(where, verification_->sums.overflow[b], data, size);
        }));
  }
  items_per_leaf_ = routed_leaves == 0
                        ? 0.0
                        : static_cast<double>(routed_items) / static_cast<double>(routed_leaves);

  // Deleted rows are dropped; the others are normalised as corpus rows are.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < extra_ids_.size(); ++i) {
    if (deleted(extra_ids_[i])) continue;
    if (kept != i) {
      extra_ids_[kept] = extra_ids_[i];
      std::copy_n(extra_rows_.data() + i * dim, dim, extra_rows_.data() + kept * dim);
    }
    ++kept;
  }
  extra_ids_.resize(kept);
  extra_rows_.resize(kept * dim);
  extra_rows_.shrink_to_fit();
  float* rows = extra_rows_.data();
  parallel_for_blocks(kept, 1024, [&](std::size_t begin, std::size_t end) {
    normalise_stored_rows(rows + begin * dim, end - begin, dim);
  });

  // Routed leaves skip the deleted ids and the ids a row no leaf names holds now. Eager opening
  // knows which ids the routed leaves hold; lazy opening has not read them, so every id of a row
  // no leaf names is skipped there.
  auto routed = [&](std::uint32_t id) {
    const auto at = std::lower_bound(row_of_id_.begin(), row_of_id_.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{id, 0});
    return at != row_of_id_.end() && at->first == id;
  };
  std::vector<std::uint32_t> hidden = deleted_ids_;
  for (const std::uint32_t id : extra_ids_) {
    if (lazy_ || routed(id)) hidden.push_back(id);
  }
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  hidden_ = IdSet(std::move(hidden));
  return Status::ok();
}

Result<std::shared_ptr<const LeafData>> QovSearcher::leaf(std::uint32_t b) const {
  if (std::shared_ptr<const LeafData> hit = cache_.lookup(b)) return hit;
  // Read and decode outside the cache lock: two queries missing the same leaf may both load it.
  Result<std::pair<const std::uint8_t*, std::size_t>> bytes = batch_bytes(b);
  if (!bytes.is_ok()) return as_searcher_failure(bytes.error());
  const std::size_t dim = file_.embedding_dim;
  const auto [raw, size] = bytes.value();
  QOV_RETURN_IF_ERROR(check_base_batch(b, raw, size));
  auto data = std::make_shared<LeafData>();
  std::atomic<const InPlaceRows*>& spot = in_place_[b].rows;
  const InPlaceRows* place = spot.load(std::memory_order_acquire);
  if (place == nullptr) {
    Result<BatchRows> decoded = decode_in_place(raw, size, dim);
    // Lazy leaves are scored by row, never looked up by item id, so every id is kept. A batch
    // that does not decode ends the search that met it, which passes the decoding failure on as
    // text.
    if (!decoded.is_ok()) {
      map_.release(size);
      return Error(decoded.error()).nested_in(ErrorKind::kInvalidValue);
    }
    BatchRows& got = decoded.value();
    if (!got.in_place()) {
      // The decoded leaf is what stays; the file's pages go back, so memory follows the cache.
      map_.release(size);
      data->items = std::move(got.items);
      data->embeddings = std::move(got.embeddings);
      normalise_stored_rows(data->embeddings.data(), data->items.size(), dim);
      std::shared_ptr<const LeafData> shared = std::move(data);
      cache_.insert(b, shared);
      return shared;
    }
    auto found = std::make_unique<InPlaceRows>();
    found->ids.assign(got.ids_in_place, got.ids_in_place + got.rows_in_place);
    found->values = got.values_in_place;
    found->half = got.half;
    found->count = got.rows_in_place;
    found->scale.resize(found->count);
    // The factors, from the rows' values as float32 (float16 rows widened first).
    thread_local std::vector<const float*> starts;
    thread_local FloatBuffer widened;
    thread_local std::vector<float> by_product;
    starts.resize(found->count);
    const float* first = found->floats();
    if (found->half) {
      widened.resize(found->count * dim);
      widen_halves(found->halves(), found->count * dim, widened.data());
      first = widened.data();
    }
    for (std::size_t r = 0; r < found->count; ++r) starts[r] = first + r * dim;
    stored_row_factors(starts.data(), found->count, dim, found->scale.data(), by_product);
    const InPlaceRows* expected = nullptr;
    if (spot.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      place = found.release();
    } else {
      place = expected;  // another thread published the same rows first
    }
  }
  // Rows in place are scored where they lie in the mapping, each with its factor; the file's
  // pages go back when the leaf leaves the cache.
  data->place = place;
  data->pages = &map_;
  data->len = size;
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
      : params(&p),
        count(p.adaptive ? std::numeric_limits<std::size_t>::max() : p.nprobe),
        resolved(!p.adaptive) {}
  std::size_t limit() const { return count; }
  void leaf_collected() {
    if (!resolved) {
      count = resolve_probes(margin, *params);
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

  const SearchParams* params;
  std::size_t count;
  bool resolved;
  float margin = std::numeric_limits<float>::infinity();
};

// The eight-lane products of a group of n <= 8 rows (float32, or float16 widened exactly; each
// scaled by its factor first when `scale` is given) with q: eight rows side by side, or four when
// n is at most four (the caller repeats its last row to fill the group).
template <class Value>
void dot_group(const Value* const* rows, const float* scale, std::size_t n, const float* q,
               std::size_t dim, float* s, const Value* const* ahead = nullptr) {
  if (scale != nullptr) {
    if constexpr (std::is_same_v<Value, float>) {
      if (n > 4) {
        dot8_rows_scaled<8>(rows, scale, q, dim, s, ahead);
      } else {
        dot8_rows_scaled<4>(rows, scale, q, dim, s, ahead);
      }
    } else if (n > 4) {
      dot8_rows_halves_scaled<8>(rows, scale, q, dim, s, ahead);
    } else {
      dot8_rows_halves_scaled<4>(rows, scale, q, dim, s, ahead);
    }
  } else if constexpr (std::is_same_v<Value, float>) {
    if (n > 4) {
      dot8_rows<8>(rows, q, dim, s, ahead);
    } else {
      dot8_rows<4>(rows, q, dim, s, ahead);
    }
  } else if (n > 4) {
    dot8_rows_halves<8>(rows, q, dim, s, ahead);
  } else {
    dot8_rows_halves<4>(rows, q, dim, s, ahead);
  }
}

// The container's tree as the probe walk reads it. Projections use the searcher's eight-lane dot
// product, eight hyperplanes side by side (four for a short last group); each row's sum has the
// same order whichever group it is in, and whether its values are read as float32 or as the
// float16 copy that holds them exactly.
struct FileRouting {
  const LshTree& tree;
  const HalfRows& halves;
  const RoutingTable& table;
  std::size_t dim;

  bool is_leaf(std::size_t v) const { return table.leaf[v] != 0; }
  bool project(std::size_t v, const float* q, std::vector<float>& proj) const {
    const TreeNode& node = tree.nodes[v];
    if (!node.hyperplanes) return false;
    const std::size_t bits = node.num_bits;
    proj.resize(bits);
    if (!halves.by_node[v].empty()) {
      project_rows(halves.by_node[v].data(), bits, q, proj.data());
    } else {
      project_rows(node.hyperplanes->data(), bits, q, proj.data());
    }
    return true;
  }
  // The node's rows lie one after the other: while a group is summed, the next one is fetched.
  template <class Value>
  void project_rows(const Value* planes, std::size_t bits, const float* q, float* proj) const {
    for (std::size_t j = 0; j < bits; j += 8) {
      project_group(planes, bits, j, j + 8 < bits, q, proj + j);
    }
  }
  // project_rows for the group of eight rows from row j of node v (fewer for a last group), into
  // out[0..]; with `fetch`, the next group is fetched along the way.
  void project_group(std::size_t v, std::size_t j, bool fetch, const float* q, float* out) const {
    const TreeNode& node = tree.nodes[v];
    if (!halves.by_node[v].empty()) {
      project_group(halves.by_node[v].data(), node.num_bits, j, fetch, q, out);
    } else {
      project_group(node.hyperplanes->data(), node.num_bits, j, fetch, q, out);
    }
  }
  template <class Value>
  void project_group(const Value* planes, std::size_t bits, std::size_t j, bool fetch,
                     const float* q, float* out) const {
    const std::size_t n = std::min<std::size_t>(8, bits - j);
    const Value* rows[8];
    const Value* next[8];
    for (std::size_t r = 0; r < 8; ++r) {
      rows[r] = planes + (j + std::min(r, n - 1)) * dim;
      next[r] = planes + (j + 8 + std::min(r, bits > j + 8 ? bits - j - 9 : 0)) * dim;
    }
    float s[8];
    dot_group(rows, nullptr, n, q, dim, s, fetch ? next : nullptr);
    std::copy_n(s, n, out);
  }
  ChildSpan children(std::size_t v) const {
    const std::size_t at = table.first[v];
    return {table.bucket_ids.data() + at, table.children.data() + at, table.first[v + 1] - at};
  }
};

constexpr std::size_t kGroup = 8;  // rows scored side by side
// Rows of int8 codes scored against every query of a block that probes their leaf before the next
// run: 32 rows of 384 codes take 12 KiB of the first-level cache.
constexpr std::size_t kCodeRun = 32;
static_assert(kCodeRun <= Shortlists::kMaxRun, "a run of scores is offered at once");

// Scores `count` rows given by `row(i)` (float32 values, or float16 values widened exactly)
// against q, offering (score, id(i)) in row order. While a group of rows is summed, the group two
// places on is fetched into the cache (summing one group takes less time than a fetch from
// memory); for the last two groups, the rows `after` points to (2 x kGroup of them, typically the
// next leaf's first rows), if given.
// When `scale` is given, row i's values are each multiplied by scale[i] before the product with
// q: the scores of rows normalised beforehand, for rows read where they lie.
template <class RowAt, class IdAt>
void score_rows(std::size_t count, RowAt row, IdAt id, const float* q, std::size_t dim, TopK& out,
                const std::remove_cvref_t<decltype(*row(0))>* const* after = nullptr,
                const float* scale = nullptr) {
  using Value = std::remove_cvref_t<decltype(*row(0))>;
  static_assert(std::is_same_v<Value, float> || std::is_same_v<Value, std::uint16_t>);
  const std::size_t groups = (count + kGroup - 1) / kGroup;
  for (std::size_t i = 0; i < count; i += kGroup) {
    // A last, partial group repeats its last row: the group costs about as long as one row's
    // dependent sums, and the extra scores are dropped.
    const std::size_t n = std::min(kGroup, count - i);
    const Value* rows[kGroup];
    for (std::size_t r = 0; r < kGroup; ++r) rows[r] = row(i + std::min(r, n - 1));
    const Value* next[kGroup];
    const Value* const* ahead = nullptr;
    const std::size_t target = i / kGroup + 2;  // the group to fetch
    if (target < groups) {
      const std::size_t start = target * kGroup;
      const std::size_t m = std::min(kGroup, count - start);
      for (std::size_t r = 0; r < kGroup; ++r) next[r] = row(start + std::min(r, m - 1));
      ahead = next;
    } else if (after != nullptr) {
      ahead = after + (target - groups) * kGroup;
    }
    float s[kGroup];
    float f[kGroup];
    if (scale != nullptr) {
      for (std::size_t r = 0; r < kGroup; ++r) f[r] = scale[i + std::min(r, n - 1)];
    }
    dot_group(rows, scale != nullptr ? f : nullptr, n, q, dim, s, ahead);
    for (std::size_t r = 0; r < n; ++r) out.offer(s[r], id(i + r));
  }
}

// What scoring reads of a lazy leaf: its item ids, and its rows either in place (with their
// factors) or decoded (unit length, row-major).
struct LeafRows {
  std::span<const std::uint32_t> ids;
  const InPlaceRows* place = nullptr;
  const float* decoded = nullptr;
};

LeafRows rows_of(const InPlaceRows& place) {
  return LeafRows{place.ids, &place, nullptr};
}

LeafRows rows_of(const LeafData& data) {
  if (data.place != nullptr) return rows_of(*data.place);
  return LeafRows{data.items, nullptr, data.embeddings.data()};
}

// Scores the rows of a lazy leaf (all of them, or the `subset` of row indices when given)
// against q.
void score_leaf(const LeafRows& leaf, const std::vector<std::uint32_t>* subset, const float* q,
                std::size_t dim, TopK& out) {
  const std::size_t count = subset != nullptr ? subset->size() : leaf.ids.size();
  auto index = [&](std::size_t i) -> std::size_t { return subset != nullptr ? (*subset)[i] : i; };
  auto id = [&](std::size_t i) { return std::int64_t{leaf.ids[index(i)]}; };
  if (leaf.place == nullptr) {
    const float* rows = leaf.decoded;
    score_rows(count, [&](std::size_t i) { return rows + index(i) * dim; }, id, q, dim, out);
    return;
  }
  const InPlaceRows& place = *leaf.place;
  const float* scale = place.scale.data();
  thread_local std::vector<float> picked;
  if (subset != nullptr) {
    picked.resize(count);
    for (std::size_t i = 0; i < count; ++i) picked[i] = scale[index(i)];
    scale = picked.data();
  }
  if (place.half) {
    const std::uint16_t* rows = place.halves();
    score_rows(
        count, [&](std::size_t i) { return rows + index(i) * dim; }, id, q, dim, out, nullptr,
        scale);
  } else {
    const float* rows = place.floats();
    score_rows(
        count, [&](std::size_t i) { return rows + index(i) * dim; }, id, q, dim, out, nullptr,
        scale);
  }
}

}  // namespace

Status QovSearcher::search_one(const float* x, const SearchParams& params,
                               const PassingRows* exhaustive, QueryScratch& w, std::int64_t* ids,
                               float* scores, std::uint32_t* stats, float& min_margin) const {
  const std::size_t dim = file_.embedding_dim;
  const LshTree& tree = file_.tree;
  const float* q = w.unit_query(x, dim);
  const std::uint8_t* allowed = params.allowed;
  w.best.reset(params.k);
  if (exhaustive != nullptr) {
    score_passing(q, *exhaustive, allowed, w);
    stats[0] = 0;
    stats[1] = static_cast<std::uint32_t>(w.best.offered());
    stats[2] = static_cast<std::uint32_t>(params.adaptive ? 0 : params.nprobe);
    min_margin = 0.0f;
    w.best.finish(ids, scores);
    return Status::ok();
  }
  AdaptiveProbeBudget budget(params);
  const FileRouting routing{tree, half_rows_, routing_, dim};
  w.walk.collect(routing, tree.root, q, budget);
  const std::vector<std::size_t>& probes = w.walk.probes;

  // Under a filter or recorded deletions only passing items are scored, and probing goes on past
  // the limit until k of them were scored (the rows no leaf names count as well).
  const bool masked = allowed != nullptr || !hidden_.empty();
  std::size_t unrouted_passing = extra_ids_.size();
  if (allowed != nullptr) {
    unrouted_passing = 0;
    for (const std::uint32_t id : extra_ids_) unrouted_passing += allowed[id] != 0 ? 1 : 0;
  }

  // Scoring, leaf by leaf in probe order; compressed scoring gathers the candidates first.
  thread_local std::vector<RowCandidate> candidates;
  thread_local std::vector<std::uint32_t> passing;  // a leaf's passing rows, when masked
  thread_local std::vector<std::uint32_t> touched;  // cached leaves used since the last miss
  touched.clear();
  candidates.clear();
  std::size_t scored = 0;
  auto batch_of = [&](std::size_t v) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t>& b = tree.nodes[v].batch_index;
    if (!b || *b >= file_.base_batches.size()) return std::nullopt;
    return b;
  };
  // The rows of a leaf to score, given its item ids: all of them, or the passing ones.
  auto select = [&](std::span<const std::uint32_t> items) {
    passing.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (routed_passes(items[i], allowed)) passing.push_back(static_cast<std::uint32_t>(i));
    }
  };
  for (std::size_t pi = 0;; ++pi) {
    if (pi == probes.size()) {
      const std::size_t found = (int8_ ? candidates.size() : w.best.offered()) + unrouted_passing;
      if (!masked || found >= params.k || w.walk.exhausted() || !budget.resolved ||
          budget.count == 0 || probes.size() < budget.count) {
        break;
      }
      budget.count = std::max(budget.count, probes.size()) * 2;
      w.walk.resume(routing, q, budget);
      if (pi == probes.size()) break;
    }
    const std::optional<std::uint32_t> b = batch_of(probes[pi]);
    if (!b) continue;
    if (int8_) {
      const EagerLeaf& leaf = leaves_[*b];
      for (std::size_t i = 0; i < leaf.items.size(); ++i) {
        if (masked && !routed_passes(leaf.items[i], allowed)) continue;
        candidates.push_back({eager_index(leaf, i), std::int64_t{leaf.items[i]}});
        ++scored;
      }
    } else if (!lazy_ && masked) {
      const EagerLeaf& leaf = leaves_[*b];
      select(leaf.items);
      score_rows(
          passing.size(), [&](std::size_t i) { return eager_row(leaf, passing[i]); },
          [&](std::size_t i) { return std::int64_t{leaf.items[passing[i]]}; }, q, dim, w.best);
      scored += passing.size();
    } else if (!lazy_) {
      const EagerLeaf& leaf = leaves_[*b];
      // The first rows of the next leaf that has any, fetched during this leaf's last group.
      const float* after[2 * kGroup];
      bool have_after = false;
      for (std::size_t pj = pi + 1; pj < probes.size() && !have_after; ++pj) {
        const std::optional<std::uint32_t> nb = batch_of(probes[pj]);
        if (!nb || leaves_[*nb].items.empty()) continue;
        const EagerLeaf& next = leaves_[*nb];
        for (std::size_t r = 0; r < 2 * kGroup; ++r) {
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
      const InPlaceRows* place = in_place_[*b].rows.load(std::memory_order_acquire);
      std::shared_ptr<const LeafData> got;  // holds a leaf taken through the cache lock
      LeafRows rows;
      if (place != nullptr && cache_.resident(*b)) {
        // A cached leaf read in place: its rows stay valid for the searcher's life, so it is
        // scored without the cache lock; its use is counted at the query's next miss or end,
        // in order, before anything else this query does to the cache.
        if (cache_.capacity() > 0) touched.push_back(*b);
        rows = rows_of(*place);
      } else {
        cache_.touch(touched);
        touched.clear();
        QOV_ASSIGN_OR_RETURN(got, leaf(*b));
        rows = rows_of(*got);
      }
      if (masked) {
        select(rows.ids);
        score_leaf(rows, &passing, q, dim, w.best);
        scored += passing.size();
      } else {
        score_leaf(rows, nullptr, q, dim, w.best);
        scored += rows.ids.size();
      }
    }
  }
  cache_.touch(touched);
  touched.clear();
  if (int8_) score_compressed(*int8_, corpus_.data(), dim, q, candidates, params.k, w.best);
  score_unrouted(q, allowed, w.best);
  scored += unrouted_passing;
  w.best.finish(ids, scores);

  stats[0] = static_cast<std::uint32_t>(probes.size());
  stats[1] = static_cast<std::uint32_t>(scored);
  stats[2] = static_cast<std::uint32_t>(budget.resolved ? budget.count : probes.size());
  min_margin = std::isinf(budget.margin) ? 0.0f : budget.margin;
  return Status::ok();
}

// The most queries scored together: their unit rows stay in the second-level cache.
constexpr std::size_t kScoredBlock = 1024;
// Queries whose walks go on side by side within a block.
constexpr std::size_t kRoutedTogether = 32;
// The most hyperplanes of a node (validate_tree).
constexpr std::size_t kMaxBits = 64;

// Working memory of one worker for a block of queries scored together.
struct BlockScratch {
  std::vector<float> queries;  // the block's unit queries, row-major
  std::vector<TopK> best;      // one per query of the block
  // Routing, per query: its walk and budget (with the budget's start, for a replay), and the
  // projections of the node the walk waits for (kMaxBits values), with that node.
  std::vector<ProbeWalk> walks;
  std::vector<AdaptiveProbeBudget> budgets;
  std::vector<AdaptiveProbeBudget> origins;
  std::vector<float> projections;
  std::vector<std::size_t> projected;
  std::vector<std::pair<std::size_t, std::uint32_t>> waiting;  // (node, query)
  // A leaf one query of the block probes: the query, and the place of the leaf's first row in
  // that query's scoring order.
  struct Visit {
    std::uint32_t query;
    std::uint32_t rank;  // the leaf's place among the query's visits
    std::size_t order;   // eager: the place of the leaf's first row in the query's stream
  };
  std::vector<std::uint32_t> visit_batch;  // the leaf of each visit, in routing order
  std::vector<Visit> routed;               // the visits in routing order
  std::vector<Visit> visits;               // the same, grouped by leaf in batch order
  std::vector<std::uint32_t> start;        // per base batch + 1: where its visits begin
  std::vector<std::uint32_t> fill;         // per base batch: where its next visit goes
  // Int8 scoring: the queries' short lists as their integer scores arrive, one query's places
  // and candidates, and the queries' codes.
  Shortlists shortlists;
  std::vector<std::size_t> places;  // one query's short list
  std::vector<RowCandidate> candidates;
  std::vector<std::int8_t, HugePageAllocator<std::int8_t>> codes;  // each query on cache lines
  std::vector<const std::int8_t*> code_rows;  // one leaf's codes and their sums, and the next's
  std::vector<std::int32_t> code_sums;
  std::vector<const std::int8_t*> next_rows;
  std::vector<std::int32_t> next_sums;
  // Lazy scoring: the candidates of each query, and the leaves that could not be read with their
  // errors.
  std::vector<std::size_t> scored;
  std::vector<std::pair<std::uint32_t, Error>> failed;

  // A worker keeps its block's working memory from batch to batch (the walks' frontiers and the
  // candidates' places otherwise cost an allocation, and fresh pages, for every block), unless the
  // largest arrays grew past kKeptBytes: a batch with very many candidates does not leave its
  // memory to every later one.
  static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
  bool worth_keeping() const {
    const std::size_t bytes =
        shortlists.bytes() + (routed.capacity() + visits.capacity()) * sizeof(Visit) +
        queries.capacity() * sizeof(float) + projections.capacity() * sizeof(float);
    return bytes <= kKeptBytes;
  }
};

// FileRouting for one query of a block: a node's projections are ready when the query's slot
// holds them (or the node has none to compute).
struct SlotRouting {
  const FileRouting& file;
  const float* slot;  // the projections of node `*holds`
  const std::size_t* holds;

  bool is_leaf(std::size_t v) const { return file.is_leaf(v); }
  bool ready(std::size_t v) const { return file.table.planes[v] == 0 || *holds == v; }
  bool project(std::size_t v, const float*, std::vector<float>& proj) const {
    if (file.table.planes[v] == 0) return false;
    proj.assign(slot, slot + file.table.bits[v]);
    return true;
  }
  ChildSpan children(std::size_t v) const { return file.children(v); }
};

void QovSearcher::route_block(const SearchParams& params, std::size_t count,
                              BlockScratch& block) const {
  const std::size_t dim = file_.embedding_dim;
  const LshTree& tree = file_.tree;
  const FileRouting file{tree, half_rows_, routing_, dim};
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  if (block.walks.size() < count) block.walks.resize(count);
  block.budgets.assign(count, AdaptiveProbeBudget(params));
  block.origins.assign(count, AdaptiveProbeBudget(params));
  block.projections.resize(count * kMaxBits);
  block.projected.assign(count, kNone);
  block.waiting.clear();
  auto routing = [&](std::size_t j) {
    return SlotRouting{file, block.projections.data() + j * kMaxBits, &block.projected[j]};
  };
  // The walks go on a few dozen queries at a time: a walk that waited picks up its frontier
  // from the second-level cache, where the walks of a whole block would not fit.
  std::vector<std::pair<std::size_t, std::uint32_t>> again;
  for (std::size_t first = 0; first < count; first += kRoutedTogether) {
    const std::size_t last = std::min(count, first + kRoutedTogether);
    for (std::size_t j = first; j < last; ++j) {
      const float* q = block.queries.data() + j * dim;
      if (!block.walks[j].begin(routing(j), tree.root, q, block.budgets[j], block.origins[j])) {
        block.waiting.emplace_back(block.walks[j].needed, static_cast<std::uint32_t>(j));
      }
    }
    while (!block.waiting.empty()) {
      if (interrupted()) return;
      std::sort(block.waiting.begin(), block.waiting.end());
      // Each node's hyperplanes, eight rows at a time, against every query waiting there: the rows
      // stay in the cache while the queries go by.
      for (std::size_t a = 0; a < block.waiting.size();) {
        const std::size_t v = block.waiting[a].first;
        std::size_t b = a;
        while (b < block.waiting.size() && block.waiting[b].first == v) ++b;
        const TreeNode& node = tree.nodes[v];
        const std::size_t bits = node.num_bits;
        // Several queries waiting at a node read its float32 rows, which stay in the cache while
        // they go by, so that no value is widened again for every query; a query alone reads the
        // float16 copy when there is one (half the bytes from memory). The products are the same.
        const float* rows = b - a > 1 ? node.hyperplanes->data() : nullptr;
        for (std::size_t j = 0; j < bits; j += 8) {
          for (std::size_t e = a; e < b; ++e) {
            const std::uint32_t query = block.waiting[e].second;
            const bool fetch = e == a && j + 8 < bits;
            const float* q = block.queries.data() + query * dim;
            float* out = block.projections.data() + query * kMaxBits + j;
            if (rows != nullptr) {
              file.project_group(rows, bits, j, fetch, q, out);
            } else {
              file.project_group(v, j, fetch, q, out);
            }
          }
        }
        for (std::size_t e = a; e < b; ++e) block.projected[block.waiting[e].second] = v;
        a = b;
      }
      again.clear();
      for (const auto& [v, query] : block.waiting) {
        const float* q = block.queries.data() + query * dim;
        if (!block.walks[query].proceed(routing(query), q, block.budgets[query],
                                        block.origins[query])) {
          again.emplace_back(block.walks[query].needed, query);
        }
      }
      block.waiting.swap(again);
    }
  }
}

// Queries of one batch routed and scored together. Scoring a leaf's rows against every query of
// the block that probes it reads each row from memory once per block instead of once per query:
// a group of rows stays in the first-level cache while the queries go by. Each query keeps its own
// scoring order: a candidate is offered at its place in the order search_one scores that query
// (probe order, then row order), and the top k is a selection under a total order on (score,
// place), so the interleaving does not change any result.
Status QovSearcher::search_block(const float* queries, std::size_t begin, std::size_t end,
                                 const SearchParams& params, BlockScratch& block,
                                 SearchResult& out) const {
  const std::size_t dim = file_.embedding_dim;
  const std::size_t count = end - begin;
  const std::size_t batches = file_.base_batches.size();
  const LshTree& tree = file_.tree;
  block.queries.resize(count * dim);
  if (block.best.size() < count) block.best.resize(count);
  block.visit_batch.clear();
  block.routed.clear();

  // Routing: every query's walk goes as far as it can, then the nodes the walks wait for are
  // projected, node by node for all the queries waiting there, and the walks go on.
  for (std::size_t j = 0; j < count; ++j) {
    normalise_query(queries + (begin + j) * dim, dim, block.queries.data() + j * dim);
    block.best[j].reset(params.k);
  }
  route_block(params, count, block);
  std::size_t most = 0;  // the most candidates of any query
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = begin + j;
    const ProbeWalk& walk = block.walks[j];
    const AdaptiveProbeBudget& budget = block.budgets[j];
    std::size_t order = 0;
    std::uint32_t rank = 0;
    for (const std::size_t v : walk.probes) {
      const std::optional<std::uint32_t>& b = tree.nodes[v].batch_index;
      if (!b || *b >= batches) continue;
      // Lazily a leaf's rows are known once it is read (and every probed leaf is read, as a
      // query alone reads it).
      const std::size_t rows = lazy_ ? 0 : leaves_[*b].items.size();
      if (!lazy_ && rows == 0) continue;
      block.visit_batch.push_back(*b);
      block.routed.push_back({static_cast<std::uint32_t>(j), rank++, order});
      order += rows;
    }
    most = std::max(most, order);
    out.routing.leaves_probed[i] = static_cast<std::uint32_t>(walk.probes.size());
    out.routing.candidates_scored[i] = static_cast<std::uint32_t>(order + extra_ids_.size());
    out.routing.effective_nprobe[i] =
        static_cast<std::uint32_t>(budget.resolved ? budget.count : walk.probes.size());
    out.routing.min_margin[i] = std::isinf(budget.margin) ? 0.0f : budget.margin;
  }
  if (interrupted()) return Status::ok();

  // The visits grouped by leaf (a counting sort by batch; routing order within a leaf).
  block.start.assign(batches + 1, 0);
  for (const std::uint32_t b : block.visit_batch) ++block.start[b + 1];
  for (std::size_t b = 0; b < batches; ++b) block.start[b + 1] += block.start[b];
  block.visits.resize(block.routed.size());
  block.fill.assign(block.start.begin(), block.start.end() - 1);
  for (std::size_t e = 0; e < block.routed.size(); ++e) {
    block.visits[block.fill[block.visit_batch[e]]++] = block.routed[e];
  }

  if (int8_) {
    // Integer scores leaf by leaf, each run offered to its query's short list at the
    // candidates' places.
    const std::size_t stride = int8_->stride();
    const std::size_t keep = int8_shortlist(params.k);
    block.shortlists.reset(count, keep, most);
    block.codes.resize(count * stride);
    for (std::size_t j = 0; j < count; ++j) {
      int8_->quantise_query(block.queries.data() + j * dim, block.codes.data() + j * stride);
    }
    // The leaves the block visits, in batch order, and the codes of one leaf's rows.
    auto visited_from = [&](std::size_t b) {
      while (b < batches && block.start[b] == block.start[b + 1]) ++b;
      return b;
    };
    auto load_codes = [&](std::size_t b, std::vector<const std::int8_t*>& rows,
                          std::vector<std::int32_t>& sums) {
      const EagerLeaf& leaf = leaves_[b];
      rows.resize(leaf.items.size());
      sums.resize(leaf.items.size());
      for (std::size_t r = 0; r < rows.size(); ++r) {
        rows[r] = int8_->row(eager_index(leaf, r));
        sums[r] = int8_->sum(eager_index(leaf, r));
      }
    };
    const std::size_t lines_per_row = stride / 64;
    std::size_t b = visited_from(0);
    if (b < batches) load_codes(b, block.code_rows, block.code_sums);
    while (b < batches) {
      if (interrupted()) return Status::ok();
      const std::size_t next = visited_from(b + 1);
      if (next < batches) load_codes(next, block.next_rows, block.next_sums);
      const std::uint32_t from = block.start[b];
      const std::uint32_t to = block.start[b + 1];
      const std::size_t rows = block.code_rows.size();
      // A run of rows against every query that probes the leaf, while the run is in the
      // first-level cache (a whole leaf of codes may not fit there). Meanwhile the next run, of
      // this leaf or the next leaf visited, is fetched from memory a slice before each query's
      // products, so that it arrives while this run is summed rather than when it is needed.
      for (std::size_t g = 0; g < rows; g += kCodeRun) {
        const std::size_t n = std::min(kCodeRun, rows - g);
        const std::int8_t* const* ahead = nullptr;
        std::size_t ahead_rows = 0;
        if (g + kCodeRun < rows) {
          ahead = block.code_rows.data() + g + kCodeRun;
          ahead_rows = std::min(kCodeRun, rows - g - kCodeRun);
        } else if (next < batches) {
          ahead = block.next_rows.data();
          ahead_rows = std::min(kCodeRun, block.next_rows.size());
        }
        const std::size_t lines = ahead_rows * lines_per_row;
        const std::size_t queries_here = to - from;
        std::size_t row = 0;  // the next line to fetch: row `row` of the next run, line `line`
        std::size_t line = 0;
        // Slice e - from fetches lines up to lines * (e - from + 1) / queries_here in all,
        // counted without a division.
        std::size_t owed = 0;
        for (std::uint32_t e = from; e < to; ++e) {
          for (owed += lines; owed >= queries_here; owed -= queries_here) {
            __builtin_prefetch(ahead[row] + line * 64);
            if (++line == lines_per_row) {
              line = 0;
              ++row;
            }
          }
          const BlockScratch::Visit& v = block.visits[e];
          std::int32_t approx[kCodeRun];
          kernels().int8_dots(block.code_rows.data() + g, block.code_sums.data() + g, n,
                              block.codes.data() + v.query * stride, stride, approx, false);
          block.shortlists.offer(v.query, approx, n, static_cast<std::uint32_t>(v.order + g));
        }
      }
      block.code_rows.swap(block.next_rows);
      block.code_sums.swap(block.next_sums);
      b = next;
    }
    // Each query's short list (its places in order), then its rows, re-scored exactly.
    std::size_t visit = 0;  // the query's first visit in routing order
    for (std::size_t j = 0; j < count; ++j) {
      block.shortlists.places(j, block.places);
      block.candidates.clear();
      std::size_t e = visit;
      for (const std::size_t place : block.places) {
        while (e + 1 < block.routed.size() && block.routed[e + 1].query == j &&
               block.routed[e + 1].order <= place) {
          ++e;
        }
        const EagerLeaf& leaf = leaves_[block.visit_batch[e]];
        const std::size_t r = place - block.routed[e].order;
        block.candidates.push_back({eager_index(leaf, r), std::int64_t{leaf.items[r]}});
      }
      while (visit < block.routed.size() && block.routed[visit].query == j) ++visit;
      score_candidates(corpus_.data(), dim, block.queries.data() + j * dim, block.candidates,
                       block.best[j]);
    }
  } else {
    QOV_RETURN_IF_ERROR(score_block(count, block));
  }
  for (std::size_t j = 0; j < count; ++j) {
    TopK& best = block.best[j];
    score_unrouted(block.queries.data() + j * dim, nullptr, best);
    const std::size_t i = begin + j;
    if (lazy_) {
      out.routing.candidates_scored[i] =
          static_cast<std::uint32_t>(block.scored[j] + extra_ids_.size());
    }
    best.finish(out.indices.data() + i * out.k, out.scores.data() + i * out.k);
  }
  return Status::ok();
}

namespace {

// Scores the `count` rows of one leaf (row(i), with factors scale[i] when given) against every
// query of `visits`, a group of eight rows at a time: the group stays in the first-level cache
// while the queries go by, and the next group (for the last one, the rows `after` points to, if
// given) is fetched during the first query's products. Row i of visit v is offered at place
// (v.rank, i) of v's query.
template <class RowAt, class IdAt>
void score_visits(std::size_t count, RowAt row, IdAt id, const float* scale,
                  std::span<const BlockScratch::Visit> visits, const float* queries,
                  std::size_t dim, std::vector<TopK>& best,
                  const std::remove_cvref_t<decltype(*row(0))>* const* after) {
  using Value = std::remove_cvref_t<decltype(*row(0))>;
  for (std::size_t i = 0; i < count; i += kGroup) {
    const std::size_t n = std::min(kGroup, count - i);
    const Value* group[kGroup];
    float f[kGroup];
    for (std::size_t r = 0; r < kGroup; ++r) {
      group[r] = row(i + std::min(r, n - 1));
      if (scale != nullptr) f[r] = scale[i + std::min(r, n - 1)];
    }
    const Value* next[kGroup];
    const Value* const* ahead = after;
    if (i + kGroup < count) {
      const std::size_t m = std::min(kGroup, count - i - kGroup);
      for (std::size_t r = 0; r < kGroup; ++r) next[r] = row(i + kGroup + std::min(r, m - 1));
      ahead = next;
    }
    auto offer = [&](const BlockScratch::Visit& v, const float* s) {
      TopK& top = best[v.query];
      const std::size_t place = std::size_t{v.rank} << 32;
      for (std::size_t r = 0; r < n; ++r) top.offer_at(s[r], id(i + r), place + i + r);
    };
    if (scale != nullptr && visits.size() > 1) {
      // Rows read in place are multiplied by their factors once, with the first query's
      // products, into a copy the first-level cache holds: each value is the float32 product
      // the scaled products form on the way, so the other queries' scores are the same bits.
      // Each row of the copy starts on a cache line, as the corpus's rows do: rows read across
      // lines cost the products about a tenth more.
      constexpr std::size_t kLine = 64 / sizeof(float);
      const std::size_t stride = (dim + kLine - 1) / kLine * kLine;
      thread_local std::vector<float, HugePageAllocator<float>> kept;
      kept.resize(kGroup * stride);
      float* copy = kept.data();
      float s[kGroup];
      dot8_rows_scaled_keep(group, f, queries + visits[0].query * dim, dim, s, ahead, copy, stride);
      offer(visits[0], s);
      const float* scaled[kGroup];
      for (std::size_t r = 0; r < kGroup; ++r) scaled[r] = copy + r * stride;
      for (std::size_t e = 1; e < visits.size(); ++e) {
        dot_group(scaled, nullptr, n, queries + visits[e].query * dim, dim, s);
        offer(visits[e], s);
      }
      continue;
    }
    for (std::size_t e = 0; e < visits.size(); ++e) {
      float s[kGroup];
      dot_group(group, scale != nullptr ? f : nullptr, n, queries + visits[e].query * dim, dim, s,
                e == 0 ? ahead : nullptr);
      offer(visits[e], s);
    }
  }
}

// The first kGroup rows of a leaf read in place (its last row repeated for a short leaf), when
// it holds rows of the given type.
template <class Value>
bool first_rows(const InPlaceRows* place, bool half, std::size_t dim, const Value** out) {
  if (place == nullptr || place->half != half || place->count == 0) return false;
  const Value* rows = static_cast<const Value*>(place->values);
  for (std::size_t r = 0; r < kGroup; ++r) out[r] = rows + std::min(r, place->count - 1) * dim;
  return true;
}

}  // namespace

Status QovSearcher::score_block(std::size_t count, BlockScratch& block) const {
  const std::size_t dim = file_.embedding_dim;
  const std::size_t batches = file_.base_batches.size();
  const float* queries = block.queries.data();
  auto visits_of = [&](std::size_t b) {
    return std::span<const BlockScratch::Visit>(block.visits.data() + block.start[b],
                                                block.start[b + 1] - block.start[b]);
  };
  // Leaves in batch order, each with the next one the block visits (or `batches`): the corpus,
  // and a container read in place, hold them in that order, so the rows stream forward, and the
  // next leaf's first rows are fetched during a leaf's last group. (Taken in the order the queries
  // probe them, rows read in place from the map came a fifth slower.) Stops when interrupted.
  auto each_leaf = [&](auto&& score) {
    std::size_t next = 0;
    for (std::size_t b = 0; b < batches; ++b) {
      if (block.start[b] == block.start[b + 1]) continue;
      if (interrupted()) return;
      next = std::max(next, b + 1);
      while (next < batches && block.start[next] == block.start[next + 1]) ++next;
      score(b, next);
    }
  };
  if (!lazy_) {
    each_leaf([&](std::size_t b, std::size_t next_leaf) {
      const EagerLeaf& leaf = leaves_[b];
      const float* after[kGroup];
      const bool fetch = next_leaf < batches;
      if (fetch) {
        const EagerLeaf& next = leaves_[next_leaf];
        const std::size_t m = std::min(kGroup, next.items.size());
        for (std::size_t r = 0; r < kGroup; ++r) after[r] = eager_row(next, std::min(r, m - 1));
      }
      score_visits(
          leaf.items.size(), [&](std::size_t i) { return eager_row(leaf, i); },
          [&](std::size_t i) { return std::int64_t{leaf.items[i]}; }, nullptr, visits_of(b),
          queries, dim, block.best, fetch ? after : nullptr);
    });
    return Status::ok();
  }
  // Lazily, each leaf is read once for the block through the cache. A leaf that cannot be read
  // fails the first query that probes it; the batch reports the first failed query's first
  // failed leaf, whatever order the leaves were read in.
  block.scored.assign(count, 0);
  block.failed.clear();
  std::vector<std::uint32_t> touched;  // cached leaves used since the last miss
  each_leaf([&](std::size_t b, std::size_t next_leaf) {
    // The next leaf's first rows are fetched when it is read in place with rows of the same
    // type (a fetch never faults a page in).
    const InPlaceRows* next =
        next_leaf < batches ? in_place_[next_leaf].rows.load(std::memory_order_acquire) : nullptr;
    const InPlaceRows* place = in_place_[b].rows.load(std::memory_order_acquire);
    std::shared_ptr<const LeafData> got;
    LeafRows rows;
    if (place != nullptr && cache_.resident(b)) {
      if (cache_.capacity() > 0) touched.push_back(b);
      rows = rows_of(*place);
    } else {
      cache_.touch(touched);
      touched.clear();
      Result<std::shared_ptr<const LeafData>> loaded = leaf(static_cast<std::uint32_t>(b));
      if (!loaded.is_ok()) {
        block.failed.emplace_back(static_cast<std::uint32_t>(b), loaded.error());
        return;
      }
      got = std::move(loaded.value());
      rows = rows_of(*got);
    }
    const std::span<const BlockScratch::Visit> visits = visits_of(b);
    for (const BlockScratch::Visit& v : visits) block.scored[v.query] += rows.ids.size();
    auto id = [&](std::size_t i) { return std::int64_t{rows.ids[i]}; };
    const std::size_t n = rows.ids.size();
    if (rows.place == nullptr) {
      const float* decoded = rows.decoded;
      score_visits(
          n, [&](std::size_t i) { return decoded + i * dim; }, id, nullptr, visits, queries, dim,
          block.best, nullptr);
    } else if (rows.place->half) {
      const std::uint16_t* halves = rows.place->halves();
      const std::uint16_t* after[kGroup];
      const bool fetch = first_rows(next, true, dim, after);
      score_visits(
          n, [&](std::size_t i) { return halves + i * dim; }, id, rows.place->scale.data(), visits,
          queries, dim, block.best, fetch ? after : nullptr);
    } else {
      const float* floats = rows.place->floats();
      const float* after[kGroup];
      const bool fetch = first_rows(next, false, dim, after);
      score_visits(
          n, [&](std::size_t i) { return floats + i * dim; }, id, rows.place->scale.data(), visits,
          queries, dim, block.best, fetch ? after : nullptr);
    }
  });
  cache_.touch(touched);
  if (block.failed.empty()) return Status::ok();
  // The first failed query in block order, and its first failed leaf in its probe order.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first;  // (query, rank)
  const Error* error = nullptr;
  for (const auto& [b, e] : block.failed) {
    for (const BlockScratch::Visit& v : visits_of(b)) {
      const std::pair<std::uint32_t, std::uint32_t> at{v.query, v.rank};
      if (!first || at < *first) {
        first = at;
        error = &e;
      }
    }
  }
  return *error;
}

void QovSearcher::score_unrouted(const float* q, const std::uint8_t* allowed, TopK& best) const {
  const std::size_t dim = file_.embedding_dim;
  const float* rows = extra_rows_.data();
  if (allowed == nullptr) {
    score_rows(
        extra_ids_.size(), [&](std::size_t i) { return rows + i * dim; },
        [&](std::size_t i) { return std::int64_t{extra_ids_[i]}; }, q, dim, best);
    return;
  }
  thread_local std::vector<std::uint32_t> passing;
  passing.clear();
  for (std::size_t i = 0; i < extra_ids_.size(); ++i) {
    if (allowed[extra_ids_[i]] != 0) passing.push_back(static_cast<std::uint32_t>(i));
  }
  score_rows(
      passing.size(), [&](std::size_t i) { return rows + passing[i] * dim; },
      [&](std::size_t i) { return std::int64_t{extra_ids_[passing[i]]}; }, q, dim, best);
}

bool QovSearcher::passing_rows(const SearchParams& params, PassingRows& out) const {
  if (params.allowed == nullptr || lazy_ || row_of_id_.empty()) return false;
  // The routed search would score about this many items.
  const double leaves = static_cast<double>(params.adaptive ? params.max_probes : params.nprobe);
  const double budget = leaves * items_per_leaf_;
  for (const auto& [id, row] : row_of_id_) {
    if (!routed_passes(id, params.allowed)) continue;
    if (static_cast<double>(out.rows.size() + 1) > budget) return false;
    out.rows.push_back(row);
    out.ids.push_back(id);
  }
  return true;
}

void QovSearcher::score_passing(const float* q, const PassingRows& passing,
                                const std::uint8_t* allowed, QueryScratch& w) const {
  const std::size_t dim = file_.embedding_dim;
  score_rows(
      passing.rows.size(),
      [&](std::size_t i) { return corpus_.data() + std::size_t{passing.rows[i]} * dim; },
      [&](std::size_t i) { return std::int64_t{passing.ids[i]}; }, q, dim, w.best);
  score_unrouted(q, allowed, w.best);
}

Result<SearchResult> QovSearcher::search_batch(const float* queries, std::size_t nq,
                                               std::size_t query_dim,
                                               const SearchParams& params) const {
  const std::size_t dim = file_.embedding_dim;
  QOV_RETURN_IF_ERROR(check_query_batch(nq, query_dim, dim, params.k));
  // A filter passing fewer items than the routed search would score has them all scored exactly.
  PassingRows passing;
  const PassingRows* exhaustive = passing_rows(params, passing) ? &passing : nullptr;
  SearchResult out;
  out.shape(nq, params.k);
  out.routing.leaves_probed.resize(nq);
  out.routing.candidates_scored.resize(nq);
  out.routing.min_margin.resize(nq);
  out.routing.effective_nprobe.resize(nq);
  if (params.allowed == nullptr && hidden_.empty()) {
    // Blocks large enough that most probed leaves serve several queries, two or more per worker
    // so that the workers finish together.
    const std::size_t workers = static_cast<std::size_t>(std::max(1, worker_count()));
    const std::size_t block =
        std::clamp<std::size_t>((nq + 2 * workers - 1) / (2 * workers), kQueryBlock, kScoredBlock);
    std::vector<std::optional<Error>> failures(nq / block + 1);
    parallel_for_blocks(nq, block, [&](std::size_t begin, std::size_t end) {
      thread_local BlockScratch scratch;
      Status st = search_block(queries, begin, end, params, scratch, out);
      if (!st.is_ok()) failures[begin / block] = st.error();
      if (!scratch.worth_keeping()) scratch = BlockScratch();
    });
    QOV_RETURN_IF_ERROR(check_interrupted());
    for (const std::optional<Error>& f : failures) {
      if (f) return *f;
    }
    return out;
  }
  QOV_RETURN_IF_ERROR(run_query_blocks(queries, dim, out,
                                       [&](std::size_t i, const float* x, QueryScratch& w,
                                           std::int64_t* ids, float* scores) -> Status {
                                         std::uint32_t stats[3];
                                         float margin = 0.0f;
                                         QOV_RETURN_IF_ERROR(search_one(
                                             x, params, exhaustive, w, ids, scores, stats, margin));
                                         out.routing.leaves_probed[i] = stats[0];
                                         out.routing.candidates_scored[i] = stats[1];
                                         out.routing.effective_nprobe[i] = stats[2];
                                         out.routing.min_margin[i] = margin;
                                         return Status::ok();
                                       }));
  return out;
}

}  // namespace qov
