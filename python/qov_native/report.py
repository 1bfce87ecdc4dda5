"""A visual density report: one self-contained HTML file with the figures of a fitted classifier.

The page holds the classifier's report, the bucket-size distribution (buckets ranked by size, log
scales), histograms of the isolation score, the centroid similarity and the outlier score, the
most outlying items (row numbers and labels), the bit-depth curve with the chosen depth marked,
and a 2-D projection of a sample coloured by bucket size. Every image is a PNG embedded in the
page, so the file can be mailed or archived as it is.

Plotting needs matplotlib, the ``plot`` extra: ``pip install 'qov_native[plot]'``.
"""

from __future__ import annotations

import base64
import html
import io
import os
from typing import Any, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from qov_native._core import PyBitDepthStats, PyDensityClassifier
from qov_native.progress import progress_bar

__all__ = ["MissingPlotExtra", "report_html", "require_matplotlib"]

INSTALL_HINT = "pip install 'qov_native[plot]'"
# Rows drawn in the 2-D projection.
PROJECTION_SAMPLE = 3000


class MissingPlotExtra(ImportError):
    """matplotlib is not installed."""


def require_matplotlib() -> None:
    """Raises :class:`MissingPlotExtra`, saying how to install it, when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingPlotExtra(
            f"the HTML report needs matplotlib, which is not installed: {INSTALL_HINT}"
        ) from None


def _png(fig: Any) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=96, bbox_inches="tight")
    data = base64.b64encode(buf.getvalue()).decode("ascii")
    return f'<img alt="" src="data:image/png;base64,{data}">'


def _figure(width: float = 6.4, height: float = 4.0) -> Any:
    # A bare Figure draws with the Agg canvas and leaves pyplot's global state alone.
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), layout="constrained")


def _bucket_sizes_figure(ids: np.ndarray) -> str:
    _, sizes = np.unique(ids, return_counts=True)
    sizes = np.sort(sizes)[::-1]
    fig = _figure()
    ax = fig.subplots()
    ax.loglog(np.arange(1, len(sizes) + 1), sizes, marker=".", linestyle="-", markersize=3)
    ax.set_xlabel("bucket rank (largest first)")
    ax.set_ylabel("items in the bucket")
    ax.set_title(f"Bucket sizes: {len(sizes)} buckets")
    ax.grid(True, which="both", alpha=0.3)
    return _png(fig)


def _histograms_figure(columns: Sequence[tuple[str, np.ndarray]]) -> str:
    fig = _figure(4.0 * len(columns), 3.4)
    axes = fig.subplots(1, len(columns))
    for ax, (name, values) in zip(np.atleast_1d(axes), columns):
        finite = values[np.isfinite(values)]
        ax.hist(finite, bins=60, color="#4c72b0")
        ax.set_xlabel(name)
        ax.set_ylabel("items")
        ax.set_yscale("log")
    return _png(fig)


def _bit_depth_figure(stats: Sequence[PyBitDepthStats], chosen: int) -> str:
    bits = [s.bits for s in stats]
    fig = _figure()
    ax = fig.subplots()
    ax.semilogy(bits, [s.num_buckets for s in stats], marker="o", label="buckets")
    ax.semilogy(bits, [s.mean_bucket_size for s in stats], marker="s", label="mean bucket")
    ax.semilogy(bits, [s.max_bucket_size for s in stats], marker="^", label="largest bucket")
    ax.axvline(chosen, color="#c44e52", linestyle="--", label=f"chosen: {chosen} bits")
    ax.set_xlabel("number of bits")
    ax.set_ylabel("count")
    ax.set_title("Bit-depth analysis")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    return _png(fig)


def _projection_figure(x: np.ndarray, sizes: np.ndarray, seed: int) -> str:
    from matplotlib.colors import LogNorm

    rng = np.random.default_rng(seed)
    pick = np.sort(rng.choice(len(x), size=min(PROJECTION_SAMPLE, len(x)), replace=False))
    xs = np.asarray(x[pick], dtype=np.float64)
    xs = xs - xs.mean(axis=0)
    if len(xs) >= 2:
        _, _, vt = np.linalg.svd(xs, full_matrices=False)
        coords = xs @ vt[:2].T
    else:
        coords = np.zeros((len(xs), 2))
    if coords.shape[1] < 2:
        coords = np.column_stack([coords, np.zeros(len(coords))])
    fig = _figure(6.4, 5.0)
    ax = fig.subplots()
    s = sizes[pick].astype(np.float64)
    points = ax.scatter(
        coords[:, 0],
        coords[:, 1],
        c=s,
        s=6,
        cmap="viridis",
        norm=LogNorm(vmin=max(s.min(), 1), vmax=max(s.max(), 2)),
    )
    fig.colorbar(points, ax=ax, label="bucket size")
    ax.set_xlabel("first principal component")
    ax.set_ylabel("second principal component")
    ax.set_title(f"2-D projection of {len(pick)} items")
    return _png(fig)


_STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 70em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; } td, th { padding: 0.2em 0.7em; text-align: right; }
th { border-bottom: 1px solid #999; } td.text { text-align: left; }
img { max-width: 100%; display: block; margin: 0.5em 0; }
p.note { color: #555; max-width: 50em; }
"""


def _table(head: Sequence[str], rows: Sequence[Sequence[str]], text_columns: set[int]) -> str:
    out = ["<table>", "<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in head) + "</tr>"]
    for row in rows:
        cells = []
        for i, v in enumerate(row):
            cls = ' class="text"' if i in text_columns else ""
            cells.append(f"<td{cls}>{html.escape(v)}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


def report_html(
    classifier: PyDensityClassifier,
    embeddings: npt.NDArray[np.floating],
    path: Union[str, "os.PathLike[str]"],
    *,
    labels: Optional[Sequence[str]] = None,
    bit_depth_stats: Optional[Sequence[PyBitDepthStats]] = None,
    metrics: Optional[Mapping[str, Any]] = None,
    title: str = "embeddings",
    top: int = 20,
    seed: int = 0,
    progress: Optional[bool] = None,
) -> None:
    """Writes the density report of ``classifier``, fitted on ``embeddings``, to ``path``.

    ``labels`` (one per row) name the listed items. ``bit_depth_stats`` are the records of a
    bit-depth analysis; without them the depths around the classifier's are analysed here.
    ``metrics`` are the per-item columns of ``qov analyze`` (``outlier_score`` and
    ``neighbour_similarity`` among them); missing ones are computed.
    """
    require_matplotlib()
    from qov_native.density import analyze_bit_depths, outlier_scores

    x = np.asarray(embeddings)
    ids = classifier.get_bucket_ids()
    if len(ids) != len(x):
        raise ValueError(f"the classifier was fitted on {len(ids)} rows, not these {len(x)}")
    if labels is not None and len(labels) != len(x):
        raise ValueError(f"{len(labels)} labels for {len(x)} rows")
    sizes = classifier.get_bucket_sizes()
    isolation = classifier.get_isolation_scores()
    centroid = classifier.get_centroid_similarities()
    planes = classifier.get_hyperplanes()
    chosen = 0 if planes is None else int(planes.shape[0])
    cols = dict(metrics or {})
    if "outlier_score" not in cols:
        cols["outlier_score"] = outlier_scores(x, classifier, progress=progress)
    outlier = np.asarray(cols["outlier_score"])
    if bit_depth_stats is None:
        low = max(1, chosen - 4)
        bit_depth_stats = analyze_bit_depths(
            np.ascontiguousarray(x, dtype=np.float32), low, min(64, chosen + 5), progress=progress
        )
    report = classifier.report()
    sections: list[str] = []
    with progress_bar(5, "drawing the report", progress, unit="figures") as bar:
        summary = [
            ("items", f"{report.corpus_size}"),
            ("buckets", f"{report.num_buckets}"),
            ("mean bucket size", f"{report.mean_bucket_size:.1f}"),
            ("median bucket size", f"{report.median_bucket_size}"),
            ("largest bucket", f"{report.max_bucket_size}"),
            ("variance explained by the hyperplanes", f"{100 * report.stage1_variance_explained:.1f}%"),
            ("mean centroid similarity", f"{report.mean_centroid_similarity:.3f}"),
            ("mean isolation score", f"{report.mean_isolation_score:.3f}"),
            ("mean stability score", f"{report.mean_stability_score:.3f}"),
        ]
        sections.append("<h2>Report</h2>" + _table(["", "value"], summary, {0}))
        sections.append(
            "<h2>Bucket sizes</h2>" + _bucket_sizes_figure(ids)
            + '<p class="note">Every bucket ranked by its number of items. A straight fall on '
            "log scales is a long tail of small buckets; a flat start means a few crowded ones.</p>"
        )
        bar.update()
        sections.append(
            "<h2>Per-item scores</h2>"
            + _histograms_figure(
                [
                    ("isolation score", isolation),
                    ("centroid similarity", centroid),
                    ("outlier score", outlier),
                ]
            )
            + '<p class="note">A low isolation score or centroid similarity means an item unlike '
            "its surroundings. The outlier score is an item's mean similarity to a reference "
            "sample minus the mean similarity to its nearest neighbours: higher is more "
            "outlying.</p>"
        )
        bar.update()
        order = np.argsort(-outlier, kind="stable")[:top]
        head = ["row", "outlier score", "isolation", "centroid sim.", "bucket size"]
        rows = []
        for i in order:
            row = [
                str(int(i)),
                f"{outlier[i]:.3f}",
                f"{isolation[i]:.3f}",
                f"{centroid[i]:.3f}",
                str(int(sizes[i])),
            ]
            if labels is not None:
                row.append(str(labels[i]))
            rows.append(row)
        if labels is not None:
            head.append("label")
        sections.append(
            f"<h2>The {len(order)} most outlying items</h2>"
            + _table(head, rows, {len(head) - 1} if labels is not None else set())
        )
        sections.append(
            "<h2>Bit depth</h2>" + _bit_depth_figure(bit_depth_stats, chosen)
            + '<p class="note">Buckets, mean and largest bucket for each number of bits; the '
            "dashed line marks the depth of this analysis.</p>"
        )
        bar.update()
        sections.append("<h2>Projection</h2>" + _projection_figure(x, sizes, seed))
        bar.update()
        page = (
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>Density report: {html.escape(title)}</title><style>{_STYLE}</style></head>"
            f"<body><h1>Density report: {html.escape(title)}</h1>\n"
            + "\n".join(sections)
            + "\n</body></html>\n"
        )
        with open(path, "w", encoding="utf-8") as f:
            f.write(page)
        bar.update()
