// Checksums of a container's batches and footer, kept where readers that do not know them see
// only one more metadata pair: the footer's metadata entry under kChecksumKey. The layout of the
// file does not change.
//
// Every digest is XXH3-64 with seed 0, written as 16 lowercase hexadecimal digits. The record's
// text (ASCII, fields separated by one space):
//
//   xxh3/1 footer F base L overflow L [layer L]...
//
// "xxh3/1" names the algorithm and the record's version; F is the footer's digest; each L lists
// the digests of one group of batches in footer order, joined by ",", or is "-" for none; one
// "layer L" group follows per field layer, in footer order. A batch's digest covers exactly the
// bytes its BatchLocation names. The footer's digest covers the whole footer as stored (the
// bytes the trailer or header locates) with F's own 16 digits replaced by the character '0', so
// a writer encodes the footer with zeros there, hashes it and writes the digits in place: the
// footer keeps its length and nothing moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/container/qov_file.hpp"

namespace qov {

inline constexpr std::string_view kChecksumKey = "qov.xxh3";
// How every record of this version starts; the footer digest's digits follow it.
inline constexpr std::string_view kChecksumHeader = "xxh3/1 footer ";

struct Checksums {
  std::uint64_t footer = 0;
  std::vector<std::uint64_t> base;
  std::vector<std::uint64_t> overflow;
  std::vector<std::vector<std::uint64_t>> layers;  // one list per field layer
};

std::uint64_t xxh3_digest(const std::uint8_t* data, std::size_t size);
// 16 lowercase hexadecimal digits.
std::string hex_digest(std::uint64_t digest);

std::string format_checksums(const Checksums& sums);
// Reads a record's text; an invalid-value error says what is wrong with it.
Result<Checksums> parse_checksums(std::string_view text);

// Whether the record lists one digest per batch of the file: base, overflow and field-layer
// batches, layer by layer. An invalid-value error says what differs.
Status checksum_counts_match(const Checksums& sums, const QovFile& file);

// ---- Writers (the mutations) --------------------------------------------------------------------

// The checksums the file's metadata carries, checked against its batch counts; nullopt when it
// carries none. A record that cannot be read or does not match the batches is an error: its
// digests cannot be kept current.
Result<std::optional<Checksums>> file_checksums(const QovFile& file);

// Encodes the file's footer carrying `sums` (whose footer digest is ignored) under kChecksumKey,
// with the footer digest computed and written in place; the record as written replaces the one in
// `file.metadata`.
Result<Bytes> encode_footer_with_checksums(QovFile& file, Checksums sums);

// ---- Readers ------------------------------------------------------------------------------------

struct FooterChecksums {
  Checksums sums;              // as stored
  std::uint64_t computed = 0;  // the footer's digest computed from its bytes
};

// The record of a footer as stored (`size` bytes, verified here as an Index buffer) and the
// footer's computed digest; nullopt when the footer carries no record. A record that cannot be
// read is an invalid-value error, and so is a footer whose metadata names none while its bytes
// still hold the key or the record's header (a damaged entry), so that damage never makes a file
// with checksums pass for one without.
Result<std::optional<FooterChecksums>> footer_checksums(const std::uint8_t* footer,
                                                        std::size_t size);

// Whether `size` bytes are the footer `stamp` describes (its length and its XXH64 digest).
bool footer_matches_stamp(const FileStamp& stamp, const std::uint8_t* footer, std::size_t size);

}  // namespace qov
