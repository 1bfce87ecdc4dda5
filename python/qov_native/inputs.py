"""Reading embedding matrices from the files people keep them in.

``.npy`` files are memory-mapped; Parquet and Arrow IPC (file or stream, which includes Feather
version 2) tables give their embeddings through one column holding a fixed-size list or a list of
floats per row. Any floating-point dtype is accepted and cast to float32 once, at the end.

Every problem with the input is an :class:`InputError` whose message is one line naming the file
and what is wrong, so the command line can print it as it is.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.parquet as pq

__all__ = [
    "EmbeddingInput",
    "InputError",
    "check_directions",
    "check_rows",
    "load_embeddings",
    "read_table",
]

PathLike = Union[str, "os.PathLike[str]"]

# Rows named in a message about bad values; the count is always given in full.
_SHOWN_ROWS = 5
# Rows checked for finite values per step, so a memory-mapped file is never read whole at once.
_CHECK_BLOCK = 65536


class InputError(ValueError):
    """An input file that cannot be used as it is; the message is one line."""


@dataclass
class EmbeddingInput:
    """An embedding matrix read from a file, with the table it came from when there was one."""

    path: str
    embeddings: npt.NDArray[np.float32]
    table: Optional[pa.Table] = None
    column: Optional[str] = None
    labels: Optional[list[str]] = field(default=None)
    label_column: Optional[str] = None


def _kind(path: str) -> str:
    """The file's format from its first bytes: 'npy', 'parquet', 'arrow-file' or 'arrow-stream'."""
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if head.startswith(b"PAR1"):
        return "parquet"
    if head.startswith(b"ARROW1"):
        return "arrow-file"
    # An Arrow IPC stream starts with a continuation marker and a message length.
    if head.startswith(b"\xff\xff\xff\xff"):
        return "arrow-stream"
    raise InputError(
        f"{path}: not a .npy, Parquet or Arrow IPC file (it starts with {head[:4]!r})"
    )


def _existing(path: PathLike) -> str:
    p = os.fspath(path)
    if not os.path.exists(p):
        raise InputError(f"{p}: no such file")
    if os.path.isdir(p):
        raise InputError(f"{p}: is a directory, not a file")
    return p


def read_table(path: PathLike) -> pa.Table:
    """The whole table in a Parquet or Arrow IPC file."""
    p = _existing(path)
    kind = _kind(p)
    try:
        if kind == "parquet":
            return pq.read_table(p, memory_map=True)
        if kind == "arrow-file":
            with pa.memory_map(p) as source:
                return pa.ipc.open_file(source).read_all()
        if kind == "arrow-stream":
            with pa.memory_map(p) as source:
                return pa.ipc.open_stream(source).read_all()
    except (pa.ArrowException, OSError) as e:
        raise InputError(f"{p}: cannot read the table: {_one_line(e)}") from None
    raise InputError(f"{p}: a .npy file holds no columns; give a Parquet or Arrow IPC file")


def _one_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def _is_float_list(t: pa.DataType) -> bool:
    if pa.types.is_fixed_size_list(t) or pa.types.is_list(t) or pa.types.is_large_list(t):
        return bool(pa.types.is_floating(t.value_type))
    return False


def _pick_column(path: str, table: pa.Table, column: Optional[str]) -> str:
    if column is not None:
        if column not in table.column_names:
            raise InputError(
                f"{path}: no column {column!r}; columns: {', '.join(table.column_names)}"
            )
        t = table.schema.field(column).type
        if not _is_float_list(t):
            raise InputError(
                f"{path}: column {column!r} holds {t}, not a list of floats per row"
            )
        return column
    candidates: list[str] = [str(f.name) for f in table.schema if _is_float_list(f.type)]
    if not candidates:
        raise InputError(
            f"{path}: no column holds a list of floats per row; columns: "
            f"{', '.join(table.column_names) or '(none)'}"
        )
    if len(candidates) > 1:
        raise InputError(
            f"{path}: several columns hold embeddings ({', '.join(candidates)}); "
            "choose one with --column"
        )
    return candidates[0]


def _column_matrix(path: str, name: str, col: pa.ChunkedArray) -> np.ndarray:
    """An (n, dim) array of the column's values in their own float type."""
    arr = col.combine_chunks() if col.num_chunks != 1 else col.chunk(0)
    if arr.null_count:
        nulls = np.flatnonzero(arr.is_null().to_numpy(zero_copy_only=False))
        raise InputError(
            f"{path}: column {name!r} has {len(nulls)} empty (null) rows "
            f"({_rows_text(nulls)})"
        )
    n = len(arr)
    if pa.types.is_fixed_size_list(arr.type):
        dim = arr.type.list_size
        values = arr.flatten()
    else:
        offsets = arr.offsets.to_numpy()
        lengths = np.diff(offsets)
        if n and np.any(lengths != lengths[0]):
            bad = np.flatnonzero(lengths != lengths[0])
            raise InputError(
                f"{path}: column {name!r} is ragged: row 0 has {lengths[0]} values, "
                f"{len(bad)} other {'row differs' if len(bad) == 1 else 'rows differ'} "
                f"({_rows_text(bad, lengths)})"
            )
        dim = int(lengths[0]) if n else 0
        values = arr.flatten()
    if values.null_count:
        raise InputError(f"{path}: column {name!r} holds {values.null_count} null values")
    flat: np.ndarray = np.asarray(values.to_numpy(zero_copy_only=False))
    return flat.reshape(n, dim)


def _rows_text(rows: np.ndarray, lengths: Optional[np.ndarray] = None) -> str:
    shown = rows[:_SHOWN_ROWS]
    if lengths is None:
        parts = [str(int(r)) for r in shown]
    else:
        parts = [f"{int(r)}: {int(lengths[r])}" for r in shown]
    more = "" if len(rows) <= _SHOWN_ROWS else ", ..."
    word = "row" if len(rows) == 1 else "rows"
    return f"{word} {', '.join(parts)}{more}"


def check_rows(path: str, x: np.ndarray, dim: Optional[int] = None) -> None:
    """Refuses an empty matrix, a width other than ``dim`` and rows holding NaN or infinity as
    float32, naming how many rows are bad and which.

    The rows are read a block at a time (a memory-mapped file is never read whole) and each block
    is cast to float32 before it is checked: a float64 value beyond float32's range is finite as
    given but infinite once cast, and the cast is what every later step reads."""
    if x.ndim != 2:
        raise InputError(f"{path}: expected a 2-D array (rows, dim), got shape {x.shape}")
    if x.shape[0] == 0:
        raise InputError(f"{path}: holds no rows")
    if x.shape[1] == 0:
        raise InputError(f"{path}: rows have no values (dimension 0)")
    if dim is not None and x.shape[1] != dim:
        raise InputError(f"{path}: rows have {x.shape[1]} values, expected {dim}")
    bad: list[np.ndarray] = []
    for start in range(0, x.shape[0], _CHECK_BLOCK):
        block = _float32_block(x, start)
        rows = np.flatnonzero(~np.isfinite(block).all(axis=1))
        if len(rows):
            bad.append(rows + start)
    if bad:
        rows = np.concatenate(bad)
        wider = x.dtype.itemsize > 4
        raise InputError(
            f"{path}: {len(rows)} of {x.shape[0]} rows hold NaN or infinite values"
            f"{' as float32 (beyond +-3.4e38)' if wider else ''} ({_rows_text(rows)})"
        )


def check_directions(path: str, x: npt.NDArray[np.float32]) -> None:
    """Refuses float32 rows that have no direction to compare by cosine: rows of zeros, and rows
    whose squared length is beyond float32's range (normalising them in float32 gives zeros).
    Any ranking of items against such a row is arbitrary. Read a block at a time."""
    limit = float(np.finfo(np.float32).max)
    zero: list[np.ndarray] = []
    huge: list[np.ndarray] = []
    for start in range(0, x.shape[0], _CHECK_BLOCK):
        block = _float32_block(x, start).astype(np.float64)
        squares = np.einsum("ij,ij->i", block, block)
        zero.append(np.flatnonzero(squares == 0.0) + start)
        huge.append(np.flatnonzero(squares > limit) + start)
    rows = np.concatenate(zero) if zero else np.zeros(0, np.int64)
    if len(rows):
        raise InputError(
            f"{path}: {len(rows)} of {x.shape[0]} rows are all zeros, with no direction to "
            f"search by ({_rows_text(rows)})"
        )
    rows = np.concatenate(huge) if huge else np.zeros(0, np.int64)
    if len(rows):
        raise InputError(
            f"{path}: {len(rows)} of {x.shape[0]} rows are too long to normalise in float32 "
            f"(squared length beyond 3.4e38; scale them down) ({_rows_text(rows)})"
        )


def _float32_block(x: np.ndarray, start: int) -> npt.NDArray[np.float32]:
    """Rows ``start`` to ``start + _CHECK_BLOCK`` of ``x`` as float32 (values beyond float32's
    range become infinite, as in the cast of the whole matrix)."""
    block = np.asarray(x[start : start + _CHECK_BLOCK])
    if block.dtype == np.float32:
        return block
    with np.errstate(over="ignore"):
        return block.astype(np.float32)


def _as_float32(path: str, x: np.ndarray) -> npt.NDArray[np.float32]:
    if not np.issubdtype(x.dtype, np.floating):
        raise InputError(f"{path}: values are {x.dtype}, expected floating-point numbers")
    if x.dtype == np.float32 and x.flags.c_contiguous:
        return x  # read in place, memory-mapped or not
    return np.ascontiguousarray(x, dtype=np.float32)


def _labels(table: pa.Table, label_column: Optional[str], path: str) -> tuple[
    Optional[list[str]], Optional[str]
]:
    if label_column is not None:
        if label_column not in table.column_names:
            raise InputError(
                f"{path}: no label column {label_column!r}; columns: "
                f"{', '.join(table.column_names)}"
            )
        name = label_column
    else:
        # Without a choice, the first text column names the rows.
        texts = [
            f.name
            for f in table.schema
            if pa.types.is_string(f.type) or pa.types.is_large_string(f.type)
        ]
        if not texts:
            return None, None
        name = texts[0]
    values = table.column(name).to_pylist()
    return ["" if v is None else str(v) for v in values], name


def load_embeddings(
    path: PathLike,
    column: Optional[str] = None,
    *,
    label_column: Optional[str] = None,
    check: bool = True,
) -> EmbeddingInput:
    """Reads an embedding matrix from a ``.npy``, Parquet or Arrow IPC file.

    ``column`` names the table column with the embeddings (a fixed-size list or list of floats
    per row); without it the only such column is taken. ``label_column`` names a column whose
    values label the rows in reports; without it the first text column does, if any. With
    ``check`` the rows are checked (not empty, finite values as float32) before anything else
    uses them.
    """
    p = _existing(path)
    kind = _kind(p)
    if kind == "npy":
        if column is not None:
            raise InputError(f"{p}: a .npy file has no columns; leave out --column")
        if label_column is not None:
            raise InputError(f"{p}: a .npy file has no label column; leave out --label")
        try:
            raw = np.load(p, mmap_mode="r", allow_pickle=False)
        except (ValueError, OSError) as e:
            raise InputError(f"{p}: cannot read the array: {_one_line(e)}") from None
        if raw.ndim != 2:
            raise InputError(f"{p}: expected a 2-D array (rows, dim), got shape {raw.shape}")
        if not np.issubdtype(raw.dtype, np.floating):
            raise InputError(f"{p}: values are {raw.dtype}, expected floating-point numbers")
        if check:
            check_rows(p, raw)
        return EmbeddingInput(p, _as_float32(p, raw))
    table = read_table(p)
    name = _pick_column(p, table, column)
    x = _column_matrix(p, name, table.column(name))
    if check:
        check_rows(p, x)
    labels, label_name = _labels(table, label_column, p)
    return EmbeddingInput(p, _as_float32(p, x), table, name, labels, label_name)
