"""Container work the command line does in one call: describing a file and adding items. Searching
every item a file holds (added rows included) is :class:`qov_native.Collection`'s work."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from qov_native._core import PyQovFile
from qov_native.checksums import KEY as CHECKSUM_KEY
from qov_native.footer import Footer
from qov_native.inputs import InputError, check_rows
from qov_native.progress import progress_bar
from qov_native.snapshot import pinned, write_pinned
from qov_native.writer import encode_batch

__all__ = ["add_items", "append_rows", "describe_container"]

PathLike = Union[str, "os.PathLike[str]"]
# Rows per overflow batch written by add_items.
ADD_BATCH_ROWS = 8192
_MAX_ITEMS = 1 << 32
_STORED = {"float16": np.float16, "float32": np.float32}


def add_items(
    path: PathLike,
    embeddings: npt.NDArray[np.float32],
    *,
    source: str = "embeddings",
    progress: Optional[bool] = None,
) -> tuple[int, int]:
    """Appends rows to a QOV2 container as overflow batches with the ids following the file's
    last item. The rows are checked (width, finite values) before anything is written; a
    problem raises :class:`InputError` naming ``source``. Returns the first new id and the
    number of rows added. When another handle or process changes the file between the reading
    of its last id and the writing, nothing is written and the rows are added again after the
    new last id."""
    return write_pinned(
        os.fspath(path),
        lambda f, snapshot: append_rows(
            f, snapshot.footer, embeddings, source=source, progress=progress
        ),
    )


def append_rows(
    f: PyQovFile,
    footer: Footer,
    embeddings: npt.NDArray[np.float32],
    *,
    source: str = "embeddings",
    progress: Optional[bool] = None,
) -> tuple[int, int]:
    """:func:`add_items` through an open handle ``f`` whose footer is ``footer`` (the same state:
    see :func:`qov_native.snapshot.pinned`)."""
    p = f.path
    if f.format_version != 2:
        raise InputError(
            f"{p}: a QOV{f.format_version} file is read-only; rebuild it with format version 2"
        )
    check_rows(source, embeddings, dim=f.embedding_dim)
    first = f.total_items
    n = len(embeddings)
    if first + n >= _MAX_ITEMS:
        raise InputError(f"{source}: {n} more rows would pass the limit of {_MAX_ITEMS - 1} items")
    params = footer.build_params
    quantization = params.quantization if params and params.quantization else "float16"
    compression = params.compression if params and params.compression else "none"
    batches: list[bytes] = []
    rows: list[int] = []
    with progress_bar(n, "encoding rows", progress, unit="items") as bar:
        for start in range(0, n, ADD_BATCH_ROWS):
            block = np.asarray(embeddings[start : start + ADD_BATCH_ROWS])
            # Finite as given is not enough: a value beyond the stored type's range would be
            # stored as infinity.
            with np.errstate(over="ignore"):
                stored = block.astype(_STORED.get(quantization, np.float32), copy=False)
            bad = ~np.isfinite(stored).all(axis=1)
            if bad.any():
                where = np.flatnonzero(bad) + start
                raise InputError(
                    f"{source}: {len(where)} rows hold values beyond the range of {quantization}, "
                    f"the container's stored type (first at row {int(where[0])})"
                )
            block = stored
            ids = np.arange(first + start, first + start + len(block), dtype=np.uint32)
            batches.append(
                encode_batch(ids, block, quantization=quantization, compression=compression)
            )
            rows.append(len(block))
            bar.update(len(block))
    f.append_items(batches, rows)
    return first, n


@dataclass
class TreeShape:
    nodes: int
    leaves: int
    depth: int
    leaf_sizes: tuple[int, int, int]  # smallest, median, largest


def _tree_shape(footer: Footer) -> Optional[TreeShape]:
    nodes = footer.nodes or []
    if not nodes:
        return None
    leaves = [n for n in nodes if not n.children]
    sizes = sorted(n.num_items for n in leaves) or [0]
    # Depth by walking from the root: the stored depth fields are informative only.
    depth = 0
    stack = [(footer.root, 0)] if footer.root < len(nodes) else []
    seen: set[int] = set()
    while stack:
        i, d = stack.pop()
        if i in seen or i >= len(nodes):
            continue
        seen.add(i)
        depth = max(depth, d)
        stack.extend((c, d + 1) for c in nodes[i].children)
    return TreeShape(
        nodes=len(nodes),
        leaves=len(leaves),
        depth=depth,
        leaf_sizes=(sizes[0], sizes[len(sizes) // 2], sizes[-1]),
    )


def describe_container(path: PathLike) -> dict[str, Any]:
    """Everything ``qov info`` shows, as plain values."""
    p = os.fspath(path)
    with pinned(p) as (f, snapshot):
        footer = snapshot.footer
    shape = _tree_shape(footer)
    params = footer.build_params
    return {
        "path": p,
        "bytes": os.path.getsize(p),
        "format_version": f.format_version,
        "footer_version": footer.version,
        "total_items": f.total_items,
        "embedding_dim": f.embedding_dim,
        "base_batches": f.num_base_batches,
        "overflow_batches": f.num_overflow_batches,
        "overflow_rows": sum(b.num_rows for b in footer.overflow_batches or []),
        "fragmentation": f.fragmentation,
        "tree": shape,
        "build_params": params,
        # The checksum record is the writer's, not the user's: shown as whether there is one.
        "metadata": {k: v for k, v in f.metadata.items() if k != CHECKSUM_KEY},
        "checksums": CHECKSUM_KEY in f.metadata,
        "field_layers": [
            (
                layer.name,
                [(d.name, d.arrow_type) for d in layer.fields],
                len(layer.batches),
            )
            for layer in footer.field_layers or []
        ],
    }
