"""Keeping a fitted classifier: a small file of its arrays and settings, and pickling through the
same state, so an analysis need not be refitted.

The file is a NumPy ``.npz`` archive (no pickled objects inside) holding the file format's name
and version, the package version that wrote it, and the classifier's state as the extension
encodes it (settings, per-item metrics, hyperplanes, eigenvalues). A file from a newer format
version is refused with a message that says so.
"""

from __future__ import annotations

import copyreg
import os
import zipfile
import zlib
from typing import BinaryIO, Callable, Union

import numpy as np
import numpy.lib.format as npformat

from qov_native._core import PyDensityClassifier

__all__ = ["FORMAT_NAME", "FORMAT_VERSION", "load_classifier", "save_classifier"]

FORMAT_NAME = "qov_native.classifier"
# Version of the file layout written by save_classifier; load_classifier reads it and older ones.
FORMAT_VERSION = 1

PathLike = Union[str, "os.PathLike[str]"]


def _package_version() -> str:
    try:
        from importlib.metadata import version

        return version("qov_native")
    except Exception:  # not installed as a distribution (a source checkout on the path)
        return "unknown"


def save_classifier(classifier: PyDensityClassifier, path: PathLike) -> None:
    """Writes ``classifier`` (fitted or not) to ``path``, an ``.npz`` file."""
    state = classifier._export_state()
    with open(os.fspath(path), "wb") as f:
        np.savez(
            f,
            format=np.array(FORMAT_NAME),
            version=np.array(FORMAT_VERSION, dtype=np.int64),
            written_by=np.array(_package_version()),
            state=np.frombuffer(state, dtype=np.uint8),
        )


def load_classifier(path: PathLike) -> PyDensityClassifier:
    """Reads a classifier written by :func:`save_classifier`; it is ready to use, fitted as it
    was, without refitting.

    A file that cannot be opened raises ``OSError`` (``FileNotFoundError`` when it is missing).
    A file that is not a saved classifier, is damaged (empty, truncated, a member missing, of the
    wrong type or shape or failing its checksum, a state the extension refuses) or comes from a
    newer format version raises ``ValueError`` naming the file and what is wrong with it."""
    p = os.fspath(path)
    with open(p, "rb") as f:
        try:
            state = _read_state(f, os.fstat(f.fileno()).st_size)
        except _Refused as e:
            raise ValueError(f"{p}: {e}") from None
    try:
        return _from_state(state)
    except ValueError as e:
        raise ValueError(f"{p}: damaged classifier file: {e}") from None


class _Refused(Exception):
    """A classifier file that cannot be loaded; the message says why."""


# The archive's members: the dtype kinds each may have and its number of dimensions (the state
# is bytes: uint8).
_MEMBERS = {
    "format": ("U", 0),
    "version": ("iu", 0),
    "written_by": ("U", 0),
    "state": ("u", 1),
}
# Deflate expands data at most about 1032 times: a member claiming more than that over its
# compressed size is damaged, so a forged size never sizes an allocation.
_MAX_DEFLATE_RATIO = 1032


def _read_state(f: BinaryIO, size: int) -> bytes:
    """The classifier state held by the open archive ``f`` of ``size`` bytes, after its format
    name and version are checked."""
    if size == 0:
        raise _Refused("not a saved classifier (the file is empty)")
    try:
        archive = zipfile.ZipFile(f)
    except (zipfile.BadZipFile, EOFError, ValueError) as e:
        raise _Refused(
            f"not a saved classifier (not a zip archive: truncated, or a file of another kind: "
            f"{_one_line(e)})"
        ) from None
    with archive:
        if "format.npy" not in archive.namelist():
            raise _Refused("not a saved classifier (no 'format' member)")
        if str(_member(archive, "format", size)) != FORMAT_NAME:
            raise _Refused("not a saved classifier (its 'format' member names another format)")
        version = int(_member(archive, "version", size))
        if version > FORMAT_VERSION:
            written_by = "unknown"
            if "written_by.npy" in archive.namelist():
                written_by = str(_member(archive, "written_by", size))
            raise _Refused(
                f"saved in classifier file format version {version} (by qov_native "
                f"{written_by}); this qov_native reads versions up to {FORMAT_VERSION}, so "
                "upgrade it to load the file"
            )
        return _member(archive, "state", size).tobytes()


def _member(archive: zipfile.ZipFile, name: str, size: int) -> np.ndarray:
    """The array stored as ``name``, its header checked against the member's recorded size and
    that size against the file's before anything is read."""
    try:
        info = archive.getinfo(name + ".npy")
    except KeyError:
        raise _Refused(f"damaged classifier file: the {name!r} member is missing") from None
    plausible = (
        info.compress_size <= size
        and info.file_size <= max(info.compress_size, 1) * _MAX_DEFLATE_RATIO
    )
    if not plausible:
        raise _Refused(
            f"damaged classifier file: the {name!r} member claims {info.file_size} bytes in a "
            f"file of {size}"
        )
    kinds, ndim = _MEMBERS[name]
    try:
        with archive.open(info) as member:
            version = npformat.read_magic(member)
            if version == (1, 0):
                shape, fortran, dtype = npformat.read_array_header_1_0(member)
            elif version == (2, 0):
                shape, fortran, dtype = npformat.read_array_header_2_0(member)
            else:
                raise _Refused(
                    f"damaged classifier file: the {name!r} member is in .npy format version "
                    f"{version[0]}.{version[1]}"
                )
            wrong_state = name == "state" and dtype != np.uint8
            if dtype.kind not in kinds or len(shape) != ndim or wrong_state:
                raise _Refused(
                    f"damaged classifier file: the {name!r} member holds a {dtype} array of "
                    f"shape {shape}"
                )
            nbytes = int(np.prod(shape, dtype=object)) * dtype.itemsize
            if member.tell() + nbytes != info.file_size:
                raise _Refused(
                    f"damaged classifier file: the {name!r} member's {shape} {dtype} array "
                    f"needs {nbytes} bytes after its header; the member holds "
                    f"{info.file_size - member.tell()}"
                )
            data = member.read(nbytes)
    except (zipfile.BadZipFile, EOFError, ValueError, zlib.error, NotImplementedError,
            RuntimeError) as e:
        raise _Refused(
            f"damaged classifier file: the {name!r} member cannot be read ({_one_line(e)})"
        ) from None
    if len(data) != nbytes:
        raise _Refused(f"damaged classifier file: the {name!r} member is cut short")
    return np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")


def _one_line(e: BaseException) -> str:
    lines = str(e).strip().splitlines()
    return lines[0] if lines else type(e).__name__


def _from_state(state: bytes) -> PyDensityClassifier:
    # Any valid dimension will do: the state replaces every setting.
    classifier = PyDensityClassifier(1)
    classifier._import_state(state)
    return classifier


def _reduce(
    classifier: PyDensityClassifier,
) -> tuple[Callable[[bytes], PyDensityClassifier], tuple[bytes]]:
    return _from_state, (classifier._export_state(),)


copyreg.pickle(PyDensityClassifier, _reduce)
