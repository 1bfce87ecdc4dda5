#include "core/container/qov_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "qov_index_generated.h"

namespace qov {
namespace {

namespace fb = ::flatbuffers;
namespace fbs = ::qov::schema::v_2;

constexpr const char* kFillWholeBuffer = "failed to fill whole buffer";
constexpr const char* kWriteWholeBuffer = "failed to write whole buffer";
constexpr const char* kParseError = "FlatBuffers parse error: ";
// The largest buffer FlatBuffers can address (2^31 - 1 bytes).
constexpr std::uint64_t kMaxFlatBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;
// Bound on the memory a decoded footer may claim, counting shared substructures once per
// reference and absent centroids at their decoded size.
constexpr std::uint64_t kMaxApparentSize = std::uint64_t{1} << 31;
constexpr std::size_t kCopyChunk = std::size_t{4} << 20;

// ---- Errors ----------------------------------------------------------------------------------

Error io_error(std::string message) {
  return {ErrorKind::kIo, std::move(message)};
}

// strerror_r comes in two flavours; take the text from whichever one the C library provides.
[[maybe_unused]] const char* strerror_text(char* result, char*) {
  return result;
}
[[maybe_unused]] const char* strerror_text(int result, char* buf) {
  return result == 0 ? buf : "Unknown error";
}

// An operating-system failure: the system's description followed by "(os error N)".
Error os_error(int code) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
  return io_error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

Error last_os_error() {
  return os_error(errno);
}

// ---- Files -----------------------------------------------------------------------------------

// An owned descriptor, closed when the operation that opened it ends.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes explicitly, reporting the failure a buffered write may surface only here.
  Status close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return last_os_error();
    return Status::ok();
  }

 private:
  int fd_ = -1;
};

Result<Fd> open_file(const std::string& path, int flags, mode_t mode = 0) {
  // The system would stop reading the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return Fd(fd);
}

Result<struct stat> stat_fd(const Fd& fd) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  return st;
}

// Positions beyond the largest signed file offset cannot be sought to.
bool position_ok(std::uint64_t pos) {
  return pos <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// Reads exactly `len` bytes at `pos`; interrupted reads are retried, end of file fails.
Status read_exact_at(const Fd& fd, std::uint64_t pos, std::uint8_t* out, std::size_t len) {
  if (!position_ok(pos)) return os_error(EINVAL);
  std::size_t done = 0;
  while (done < len) {
    const std::size_t want = std::min<std::size_t>(len - done, kCopyChunk);
    const ssize_t got = ::pread(fd.get(), out + done, want, static_cast<off_t>(pos + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (got == 0) return io_error(kFillWholeBuffer);
    done += static_cast<std::size_t>(got);
  }
  return Status::ok();
}

// Writes all of `data` at `pos`; short writes are continued, a write that accepts nothing fails.
Status write_all_at(const Fd& fd, std::uint64_t pos, const std::uint8_t* data, std::size_t len) {
  if (!position_ok(pos) || !position_ok(pos + len)) return os_error(EINVAL);
  std::size_t done = 0;
  while (done < len) {
    const std::size_t want = std::min<std::size_t>(len - done, kCopyChunk);
    const ssize_t put = ::pwrite(fd.get(), data + done, want, static_cast<off_t>(pos + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (put == 0) return io_error(kWriteWholeBuffer);
    done += static_cast<std::size_t>(put);
  }
  return Status::ok();
}

Status truncate_at(const Fd& fd, std::uint64_t len) {
  if (!position_ok(len)) return os_error(EINVAL);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return Status::ok();
}

// True when [start, start + len) lies inside a file of `size` bytes (overflow-safe).
bool range_in_file(std::uint64_t start, std::uint64_t len, std::uint64_t size) {
  return start <= size && len <= size - start;
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads a footer of `len` bytes at `pos`, refusing (before allocating) one that runs past the end
// of the file or exceeds what FlatBuffers can address.
Result<Bytes> read_footer(const Fd& fd, std::uint64_t pos, std::uint64_t len, std::uint64_t size) {
  if (len == 0) return Bytes{};  // reading nothing never runs past the end; verification refuses it
  if (!range_in_file(pos, len, size)) return io_error(kFillWholeBuffer);
  if (len >= kMaxFlatBufferSize) {
    return io_error(std::string(kParseError) + "footer of " + std::to_string(len) +
                    " bytes exceeds the 2 GiB FlatBuffers limit");
  }
  Bytes footer(static_cast<std::size_t>(len));
  if (Status s = read_exact_at(fd, pos, footer.data(), footer.size()); !s.is_ok()) {
    return s.error();
  }
  return footer;
}

// ---- Footer decoding ---------------------------------------------------------------------------

// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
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
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Second verification pass over a buffer the FlatBuffers verifier accepted: every string is
// UTF-8, and the apparent size of everything decoding would copy (each reference counted, absent
// centroids at embedding_dim floats) stays within kMaxApparentSize, so a small hostile footer
// cannot make decoding allocate without bound.
class FooterAudit {
 public:
  explicit FooterAudit(std::size_t embedding_dim) : embedding_dim_(embedding_dim) {}

  Status run(const fbs::Index& index) {
    string(index.version());
    if (const auto* nodes = index.nodes()) {
      vector(nodes);
      for (const fbs::Node* node : *nodes) this->node(*node);
    }
    locations(index.batches());
    locations(index.overflow_batches());
    if (const auto* p = index.build_params()) {
      add(16);
      string(p->quantization());
      string(p->compression());
    }
    if (const auto* md = index.metadata()) {
      vector(md);
      for (const fbs::KeyValue* kv : *md) {
        add(16);
        string(kv->key());
        string(kv->value());
      }
    }
    if (const auto* layers = index.field_layers()) {
      vector(layers);
      for (const fbs::FieldLayer* layer : *layers) {
        add(16);
        string(layer->name());
        if (const auto* fields = layer->fields()) {
          vector(fields);
          for (const fbs::FieldDescriptor* f : *fields) {
            add(16);
            string(f->name());
            string(f->arrow_type());
          }
        }
        locations(layer->batches());
      }
    }
    if (!utf8_ok_) return io_error(std::string(kParseError) + "a string is not valid UTF-8");
    if (apparent_ > kMaxApparentSize) {
      return io_error(std::string(kParseError) + "apparent size exceeds " +
                      std::to_string(kMaxApparentSize) + " bytes");
    }
    return Status::ok();
  }

 private:
  void add(std::uint64_t n) {
    apparent_ = apparent_ > kMaxApparentSize ? apparent_ : apparent_ + n;
  }
  template <class V>
  void vector(const V* v) {
    if (v != nullptr) add(4 + std::uint64_t{v->size()} * sizeof(typename V::return_type));
  }
  void string(const fb::String* s) {
    if (s == nullptr) return;
    add(std::uint64_t{s->size()} + 5);
    // Past the budget the footer is refused anyway; stop scanning (shared strings could
    // otherwise make the scan quadratic).
    if (utf8_ok_ && apparent_ <= kMaxApparentSize) utf8_ok_ = valid_utf8(s->Data(), s->size());
  }
  void node(const fbs::Node& n) {
    add(64);
    if (const auto* c = n.children()) add(4 + std::uint64_t{c->size()} * 8);  // widened indices
    vector(n.hyperplanes());
    vector(n.eigenvalues());
    if (const auto* b = n.bucket_ids_to_children()) add(4 + std::uint64_t{b->size()} * 16);
    if (n.centroid() != nullptr) {
      vector(n.centroid());
    } else {
      add(std::uint64_t{embedding_dim_} * sizeof(float));
    }
  }
  void locations(const fb::Vector<fb::Offset<fbs::BatchLocation>>* v) {
    if (v == nullptr) return;
    vector(v);
    add(std::uint64_t{v->size()} * 24);
  }

  std::size_t embedding_dim_;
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
    node.centroid.assign(embedding_dim, 0.0f);
  }
  if (const auto* bids = n.bucket_ids_to_children()) {
    const std::size_t pairs = std::min<std::size_t>(bids->size(), node.children.size());
    node.bucket_ids_to_children.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
      node.bucket_ids_to_children.emplace_back(bids->Get(static_cast<fb::uoffset_t>(i)),
                                               node.children[i]);
    }
  }
  if (n.batch_index() >= 0) node.batch_index = static_cast<std::uint32_t>(n.batch_index());
  node.num_items = n.num_items();
  node.num_bits = n.num_bits();
  if (node.children.empty()) node.items.emplace();
  return node;
}

// Escapes a string the way a debug representation shows it: in double quotes, with backslashes,
// quotes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default: {
        char buf[16];
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters U+0080..U+009F.
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  out += '"';
  return out;
}

// ---- Footer encoding -------------------------------------------------------------------------

// An upper bound on the encoded size: payloads plus, per table and vector, room for the vtable,
// the inline fields, the length prefix and alignment padding.
std::uint64_t footer_size_bound(const QovFile& f) {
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
    std::vector<std::uint32_t> narrowed(node.children.size());
    std::transform(node.children.begin(), node.children.end(), narrowed.begin(),
                   [](std::size_t c) { return static_cast<std::uint32_t>(c); });
    children = b.CreateVector(narrowed);
  }
  fb::Offset<fb::Vector<float>> hyperplanes;
  if (node.hyperplanes) hyperplanes = b.CreateVector(*node.hyperplanes);
  fb::Offset<fb::Vector<float>> eigenvalues;
  if (node.eigenvalues) eigenvalues = b.CreateVector(*node.eigenvalues);
  const auto centroid = b.CreateVector(node.centroid);
  fb::Offset<fb::Vector<std::uint64_t>> bids;
  if (!node.bucket_ids_to_children.empty()) {
    std::vector<std::uint64_t> ids;
    ids.reserve(node.bucket_ids_to_children.size());
    for (const auto& pair : node.bucket_ids_to_children) ids.push_back(pair.first);
    bids = b.CreateVector(ids);
  }
  fbs::NodeBuilder nb(b);
  nb.add_children(children);
  nb.add_hyperplanes(hyperplanes);
  nb.add_num_bits(node.num_bits);
  nb.add_bucket_ids_to_children(bids);
  nb.add_centroid(centroid);
  nb.add_num_items(node.num_items);
  nb.add_batch_index(node.batch_index ? static_cast<std::int32_t>(*node.batch_index) : -1);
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

// ---- Mutation helpers ------------------------------------------------------------------------

// The fields a mutation changes, saved so that a failed call leaves the object as it was.
struct Snapshot {
  std::vector<BatchLocation> base_batches;
  std::vector<BatchLocation> overflow_batches;
  std::vector<FieldLayer> field_layers;
  std::map<std::string, std::string> metadata;
  std::uint64_t total_items;
  std::uint64_t data_end;

  explicit Snapshot(const QovFile& f)
      : base_batches(f.base_batches),
        overflow_batches(f.overflow_batches),
        field_layers(f.field_layers),
        metadata(f.metadata),
        total_items(f.total_items),
        data_end(f.data_end) {}

  void restore(QovFile& f) {
    f.base_batches = std::move(base_batches);
    f.overflow_batches = std::move(overflow_batches);
    f.field_layers = std::move(field_layers);
    f.metadata = std::move(metadata);
    f.total_items = total_items;
    f.data_end = data_end;
  }
};

Status require_qov2(const QovFile& f, const char* operation) {
  if (f.format_version == 2) return Status::ok();
  return io_error(std::string(operation) + " requires QOV2; this QOV" +
                  std::to_string(f.format_version) +
                  " file is read-only in native \u2014 rewrite it with format_version=2 to enable "
                  "mutation");
}

// Opens the file for reading and writing in place (no creation, no truncation). The write
// position is data_end, which must lie past the 8-byte header.
Result<Fd> open_in_place(const QovFile& f) {
  Result<Fd> fd = open_file(f.path, O_RDWR);
  if (!fd.is_ok()) return fd;
  if (f.data_end < kQov2DataStart) {
    return io_error("Footer offset " + std::to_string(f.data_end) +
                    " lies inside the QOV2 header; refusing to write");
  }
  return fd;
}

// Writes the footer and the trailer (footer_offset, footer_len) at `pos` and cuts the file after
// them.
Status write_footer_at(const Fd& fd, std::uint64_t pos, const Bytes& footer) {
  if (Status s = write_all_at(fd, pos, footer.data(), footer.size()); !s.is_ok()) return s;
  std::uint8_t trailer[kQov2TrailerSize];
  store_u64(trailer, pos);
  store_u64(trailer + 8, footer.size());
  const std::uint64_t trailer_pos = pos + footer.size();
  if (Status s = write_all_at(fd, trailer_pos, trailer, sizeof trailer); !s.is_ok()) return s;
  return truncate_at(fd, trailer_pos + kQov2TrailerSize);
}

// Writes `batches` back to back from `pos`, then the footer and trailer.
Status write_tail(const Fd& fd, std::uint64_t pos, const std::vector<ByteView>& batches,
                  const Bytes& footer) {
  for (const ByteView batch : batches) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(batch.data());
    if (Status s = write_all_at(fd, pos, data, batch.size()); !s.is_ok()) return s;
    pos += batch.size();
  }
  return write_footer_at(fd, pos, footer);
}

}  // namespace

// ---- Opening -----------------------------------------------------------------------------------

Result<QovFile> decode_footer(const std::uint8_t* data, std::size_t size, std::string path,
                              std::uint8_t format_version, std::uint64_t data_start,
                              std::uint64_t data_end) {
  if (size < FLATBUFFERS_MIN_BUFFER_SIZE) {
    return io_error(std::string(kParseError) + "buffer of " + std::to_string(size) +
                    " bytes is too small to hold a root table");
  }
  if (size >= kMaxFlatBufferSize) {
    return io_error(std::string(kParseError) + "buffer of " + std::to_string(size) +
                    " bytes exceeds the 2 GiB FlatBuffers limit");
  }
  fb::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.max_size = kMaxFlatBufferSize;
  options.check_alignment = true;
  fb::Verifier verifier(data, size, options);
  if (!verifier.VerifyBuffer<fbs::Index>(nullptr)) {
    return io_error(std::string(kParseError) +
                    "the buffer is not a valid Index table (out-of-bounds offset or length, "
                    "misaligned value, unterminated string, or nesting/table limit exceeded)");
  }
  const fbs::Index& index = *fb::GetRoot<fbs::Index>(data);
  const std::size_t embedding_dim = index.embedding_dim();
  if (Status s = FooterAudit(embedding_dim).run(index); !s.is_ok()) return s.error();

  QovFile f;
  f.embedding_dim = index.embedding_dim();
  f.total_items = index.total_items();
  const std::size_t root = index.root();
  if (const fbs::BuildParams* p = index.build_params()) {
    f.build_params.max_depth = p->max_depth();
    f.build_params.num_bits = p->num_bits();
    f.build_params.min_leaf_size = p->min_leaf_size();
    f.build_params.seed = p->seed();
    f.build_params.quantization =
        p->quantization() != nullptr ? string_or_empty(p->quantization()) : "float16";
    f.build_params.compression =
        p->compression() != nullptr ? string_or_empty(p->compression()) : "none";
  }
  const auto* nodes = index.nodes();
  if (nodes == nullptr) return Error{ErrorKind::kInternal, "Index must have nodes"};
  f.tree = LshTree::create(embedding_dim, f.build_params.num_bits, f.build_params.min_leaf_size,
                           f.build_params.seed);
  f.tree.clear_nodes();
  f.tree.nodes.reserve(nodes->size());
  for (const fbs::Node* node : *nodes) f.tree.push_node(decode_node(*node, embedding_dim));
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

Result<QovFile> QovFile::open(const std::string& path) {
  Result<Fd> opened = open_file(path, O_RDONLY);
  if (!opened.is_ok()) return opened.error();
  const Fd& fd = opened.value();
  Result<struct stat> st = stat_fd(fd);
  if (!st.is_ok()) return st.error();
  const std::uint64_t size = static_cast<std::uint64_t>(st.value().st_size);
  if (size < 4) return io_error("File too small for a QOV magic");
  std::uint8_t magic[4];
  if (Status s = read_exact_at(fd, 0, magic, 4); !s.is_ok()) return s.error();

  if (std::memcmp(magic, "QOV2", 4) == 0) {
    if (size < kQov2DataStart + kQov2TrailerSize) return io_error("File too small for QOV2");
    std::uint8_t trailer[kQov2TrailerSize];
    if (Status s = read_exact_at(fd, size - kQov2TrailerSize, trailer, sizeof trailer);
        !s.is_ok()) {
      return s.error();
    }
    const std::uint64_t footer_offset = load_u64(trailer);
    const std::uint64_t footer_len = load_u64(trailer + 8);
    Result<Bytes> footer = read_footer(fd, footer_offset, footer_len, size);
    if (!footer.is_ok()) return footer.error();
    return decode_footer(footer.value().data(), footer.value().size(), path, 2, kQov2DataStart,
                         footer_offset);
  }

  std::uint8_t version;
  if (std::memcmp(magic, "QOV1", 4) == 0) {
    version = 1;
  } else if (std::memcmp(magic, "QOV3", 4) == 0) {
    version = 3;
  } else {
    return io_error("Invalid magic: expected QOV1/QOV2/QOV3, got [" + std::to_string(magic[0]) +
                    ", " + std::to_string(magic[1]) + ", " + std::to_string(magic[2]) + ", " +
                    std::to_string(magic[3]) + "]");
  }
  const std::uint64_t header_len = version == 3 ? 32 : 16;
  const std::string label = "QOV" + std::to_string(version);
  if (size < header_len) return io_error("File too small for " + label + " header");
  std::uint8_t len_bytes[8];
  if (Status s = read_exact_at(fd, 4, len_bytes, 8); !s.is_ok()) return s.error();
  const std::uint64_t footer_len = load_u64(len_bytes);
  if (version == 3) {
    std::uint8_t chunk_bytes[2];
    if (Status s = read_exact_at(fd, 12, chunk_bytes, 2); !s.is_ok()) return s.error();
    const unsigned num_chunks = chunk_bytes[0] | (unsigned{chunk_bytes[1]} << 8);
    if (num_chunks > 1) {
      return io_error("QOV3 file is split into " + std::to_string(num_chunks) +
                      " chunks; only single-chunk QOV3 is supported \u2014 concatenate the .qov.N "
                      "chunks first");
    }
  }
  Result<Bytes> footer = read_footer(fd, header_len, footer_len, size);
  if (!footer.is_ok()) return footer.error();
  // footer_len fits in the file, so the sum cannot overflow.
  const std::uint64_t end = header_len + footer_len;
  const std::uint64_t data_start = (end + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
  Result<QovFile> f =
      decode_footer(footer.value().data(), footer.value().size(), path, version, data_start, size);
  if (!f.is_ok()) return f;
  if (f.value().build_params.compression != "none") {
    return io_error(label + " file has compression=" + quoted(f.value().build_params.compression) +
                    "; only uncompressed batches are supported by the native reader");
  }
  return f;
}

// ---- Reading -----------------------------------------------------------------------------------

Result<Bytes> QovFile::read_batch_data(std::uint64_t offset, std::uint64_t length) const {
  Result<Fd> opened = open_file(path, O_RDONLY);
  if (!opened.is_ok()) return opened.error();
  if (length == 0) return Bytes();
  const Fd& fd = opened.value();
  Result<struct stat> st = stat_fd(fd);
  if (!st.is_ok()) return st.error();
  const std::uint64_t size = static_cast<std::uint64_t>(st.value().st_size);
  if (offset > std::numeric_limits<std::uint64_t>::max() - data_start ||
      !range_in_file(data_start + offset, length, size)) {
    return io_error(kFillWholeBuffer);
  }
  Bytes out(static_cast<std::size_t>(length));
  if (Status s = read_exact_at(fd, data_start + offset, out.data(), out.size()); !s.is_ok()) {
    return s.error();
  }
  return out;
}

Result<Bytes> QovFile::read_base_batch(std::size_t batch_idx) const {
  if (batch_idx >= base_batches.size()) {
    return io_error("base batch index " + std::to_string(batch_idx) + " out of range (" +
                    std::to_string(base_batches.size()) + " base batches)");
  }
  const BatchLocation& b = base_batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

Result<Bytes> QovFile::read_overflow_batch(std::size_t batch_idx) const {
  if (batch_idx >= overflow_batches.size()) {
    return io_error("overflow batch index " + std::to_string(batch_idx) + " out of range (" +
                    std::to_string(overflow_batches.size()) + " overflow batches)");
  }
  const BatchLocation& b = overflow_batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

Result<Bytes> QovFile::read_field_layer_batch(std::size_t layer_idx, std::size_t batch_idx) const {
  if (layer_idx >= field_layers.size()) {
    return io_error("field layer index " + std::to_string(layer_idx) + " out of range (" +
                    std::to_string(field_layers.size()) + " field layers)");
  }
  const FieldLayer& layer = field_layers[layer_idx];
  if (batch_idx >= layer.batches.size()) {
    return io_error("batch index " + std::to_string(batch_idx) + " out of range (field layer " +
                    std::to_string(layer_idx) + " has " + std::to_string(layer.batches.size()) +
                    " batches)");
  }
  const BatchLocation& b = layer.batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

float QovFile::fragmentation() const {
  if (total_items == 0) return 0.0f;
  std::uint64_t overflow_rows = 0;
  for (const BatchLocation& b : overflow_batches) overflow_rows += b.num_rows;
  return static_cast<float>(overflow_rows) / static_cast<float>(total_items);
}

// ---- Encoding ----------------------------------------------------------------------------------

Result<Bytes> encode_footer(const QovFile& f) {
  if (footer_size_bound(f) >= kMaxFlatBufferSize) {
    return Error{ErrorKind::kInternal, "Footer exceeds the 2 GiB FlatBuffers size limit"};
  }
  fb::FlatBufferBuilder b(4096);
  std::vector<fb::Offset<fbs::Node>> node_offsets;
  node_offsets.reserve(f.tree.nodes.size());
  std::uint32_t num_leaves = 0;
  for (const TreeNode& node : f.tree.nodes) {
    node_offsets.push_back(serialize_node(b, node));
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
  const auto version = b.CreateString("2.0");
  const auto index = fbs::CreateIndex(b, version, f.embedding_dim, f.total_items, num_leaves,
                                      static_cast<std::uint32_t>(f.tree.root), nodes, batches,
                                      params, metadata, overflow, layers);
  b.Finish(index);
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// ---- Mutations ---------------------------------------------------------------------------------

Status QovFile::append_items(const std::vector<ByteView>& batches,
                             const std::vector<std::uint32_t>& num_rows) {
  if (Status s = require_qov2(*this, "append_items"); !s.is_ok()) return s;
  if (batches.size() != num_rows.size()) {
    return io_error("append_items: batch_data has " + std::to_string(batches.size()) +
                    " entries but num_rows has " + std::to_string(num_rows.size()));
  }
  Result<Fd> fd = open_in_place(*this);
  if (!fd.is_ok()) return fd.error();
  Snapshot saved(*this);
  const std::uint64_t start = data_end;
  std::uint64_t pos = start;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    overflow_batches.push_back({pos - kQov2DataStart, batches[i].size(), num_rows[i]});
    pos += batches[i].size();
    total_items += num_rows[i];
  }
  data_end = pos;
  Result<Bytes> footer = encode_footer(*this);
  Status written = footer.is_ok() ? write_tail(fd.value(), start, batches, footer.value())
                                  : Status(footer.error());
  if (!written.is_ok()) saved.restore(*this);
  return written;
}

Status QovFile::append_field_layer(const std::string& name,
                                   const std::vector<FieldDescriptor>& fields,
                                   const std::vector<ByteView>& batches) {
  if (Status s = require_qov2(*this, "append_field_layer"); !s.is_ok()) return s;
  Result<Fd> fd = open_in_place(*this);
  if (!fd.is_ok()) return fd.error();
  Snapshot saved(*this);
  const std::uint64_t start = data_end;
  std::uint64_t pos = start;
  FieldLayer layer{name, fields, {}};
  for (const ByteView batch : batches) {
    layer.batches.push_back({pos - kQov2DataStart, batch.size(), 0});
    pos += batch.size();
  }
  data_end = pos;
  field_layers.push_back(std::move(layer));
  Result<Bytes> footer = encode_footer(*this);
  Status written = footer.is_ok() ? write_tail(fd.value(), start, batches, footer.value())
                                  : Status(footer.error());
  if (!written.is_ok()) saved.restore(*this);
  return written;
}

Status QovFile::update_metadata(const std::vector<std::pair<std::string, std::string>>& updates) {
  if (Status s = require_qov2(*this, "update_metadata"); !s.is_ok()) return s;
  Snapshot saved(*this);
  for (const auto& [key, value] : updates) metadata.insert_or_assign(key, value);
  Result<Fd> fd = open_in_place(*this);
  Result<Bytes> footer = fd.is_ok() ? encode_footer(*this) : Result<Bytes>(fd.error());
  Status written = footer.is_ok() ? write_footer_at(fd.value(), data_end, footer.value())
                                  : Status(footer.error());
  if (!written.is_ok()) saved.restore(*this);
  return written;
}

Status QovFile::update_tree() {
  if (Status s = require_qov2(*this, "update_tree"); !s.is_ok()) return s;
  Result<Fd> fd = open_in_place(*this);
  if (!fd.is_ok()) return fd.error();
  Result<Bytes> footer = encode_footer(*this);
  if (!footer.is_ok()) return footer.error();
  return write_footer_at(fd.value(), data_end, footer.value());
}

Status QovFile::compact() {
  if (Status s = require_qov2(*this, "compact"); !s.is_ok()) return s;
  if (overflow_batches.empty()) return Status::ok();

  // Every batch to be copied, in output order: base, former overflow, then each field layer's.
  std::vector<BatchLocation> sources(base_batches);
  sources.insert(sources.end(), overflow_batches.begin(), overflow_batches.end());
  for (const FieldLayer& layer : field_layers) {
    sources.insert(sources.end(), layer.batches.begin(), layer.batches.end());
  }

  // All batches must be readable before the temporary file is created: check every range
  // against the file as it is now, without reading the batches into memory.
  Result<Fd> source = open_file(path, O_RDONLY);
  if (!source.is_ok()) return source.error();
  Result<struct stat> source_stat = stat_fd(source.value());
  if (!source_stat.is_ok()) return source_stat.error();
  const std::uint64_t size = static_cast<std::uint64_t>(source_stat.value().st_size);
  for (const BatchLocation& b : sources) {
    if (b.length == 0) continue;
    if (b.offset > std::numeric_limits<std::uint64_t>::max() - data_start ||
        !range_in_file(data_start + b.offset, b.length, size)) {
      return io_error(kFillWholeBuffer);
    }
  }

  // New locations: everything back to back from offset 0 of the data area.
  Snapshot saved(*this);
  std::uint64_t running = 0;
  auto relocate = [&running](const BatchLocation& b) {
    const BatchLocation moved{running, b.length, b.num_rows};
    running += b.length;
    return moved;
  };
  std::vector<BatchLocation> new_base;
  new_base.reserve(base_batches.size() + overflow_batches.size());
  for (const BatchLocation& b : base_batches) new_base.push_back(relocate(b));
  for (const BatchLocation& b : overflow_batches) new_base.push_back(relocate(b));
  std::vector<FieldLayer> new_layers;
  new_layers.reserve(field_layers.size());
  for (const FieldLayer& layer : field_layers) {
    FieldLayer moved{layer.name, layer.fields, {}};
    for (const BatchLocation& b : layer.batches) moved.batches.push_back(relocate(b));
    new_layers.push_back(std::move(moved));
  }
  base_batches = std::move(new_base);
  field_layers = std::move(new_layers);
  overflow_batches.clear();
  data_end = kQov2DataStart + running;
  Result<Bytes> footer = encode_footer(*this);
  if (!footer.is_ok()) {
    saved.restore(*this);
    return footer.error();
  }

  const std::string temp = compaction_temp_path(path);
  bool created = false;
  auto write_temp = [&]() -> Status {
    Result<Fd> out = open_file(temp, O_WRONLY | O_CREAT, 0666);
    if (!out.is_ok()) return out.error();
    created = true;
    Result<struct stat> out_stat = stat_fd(out.value());
    if (!out_stat.is_ok()) return out_stat.error();
    if (out_stat.value().st_dev == source_stat.value().st_dev &&
        out_stat.value().st_ino == source_stat.value().st_ino) {
      created = false;  // it is the container itself: never remove it
      return io_error("Compaction's temporary file " + temp + " is the container itself");
    }
    if (Status s = truncate_at(out.value(), 0); !s.is_ok()) return s;
    // The rewritten file keeps the original's permission bits.
    if (::fchmod(out.value().get(), source_stat.value().st_mode & 07777) != 0) {
      return last_os_error();
    }
    static constexpr std::uint8_t kHeader[8] = {'Q', 'O', 'V', '2', 0, 0, 0, 0};
    if (Status s = write_all_at(out.value(), 0, kHeader, sizeof kHeader); !s.is_ok()) return s;
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, running)));
    std::uint64_t pos = kQov2DataStart;
    for (const BatchLocation& b : sources) {
      std::uint64_t done = 0;
      while (done < b.length) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), b.length - done));
        if (Status s =
                read_exact_at(source.value(), data_start + b.offset + done, buffer.data(), n);
            !s.is_ok()) {
          return s;
        }
        if (Status s = write_all_at(out.value(), pos, buffer.data(), n); !s.is_ok()) return s;
        done += n;
        pos += n;
      }
    }
    if (Status s = write_footer_at(out.value(), pos, footer.value()); !s.is_ok()) return s;
    if (Status s = out.value().close(); !s.is_ok()) return s;
    if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
    return Status::ok();
  };
  Status done = write_temp();
  if (!done.is_ok()) {
    if (created) ::unlink(temp.c_str());
    saved.restore(*this);
  }
  return done;
}

std::string compaction_temp_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > name_start;
  return (has_extension ? path.substr(0, dot) : path) + ".qov.compact.tmp";
}

}  // namespace qov
