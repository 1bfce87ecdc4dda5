// The footer codec: the FlatBuffers Index table (schema/qov_index.fbs) decoded into a QovFile and
// a QovFile encoded back. Decoding trusts nothing: the FlatBuffers verifier checks the buffer's
// structure, then an audit checks that every string is UTF-8 and that everything decoding would
// copy stays within an apparent size bounded by the footer's length (1,000 bytes per byte, at
// least 64 MiB, at most 2 GiB), so a small hostile footer cannot make decoding allocate more than
// its bytes can back. Refusals are I/O errors whose text starts with kParseError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "core/container/qov_file.hpp"

namespace qov {

inline constexpr const char* kParseError = "FlatBuffers parse error: ";
// The largest buffer FlatBuffers can address (2^31 - 1 bytes): no footer may reach it.
inline constexpr std::uint64_t kMaxFooterSize = (std::uint64_t{1} << 31) - 1;

// Verifies and decodes a footer of `size` bytes into a file record located at `path`.
Result<QovFile> decode_footer(const std::uint8_t* data, std::size_t size, std::string path,
                              std::uint8_t format_version, std::uint64_t data_start,
                              std::uint64_t data_end);
// Encodes the file's footer; fails with an internal error when it would reach kMaxFooterSize.
Result<Bytes> encode_footer(const QovFile& file);

}  // namespace qov
