"""One state of a container, read consistently while other handles and processes change the file.

A QOV2 container changes in place only by appends: a mutation writes past the data area and
rewrites the footer behind it, under an exclusive ``flock`` lock, so the batches an earlier footer
names are never overwritten while the file stays the same inode; a compaction or re-indexing
renames a new file over the path instead. :class:`FileSnapshot` reads the footer under the
container's shared lock through one open descriptor and later reads the batches it names through
that same descriptor: whatever happens to the path meanwhile, it reads the state it opened.

:class:`Snapshot` is what readers of a state need (the item batches, the field layers); both a
``FileSnapshot`` and the searcher behind :class:`qov_native.Collection` (which maps the file it
opened for its whole life) provide it.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
from contextlib import contextmanager
from types import TracebackType
from typing import Callable, Iterator, Optional, Protocol, TypeVar

from qov_native._collection import footer_bytes, settle_journal
from qov_native._core import PyQovFile
from qov_native.footer import BatchLocation, Footer, decode_footer

__all__ = ["FieldLayerInfo", "FileSnapshot", "Snapshot", "locked", "pinned", "write_pinned"]

# A field layer as a reader sees it: its name, its (field name, Arrow type) descriptors and its
# batch count.
FieldLayerInfo = tuple[str, list[tuple[str, str]], int]

_QOV2_DATA_START = 8
_TRAILER = 16
_DATA_ALIGNMENT = 4096
# Times a lock is taken again because the path was replaced or a journal had to be settled.
_LOCK_ATTEMPTS = 64
# Times a mutation is tried again on a file another handle or process changed meanwhile.
WRITE_ATTEMPTS = 8
# Codes with which a file system refuses flock(2): the container's own locks are skipped there
# (the rollback journal still protects the file), and so are these.
_NO_LOCKS = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EBADF}

T = TypeVar("T")


class Snapshot(Protocol):
    """One state of a container: its counts, its field layers and the bytes of its batches."""

    @property
    def n(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def num_base_batches(self) -> int: ...
    @property
    def num_overflow_batches(self) -> int: ...
    @property
    def field_layers(self) -> list[FieldLayerInfo]: ...
    def read_base_batch(self, batch_idx: int) -> bytes: ...
    def read_overflow_batch(self, batch_idx: int) -> bytes: ...
    def read_field_layer_batch(self, layer_idx: int, batch_idx: int) -> bytes: ...


def journal_path(path: str) -> str:
    """Where a mutation of the container at ``path`` keeps its rollback journal."""
    return os.path.realpath(path) + "-journal"


def _flock(fd: int, operation: int) -> None:
    try:
        fcntl.flock(fd, operation)
    except OSError as e:
        if e.errno not in _NO_LOCKS:
            raise


@contextmanager
def locked(path: str, *, exclusive: bool) -> Iterator[int]:
    """A read-only descriptor of the container at ``path`` holding its lock, shared or exclusive.
    Under the exclusive lock there is no rollback journal beside the file: one found there (left
    by a mutation that died) is settled first, as the next mutation would settle it (rolled back,
    or removed when cut short or finished; one that does not belong to the file is refused with
    OSError). Under the shared lock a journal is left where it is: reading never writes, and
    :class:`FileSnapshot` presents the file as it was before the unfinished mutation. When the
    path was replaced while the lock was awaited, the file that replaced it is locked instead.
    The lock is released on leaving the block; the descriptor is closed then unless the block
    took it (``os.dup`` it to keep it)."""
    settled = False
    for _ in range(_LOCK_ATTEMPTS):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            _flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
            held = os.fstat(fd)
            try:
                now = os.stat(path)
            except FileNotFoundError:
                now = None
            if now is None or (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino):
                continue
            if exclusive and os.path.lexists(journal_path(path)):
                if settled:
                    raise OSError(f"{path}: its rollback journal was left in place when settled")
                _flock(fd, fcntl.LOCK_UN)
                # Settling takes the exclusive lock itself, so ours is let go first.
                settle_journal(path)
                settled = True
                continue
            try:
                yield fd
            finally:
                _flock(fd, fcntl.LOCK_UN)
            return
        finally:
            os.close(fd)
    raise OSError(f"{path} kept being replaced or left with a rollback journal while it was locked")


class FileSnapshot:
    """One state of a container file: its footer, read under the shared lock, and the batches it
    names, read through the same descriptor (see the module). Close it (or use it as a context
    manager) to release the descriptor."""

    def __init__(self, fd: int, path: str) -> None:
        """Reads the state of the container open as ``fd`` (the caller holds its lock); the
        snapshot owns ``fd`` from here on."""
        self._fd: Optional[int] = fd
        self.path = path
        try:
            st = os.fstat(fd)
            self.device, self.inode, self.size = st.st_dev, st.st_ino, st.st_size
            self.mode = st.st_mode
            if os.path.lexists(journal_path(path)):
                # A mutation that never finished (or a journal that is not this file's, which is
                # refused): the state is the one opening presents, read under our shared lock.
                version, raw, self.data_start, end, self.size = footer_bytes(path)
                self.format_version, self.footer_len = version, len(raw)
                self.footer_offset = end if version == 2 else (16 if version == 1 else 32)
            else:
                self.format_version, self.footer_offset, self.footer_len, self.data_start = (
                    self._locate(fd, st.st_size)
                )
                raw = os.pread(fd, self.footer_len, self.footer_offset)
                if len(raw) != self.footer_len:
                    raise OSError(f"{path}: failed to fill whole buffer")
            self.footer_bytes = raw
            self.footer: Footer = decode_footer(raw)
            # Batches lie in the data area: before the footer in QOV2, after it in QOV1/QOV3.
            self.data_end = self.footer_offset if self.format_version == 2 else self.size
        except BaseException:
            self._fd = None
            os.close(fd)
            raise

    @staticmethod
    def _locate(fd: int, size: int) -> tuple[int, int, int, int]:
        """(format version, footer offset, footer length, data start), from the magic and the
        trailer or header, each checked against the file's size."""
        magic = os.pread(fd, 4, 0)
        if magic == b"QOV2":
            if size < _QOV2_DATA_START + _TRAILER:
                raise OSError("File too small for QOV2")
            offset, length = struct.unpack("<QQ", os.pread(fd, _TRAILER, size - _TRAILER))
            end = size - _TRAILER
            if offset < _QOV2_DATA_START or offset > end or length > end - offset:
                raise OSError("the trailer places the footer outside the file")
            return 2, offset, length, _QOV2_DATA_START
        if magic in (b"QOV1", b"QOV3"):
            header = 16 if magic == b"QOV1" else 32
            if size < header:
                raise OSError(f"File too small for {magic.decode()} header")
            (length,) = struct.unpack("<Q", os.pread(fd, 8, 4))
            if length > size - header:
                raise OSError("failed to fill whole buffer")
            end = header + length
            return int(magic[3:]), header, length, -(-end // _DATA_ALIGNMENT) * _DATA_ALIGNMENT
        raise OSError(f"Invalid magic: expected QOV1/QOV2/QOV3, got {list(magic)}")

    @classmethod
    def open(cls, path: str) -> FileSnapshot:
        """The container's state now: read under its shared lock, which is released again."""
        with locked(path, exclusive=False) as fd:
            return cls(os.dup(fd), path)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> FileSnapshot:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def read(self, loc: BatchLocation) -> bytes:
        """The bytes of a batch this state names; a range outside its data area is refused
        before anything is read."""
        if self._fd is None:
            raise ValueError("the snapshot is closed")
        start = self.data_start + loc.offset
        if loc.offset < 0 or loc.length < 0 or start + loc.length > self.data_end:
            raise OSError(f"{self.path}: failed to fill whole buffer")
        data = os.pread(self._fd, loc.length, start) if loc.length else b""
        if len(data) != loc.length:
            raise OSError(f"{self.path}: failed to fill whole buffer")
        return data

    def is_current(self) -> bool:
        """Whether the path still holds exactly this state (same file, length and trailer)."""
        try:
            with open(self.path, "rb") as f:
                st = os.fstat(f.fileno())
                if (st.st_dev, st.st_ino, st.st_size) != (self.device, self.inode, self.size):
                    return False
                if self.format_version != 2:
                    return True
                f.seek(self.size - _TRAILER)
                trailer = f.read(_TRAILER)
        except OSError:
            return False
        return trailer == struct.pack("<QQ", self.footer_offset, self.footer_len)

    # The Snapshot interface.

    @property
    def n(self) -> int:
        return self.footer.total_items

    @property
    def dim(self) -> int:
        return self.footer.embedding_dim

    @property
    def num_base_batches(self) -> int:
        return len(self.footer.batches or [])

    @property
    def num_overflow_batches(self) -> int:
        return len(self.footer.overflow_batches or [])

    @property
    def field_layers(self) -> list[FieldLayerInfo]:
        return [
            (
                layer.name or "",
                [(d.name or "", d.arrow_type or "") for d in layer.fields],
                len(layer.batches),
            )
            for layer in self.footer.field_layers or []
        ]

    def read_base_batch(self, batch_idx: int) -> bytes:
        return self.read((self.footer.batches or [])[batch_idx])

    def read_overflow_batch(self, batch_idx: int) -> bytes:
        return self.read((self.footer.overflow_batches or [])[batch_idx])

    def read_field_layer_batch(self, layer_idx: int, batch_idx: int) -> bytes:
        return self.read((self.footer.field_layers or [])[layer_idx].batches[batch_idx])


@contextmanager
def pinned(path: str) -> Iterator[tuple[PyQovFile, FileSnapshot]]:
    """A handle on the container and a snapshot of the same state: both are read under one shared
    lock, which is released before the block runs (a mutation through the handle takes the
    exclusive lock). A mutation through the handle refuses to write if the file changed since."""
    with locked(path, exclusive=False) as fd:
        snapshot = FileSnapshot(os.dup(fd), path)
        try:
            handle = PyQovFile.open(path)
        except BaseException:
            snapshot.close()
            raise
    with snapshot:
        yield handle, snapshot


def write_pinned(
    path: str, write: Callable[[PyQovFile, FileSnapshot], T], attempts: int = WRITE_ATTEMPTS
) -> T:
    """Runs ``write`` with a handle and a snapshot of one state (see :func:`pinned`). When it
    raises OSError and the file is no longer that state (another handle or process wrote or
    replaced it meanwhile, which makes the container's mutations refuse without writing), it
    runs again on the new state, at most ``attempts`` times in all."""
    for attempt in range(attempts):
        with pinned(path) as (handle, snapshot):
            try:
                return write(handle, snapshot)
            except OSError:
                if attempt + 1 == attempts or snapshot.is_current():
                    raise
    raise AssertionError("unreachable")
