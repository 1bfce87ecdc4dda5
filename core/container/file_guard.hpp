// What keeps a QOV2 file whole while it is changed in place, and keeps handles from writing over
// each other's work.
//
// Locks: a mutation holds an exclusive flock(2) lock on the container for its whole duration;
// opening holds a shared one while it reads the header, trailer and footer, so it never sees a
// footer half written. flock rather than fcntl record locks: fcntl locks belong to the process,
// so two handles in one process would not exclude each other, and closing any descriptor of the
// file (every batch read opens and closes one) would silently drop them.
//
// Rollback journal: before the first byte of the container changes, the bytes a mutation may
// overwrite (from where the footer starts to the end of the file) and the file's length are
// written beside it, to the path the container resolves to followed by "-journal", and flushed
// together with its directory. The mutation then writes, flushes the container and removes the
// journal. A journal found later belongs to a mutation that never finished: when complete (its
// checksum holds), its bytes are put back and the file cut to its old length; when incomplete,
// the mutation died before touching the container, and the journal is simply removed.
//
// Journal layout, integers little-endian:
//   0   8        "QOVJRNL1"
//   8   8        old file length L
//   16  8        start S: the first byte the mutation may change
//   24  L - S    the container's bytes [S, L) before the mutation
//   end 8        XXH64 (seed 0) of everything before it
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "core/container/file_io.hpp"
#include "core/container/qov_file.hpp"

namespace qov {

// Opens `path` with `flags` and takes the lock. When the file at `path` was replaced while the
// lock was awaited (a compaction renamed its rewrite over it), the replacement is opened instead.
Result<Fd> lock_path(const std::string& path, int flags, LockMode mode);

// The journal's path for the container at `path`.
Result<std::string> journal_path(const std::string& path);

// With the exclusive lock held on `locked`: rolls a complete journal back, removes an incomplete
// one; nothing to do without one.
Status settle_journal(const std::string& path, const Fd& locked);

enum class JournalState { kNone, kIncomplete, kComplete };
// The state of the journal beside `path` (read under the shared lock).
Result<JournalState> journal_state(const std::string& path);

// Called by opening when it found a journal: settles it under an exclusive lock. A process that
// cannot write the file or its directory cannot roll a complete journal back and is refused with
// an error naming the journal; it leaves an incomplete one where it is and returns true.
Result<bool> settle_journal_for_reader(const std::string& path);

// What a handle saw of its file when it last read or wrote the footer.
FileStamp stamp_of(const struct stat& st, std::uint64_t footer_offset, const Bytes& footer);
// Refuses, without writing anything, when the locked file is not the one `stamp` describes.
Status check_unchanged(const QovFile& file, const Fd& locked);

// Writes `batches` and then `footer` plus its trailer at `start` of the locked container and cuts
// it there, journalled and flushed as above. On failure the old bytes are put back at once; when
// even that fails the journal stays for the next open or mutation to roll back. Returns the
// file's new stamp.
Result<FileStamp> write_journalled(const QovFile& file, const Fd& locked, std::uint64_t start,
                                   const std::vector<ByteView>& batches, const Bytes& footer);

// Writes the footer and the trailer (footer_offset, footer_len) at `pos` and cuts the file after
// them.
Status write_footer_at(const Fd& fd, std::uint64_t pos, const Bytes& footer);

}  // namespace qov
