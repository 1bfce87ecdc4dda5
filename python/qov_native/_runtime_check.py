"""Checks, before the extension is loaded, that the libraries it links against fit it.

The extension links against the Arrow C++ library inside the pyarrow wheel it was built with.
That library's soname carries Arrow's major and minor version (libarrow.so.2600 for 26.0.x), so
any other major or minor release of pyarrow cannot serve it: the dynamic loader would fail with a
message about a missing shared object. Comparing the versions first turns that into an
ImportError saying what to reinstall.
"""

from __future__ import annotations

import re

__all__ = ["arrow_release", "check_pyarrow_version"]

_RELEASE = re.compile(r"(\d+)\.(\d+)(?:\D|$)")


def arrow_release(version: str) -> tuple[int, int] | None:
    """The (major, minor) pair of an Arrow or pyarrow version string, None when it has none."""
    match = _RELEASE.match(version)
    if match is None:
        return None
    return int(match.group(1)), int(match.group(2))


def check_pyarrow_version(installed: str, built: str) -> None:
    """Raises ImportError unless pyarrow `installed` has the major and minor version of `built`,
    the Arrow version the extension was compiled against."""
    wanted = arrow_release(built)
    if wanted is None:
        raise ImportError(f"qov_native was built against an unrecognised Arrow version {built!r}")
    if arrow_release(installed) == wanted:
        return
    series = f"{wanted[0]}.{wanted[1]}.x"
    raise ImportError(
        f"qov_native was built against pyarrow {series} but pyarrow {installed} is installed; "
        f"reinstall qov_native or install pyarrow {series}"
    )
