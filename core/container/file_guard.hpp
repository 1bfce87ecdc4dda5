// What keeps a QOV2 file whole while it is changed in place, and keeps handles from writing over
// each other's work.
//
// Locks: a mutation holds an exclusive flock(2) lock on the container for its whole duration;
// opening holds a shared one while it reads the header, trailer and footer (and any journal), so
// it never sees a footer half written. flock rather than fcntl record locks: fcntl locks belong to
// the process, so two handles in one process would not exclude each other, and closing any
// descriptor of the file (every batch read opens and closes one) would silently drop them.
//
// Rollback journal. Before the first byte of the container changes, a mutation saves the bytes it
// may overwrite (from where the footer starts to the end of the file) in a journal beside it: the
// path the container resolves to followed by "-journal", created exclusively, never through a
// link, readable and writable by its owner only, and flushed together with its directory. The
// journal is tied to the one file and the one change it protects: it records the container's
// device and inode, its length and footer (offset, length, XXH64) before and after the change,
// and the container's header word (bytes 4 to 8, zero in a sound file) before the change together
// with a random mark. The mutation then
//   1. writes the mark into the header word and flushes it: from here on the container is "marked"
//      as being changed under this journal;
//   2. writes its batches, footer and trailer, cuts the file after them and flushes it;
//   3. puts the header word back and flushes it: the mutation has taken effect;
//   4. removes the journal, flushes the directory, and empties the journal through its still open
//      descriptor (so that no copy of it can be replayed).
// A failure at any step before the journal is gone puts the old bytes back from the journal's
// image, under a journal on stable storage throughout (written again when its removal went
// through but its flush failed), and the error is returned; when even that fails, the journal
// stays for the next mutation.
//
// A journal found beside the container is trusted only when it is a regular file (never a link)
// owned by the container's owner, the superuser or the running user, that neither group nor
// others may write. A whole journal (its checksum holds) then
//   - applies when it records this device and inode and the container's header word is its mark
//     (or, after a flush cut short, a mix of the mark and the old word): the container was left
//     half changed by this journal's mutation. A reader presents the file as it was before the
//     mutation, from the journal's saved footer, without writing anything: every batch that footer
//     names lies before the journal's start, which the mutation never touches. The next mutation
//     writes the saved bytes back, cuts the file to its old length, restores the header word and
//     removes the journal;
//   - is finished when it records this device and inode, the header word is the old word and the
//     file is exactly as the journal records it before or after the change: the mutation never
//     started writing, or it took effect and died before removing its journal. Readers read the
//     file as it is; the next mutation removes the journal;
//   - is refused otherwise (another file's journal, this file's journal from another state, one
//     that does not fit the file's current length): it is neither applied nor removed, and
//     opening or mutating raises an error naming it.
// A journal cut short or damaged belongs to a mutation that died while writing it, before the
// container was touched: readers ignore it and the next mutation removes it. A whole journal in
// the earlier layout ("QOVJRNL1"), which records nothing of the file it belongs to, is refused.
//
// Journal layout, integers little-endian:
//   0   8        "QOVJRNL2"
//   8   8        device of the container (st_dev)
//   16  8        inode of the container (st_ino)
//   24  8        old file length L
//   32  8        start S: the first byte the mutation may change (the old footer's offset)
//   40  8        old footer length
//   48  8        XXH64 (seed 0) of the old footer
//   56  8        new file length
//   64  8        new footer offset
//   72  8        new footer length
//   80  8        XXH64 (seed 0) of the new footer
//   88  4        the header word (container bytes 4 to 8) before the change
//   92  4        the mark, differing from the old word in every byte
//   96  L - S    the container's bytes [S, L) before the mutation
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

// What the journal beside a container says about it.
enum class JournalState {
  kNone,        // no journal
  kIncomplete,  // cut short or damaged: the container was never touched
  kFinished,    // the container is whole, exactly as before or after the journal's mutation
  kPending,     // the container was left half changed by the journal's mutation
};

struct JournalFinding {
  JournalState state = JournalState::kNone;
  // kPending: the container as the mutation found it, its length and footer.
  std::uint64_t old_size = 0;
  std::uint64_t old_footer_offset = 0;
  Bytes old_footer;
};

// Reads the journal beside `path`, whose container `locked` holds under a shared or the exclusive
// lock, and checks it against the container. Never writes. A journal that cannot be trusted or
// does not belong to the container as it is now is refused with an error naming it.
Result<JournalFinding> inspect_journal(const std::string& path, const Fd& locked);

// With the exclusive lock held on `locked`: rolls a pending journal back, removes an incomplete
// or finished one; nothing to do without one. Refuses as inspect_journal does.
Status settle_journal(const std::string& path, const Fd& locked);

// Takes the exclusive lock on the file at `path` and settles its journal.
Status settle_journal_at(const std::string& path);

// What a handle saw of its file when it last read or wrote the footer: the file `st` describes,
// `size` bytes long, with `footer` at `footer_offset`.
FileStamp stamp_of(const struct stat& st, std::uint64_t size, std::uint64_t footer_offset,
                   const Bytes& footer);
// Refuses, without writing anything, when the locked file is not the one `stamp` describes.
Status check_unchanged(const QovFile& file, const Fd& locked);

// Writes `batches` and then `footer` plus its trailer at `start` of the locked container and cuts
// it there, journalled and flushed as above. On failure the old bytes are put back at once; when
// even that fails the journal stays for the next mutation to roll back. Returns the file's new
// stamp.
Result<FileStamp> write_journalled(const QovFile& file, const Fd& locked, std::uint64_t start,
                                   const std::vector<ByteView>& batches, const Bytes& footer);

// Writes the footer and the trailer (footer_offset, footer_len) at `pos` and cuts the file after
// them.
Status write_footer_at(const Fd& fd, std::uint64_t pos, const Bytes& footer);

}  // namespace qov
