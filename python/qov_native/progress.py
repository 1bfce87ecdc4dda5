"""Progress bars and the package's logger.

Long operations take ``progress``: ``None`` (the default) shows a bar only when standard error is
a terminal, ``True`` always shows one, ``False`` never does. Bars are tqdm bars written to
standard error, so they never mix with results printed on standard output. Messages go through
the ``logging`` logger named ``qov_native``; the package adds no handler of its own beyond
logging's ``NullHandler``, so nothing is printed unless the application configures logging.
"""

from __future__ import annotations

import logging
import sys
from types import TracebackType
from typing import Optional, Protocol

__all__ = ["Progress", "logger", "progress_bar", "wants_progress"]

logger = logging.getLogger("qov_native")
logger.addHandler(logging.NullHandler())


def wants_progress(progress: Optional[bool]) -> bool:
    """Whether a bar is shown for this ``progress`` setting."""
    if progress is None:
        stream = sys.stderr
        return stream is not None and hasattr(stream, "isatty") and stream.isatty()
    return bool(progress)


class Progress(Protocol):
    def update(self, n: float = 1) -> object: ...

    def set_postfix_str(self, s: str = "", refresh: bool = True) -> object: ...

    def close(self) -> object: ...

    def __enter__(self) -> "Progress": ...

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> object: ...


class _Silent:
    """A bar that shows nothing, with the part of tqdm's interface the package uses."""

    def update(self, n: float = 1) -> None:
        pass

    def set_postfix_str(self, s: str = "", refresh: bool = True) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> "_Silent":
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        pass


def progress_bar(
    total: Optional[float], desc: str, progress: Optional[bool] = None, unit: str = "it"
) -> Progress:
    """A tqdm bar on standard error when ``progress`` asks for one, a silent stand-in otherwise.
    The description is also logged at INFO level, so a log shows which step ran."""
    logger.info("%s%s", desc, "" if total is None else f" ({total:g} {unit})")
    if not wants_progress(progress):
        return _Silent()
    from tqdm.auto import tqdm

    bar: Progress = tqdm(
        total=total, desc=desc, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True
    )
    return bar
