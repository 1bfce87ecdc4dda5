"""Container work the command line does in one call: describing a file, adding items, searching
every item a file holds.

The tree of a container routes only to base batches that a leaf names; items added later live in
overflow batches (or, after a compaction, in base batches no leaf names). :func:`search_container`
scores those exactly and merges them with the tree search, so added items are found.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from qov_native._core import PyQovFile, PyQovSearcher
from qov_native.footer import Footer, read_footer
from qov_native.inputs import InputError, check_rows
from qov_native.progress import progress_bar
from qov_native.writer import decode_batch, encode_batch

__all__ = ["add_items", "describe_container", "search_container"]

PathLike = Union[str, "os.PathLike[str]"]
# Rows per overflow batch written by add_items.
ADD_BATCH_ROWS = 8192
_MAX_ITEMS = 1 << 32


def _unrouted_batches(f: PyQovFile, footer: Footer) -> list[tuple[str, int]]:
    """Batches that hold items but that no leaf of the tree names."""
    named = {n.batch_index for n in footer.nodes or [] if not n.children and n.batch_index >= 0}
    out = [("base", b) for b in range(f.num_base_batches) if b not in named]
    out += [("overflow", b) for b in range(f.num_overflow_batches)]
    return out


def _unit_rows(x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    out: npt.NDArray[np.float32] = np.zeros_like(x)
    np.divide(x, norms, out=out, where=norms > 1e-12)
    return out


def _merge_top_k(
    ids: np.ndarray, scores: np.ndarray, more_ids: np.ndarray, more_scores: np.ndarray, k: int
) -> tuple[np.ndarray, np.ndarray]:
    all_ids = np.concatenate([ids, more_ids], axis=1)
    all_scores = np.concatenate([scores, more_scores], axis=1)
    order = np.argsort(-all_scores, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(all_ids, order, 1), np.take_along_axis(all_scores, order, 1)


def search_container(
    path: PathLike,
    queries: npt.NDArray[np.float32],
    *,
    k: int = 10,
    nprobe: int = 256,
    lazy: bool = False,
    progress: Optional[bool] = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Top-k cosine search over every item of a container: the tree search of
    :class:`PyQovSearcher` over the batches its leaves name, merged with exact scores of the
    items no leaf reaches. Returns (ids, scores) of shape (len(queries), k), padded with -1 and
    -inf as the searcher pads them."""
    p = os.fspath(path)
    q = np.ascontiguousarray(queries, dtype=np.float32)
    with progress_bar(None, "opening the searcher", progress) as bar:
        searcher = PyQovSearcher.open(p, lazy=lazy)
        bar.update()
    with progress_bar(len(q), "searching", progress, unit="queries") as bar:
        ids, scores, _ = searcher.search_batch(q, k=k, nprobe=nprobe)
        bar.update(len(q))
    f = PyQovFile.open(p)
    extra = _unrouted_batches(f, read_footer(p))
    if extra:
        unit_q = _unit_rows(q)
        with progress_bar(len(extra), "scoring added items", progress, unit="batches") as bar:
            for kind, b in extra:
                data = f.read_base_batch(b) if kind == "base" else f.read_overflow_batch(b)
                items, rows = decode_batch(data)
                s = unit_q @ _unit_rows(rows).T
                take = min(k, len(items))
                if take:
                    top = np.argsort(-s, axis=1, kind="stable")[:, :take]
                    ids, scores = _merge_top_k(
                        ids,
                        scores,
                        items.astype(np.int64)[top],
                        np.take_along_axis(s, top, 1).astype(np.float32),
                        k,
                    )
                bar.update()
    return ids, scores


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
    number of rows added."""
    p = os.fspath(path)
    f = PyQovFile.open(p)
    if f.format_version != 2:
        raise InputError(
            f"{p}: a QOV{f.format_version} file is read-only; rebuild it with format version 2"
        )
    check_rows(source, embeddings, dim=f.embedding_dim)
    first = f.total_items
    n = len(embeddings)
    if first + n >= _MAX_ITEMS:
        raise InputError(f"{source}: {n} more rows would pass the limit of {_MAX_ITEMS - 1} items")
    params = read_footer(p).build_params
    quantization = params.quantization if params and params.quantization else "float16"
    compression = params.compression if params and params.compression else "none"
    batches: list[bytes] = []
    rows: list[int] = []
    with progress_bar(n, "encoding rows", progress, unit="items") as bar:
        for start in range(0, n, ADD_BATCH_ROWS):
            block = np.asarray(embeddings[start : start + ADD_BATCH_ROWS])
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
    f = PyQovFile.open(p)
    footer = read_footer(p)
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
        "metadata": dict(f.metadata),
        "field_layers": [
            (
                layer.name,
                [(d.name, d.arrow_type) for d in layer.fields],
                len(layer.batches),
            )
            for layer in footer.field_layers or []
        ],
    }
