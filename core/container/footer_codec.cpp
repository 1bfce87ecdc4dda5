/*
 * Converts the container's footer between its FlatBuffers Index encoding and the in-memory
 * QovFile. decode_footer bounds the buffer's size, runs the FlatBuffers verifier and then
 * FooterAudit, which checks every string's UTF-8 and totals what decoding would allocate; only
 * after both pass does it copy the tree nodes, batch locations, field layers, build parameters and
 * metadata out. encode_footer first refuses a file whose estimated encoding could reach the
 * FlatBuffers limit, then builds nested vectors and strings before the tables that refer to them,
 * and returns a copy of the finished buffer.
 */
#include "core/container/footer_codec.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/container/file_io.hpp"
#include "qov_index_generated.h"

namespace qov {
namespace {

namespace fb = ::flatbuffers;
namespace fbs = ::qov::schema::v_2;

// Ties the size checks in decode_footer and encode_footer to the library's own buffer limit: if
// either constant changes, this stops compiling rather than letting the two drift apart.
static_assert(kMaxFooterSize == FLATBUFFERS_MAX_BUFFER_SIZE);
// Bound on the memory a decoded footer may claim, counting shared substructures once per
// reference and absent centroids at their decoded size: at most kApparentPerByte bytes per byte
// of the footer (64 MiB in any case), and never more than 2 GiB. A footer's own records decode to
// a few times their length; only tables listed many times, or many nodes without centroids in a
// wide index, claim more.
constexpr std::uint64_t kApparentPerByte = 1000;
constexpr std::uint64_t kMinApparentLimit = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxApparentSize = std::uint64_t{1} << 31;

// The apparent size a footer of `size` bytes may reach.
std::uint64_t apparent_limit(std::size_t size) {
  // Worked numbers: a 4096-byte footer gives 4,096,000, raised to the 64 MiB floor; a 10 MiB
  // footer gives over 10 GB, cut to 2 GiB. The floor governs up to about 67,109 bytes and the
  // ceiling from about 2,147,484 bytes. decode_footer calls this only after refusing sizes at or
  // above kMaxFooterSize.
  return std::clamp(std::uint64_t{size} * kApparentPerByte, kMinApparentLimit, kMaxApparentSize);
}

// ---- Decoding ----------------------------------------------------------------------------------

// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  // Each lead byte fixes how many continuation bytes follow and the allowed range of the first
  // one; 0xC0, 0xC1 and anything above 0xF4 can only start overlong or out-of-range forms and are
  // refused.
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // 0xE0 followed by less than 0xA0 would be an overlong three-byte form; 0xED followed by
      // more than 0x9F would be a surrogate, e.g. ED A0 80 for U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // 0xF0 below 0x90 would be overlong; 0xF4 above 0x8F would exceed U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // i < n here, so n - i - 1 cannot wrap; e.g. n = 2, i = 1 and lead 0xE2 leaves 0 bytes for the
    // 2 needed, so the string is refused.
    if (n - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // Beyond the first, continuation bytes need only the 10xxxxxx pattern; the narrowed range
    // applies to the first alone.
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Second verification pass over a buffer the FlatBuffers verifier accepted: every string is
// UTF-8, and the apparent size of everything decoding would copy (each reference counted, absent
// centroids at embedding_dim floats) stays within apparent_limit of the footer's length, so a
// small hostile footer cannot make decoding allocate more than its bytes can back.
class FooterAudit {
 public:
  FooterAudit(std::size_t embedding_dim, std::uint64_t limit)
      : embedding_dim_(embedding_dim), limit_(limit) {}

  // Walks the same parts decode_footer later copies, adding an estimate for each, and reports only
  // at the end, so a string failing UTF-8 is reported ahead of an oversized total.
  Status run(const fbs::Index& index) {
    string(index.version());
    if (const auto* nodes = index.nodes()) {
      vector(nodes);
      for (const fbs::Node* node : *nodes) this->node(*node);
    }
    locations(index.batches());
    locations(index.overflow_batches());
    if (const auto* p = index.build_params()) table(p->quantization(), p->compression());
    if (const auto* md = index.metadata()) {
      vector(md);
      for (const fbs::KeyValue* kv : *md) table(kv->key(), kv->value());
    }
    if (const auto* layers = index.field_layers()) {
      vector(layers);
      for (const fbs::FieldLayer* layer : *layers) {
        // The decoded layer record itself, counted like a small table before its name, fields and
        // batches.
        add(16);
        string(layer->name());
        if (const auto* fields = layer->fields()) {
          vector(fields);
          for (const fbs::FieldDescriptor* f : *fields) table(f->name(), f->arrow_type());
        }
        locations(layer->batches());
      }
    }
    if (!utf8_ok_) return io_error(std::string(kParseError) + "a string is not valid UTF-8");
    if (apparent_ > limit_) {
      return io_error(std::string(kParseError) + "apparent size exceeds " + std::to_string(limit_) +
                      " bytes");
    }
    return Status::ok();
  }

 private:
  // Saturates: once the total passes the limit it stops growing, so it exceeds the limit by at
  // most one addend and the sum never wraps however many references a hostile footer repeats.
  void add(std::uint64_t n) { apparent_ = apparent_ > limit_ ? apparent_ : apparent_ + n; }
  template <class V>
  void vector(const V* v) {
    // The 4-byte length prefix plus each element at its own size.
    if (v != nullptr) add(4 + std::uint64_t{v->size()} * sizeof(typename V::return_type));
  }
  void string(const fb::String* s) {
    if (s == nullptr) return;
    add(std::uint64_t{s->size()} + 5);
    // Past the budget the footer is refused anyway; stop scanning (shared strings could
    // otherwise make the scan quadratic).
    if (utf8_ok_ && apparent_ <= limit_) utf8_ok_ = valid_utf8(s->Data(), s->size());
  }
  // A small table holding two strings (build parameters, a metadata pair, a field descriptor).
  void table(const fb::String* a, const fb::String* b) {
    add(16);
    string(a);
    string(b);
  }
  void node(const fbs::Node& n) {
    add(64);
    if (const auto* c = n.children()) add(4 + std::uint64_t{c->size()} * 8);  // widened indices
    vector(n.hyperplanes());
    vector(n.eigenvalues());
    // Sixteen bytes per entry, since decoding stores each bucket id paired with a widened child
    // index.
    if (const auto* b = n.bucket_ids_to_children()) add(4 + std::uint64_t{b->size()} * 16);
    if (n.centroid() != nullptr) {
      vector(n.centroid());
    } else {
      // A node without a centroid costs nothing in the footer but decodes to embedding_dim zeros;
      // with embedding_dim 1024 that is 4096 bytes per node, which is why it is charged here.
      add(std::uint64_t{embedding_dim_} * sizeof(float));
    }
  }
  void locations(const fb::Vector<fb::Offset<fbs::BatchLocation>>* v) {
    if (v == nullptr) return;
    vector(v);
    // Twenty-four bytes per location: decoding copies each into a record of offset, length and row
    // count.
    add(std::uint64_t{v->size()} * 24);
  }

  std::size_t embedding_dim_;
  std::uint64_t limit_;
  std::uint64_t apparent_ = 0;
  bool utf8_ok_ = true;
};

std::string string_or_empty(const fb::String* s) {
  return s == nullptr ? std::string() : std::string(s->data(), s->size());
}

template <class T>
std::vector<T> copy_vector(const fb::Vector<T>* v) {
  if (v == nullptr) return {};
  return std::vector<T>(v->begin(), v->end());
}

// A missing vector decodes to no locations rather than an error.
std::vector<BatchLocation> decode_locations(const fb::Vector<fb::Offset<fbs::BatchLocation>>* v) {
  std::vector<BatchLocation> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  for (const fbs::BatchLocation* b : *v) out.push_back({b->offset(), b->length(), b->num_rows()});
  return out;
}

TreeNode decode_node(const fbs::Node& n, std::size_t embedding_dim) {
  TreeNode node;
  if (const auto* children = n.children()) node.children.assign(children->begin(), children->end());
  if (const auto* h = n.hyperplanes()) node.hyperplanes = copy_vector(h);
  if (const auto* e = n.eigenvalues()) node.eigenvalues = copy_vector(e);
  if (const auto* c = n.centroid()) {
    node.centroid = copy_vector(c);
  } else {
    // An absent centroid becomes embedding_dim zeros, so every decoded node has a centroid of the
    // tree's dimension.
    node.centroid.assign(embedding_dim, 0.0f);
  }
  if (const auto* bids = n.bucket_ids_to_children()) {
    // Bucket ids are paired with children by position; ids beyond the last child are dropped, so
    // every pair names an existing child index.
    const std::size_t pairs = std::min<std::size_t>(bids->size(), node.children.size());
    node.bucket_ids_to_children.reserve(pairs);
    // The verifier checks a vector's alignment by its 4-byte length prefix only, so a hostile
    // footer can put these 8-byte values on any 4-byte boundary: copy each one out bytewise
    // instead of loading it in place.
    const std::uint8_t* raw = bids->Data();
    for (std::size_t i = 0; i < pairs; ++i) {
      std::uint64_t bid = 0;
      std::memcpy(&bid, raw + i * sizeof bid, sizeof bid);
      node.bucket_ids_to_children.emplace_back(fb::EndianScalar(bid), node.children[i]);
    }
  }
  // A negative batch index, which encode_footer writes as -1, means the node has none.
  if (n.batch_index() >= 0) node.batch_index = static_cast<std::uint32_t>(n.batch_index());
  node.num_items = n.num_items();
  node.num_bits = n.num_bits();
  // A node without children is a leaf and gets an empty item set, the same test encode_footer
  // counts leaves by.
  if (node.children.empty()) node.items.emplace();
  return node;
}

// ---- Encoding ----------------------------------------------------------------------------------

// An upper bound on the encoded size: payloads plus, per table and vector, room for the vtable,
// the inline fields, the length prefix and alignment padding.
std::uint64_t footer_size_bound(const QovFile& f) {
  // Each string's payload plus room for its length prefix, terminator and padding; the other
  // constants cover a table's vtable and inline fields.
  auto str = [](const std::string& s) { return std::uint64_t{s.size()} + 16; };
  std::uint64_t n = 1024 + str(f.build_params.quantization) + str(f.build_params.compression);
  for (const TreeNode& node : f.tree.nodes) {
    n += 256 + 4 * std::uint64_t{node.children.size()} + 4 * std::uint64_t{node.centroid.size()} +
         8 * std::uint64_t{node.bucket_ids_to_children.size()};
    if (node.hyperplanes) n += 4 * std::uint64_t{node.hyperplanes->size()};
    if (node.eigenvalues) n += 4 * std::uint64_t{node.eigenvalues->size()};
  }
  const auto locations = [](const std::vector<BatchLocation>& v) {
    return 16 + 64 * std::uint64_t{v.size()};
  };
  n += locations(f.base_batches) + locations(f.overflow_batches);
  for (const FieldLayer& layer : f.field_layers) {
    n += 128 + str(layer.name) + locations(layer.batches);
    for (const FieldDescriptor& d : layer.fields) n += 64 + str(d.name) + str(d.arrow_type);
  }
  for (const auto& [key, value] : f.metadata) n += 64 + str(key) + str(value);
  return n;
}

fb::Offset<fbs::Node> serialize_node(fb::FlatBufferBuilder& b, const TreeNode& node) {
  fb::Offset<fb::Vector<std::uint32_t>> children;
  if (!node.children.empty()) {
    // The schema stores child indices as 32-bit values while TreeNode holds them as size_t.
    std::vector<std::uint32_t> narrowed(node.children.size());
    std::transform(node.children.begin(), node.children.end(), narrowed.begin(),
                   [](std::size_t c) { return static_cast<std::uint32_t>(c); });
    children = b.CreateVector(narrowed);
  }
  fb::Offset<fb::Vector<float>> hyperplanes;
  if (node.hyperplanes) hyperplanes = b.CreateVector(*node.hyperplanes);
  fb::Offset<fb::Vector<float>> eigenvalues;
  if (node.eigenvalues) eigenvalues = b.CreateVector(*node.eigenvalues);
  // The centroid vector is always written, even when empty; the optional vectors are omitted when
  // absent.
  const auto centroid = b.CreateVector(node.centroid);
  fb::Offset<fb::Vector<std::uint64_t>> bids;
  if (!node.bucket_ids_to_children.empty()) {
    std::vector<std::uint64_t> ids;
    ids.reserve(node.bucket_ids_to_children.size());
    // Only the ids are stored: decode_node pairs the i-th id with the i-th child again, so their
    // order must follow the children.
    for (const auto& pair : node.bucket_ids_to_children) ids.push_back(pair.first);
    bids = b.CreateVector(ids);
  }
  // Every vector this node refers to was created above, because FlatBuffers forbids creating
  // objects while a table is being built.
  fbs::NodeBuilder nb(b);
  nb.add_children(children);
  nb.add_hyperplanes(hyperplanes);
  nb.add_num_bits(node.num_bits);
  nb.add_bucket_ids_to_children(bids);
  nb.add_centroid(centroid);
  nb.add_num_items(node.num_items);
  // -1 stands for no batch index, matching the non-negative test in decode_node.
  nb.add_batch_index(node.batch_index ? static_cast<std::int32_t>(*node.batch_index) : -1);
  // Depth is always written as 0; decode_node does not read it.
  nb.add_depth(0);
  nb.add_eigenvalues(eigenvalues);
  return nb.Finish();
}

fb::Offset<fb::Vector<fb::Offset<fbs::BatchLocation>>> serialize_locations(
    fb::FlatBufferBuilder& b, const std::vector<BatchLocation>& locations) {
  std::vector<fb::Offset<fbs::BatchLocation>> offsets;
  offsets.reserve(locations.size());
  for (const BatchLocation& loc : locations) {
    offsets.push_back(fbs::CreateBatchLocation(b, loc.offset, loc.length, loc.num_rows));
  }
  return b.CreateVector(offsets);
}

fb::Offset<fbs::FieldLayer> serialize_field_layer(fb::FlatBufferBuilder& b,
                                                  const FieldLayer& layer) {
  const auto name = b.CreateString(layer.name);
  std::vector<fb::Offset<fbs::FieldDescriptor>> fields;
  fields.reserve(layer.fields.size());
  for (const FieldDescriptor& d : layer.fields) {
    const auto field_name = b.CreateString(d.name);
    const auto arrow_type = b.CreateString(d.arrow_type);
    fields.push_back(fbs::CreateFieldDescriptor(b, field_name, arrow_type));
  }
  const auto field_vector = b.CreateVector(fields);
  const auto batches = serialize_locations(b, layer.batches);
  return fbs::CreateFieldLayer(b, name, field_vector, batches);
}

}  // namespace

Result<QovFile> decode_footer(const std::uint8_t* data, std::size_t size, std::string path,
                              std::uint8_t format_version, std::uint64_t data_start,
                              std::uint64_t data_end) {
  // A buffer too small to hold the root offset is refused before the verifier sees it.
  if (size < FLATBUFFERS_MIN_BUFFER_SIZE) {
    return io_error(std::string(kParseError) + "buffer of " + std::to_string(size) +
                    " bytes is too small to hold a root table");
  }
  if (size >= kMaxFooterSize) {
    return io_error(std::string(kParseError) + "buffer of " + std::to_string(size) +
                    " bytes exceeds the 2 GiB FlatBuffers limit");
  }
  fb::Verifier::Options options;
  // Nesting depth and table count are capped so that verifying a hostile buffer stays bounded in
  // time; the alignment check makes in-place scalar reads valid.
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.max_size = kMaxFooterSize;
  options.check_alignment = true;
  fb::Verifier verifier(data, size, options);
  if (!verifier.VerifyBuffer<fbs::Index>(nullptr)) {
    return io_error(std::string(kParseError) +
                    "the buffer is not a valid Index table (out-of-bounds offset or length, "
                    "misaligned value, unterminated string, or nesting/table limit exceeded)");
  }
  const fbs::Index& index = *fb::GetRoot<fbs::Index>(data);
  const std::size_t embedding_dim = index.embedding_dim();
  // Runs before anything is copied, so a footer whose decoding would claim more than its bytes can
  // back allocates nothing.
  QOV_RETURN_IF_ERROR(FooterAudit(embedding_dim, apparent_limit(size)).run(index));

  QovFile f;
  f.embedding_dim = index.embedding_dim();
  f.total_items = index.total_items();
  const std::size_t root = index.root();
  if (const fbs::BuildParams* p = index.build_params()) {
    f.build_params.max_depth = p->max_depth();
    f.build_params.num_bits = p->num_bits();
    f.build_params.min_leaf_size = p->min_leaf_size();
    f.build_params.seed = p->seed();
    // Missing strings fall back to these names; a missing build-parameter table leaves QovFile's
    // defaults in place.
    f.build_params.quantization =
        p->quantization() != nullptr ? string_or_empty(p->quantization()) : "float16";
    f.build_params.compression =
        p->compression() != nullptr ? string_or_empty(p->compression()) : "none";
  }
  const auto* nodes = index.nodes();
  // Without nodes there is no tree to rebuild, so the footer is refused.
  if (nodes == nullptr) return Error{ErrorKind::kInternal, "Index must have nodes"};
  // The tree is created from the build parameters for its configuration, then emptied so that the
  // decoded nodes replace whatever create made.
  f.tree = LshTree::create(embedding_dim, f.build_params.num_bits, f.build_params.min_leaf_size,
                           f.build_params.seed);
  f.tree.clear_nodes();
  f.tree.nodes.reserve(nodes->size());
  for (const fbs::Node* node : *nodes) f.tree.push_node(decode_node(*node, embedding_dim));
  // The root and the parent links are set only after every node has been pushed, since the links
  // are derived from the whole node list.
  f.tree.root = root;
  f.tree.rebuild_parent_pointers();

  f.base_batches = decode_locations(index.batches());
  f.overflow_batches = decode_locations(index.overflow_batches());
  if (const auto* layers = index.field_layers()) {
    f.field_layers.reserve(layers->size());
    for (const fbs::FieldLayer* layer : *layers) {
      FieldLayer out;
      out.name = string_or_empty(layer->name());
      if (const auto* fields = layer->fields()) {
        for (const fbs::FieldDescriptor* d : *fields) {
          out.fields.push_back({string_or_empty(d->name()), string_or_empty(d->arrow_type())});
        }
      }
      out.batches = decode_locations(layer->batches());
      f.field_layers.push_back(std::move(out));
    }
  }
  if (const auto* md = index.metadata()) {
    for (const fbs::KeyValue* kv : *md) {
      // Pairs missing a key or a value are skipped; for a repeated key the later value wins.
      if (kv->key() == nullptr || kv->value() == nullptr) continue;
      f.metadata.insert_or_assign(string_or_empty(kv->key()), string_or_empty(kv->value()));
    }
  }
  f.path = std::move(path);
  f.format_version = format_version;
  f.data_start = data_start;
  f.data_end = data_end;
  return f;
}

Result<Bytes> encode_footer(const QovFile& f) {
  // Checked against an upper bound before building, so an oversized file fails without building a
  // buffer that could exceed the limit.
  if (footer_size_bound(f) >= kMaxFooterSize) {
    return Error{ErrorKind::kInternal, "Footer exceeds the 2 GiB FlatBuffers size limit"};
  }
  // 4096 is only the builder's starting capacity; it grows as needed.
  fb::FlatBufferBuilder b(4096);
  std::vector<fb::Offset<fbs::Node>> node_offsets;
  node_offsets.reserve(f.tree.nodes.size());
  std::uint32_t num_leaves = 0;
  for (const TreeNode& node : f.tree.nodes) {
    node_offsets.push_back(serialize_node(b, node));
    // Nodes holding items count as leaves, the same test decode_node uses when it gives childless
    // nodes an item set.
    if (node.items) ++num_leaves;
  }
  const auto nodes = b.CreateVector(node_offsets);
  const auto batches = serialize_locations(b, f.base_batches);
  const auto overflow = serialize_locations(b, f.overflow_batches);
  std::vector<fb::Offset<fbs::FieldLayer>> layer_offsets;
  layer_offsets.reserve(f.field_layers.size());
  for (const FieldLayer& layer : f.field_layers) {
    layer_offsets.push_back(serialize_field_layer(b, layer));
  }
  const auto layers = b.CreateVector(layer_offsets);
  const auto quantization = b.CreateString(f.build_params.quantization);
  const auto compression = b.CreateString(f.build_params.compression);
  const auto params = fbs::CreateBuildParams(b, f.build_params.max_depth, f.build_params.num_bits,
                                             f.build_params.min_leaf_size, f.build_params.seed,
                                             quantization, compression);
  std::vector<fb::Offset<fbs::KeyValue>> pairs;
  pairs.reserve(f.metadata.size());
  for (const auto& [key, value] : f.metadata) {
    const auto k = b.CreateString(key);
    const auto v = b.CreateString(value);
    pairs.push_back(fbs::CreateKeyValue(b, k, v));
  }
  const auto metadata = b.CreateVector(pairs);
  // Every encoded footer carries version "2.0", whatever version string the decoded file held.
  const auto version = b.CreateString("2.0");
  const auto index = fbs::CreateIndex(b, version, f.embedding_dim, f.total_items, num_leaves,
                                      static_cast<std::uint32_t>(f.tree.root), nodes, batches,
                                      params, metadata, overflow, layers);
  b.Finish(index);
  // The builder owns its buffer and frees it on return, so the bytes are copied out.
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace qov
