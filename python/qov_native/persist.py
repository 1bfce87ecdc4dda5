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
from typing import Callable, Union

import numpy as np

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
    was, without refitting."""
    p = os.fspath(path)
    try:
        archive = np.load(p, allow_pickle=False)
    except (ValueError, OSError) as e:
        if isinstance(e, FileNotFoundError):
            raise
        raise ValueError(f"{p}: not a saved classifier ({e})") from None
    with archive:
        names = set(archive.files)
        if not {"format", "version", "state"} <= names or str(archive["format"]) != FORMAT_NAME:
            raise ValueError(f"{p}: not a saved classifier")
        version = int(archive["version"])
        if version > FORMAT_VERSION:
            written_by = str(archive["written_by"]) if "written_by" in names else "unknown"
            raise ValueError(
                f"{p}: saved in classifier file format version {version} (by qov_native "
                f"{written_by}); this qov_native reads versions up to {FORMAT_VERSION}, so "
                "upgrade it to load the file"
            )
        state = archive["state"].tobytes()
    return _from_state(state)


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
