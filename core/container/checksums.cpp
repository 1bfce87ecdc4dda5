/*
 * Reads and writes the checksum record a footer keeps in its metadata under kChecksumKey:
 * kChecksumHeader, the footer's own digest, then "base" and "overflow" digest lists and one
 * "layer" list per field layer, separated by single spaces. Each list holds comma-separated
 * 16-digit lowercase hexadecimal xxh3 digests, or "-" when empty. encode_footer_with_checksums
 * encodes the footer with the footer digest as zeros, hashes those bytes, and patches the digits
 * into both the bytes and the file's metadata. footer_checksums recomputes that digest from stored
 * bytes by hashing the digits as zeros again, and file_checksums checks a record's list lengths
 * against the file's batches.
 */
#include "core/container/checksums.hpp"

#include <algorithm>
#include <cstring>

#include "core/container/file_io.hpp"
#include "core/container/footer_codec.hpp"
#include "qov_index_generated.h"

#define XXH_INLINE_ALL
#include "arrow/vendored/xxhash.h"

namespace qov {
namespace {

namespace fb = ::flatbuffers;
namespace fbs = ::qov::schema::v_2;

// A 64-bit digest written in hexadecimal takes 16 digits; the footer digest and every list entry
// have exactly this length.
constexpr std::size_t kDigits = 16;
constexpr std::string_view kAlgorithm = "xxh3/";
constexpr std::string_view kVersion = "1";

// Every parse or count failure here is an invalid-value error; file_checksums rewraps such
// failures as I/O errors.
Error record_error(std::string what) {
  return invalid_value(std::move(what));
}

// Quotes a token for messages, keeping at most 24 characters: a 30-character token shows its first
// 24 followed by "...".
std::string shown(std::string_view token) {
  constexpr std::size_t kShown = 24;
  std::string out = "\"" + std::string(token.substr(0, kShown));
  if (token.size() > kShown) out += "...";
  return out + "\"";
}

// The first digit is the highest nibble, matching hex_digest: "000000000000001f" gives 31. Any
// length other than 16 is refused.
bool parse_digest(std::string_view token, std::uint64_t& out) {
  if (token.size() != kDigits) return false;
  std::uint64_t v = 0;
  for (const char c : token) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return false;  // upper case too: every digest has exactly one spelling
    }
    v = (v << 4) | d;
  }
  out = v;
  return true;
}

// An empty part, as left by a trailing comma or two commas in a row, fails parse_digest and
// refuses the whole list. Digests are appended to `out`; the reserve assumes 16 digits plus a
// comma per entry.
Status parse_list(std::string_view token, std::vector<std::uint64_t>& out) {
  if (token == "-") return Status::ok();
  out.reserve(token.size() / (kDigits + 1) + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = token.find(',', start);
    const std::string_view part = token.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::uint64_t d = 0;
    if (!parse_digest(part, d)) {
      return record_error(shown(part) + " is not a digest of 16 lowercase hexadecimal digits");
    }
    out.push_back(d);
    if (comma == std::string_view::npos) return Status::ok();
    start = comma + 1;
  }
}

// Writes the form parse_list reads back, including "-" for an empty list.
void append_list(std::string& out, const std::vector<std::uint64_t>& digests) {
  if (digests.empty()) {
    out += '-';
    return;
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) out += ',';
    out += hex_digest(digests[i]);
  }
}

// Where the value of the last metadata entry under kChecksumKey starts in the buffer, and its
// length; nullopt when there is none.
struct ValueSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};
// The loop does not stop at the first match, so with duplicate keys the last entry wins. Entries
// with a null key or value are skipped. The offset is the value's distance from `buffer`, so
// `index` must lie inside that buffer.
std::optional<ValueSpan> record_value(const fbs::Index& index, const std::uint8_t* buffer) {
  std::optional<ValueSpan> found;
  const auto* md = index.metadata();
  if (md == nullptr) return found;
  for (const fbs::KeyValue* kv : *md) {
    if (kv->key() == nullptr || kv->value() == nullptr) continue;
    if (kv->key()->string_view() != kChecksumKey) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(kv->value()->data());
    found = ValueSpan{static_cast<std::size_t>(data - buffer), kv->value()->size()};
  }
  return found;
}

}  // namespace

// Expects one digest per base batch and per overflow batch, and one list per field layer with one
// digest per batch of that layer; the first mismatch found is reported.
Status checksum_counts_match(const Checksums& sums, const QovFile& f) {
  auto mismatch = [](const std::string& what, std::size_t listed, std::size_t held) {
    return record_error("it lists " + std::to_string(listed) + " digests for " +
                        std::to_string(held) + " " + what);
  };
  if (sums.base.size() != f.base_batches.size()) {
    return mismatch("base batches", sums.base.size(), f.base_batches.size());
  }
  if (sums.overflow.size() != f.overflow_batches.size()) {
    return mismatch("overflow batches", sums.overflow.size(), f.overflow_batches.size());
  }
  if (sums.layers.size() != f.field_layers.size()) {
    return record_error("it lists " + std::to_string(sums.layers.size()) + " field layers for " +
                        std::to_string(f.field_layers.size()));
  }
  for (std::size_t l = 0; l < sums.layers.size(); ++l) {
    if (sums.layers[l].size() != f.field_layers[l].batches.size()) {
      return mismatch("batches of field layer " + std::to_string(l), sums.layers[l].size(),
                      f.field_layers[l].batches.size());
    }
  }
  return Status::ok();
}

std::uint64_t xxh3_digest(const std::uint8_t* data, std::size_t size) {
  return XXH3_64bits(data, size);
}

std::string hex_digest(std::uint64_t digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kDigits, '0');
  // Fills from the last character backwards, taking the low nibble each time, so the output is
  // zero-padded and most significant first: 31 gives "000000000000001f".
  for (std::size_t i = kDigits; i-- > 0; digest >>= 4) out[i] = kHex[digest & 0xf];
  return out;
}

std::string format_checksums(const Checksums& sums) {
  // Only an estimate for the reserve: the footer digest plus every listed digest, and one more per
  // list for its "-" or separators.
  std::size_t digests = sums.base.size() + sums.overflow.size() + 1;
  for (const auto& layer : sums.layers) digests += layer.size() + 1;
  std::string out;
  out.reserve(64 + digests * (kDigits + 8));
  out += kChecksumHeader;
  out += hex_digest(sums.footer);
  out += " base ";
  append_list(out, sums.base);
  out += " overflow ";
  append_list(out, sums.overflow);
  for (const auto& layer : sums.layers) {
    out += " layer ";
    append_list(out, layer);
  }
  return out;
}

// Splits on single spaces, so doubled spaces yield empty tokens, which fail the word or digest
// checks. tokens always has at least one entry, so tokens[0] is safe to read. The first token must
// be exactly "xxh3/1".
Result<Checksums> parse_checksums(std::string_view text) {
  if (text.substr(0, kAlgorithm.size()) != kAlgorithm) {
    return record_error("it does not start with \"xxh3/\"");
  }
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    tokens.push_back(text.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  const std::string_view version = tokens[0].substr(kAlgorithm.size());
  if (version != kVersion) {
    return record_error("its version is " + shown(version) + "; this qov_native reads version 1");
  }
  Checksums sums;
  auto expect = [&](std::size_t i, std::string_view word) -> Status {
    if (i < tokens.size() && tokens[i] == word) return Status::ok();
    return record_error("field " + std::to_string(i + 1) + " is " +
                        (i < tokens.size() ? shown(tokens[i]) : std::string("missing")) +
                        ", expected \"" + std::string(word) + "\"");
  };
  QOV_RETURN_IF_ERROR(expect(1, "footer"));
  if (tokens.size() < 3 || !parse_digest(tokens[2], sums.footer)) {
    return record_error("the footer digest is not 16 lowercase hexadecimal digits");
  }
  QOV_RETURN_IF_ERROR(expect(3, "base"));
  if (tokens.size() < 5) return record_error("the base batches' digests are missing");
  QOV_RETURN_IF_ERROR(parse_list(tokens[4], sums.base));
  QOV_RETURN_IF_ERROR(expect(5, "overflow"));
  if (tokens.size() < 7) return record_error("the overflow batches' digests are missing");
  QOV_RETURN_IF_ERROR(parse_list(tokens[6], sums.overflow));
  // Tokens after the overflow list come in "layer" and list pairs; a trailing "layer" without a
  // list is refused.
  for (std::size_t i = 7; i < tokens.size(); i += 2) {
    QOV_RETURN_IF_ERROR(expect(i, "layer"));
    if (i + 1 >= tokens.size()) return record_error("a field layer's digests are missing");
    QOV_RETURN_IF_ERROR(parse_list(tokens[i + 1], sums.layers.emplace_back()));
  }
  return sums;
}

// A file without a record yields an empty optional, not an error. A record that is present but
// unreadable or miscounted is an I/O error.
Result<std::optional<Checksums>> file_checksums(const QovFile& file) {
  const auto it = file.metadata.find(std::string(kChecksumKey));
  if (it == file.metadata.end()) return std::optional<Checksums>();
  Result<Checksums> sums = parse_checksums(it->second);
  Status counted = sums.is_ok() ? checksum_counts_match(sums.value(), file) : Status(sums.error());
  if (!counted.is_ok()) {
    return io_error("the checksum record (metadata \"" + std::string(kChecksumKey) +
                    "\") cannot be kept current: " + counted.error().message);
  }
  return std::optional<Checksums>(std::move(sums.value()));
}

// `sums` is taken by value and its footer digest is zeroed, so the record is encoded with 16 zero
// digits. The record is also left in, and later patched in, `file.metadata`.
Result<Bytes> encode_footer_with_checksums(QovFile& file, Checksums sums) {
  sums.footer = 0;
  std::string& record = file.metadata[std::string(kChecksumKey)];
  record = format_checksums(sums);
  QOV_ASSIGN_OR_RETURN(Bytes footer, encode_footer(file));
  const std::optional<ValueSpan> value =
      record_value(*fb::GetRoot<fbs::Index>(footer.data()), footer.data());
  // The encoded value must have the record's exact length, or the digit offset below would be
  // wrong.
  if (!value || value->size != record.size()) {
    return Error{ErrorKind::kInternal, "the encoded footer does not hold its checksum record"};
  }
  // The digits are zeros as encoded: the digest of the bytes as they are is the footer's digest.
  const std::string digits = hex_digest(xxh3_digest(footer.data(), footer.size()));
  // The digits sit right after kChecksumHeader. footer_checksums reads zeros at this same place
  // when it recomputes the digest.
  std::memcpy(footer.data() + value->offset + kChecksumHeader.size(), digits.data(), kDigits);
  record.replace(kChecksumHeader.size(), kDigits, digits);
  return footer;
}

Result<std::optional<FooterChecksums>> footer_checksums(const std::uint8_t* footer,
                                                        std::size_t size) {
  // The buffer is verified under depth, table and size limits before any table in it is read.
  fb::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.max_size = kMaxFooterSize;
  fb::Verifier verifier(footer, size, options);
  if (size < FLATBUFFERS_MIN_BUFFER_SIZE || size >= kMaxFooterSize ||
      !verifier.VerifyBuffer<fbs::Index>(nullptr)) {
    return record_error("the footer is not a valid Index table");
  }
  const std::optional<ValueSpan> value = record_value(*fb::GetRoot<fbs::Index>(footer), footer);
  // With no readable entry, the key or the header text appearing anywhere in the bytes means a
  // damaged record rather than a missing one.
  if (!value) {
    const std::string_view bytes(reinterpret_cast<const char*>(footer), size);
    if (bytes.find(kChecksumKey) != std::string_view::npos ||
        bytes.find(kChecksumHeader) != std::string_view::npos) {
      return record_error(
          "the footer holds a damaged checksum record (its key or its text is "
          "there, but no metadata entry \"" +
          std::string(kChecksumKey) + "\" reads)");
    }
    return std::optional<FooterChecksums>();
  }
  const std::string_view text(reinterpret_cast<const char*>(footer) + value->offset, value->size);
  Result<Checksums> sums = parse_checksums(text);
  if (!sums.is_ok()) {
    return record_error("the checksum record cannot be read: " + sums.error().message);
  }
  // The footer digest of the bytes with the digest's own digits read as zeros.
  const std::size_t digits = value->offset + kChecksumHeader.size();
  static constexpr char kZeros[kDigits + 1] = "0000000000000000";
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, footer, digits);
  XXH3_64bits_update(&state, kZeros, kDigits);
  XXH3_64bits_update(&state, footer + digits + kDigits, size - digits - kDigits);
  // The digest is returned next to the parsed record and is not compared with sums.footer here.
  return std::optional<FooterChecksums>(
      FooterChecksums{std::move(sums.value()), XXH3_64bits_digest(&state)});
}

// A separate check from the xxh3 record: the length is compared first, then XXH64 with seed 0 over
// the whole footer.
bool footer_matches_stamp(const FileStamp& stamp, const std::uint8_t* footer, std::size_t size) {
  return size == stamp.footer_len && XXH64(footer, size, 0) == stamp.footer_hash;
}

}  // namespace qov
