"""The ``qov`` command: density analysis of an embedding file and work on .qov containers.

Embedding and query files may be ``.npy`` arrays (memory-mapped), Parquet files or Arrow IPC
files (Feather version 2 included) with one column holding a list of floats per row; any float
type is accepted. A problem with an input is reported on one line, with exit code 1; a usage
mistake (an option out of range, an output that names an input) on one line with exit code 2.
Every output file is written through a temporary file renamed over it once complete, so a failure
never leaves a half-written output or destroys an old one.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
from typing import Callable, NoReturn, Optional, Sequence

import numpy as np

from qov_native import _core
from qov_native.inputs import EmbeddingInput, InputError, check_directions, load_embeddings
from qov_native.outputs import replacing, same_file
from qov_native.progress import progress_bar

__all__ = ["main"]

PROG = "qov"

_EPILOG = """\
examples:
  qov analyze embeddings.npy --bits auto --html report.html --out metrics.parquet
  qov build embeddings.parquet corpus.qov --column embedding --field label=title
  qov info corpus.qov
  qov verify corpus.qov
  qov search corpus.qov queries.npy -k 10 --out results.parquet
  qov add corpus.qov more.npy && qov compact corpus.qov --reindex
  qov delete corpus.qov 17 42
"""


class CommandError(Exception):
    """A failure the command reports on one line (exit code 1)."""


class UsageError(CommandError):
    """A mistake in the command's arguments found before any work (exit code 2)."""


def _progress(args: argparse.Namespace) -> Optional[bool]:
    return False if args.quiet else None


def _load(path: str, column: Optional[str], label: Optional[str] = None) -> EmbeddingInput:
    return load_embeddings(path, column, label_column=label)


def _open_container(path: str) -> "_core.PyQovFile":
    """Opens a container, naming the file in any failure."""
    if not os.path.exists(path):
        raise CommandError(f"{path}: no such file")
    try:
        return _core.PyQovFile.open(path)
    except OSError as e:
        raise CommandError(f"{path}: not a readable .qov container ({_one_line(e)})") from None


def _parse_pairs(values: Sequence[str], option: str) -> list[tuple[str, str]]:
    out = []
    for v in values:
        name, sep, rest = v.partition("=")
        if not sep or not name or not rest:
            raise CommandError(f"{option} expects NAME=VALUE, got {v!r}")
        out.append((name, rest))
    return out


# ---- analyze ---------------------------------------------------------------------------------


def _cmd_analyze(args: argparse.Namespace) -> int:
    from qov_native.density import analyze_bit_depths

    progress = _progress(args)
    _check_outputs([("--out", args.out), ("--html", args.html)], [args.embeddings])
    if args.html:
        from qov_native.report import require_matplotlib

        require_matplotlib()
    data = _load(args.embeddings, args.column, args.label)
    x = data.embeddings
    stats = None
    if args.bits == "auto":
        stats = analyze_bit_depths(x, 8, 18, seed=args.seed, progress=progress)
        chosen = _core.py_select_optimal_bit_depth(stats)
        bits = int(chosen) if chosen is not None else 14
        print(f"Bit depth: {bits} (chosen by the bit-depth analysis of depths 8 to 17)")
    else:
        bits = int(args.bits)
    classifier = _core.PyDensityClassifier(
        x.shape[1], num_bits=bits, seed=args.seed, num_stability_seeds=args.stability_seeds
    )
    with progress_bar(None, "fitting the classifier", progress) as bar:
        classifier.fit(x)
        bar.update()
    metrics = _metrics(classifier, x, bits, args, progress)
    if data.labels is not None:
        metrics["label"] = data.labels
    print(classifier.report())
    _print_ranking(metrics, args.rank_by, args.top)
    if args.out:
        _write_parquet(args.out, metrics)
        print(f"Wrote the per-item metrics of {len(x)} items to {args.out}")
    if args.html:
        from qov_native.report import report_html

        with replacing(args.html) as temporary:
            report_html(
                classifier,
                x,
                temporary,
                labels=data.labels,
                bit_depth_stats=stats,
                metrics=metrics,
                title=os.path.basename(args.embeddings),
                progress=progress,
            )
        print(f"Wrote the density report to {args.html}")
    return 0


def _metrics(
    classifier: _core.PyDensityClassifier,
    x: np.ndarray,
    bits: int,
    args: argparse.Namespace,
    progress: Optional[bool],
) -> dict[str, object]:
    from qov_native.density import combine_outlier_signals, neighbour_signals, reseed_stability

    ids = classifier.get_bucket_ids()
    planes = classifier.get_hyperplanes()
    num_planes = bits if planes is None else max(int(planes.shape[0]), 1)
    signals = neighbour_signals(x, ids, num_bits=num_planes, seed=args.seed, progress=progress)
    isolation = classifier.get_isolation_scores()
    centroid = classifier.get_centroid_similarities()
    return {
        "item": np.arange(len(x), dtype=np.int64),
        "bucket_id": ids,
        "bucket_size": classifier.get_bucket_sizes(),
        "centroid_similarity": centroid,
        "isolation_score": isolation,
        "stability_score": classifier.get_stability_scores(),
        "reseed_stability": reseed_stability(
            x, ids, num_bits=bits, seed=args.seed, runs=args.stability_seeds, progress=progress
        ),
        "neighbour_similarity": signals.neighbour_similarity,
        "reference_similarity": signals.reference_similarity,
        "outlier_score": combine_outlier_signals(*signals),
    }


_RANKINGS = {
    # metric, whether high values rank first
    "outlier": ("outlier_score", True),
    "isolation": ("isolation_score", False),
    "centroid": ("centroid_similarity", False),
    "neighbours": ("neighbour_similarity", False),
    "stability": ("reseed_stability", False),
}


def _print_ranking(metrics: dict[str, object], rank_by: str, top: int) -> None:
    key, descending = _RANKINGS[rank_by]
    values = np.asarray(metrics[key])
    order = np.argsort(-values if descending else values, kind="stable")[:top]
    labels = metrics.get("label")
    print()
    print(f"Most outlying items by {key} (top {len(order)}):")
    head = (
        f"{'item':>8} {'outlier':>8} {'neighbours':>10} {'isolation':>9} {'centroid':>8} "
        f"{'size':>6} {'stability':>9}"
    )
    print(head + ("  label" if labels is not None else ""))
    cols = {k: np.asarray(v) for k, v in metrics.items() if k != "label"}
    for i in order:
        line = (
            f"{i:>8} {cols['outlier_score'][i]:>8.3f} {cols['neighbour_similarity'][i]:>10.3f} "
            f"{cols['isolation_score'][i]:>9.3f} {cols['centroid_similarity'][i]:>8.3f} "
            f"{cols['bucket_size'][i]:>6} {cols['reseed_stability'][i]:>9.3f}"
        )
        if labels is not None:
            line += "  " + _short(str(labels[i]))  # type: ignore[index]
        print(line)


def _short(text: str, width: int = 60) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


def _check_outputs(outputs: Sequence[tuple[str, Optional[str]]], inputs: Sequence[str]) -> None:
    """Refuses, before any work, an output that names one of the command's input files or the
    same file as another output (``outputs`` pairs an option with its path, None when not
    given), and an output whose folder is missing or that is a folder."""
    given = [(option, path) for option, path in outputs if path]
    for i, (option, path) in enumerate(given):
        for source in inputs:
            if same_file(path, source):
                raise UsageError(
                    f"{option} {path} is the input file {source}; writing it would destroy "
                    "the input: choose another output"
                )
        for other, earlier in given[:i]:
            if same_file(path, earlier):
                raise UsageError(f"{other} and {option} name the same file {path}")
        target = os.path.realpath(path)
        if os.path.isdir(target):
            raise CommandError(f"{path}: is a folder, not a file")
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            raise CommandError(f"{path}: the folder {folder} does not exist")


def _write_parquet(path: str, columns: dict[str, object]) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.table({k: pa.array(v) for k, v in columns.items()})
    with replacing(path) as temporary:
        pq.write_table(table, temporary)


# ---- containers ------------------------------------------------------------------------------


def _cmd_build(args: argparse.Namespace) -> int:
    from qov_native.writer import build_qov

    _check_outputs([("OUT.qov", args.out)], [args.embeddings])
    # A rollback journal beside the output belongs to an unfinished change of the old file; the
    # next open would put its bytes back into the new file.
    journal = os.path.realpath(args.out) + "-journal"
    if os.path.lexists(journal):
        raise CommandError(
            f"{args.out}: {journal} records an unfinished change of the file; open it once "
            f"(qov info {args.out}) to settle the journal, or remove it, before replacing the file"
        )
    data = _load(args.embeddings, args.column)
    fields: dict[str, object] = {}
    for name, column in _parse_pairs(args.field, "--field"):
        if data.table is None:
            raise CommandError(f"{args.embeddings}: a .npy file has no columns for --field")
        if column not in data.table.column_names:
            raise CommandError(
                f"{args.embeddings}: no column {column!r} for --field {name}; columns: "
                f"{', '.join(data.table.column_names)}"
            )
        fields[name] = data.table.column(column)
    metadata = dict(_parse_pairs(args.metadata, "--metadata"))
    # build_qov writes its file in place: a temporary file keeps an old container whole until
    # the new one is complete.
    with replacing(args.out) as temporary:
        footer = build_qov(
            temporary,
            data.embeddings,
            max_depth=args.max_depth,
            num_bits=args.tree_bits,
            min_leaf_size=args.min_leaf_size,
            seed=args.seed,
            quantization=args.quantization,
            compression=args.compression,
            format_version=args.format_version,
            metadata=metadata,
            fields=fields,
            method=args.tree,
            progress=_progress(args),
        )
    leaves = sum(1 for n in footer.nodes or [] if n.is_leaf)
    print(
        f"Wrote {args.out}: {footer.total_items} items of dimension {footer.embedding_dim}, "
        f"{len(footer.nodes or [])} tree nodes, {leaves} leaves, "
        f"{os.path.getsize(args.out)} bytes"
    )
    return 0


def _cmd_info(args: argparse.Namespace) -> int:
    from qov_native.containers import describe_container

    _open_container(args.file)
    info = describe_container(args.file)
    print(f"{info['path']}: QOV{info['format_version']} container, {info['bytes']} bytes")
    print(f"  items: {info['total_items']}, dimension {info['embedding_dim']}")
    print(
        f"  batches: {info['base_batches']} base, {info['overflow_batches']} overflow "
        f"({info['overflow_rows']} rows), fragmentation {info['fragmentation']:.3f}"
    )
    tree = info["tree"]
    if tree is None:
        print("  tree: none")
    else:
        small, median, large = tree.leaf_sizes
        print(
            f"  tree: {tree.nodes} nodes, {tree.leaves} leaves, depth {tree.depth}, "
            f"leaf sizes {small} / {median} / {large} (smallest / median / largest)"
        )
    p = info["build_params"]
    if p is not None:
        print(
            f"  built with: num_bits={p.num_bits} max_depth={p.max_depth} "
            f"min_leaf_size={p.min_leaf_size} seed={p.seed} quantization={p.quantization} "
            f"compression={p.compression}"
        )
    print(f"  footer version: {info['footer_version']}")
    meta = info["metadata"]
    print("  metadata: " + (", ".join(f"{k}={v}" for k, v in sorted(meta.items())) or "none"))
    checksums = "XXH3-64 of every batch and the footer" if info["checksums"] else "none"
    print(f"  checksums: {checksums}")
    layers = info["field_layers"]
    if not layers:
        print("  field layers: none")
    for name, fields, batches in layers:
        described = ", ".join(f"{n}: {t}" for n, t in fields)
        print(f"  field layer {name}: {described} in {batches} batches")
    return 0


def _cmd_verify(args: argparse.Namespace) -> int:
    from qov_native.verify import verify_container

    if not os.path.exists(args.file):
        raise CommandError(f"{args.file}: no such file")
    check = verify_container(args.file, progress=_progress(args))
    if check.sound:
        print(
            f"{args.file}: sound ({check.total_items} items, {check.batches_read} batches read)"
        )
    else:
        print(f"{args.file}: {len(check.faults)} fault{'' if len(check.faults) == 1 else 's'}")
    for fault in check.faults:
        print(f"  {fault}")
    for note in check.notes:
        print(f"  note: {note}")
    return 0 if check.sound else 1


def _cmd_search(args: argparse.Namespace) -> int:
    from qov_native.collection import Collection

    _check_outputs([("--out", args.out)], [args.file, args.queries])
    dim = _open_container(args.file).embedding_dim
    queries = _load(args.queries, args.column).embeddings
    if queries.shape[1] != dim:
        raise CommandError(
            f"{args.queries}: queries have {queries.shape[1]} values, the container's items {dim}"
        )
    # A row without a direction (all zeros, or too long to normalise in float32) scores every
    # item alike: its results would be arbitrary ids.
    check_directions(args.queries, queries)
    # The collection scores the rows no leaf names (added items) exactly and leaves deleted
    # items out.
    with progress_bar(None, "opening the container", _progress(args)) as bar:
        collection = Collection.open(args.file, mode="lazy" if args.lazy else "eager")
        bar.update()
    with collection, progress_bar(len(queries), "searching", _progress(args),
                                  unit="queries") as bar:
        ids, scores, _ = collection.search(queries, k=args.k, nprobe=args.nprobe)
        bar.update(len(queries))
    if args.out:
        nq, k = ids.shape
        _write_parquet(
            args.out,
            {
                "query": np.repeat(np.arange(nq, dtype=np.int64), k),
                "rank": np.tile(np.arange(k, dtype=np.int32), nq),
                "item": ids.ravel(),
                "score": scores.ravel(),
            },
        )
        print(f"Wrote {nq * k} results ({nq} queries, top {k}) to {args.out}")
    shown = min(len(ids), args.show)
    for qi in range(shown):
        hits = ", ".join(
            f"{int(i)} ({s:.3f})" for i, s in zip(ids[qi], scores[qi]) if i >= 0
        )
        print(f"query {qi}: {hits or 'no results'}")
    if shown < len(ids):
        print(f"... {len(ids) - shown} more queries" + ("" if args.out else " (use --out)"))
    return 0


def _cmd_add(args: argparse.Namespace) -> int:
    from qov_native.containers import add_items

    if same_file(args.embeddings, args.file):
        raise UsageError(f"EMBEDDINGS {args.embeddings} is the container {args.file} itself")
    _open_container(args.file)  # a missing or broken container is reported before reading rows
    data = _load(args.embeddings, args.column)
    first, n = add_items(args.file, data.embeddings, source=args.embeddings,
                         progress=_progress(args))
    f = _open_container(args.file)
    print(
        f"Added {n} items (ids {first} to {first + n - 1}) to {args.file}; "
        f"fragmentation {f.fragmentation:.3f}"
    )
    return 0


def _cmd_compact(args: argparse.Namespace) -> int:
    from qov_native.collection import Collection

    f = _open_container(args.file)
    if args.reindex:
        if f.format_version != 2:
            raise CommandError(
                f"{args.file}: a QOV{f.format_version} file is read-only; rebuild it with "
                "format version 2"
            )
        with Collection.open(args.file) as collection:
            before = collection.fragmentation
            collection.compact(reindex=True, progress=_progress(args))
            after = collection.fragmentation
        print(f"Re-indexed {args.file}: fragmentation {before:.3f} -> {after:.3f}")
        return 0
    before = f.fragmentation
    merged = f.num_overflow_batches
    with progress_bar(None, "compacting", _progress(args)) as bar:
        f.compact()
        bar.update()
    print(
        f"Compacted {args.file}: {merged} overflow batches merged, fragmentation "
        f"{before:.3f} -> {f.fragmentation:.3f}"
    )
    return 0


def _cmd_delete(args: argparse.Namespace) -> int:
    from qov_native.collection import Collection

    f = _open_container(args.file)
    if f.format_version != 2:
        raise CommandError(
            f"{args.file}: a QOV{f.format_version} file is read-only; rebuild it with format "
            "version 2"
        )
    # An id given twice is one item; ids are checked here, as typed, before any is deleted.
    ids = sorted(set(args.ids))
    with Collection.open(args.file, mode="lazy") as collection:
        unknown = [i for i in ids if i >= collection.n]
        if unknown:
            shown = ", ".join(str(i) for i in unknown[:5]) + (", ..." if len(unknown) > 5 else "")
            raise CommandError(
                f"{args.file}: no item with id {shown} in the collection (its ids run from 0 to "
                f"{collection.n - 1})"
            )
        try:
            count = collection.delete(ids)
        except KeyError as e:
            raise CommandError(f"{args.file}: {e.args[0]}") from None
        print(
            f"Deleted {count} items from {args.file} ({len(ids) - count} were deleted "
            f"already); fragmentation {collection.fragmentation:.3f}"
        )
    return 0


def _cmd_demo(args: argparse.Namespace) -> int:
    from qov_native.__main__ import main as demo

    demo(args.demo_args, prog=f"{PROG} demo")
    return 0


# ---- parser ----------------------------------------------------------------------------------


def _bits(value: str) -> str:
    if value == "auto":
        return value
    try:
        b = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of bits or 'auto', got {value!r}")
    if not 1 <= b <= 64:
        raise argparse.ArgumentTypeError(f"the number of bits must be 1 to 64, got {b}")
    return value


def _non_negative(value: str) -> int:
    try:
        v = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {value!r}")
    if v < 0:
        raise argparse.ArgumentTypeError(f"expected a number >= 0, got {v}")
    return v


# The largest value of the extension's unsigned 64-bit and size parameters.
_U64 = (1 << 64) - 1
_SIZE = 2 * sys.maxsize + 1


def _whole_number(low: int, high: int) -> Callable[[str], int]:
    """An argument type: a whole number from ``low`` to ``high``; argparse names the option
    in the message."""

    def parse(value: str) -> int:
        try:
            v = int(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {value!r}")
        if not low <= v <= high:
            raise argparse.ArgumentTypeError(f"must be {low} to {high}, got {v}")
        return v

    return parse


class _Parser(argparse.ArgumentParser):
    """Reports a usage mistake on one line, like every other error of the command."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    common = _Parser(add_help=False)
    common.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bars (they show only on a terminal)"
    )
    common.add_argument(
        "-v", "--verbose", action="store_true", help="log each step to standard error"
    )
    parser = _Parser(
        prog=PROG,
        description="Density analysis of embedding collections and .qov containers.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    column_help = "table column holding the embeddings (a list of floats per row)"

    p = sub.add_parser(
        "analyze",
        parents=[common],
        help="fit the density classifier and report per-item metrics",
        description="Fits the density classifier on EMBEDDINGS, prints its report and the most "
        "outlying items, and writes the per-item metrics (--out) and a visual report (--html).",
    )
    p.add_argument("embeddings", metavar="EMBEDDINGS", help=".npy, Parquet or Arrow IPC file")
    p.add_argument("--column", help=column_help)
    p.add_argument("--label", help="column that labels the rows (default: the first text column)")
    p.add_argument(
        "--bits", type=_bits, default="14",
        help="hyperplanes of the hash, or 'auto' to choose by the bit-depth analysis (default 14)",
    )
    p.add_argument(
        "--seed", type=_whole_number(0, _U64), default=31, help="seed of every fit (default 31)"
    )
    p.add_argument(
        "--stability-seeds", type=_whole_number(0, _SIZE), default=3,
        help="reseeded fits for the stability scores (default 3)",
    )
    p.add_argument("--out", metavar="METRICS.parquet", help="write the per-item metrics here")
    p.add_argument("--html", metavar="REPORT.html", help="write a self-contained visual report")
    p.add_argument(
        "--rank-by", choices=sorted(_RANKINGS), default="outlier",
        help="signal that ranks the printed items (default: outlier)",
    )
    p.add_argument("--top", type=_non_negative, default=10, help="items to print (default 10)")
    p.set_defaults(run=_cmd_analyze)

    p = sub.add_parser(
        "build", parents=[common], help="write embeddings into a searchable .qov container",
        description="Builds an LSH tree over EMBEDDINGS and writes them into OUT.qov.",
    )
    p.add_argument("embeddings", metavar="EMBEDDINGS", help=".npy, Parquet or Arrow IPC file")
    p.add_argument("out", metavar="OUT.qov")
    p.add_argument("--column", help=column_help)
    p.add_argument("--tree", choices=["pca", "kmeans"], default="pca",
                   help="tree construction (default pca)")
    p.add_argument("--quantization", choices=["float16", "float32"], default="float16",
                   help="stored value type (default float16)")
    p.add_argument("--compression", choices=["none", "lz4", "zstd"], default="none",
                   help="batch body compression (default none)")
    p.add_argument("--field", action="append", default=[], metavar="NAME=COLUMN",
                   help="store a table column as field layer NAME (repeatable)")
    p.add_argument("--metadata", action="append", default=[], metavar="KEY=VALUE",
                   help="a metadata entry (repeatable)")
    p.add_argument("--tree-bits", type=_whole_number(1, 64), default=3,
                   help="hyperplanes per tree node (default 3)")
    p.add_argument("--max-depth", type=_whole_number(0, 255), default=10,
                   help="deepest level (default 10)")
    p.add_argument("--min-leaf-size", type=_whole_number(1, (1 << 32) - 1), default=128,
                   help="nodes this small become leaves (default 128)")
    p.add_argument("--seed", type=_whole_number(0, _U64), default=42,
                   help="tree seed (default 42)")
    p.add_argument("--format-version", type=int, choices=[1, 2, 3], default=2,
                   help="file layout; only 2 can be changed in place (default 2)")
    p.set_defaults(run=_cmd_build)

    p = sub.add_parser("info", parents=[common], help="describe a container",
                       description="Prints a container's header, counts, tree shape, build "
                       "parameters, metadata, field layers and fragmentation.")
    p.add_argument("file", metavar="FILE")
    p.set_defaults(run=_cmd_info)

    p = sub.add_parser("verify", parents=[common], help="check every part of a container",
                       description="Reads and decodes every batch and walks the tree; exits 0 "
                       "only for a sound file and lists every fault otherwise.")
    p.add_argument("file", metavar="FILE")
    p.set_defaults(run=_cmd_verify)

    p = sub.add_parser("search", parents=[common], help="top-k similarity search",
                       description="Searches FILE with every row of QUERIES.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("queries", metavar="QUERIES", help=".npy, Parquet or Arrow IPC file")
    p.add_argument("--column", help=column_help)
    p.add_argument("-k", type=_whole_number(1, _SIZE), default=10,
                   help="results per query (default 10)")
    p.add_argument("--nprobe", type=_whole_number(1, _SIZE), default=64,
                   help="tree leaves probed (default 64)")
    p.add_argument("--lazy", action="store_true", help="decode leaves on demand")
    p.add_argument("--out", metavar="RESULTS.parquet",
                   help="write (query, rank, item, score) rows here")
    p.add_argument("--show", type=_non_negative, default=5, help="queries to print (default 5)")
    p.set_defaults(run=_cmd_search)

    p = sub.add_parser("add", parents=[common], help="append embeddings to a container",
                       description="Appends the rows of EMBEDDINGS to a QOV2 container as new "
                       "items; they are checked before anything is written.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("embeddings", metavar="EMBEDDINGS", help=".npy, Parquet or Arrow IPC file")
    p.add_argument("--column", help=column_help)
    p.set_defaults(run=_cmd_add)

    p = sub.add_parser("compact", parents=[common], help="merge added items into base batches",
                       description="Rewrites a QOV2 container so its overflow batches become "
                       "base batches; with --reindex, builds a new tree over the live items "
                       "instead (added items placed in leaves, deleted ones dropped, ids kept).")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--reindex", action="store_true",
                   help="rebuild the tree over the live items (restores full search speed)")
    p.set_defaults(run=_cmd_compact)

    p = sub.add_parser("delete", parents=[common], help="delete items from a container",
                       description="Records items of a QOV2 container as deleted: searches never "
                       "return them; compact --reindex drops their rows.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("ids", metavar="ID", nargs="+", type=_non_negative, help="item ids")
    p.set_defaults(run=_cmd_delete)

    p = sub.add_parser("demo", help="run the main job on the built-in collection",
                       description="Runs the main job (python -m qov_native); arguments after "
                       "'demo' are its own (see qov demo -- --help).", add_help=False)
    p.add_argument("demo_args", nargs=argparse.REMAINDER)
    p.set_defaults(run=_cmd_demo, quiet=False, verbose=False)
    return parser


def _one_line(e: BaseException) -> str:
    lines = str(e).strip().splitlines()
    if not lines:
        return type(e).__name__
    return lines[0]


def main(argv: Optional[Sequence[str]] = None) -> int:
    words = list(sys.argv[1:] if argv is None else argv)
    if words[:1] == ["demo"]:
        # Everything after 'demo' is the main job's own (a '--' before it is optional): options
        # are not this parser's to read.
        rest = words[2:] if words[1:2] == ["--"] else words[1:]
        args = argparse.Namespace(command="demo", run=_cmd_demo, demo_args=rest, verbose=False)
    else:
        args = build_parser().parse_args(words)
    if args.verbose:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("qov: %(message)s"))
        log = logging.getLogger("qov_native")
        log.addHandler(handler)
        log.setLevel(logging.INFO)
    name = f"{PROG} {args.command}"
    try:
        code: int = args.run(args)
        return code
    except FileNotFoundError as e:
        print(f"{name}: error: {e.filename}: no such file", file=sys.stderr)
    except UsageError as e:
        print(f"{name}: error: {_one_line(e)}", file=sys.stderr)
        return 2
    except (InputError, CommandError, ImportError) as e:
        print(f"{name}: error: {_one_line(e)}", file=sys.stderr)
    except (OSError, ValueError, TypeError, OverflowError, _core.QovInternalError) as e:
        print(f"{name}: error: {_one_line(e)}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        return 130
    return 1


if __name__ == "__main__":
    sys.exit(main())
