"""The visual density report: one self-contained HTML page that a real browser renders with every
image decoded."""

import base64
import re
import shutil
import subprocess

import numpy as np
import pytest

from qov_native import PyDensityClassifier, py_analyze_bit_depths
from qov_native.datasets import clustered_embeddings
from qov_native.report import report_html

pytest.importorskip("matplotlib")

IMAGE_CHECK = """
<script>
window.addEventListener("load", () => {
  const images = Array.from(document.images);
  const decoded = images.filter((i) => i.complete && i.naturalWidth > 0).length;
  const out = document.createElement("p");
  out.id = "image-check";
  out.textContent = `images=${images.length} decoded=${decoded}`;
  document.body.appendChild(out);
});
</script>
"""


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("no chromium on this machine (scripts/ensure_chromium.sh installs Debian's)")


@pytest.fixture(scope="module")
def fitted():
    x = clustered_embeddings(n=800, dim=32, clusters=12, seed=5)
    c = PyDensityClassifier(32, num_bits=7, num_stability_seeds=2)
    c.fit(x)
    return c, x


def test_report_is_one_self_contained_page(tmp_path, fitted):
    c, x = fitted
    labels = [f"<b>item {i}</b>" for i in range(len(x))]
    report_html(c, x, tmp_path / "r.html", labels=labels, title="demo & test", progress=False)
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    sources = re.findall(r'<img[^>]* src="([^"]*)"', page)
    assert len(sources) == 4  # bucket sizes, score histograms, bit depths, projection
    for src in sources:
        assert src.startswith("data:image/png;base64,")
        assert base64.b64decode(src.split(",", 1)[1]).startswith(b"\x89PNG\r\n\x1a\n")
    # Nothing is fetched from elsewhere, and labels are shown as text, not markup.
    assert not re.search(r'(src|href)="(?!data:)', page)
    assert "&lt;b&gt;item" in page and "<b>item" not in page
    assert "demo &amp; test" in page
    assert f"<td>{c.report().num_buckets}</td>" in page


def test_report_lists_the_most_outlying_rows_with_labels(tmp_path, fitted):
    c, x = fitted
    scores = np.zeros(len(x), dtype=np.float32)
    scores[[17, 401, 5]] = [3.0, 2.0, 1.0]
    labels = [f"label-{i}" for i in range(len(x))]
    report_html(c, x, tmp_path / "r.html", labels=labels, metrics={"outlier_score": scores},
                top=3, progress=False)
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    table = page[page.index("The 3 most outlying items"):]
    rows = re.findall(r"<tr><td>(\d+)</td>.*?<td class=\"text\">([^<]*)</td></tr>", table)
    assert rows == [("17", "label-17"), ("401", "label-401"), ("5", "label-5")]


@pytest.mark.parametrize(
    "labels,stats",
    [(None, None), ([str(i) for i in range(800)], "given")],
    ids=["computed", "given"],
)
def test_report_renders_in_a_headless_browser(tmp_path, fitted, labels, stats):
    browser = chromium()
    c, x = fitted
    records = py_analyze_bit_depths(x, 4, 10) if stats == "given" else None
    report_html(c, x, tmp_path / "r.html", labels=labels, bit_depth_stats=records,
                progress=False)
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    (tmp_path / "check.html").write_text(page.replace("</body>", IMAGE_CHECK + "</body>"),
                                         encoding="utf-8")
    result = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--virtual-time-budget=10000", "--dump-dom", (tmp_path / "check.html").as_uri()],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    found = re.search(r'<p id="image-check">images=(\d+) decoded=(\d+)</p>', result.stdout)
    assert found, result.stdout[-2000:]
    assert found.group(1) == "4" and found.group(2) == "4"


def test_report_refuses_rows_the_classifier_was_not_fitted_on(tmp_path, fitted):
    c, x = fitted
    with pytest.raises(ValueError, match="fitted on 800 rows, not these 799"):
        report_html(c, x[:-1], tmp_path / "r.html", progress=False)
    with pytest.raises(ValueError, match="3 labels for 800 rows"):
        report_html(c, x, tmp_path / "r.html", labels=["a", "b", "c"], progress=False)
    assert not (tmp_path / "r.html").exists()


def test_analyze_without_matplotlib_says_how_to_install_it(tmp_path):
    import os
    import sys

    # A module named matplotlib that fails to import stands in for a missing install.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('absent')\n")
    np.save(tmp_path / "x.npy", clustered_embeddings(n=50, dim=8))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(tmp_path)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    ))
    result = subprocess.run(
        [sys.executable, "-m", "qov_native.cli", "analyze", "x.npy", "--html", "r.html"],
        cwd=tmp_path, capture_output=True, text=True, env=env,
    )
    assert result.returncode == 1
    assert result.stderr.strip() == (
        "qov analyze: error: the HTML report needs matplotlib, which is not installed: "
        "pip install 'qov_native[plot]'"
    )
    assert not (tmp_path / "r.html").exists()
