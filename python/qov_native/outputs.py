"""Writing output files so that neither a failure nor a mistaken path destroys a file.

An output is written to a temporary file beside it (a unique name, created exclusively) that is
flushed and renamed over the output only when writing succeeded: an exception mid-write removes
the temporary file and leaves the old output as it was, and a killed process leaves the old output
as it was (and a temporary file named ``.<name>.<random>.tmp``). :func:`same_file` tells whether
two paths name one file, so a command can refuse an output that is one of its inputs.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from typing import Iterator, Union

__all__ = ["replacing", "same_file"]

PathLike = Union[str, "os.PathLike[str]"]

# Attempts at a free temporary name before giving up (each name has 64 random bits).
_NAME_ATTEMPTS = 100


def same_file(a: PathLike, b: PathLike) -> bool:
    """Whether ``a`` and ``b`` name the same file: by device and inode when both exist (hard
    and symbolic links included), otherwise by their paths with symbolic links resolved."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


@contextlib.contextmanager
def replacing(path: PathLike) -> Iterator[str]:
    """Yields the path of a new, empty temporary file in the folder of ``path``; when the block
    ends without an exception the file is flushed to disk and renamed over ``path`` (keeping the
    permission bits of the file it replaces), otherwise it is removed and ``path`` is untouched.

    A ``path`` that is a symbolic link stays one: the file it names is replaced."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    temporary = _create_beside(target)
    try:
        yield temporary
        if os.path.exists(target):
            os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
        _flush(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _flush_folder(folder)


def _create_beside(target: str) -> str:
    """Creates a new file next to ``target`` with a name no other file has (O_EXCL: never an
    existing file or a link planted there) and the permission bits the umask gives new files."""
    folder, name = os.path.split(target)
    for _ in range(_NAME_ATTEMPTS):
        candidate = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        try:
            fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        os.close(fd)
        return candidate
    raise FileExistsError(
        f"{folder}: no free temporary name for {name} after {_NAME_ATTEMPTS} attempts"
    )


def _flush(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _flush_folder(folder: str) -> None:
    # The rename is on disk once its folder is; some file systems cannot sync a folder, and the
    # output is complete either way.
    with contextlib.suppress(OSError):
        _flush(folder)
