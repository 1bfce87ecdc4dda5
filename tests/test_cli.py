"""The qov command as a user runs it: the console script in a subprocess, on .npy, Parquet and
Arrow inputs, with every kind of bad input giving one line and a non-zero exit code."""

import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

from qov_native import (
    PyDensityClassifier,
    PyQovFile,
    build_qov,
    encode_batch,
    py_analyze_bit_depths,
    py_select_optimal_bit_depth,
    read_footer,
    write_container,
)
from qov_native.checksums import KEY as CHECKSUM_KEY
from qov_native.datasets import clustered_embeddings

DIM = 24
N = 600


def qov_command():
    """The installed console script beside this interpreter, else the module it runs."""
    script = os.path.join(os.path.dirname(sys.executable), "qov")
    if os.path.exists(script):
        return [script]
    found = shutil.which("qov")
    if found and os.path.dirname(found) == os.path.dirname(sys.executable):
        return [found]
    return [sys.executable, "-m", "qov_native.cli"]


def qov(*args, cwd):
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    return subprocess.run(
        [*qov_command(), *map(str, args)], cwd=cwd, capture_output=True, text=True, env=env
    )


def assert_one_line_error(result, *fragments, code=1):
    assert result.returncode == code, result
    assert "Traceback" not in result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    for fragment in fragments:
        assert fragment in lines[0], lines[0]


@pytest.fixture(scope="module")
def corpus():
    return clustered_embeddings(n=N, dim=DIM, seed=3)


def fixed_list(x):
    return pa.FixedSizeListArray.from_arrays(pa.array(np.ascontiguousarray(x).ravel()), x.shape[1])


def write_input(folder, kind, x, labels=None):
    """Writes `x` as an input file of the given kind and returns its name."""
    table = {"embedding": fixed_list(x)}
    if labels is not None:
        table["title"] = labels
    if kind == "npy":
        np.save(folder / "in.npy", x)
        return "in.npy"
    if kind == "parquet":
        pq.write_table(pa.table(table), folder / "in.parquet")
        return "in.parquet"
    if kind == "feather":
        feather.write_feather(pa.table(table), folder / "in.feather")
        return "in.feather"
    if kind == "arrow-stream":
        t = pa.table(table)
        with pa.OSFile(str(folder / "in.arrows"), "wb") as sink:
            with pa.ipc.new_stream(sink, t.schema) as writer:
                writer.write_table(t)
        return "in.arrows"
    if kind == "parquet-list":
        lists = pa.array([list(map(float, row)) for row in x], type=pa.list_(pa.float64()))
        pq.write_table(pa.table({"vectors": lists}), folder / "in.parquet")
        return "in.parquet"
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind,dtype",
    [
        ("npy", np.float32),
        ("npy", np.float16),
        ("npy", np.float64),
        ("parquet", np.float32),
        ("feather", np.float64),
        ("arrow-stream", np.float32),
        ("parquet-list", np.float64),
    ],
)
def test_analyze_writes_the_metrics_of_the_classifier(tmp_path, corpus, kind, dtype):
    x = corpus.astype(dtype)
    name = write_input(tmp_path, kind, x)
    result = qov("analyze", name, "--bits", "6", "--seed", "7", "--out", "m.parquet", "-q",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Corpus: 600 items" in result.stdout
    metrics = pq.read_table(tmp_path / "m.parquet").to_pydict()
    expected = PyDensityClassifier(DIM, num_bits=6, seed=7, num_stability_seeds=3)
    expected.fit(np.ascontiguousarray(x, dtype=np.float32))
    assert metrics["item"] == list(range(N))
    np.testing.assert_array_equal(metrics["bucket_id"], expected.get_bucket_ids())
    np.testing.assert_array_equal(metrics["bucket_size"], expected.get_bucket_sizes())
    np.testing.assert_array_equal(
        np.float32(metrics["isolation_score"]), expected.get_isolation_scores()
    )
    np.testing.assert_array_equal(
        np.float32(metrics["stability_score"]), expected.get_stability_scores()
    )
    for column in ("reseed_stability", "neighbour_similarity", "outlier_score"):
        values = np.asarray(metrics[column])
        assert values.shape == (N,) and np.isfinite(values).all(), column


def test_analyze_prints_the_top_of_the_outlier_ranking_with_labels(tmp_path):
    # Eight tight 64-dimensional clusters and a few random rows: the planted rows are the outliers.
    rng = np.random.default_rng(11)
    corpus = clustered_embeddings(n=N, dim=64, clusters=8, seed=3)
    planted = rng.standard_normal((6, 64)).astype(np.float32)
    x = np.concatenate([corpus, planted])
    labels = [f"row-{i}" for i in range(len(x))]
    name = write_input(tmp_path, "parquet", x, labels)
    result = qov("analyze", name, "--bits", "6", "--top", "6", "--out", "m.parquet", "-q",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Most outlying"))
    shown = [line.split() for line in lines[start + 2 : start + 8]]
    score = pq.read_table(tmp_path / "m.parquet")["outlier_score"].to_numpy()
    assert [int(parts[0]) for parts in shown] == list(np.argsort(-score, kind="stable")[:6])
    assert {int(parts[0]) for parts in shown} == set(range(N, N + 6))
    assert all(parts[-1] == f"row-{parts[0]}" for parts in shown)


def test_analyze_auto_bits_takes_the_depth_the_analysis_selects(tmp_path, corpus):
    np.save(tmp_path / "x.npy", corpus)
    result = qov("analyze", "x.npy", "--bits", "auto", "--stability-seeds", "0", "-q",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    chosen = py_select_optimal_bit_depth(py_analyze_bit_depths(corpus, 8, 18, seed=31))
    assert f"Bit depth: {chosen} " in result.stdout


def _nan_rows(folder):
    x = clustered_embeddings(n=50, dim=8, seed=1)
    x[[3, 7, 41]] = np.nan
    x[9, 2] = np.inf
    np.save(folder / "bad.npy", x)
    return "bad.npy"


def _ragged(folder):
    pq.write_table(pa.table({"e": pa.array([[1.0, 2.0], [1.0], [3.0, 4.0]])}), folder / "r.parquet")
    return "r.parquet"


def _empty(folder):
    np.save(folder / "e.npy", np.zeros((0, 8), np.float32))
    return "e.npy"


def _empty_table(folder):
    pq.write_table(
        pa.table({"e": pa.array([], type=pa.list_(pa.float32(), 4))}), folder / "e.parquet"
    )
    return "e.parquet"


def _beyond_float32(folder):
    x = clustered_embeddings(n=50, dim=8, seed=1).astype(np.float64)
    x[[6, 20], 3] = 1e300  # finite as float64, infinite as float32
    np.save(folder / "wide.npy", x)
    return "wide.npy"


def _ints(folder):
    np.save(folder / "i.npy", np.ones((4, 8), np.int64))
    return "i.npy"


def _vector(folder):
    np.save(folder / "v.npy", np.ones(8, np.float32))
    return "v.npy"


def _not_embeddings(folder):
    (folder / "t.csv").write_text("a,b\n1,2\n")
    return "t.csv"


def _two_columns(folder):
    pq.write_table(
        pa.table({"a": fixed_list(np.ones((3, 4), np.float32)),
                  "b": fixed_list(np.ones((3, 4), np.float32))}),
        folder / "two.parquet",
    )
    return "two.parquet"


def _null_row(folder):
    pq.write_table(pa.table({"e": pa.array([[1.0, 2.0], None])}), folder / "n.parquet")
    return "n.parquet"


def _table(folder):
    pq.write_table(
        pa.table({"e": fixed_list(np.ones((3, 4), np.float32)), "name": ["a", "b", "c"]}),
        folder / "t.parquet",
    )
    return "t.parquet"


@pytest.mark.parametrize(
    "make,extra,fragments",
    [
        (lambda f: "missing.npy", [], ["missing.npy: no such file"]),
        (_nan_rows, [], ["bad.npy", "4 of 50 rows", "NaN or infinite", "rows 3, 7, 9, 41"]),
        (_beyond_float32, [], ["wide.npy: 2 of 50 rows hold NaN or infinite values as float32",
                               "rows 6, 20"]),
        (_ragged, [], ["r.parquet", "ragged", "row 1: 1"]),
        (_empty, [], ["e.npy: holds no rows"]),
        (_empty_table, [], ["e.parquet: holds no rows"]),
        (_ints, [], ["int64", "floating-point"]),
        (_vector, [], ["2-D", "(8,)"]),
        (_not_embeddings, [], ["t.csv", "not a .npy, Parquet or Arrow IPC file"]),
        (_two_columns, [], ["several columns", "--column"]),
        (_null_row, [], ["null"]),
        (_table, ["--column", "nope"], ["no column 'nope'", "columns: e, name"]),
        (_table, ["--column", "name"], ["column 'name' holds string"]),
        (_table, ["--label", "nope"], ["no label column 'nope'"]),
    ],
)
def test_bad_embedding_files_give_one_line(tmp_path, make, extra, fragments):
    name = make(tmp_path)
    assert_one_line_error(qov("analyze", name, *extra, "-q", cwd=tmp_path), *fragments)


def test_bad_queries_and_rows_to_add_give_one_line_and_leave_the_container(tmp_path, corpus):
    build_qov(tmp_path / "c.qov", corpus, min_leaf_size=64)
    before = (tmp_path / "c.qov").read_bytes()
    bad = _nan_rows(tmp_path)
    np.save(tmp_path / "narrow.npy", corpus[:, :10])
    wide = corpus[:4].astype(np.float64)
    wide[2, 0] = 1e300
    np.save(tmp_path / "wide.npy", wide)
    zeros = corpus[:6].copy()
    zeros[[1, 4]] = 0.0
    np.save(tmp_path / "zeros.npy", zeros)
    long_rows = corpus[:3] * np.float32(1e20)  # squared lengths beyond float32's range
    np.save(tmp_path / "long.npy", long_rows)
    cases = [
        (("search", "c.qov", bad), ["bad.npy", "NaN"]),
        (("search", "c.qov", "wide.npy"), ["wide.npy: 1 of 4 rows", "infinite", "row 2"]),
        (("search", "c.qov", "zeros.npy"), ["zeros.npy: 2 of 6 rows are all zeros", "rows 1, 4"]),
        (("search", "c.qov", "long.npy"), ["long.npy: 3 of 3 rows are too long", "rows 0, 1, 2"]),
        (("add", "c.qov", "wide.npy"), ["wide.npy: 1 of 4 rows", "infinite", "row 2"]),
        (("search", "c.qov", "narrow.npy"), ["10 values", str(DIM)]),
        (("add", "c.qov", bad), ["bad.npy", "NaN"]),
        (("add", "c.qov", "narrow.npy"), ["narrow.npy", "10 values, expected 24"]),
        (("add", "missing.qov", "narrow.npy"), ["missing.qov: no such file"]),
        (("search", "c.qov", "missing.npy"), ["missing.npy: no such file"]),
        (("info", "narrow.npy"), ["narrow.npy", "Invalid magic"]),
        (("compact", "missing.qov"), ["missing.qov: no such file"]),
    ]
    for args, fragments in cases:
        assert_one_line_error(qov(*args, cwd=tmp_path), *fragments)
    assert (tmp_path / "c.qov").read_bytes() == before


def test_adding_to_a_read_only_layout_is_refused_before_writing(tmp_path, corpus):
    build_qov(tmp_path / "c1.qov", corpus, format_version=1)
    before = (tmp_path / "c1.qov").read_bytes()
    np.save(tmp_path / "more.npy", corpus[:5])
    assert_one_line_error(qov("add", "c1.qov", "more.npy", cwd=tmp_path), "QOV1", "read-only")
    assert (tmp_path / "c1.qov").read_bytes() == before


def exact_top(x, q, k):
    xu = x / np.linalg.norm(x, axis=1, keepdims=True)
    qu = q / np.linalg.norm(q, axis=1, keepdims=True)
    return np.argsort(-(qu @ xu.T), axis=1, kind="stable")[:, :k]


def test_build_search_add_compact_round_trip(tmp_path, corpus):
    labels = [f"t{i}" for i in range(N)]
    name = write_input(tmp_path, "parquet", corpus, labels)
    result = qov("build", name, "c.qov", "--quantization", "float32", "--compression", "zstd",
                 "--field", "title=title", "--metadata", "source=test", "--min-leaf-size", "40",
                 "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    footer = read_footer(tmp_path / "c.qov")
    assert footer.total_items == N and footer.build_params.compression == "zstd"
    assert [layer.name for layer in footer.field_layers] == ["title"]
    metadata = footer.metadata_dict()
    assert metadata.pop(CHECKSUM_KEY).startswith("xxh3/1 ") and metadata == {"source": "test"}

    info = qov("info", "c.qov", cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    for fragment in (f"items: {N}, dimension {DIM}", "field layer title: title: string",
                     "metadata: source=test\n", "compression=zstd",
                     "checksums: XXH3-64 of every batch and the footer"):
        assert fragment in info.stdout

    queries = corpus[[5, 100, 321]] + 0.01
    np.save(tmp_path / "q.npy", queries)
    result = qov("search", "c.qov", "q.npy", "-k", "5", "--nprobe", "1000", "--out", "r.parquet",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    found = pq.read_table(tmp_path / "r.parquet").to_pydict()
    assert found["query"] == [0] * 5 + [1] * 5 + [2] * 5
    assert found["rank"] == [0, 1, 2, 3, 4] * 3
    np.testing.assert_array_equal(
        np.reshape(found["item"], (3, 5)), exact_top(corpus, queries, 5)
    )

    # Added rows are found by the same search before and after compaction.
    more = clustered_embeddings(n=30, dim=DIM, seed=99)
    np.save(tmp_path / "more.npy", more)
    result = qov("add", "c.qov", "more.npy", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"ids {N} to {N + 29}" in result.stdout
    assert PyQovFile.open(str(tmp_path / "c.qov")).num_overflow_batches == 1
    everything = np.concatenate([corpus, more])
    np.save(tmp_path / "q2.npy", more[:4])
    for step in ("added", "compact"):
        if step == "compact":
            result = qov("compact", "c.qov", cwd=tmp_path)
            assert result.returncode == 0, result.stderr
            assert "-> 0.000" in result.stdout
        result = qov("search", "c.qov", "q2.npy", "-k", "3", "--nprobe", "1000",
                     "--out", "r2.parquet", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        items = np.reshape(pq.read_table(tmp_path / "r2.parquet")["item"].to_numpy(), (4, 3))
        np.testing.assert_array_equal(items, exact_top(everything, more[:4], 3))
        assert qov("verify", "c.qov", cwd=tmp_path).returncode == 0

    # Deleted items are never found again, before and after re-indexing; ids stay as they were.
    gone = [int(i) for i in exact_top(everything, more[:4], 1)[:, 0]]
    result = qov("delete", "c.qov", *map(str, gone), str(gone[0]), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Deleted 4 items" in result.stdout and "(0 were deleted already)" in result.stdout
    live = np.ones(len(everything), bool)
    live[gone] = False
    for step in ("deleted", "reindexed"):
        if step == "reindexed":
            result = qov("compact", "c.qov", "--reindex", cwd=tmp_path)
            assert result.returncode == 0, result.stderr
            assert "-> 0.000" in result.stdout
        result = qov("search", "c.qov", "q2.npy", "-k", "3", "--nprobe", "1000",
                     "--out", "r3.parquet", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        items = np.reshape(pq.read_table(tmp_path / "r3.parquet")["item"].to_numpy(), (4, 3))
        np.testing.assert_array_equal(
            items, np.flatnonzero(live)[exact_top(everything[live], more[:4], 3)]
        )
        assert qov("verify", "c.qov", cwd=tmp_path).returncode == 0
    assert_one_line_error(qov("delete", "c.qov", str(len(everything)), cwd=tmp_path),
                          "c.qov", f"no item with id {len(everything)}")


@pytest.mark.parametrize("command", ["analyze", "build", "info", "verify", "search", "add",
                                     "compact", "delete"])
def test_every_command_explains_itself(tmp_path, command):
    result = qov(command, "--help", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: qov {command}")


def test_top_level_help_lists_the_commands(tmp_path):
    result = qov("--help", cwd=tmp_path)
    assert result.returncode == 0
    for command in ("analyze", "build", "info", "verify", "search", "add", "compact", "delete",
                    "demo"):
        assert command in result.stdout


# ---- verify --------------------------------------------------------------------------------------


def _container(folder, rows, ids_per_batch, *, total, leaf_items=None):
    """A QOV2 file with one leaf per batch under a root that splits on one hyperplane."""
    from qov_native import Footer, Node

    batches = [encode_batch(np.asarray(ids), rows[np.asarray(ids) % len(rows)],
                            quantization="float32") for ids in ids_per_batch]
    dim = rows.shape[1]
    counts = leaf_items or [len(ids) for ids in ids_per_batch]
    leaves = [Node(num_items=c, batch_index=b, depth=1) for b, c in enumerate(counts)]
    root = Node(
        children=list(range(1, len(leaves) + 1)),
        hyperplanes=np.eye(1, dim, dtype=np.float32).ravel(),
        num_bits=1,
        bucket_ids=list(range(len(leaves))),
        num_items=total,
    )
    footer = Footer(embedding_dim=dim, total_items=total, root=0, nodes=[root, *leaves])
    write_container(folder / "v.qov", footer, batches, [len(ids) for ids in ids_per_batch])
    return "v.qov"


def _sound(folder, x):
    return _container(folder, x, [range(0, 5), range(5, 10)], total=10)


def _nan_value(folder, x):
    y = x.copy()
    y[7, 1] = np.nan
    return _container(folder, y, [range(0, 5), range(5, 10)], total=10)


def _duplicate_and_missing(folder, x):
    return _container(folder, x, [range(0, 5), [5, 6, 7, 8, 8]], total=10)


def _id_out_of_range(folder, x):
    return _container(folder, x, [range(0, 5), [5, 6, 7, 8, 12]], total=10)


def _leaf_count(folder, x):
    return _container(folder, x, [range(0, 5), range(5, 10)], total=10, leaf_items=[5, 4])


def _row_count(folder, x):
    name = _sound(folder, x)
    f = PyQovFile.open(str(folder / name))
    f.append_items([encode_batch(np.arange(10, 13), x[:3], quantization="float32")], [4])
    return name


def _torn_batch(folder, x):
    name = _sound(folder, x)
    data = bytearray((folder / name).read_bytes())
    data[40:80] = b"\xff" * 40  # inside the first batch, after the 8-byte header
    (folder / name).write_bytes(bytes(data))
    return name


@pytest.mark.parametrize(
    "make,fragments",
    [
        (_nan_value, ["base batch 1: 1 stored values are NaN or infinite"]),
        (_duplicate_and_missing, ["1 item ids are held by no batch (first 9)",
                                  "1 item ids are held more than once (first 8)"]),
        (_id_out_of_range, ["base batch 1: 1 item ids are not below total_items 10"]),
        (_leaf_count, ["leaf 2 records 4 items but base batch 1 holds 5"]),
        (_row_count, ["overflow batch 0: holds 3 rows but the footer records 4"]),
        (_torn_batch, ["base batch 0: cannot be decoded"]),
    ],
)
def test_verify_lists_every_fault_and_fails(tmp_path, make, fragments):
    x = clustered_embeddings(n=10, dim=6, seed=2)
    sound = qov("verify", _sound(tmp_path, x), cwd=tmp_path)
    assert sound.returncode == 0 and "sound" in sound.stdout, sound.stdout + sound.stderr
    name = make(tmp_path, x)
    result = qov("verify", name, cwd=tmp_path)
    assert result.returncode == 1, result.stdout
    assert "Traceback" not in result.stderr
    for fragment in fragments:
        assert fragment in result.stdout, result.stdout


# ---- outputs and usage -----------------------------------------------------------------------


@pytest.fixture
def folder(tmp_path, corpus):
    """A folder with embeddings (x.npy, a symbolic link and a hard link to it), queries and a
    container built from them."""
    np.save(tmp_path / "x.npy", corpus)
    os.symlink("x.npy", tmp_path / "link.npy")
    os.link(tmp_path / "x.npy", tmp_path / "hard.npy")
    np.save(tmp_path / "q.npy", corpus[:3] + 0.01)
    build_qov(tmp_path / "c.qov", corpus, min_leaf_size=64)
    return tmp_path


def contents(folder):
    """Every file of the folder: whether it is a symbolic link, and its bytes."""
    return {p.name: (p.is_symlink(), p.read_bytes()) for p in folder.iterdir() if p.is_file()}


@pytest.mark.parametrize(
    "args,fragment",
    [
        (("analyze", "x.npy", "--out", "x.npy"), "--out x.npy is the input file x.npy"),
        (("analyze", "x.npy", "--html", "x.npy"), "--html x.npy is the input file x.npy"),
        (("analyze", "x.npy", "--out", "link.npy"), "--out link.npy is the input file x.npy"),
        (("analyze", "link.npy", "--out", "hard.npy"), "--out hard.npy is the input file link"),
        (("analyze", "x.npy", "--out", "m.parquet", "--html", "./sub/../m.parquet"),
         "--out and --html name the same file"),
        (("search", "c.qov", "q.npy", "--out", "c.qov"), "--out c.qov is the input file c.qov"),
        (("search", "c.qov", "q.npy", "--out", "q.npy"), "--out q.npy is the input file q.npy"),
        (("build", "x.npy", "x.npy"), "OUT.qov x.npy is the input file x.npy"),
        (("build", "hard.npy", "link.npy"), "OUT.qov link.npy is the input file hard.npy"),
        (("add", "c.qov", "c.qov"), "EMBEDDINGS c.qov is the container c.qov itself"),
    ],
)
def test_an_output_naming_an_input_is_refused_before_any_work(folder, args, fragment):
    (folder / "sub").mkdir()
    before = contents(folder)
    assert_one_line_error(qov(*args, "-q", cwd=folder), fragment, code=2)
    assert contents(folder) == before


BIG = str(1 << 64)


@pytest.mark.parametrize(
    "args,fragment",
    [
        (("analyze", "x.npy", "--seed", BIG), "argument --seed: must be 0 to 18446744073709551615"),
        (("analyze", "x.npy", "--stability-seeds", BIG),
         "argument --stability-seeds: must be 0 to 18446744073709551615"),
        (("search", "c.qov", "q.npy", "-k", BIG), "argument -k: must be 1 to 18446744073709551615"),
        (("search", "c.qov", "q.npy", "--nprobe", BIG), "argument --nprobe: must be 1 to"),
        (("search", "c.qov", "q.npy", "-k", "0"), "argument -k: must be 1 to"),
        (("build", "x.npy", "o.qov", "--max-depth", BIG), "argument --max-depth: must be 0 to 255"),
        (("build", "x.npy", "o.qov", "--seed", "-1"), "argument --seed: must be 0 to"),
        (("delete", "c.qov", "five"), "argument ID: expected a whole number, got 'five'"),
    ],
)
def test_integer_options_out_of_range_are_one_line_usage_errors(folder, args, fragment):
    before = contents(folder)
    assert_one_line_error(qov(*args, "-q", cwd=folder), f"qov {args[0]}: error: {fragment}",
                          code=2)
    assert contents(folder) == before


def test_delete_counts_an_id_once_and_names_unknown_ids_as_given(folder):
    first = qov("delete", "c.qov", "5", "5", "5", cwd=folder)
    assert first.returncode == 0, first.stderr
    assert "Deleted 1 items from c.qov (0 were deleted already)" in first.stdout
    again = qov("delete", "c.qov", "6", "5", "6", cwd=folder)
    assert "Deleted 1 items from c.qov (1 were deleted already)" in again.stdout
    before = contents(folder)
    for wrong in (str((1 << 64) - 1), BIG, str(N)):
        assert_one_line_error(qov("delete", "c.qov", "7", wrong, cwd=folder),
                              f"c.qov: no item with id {wrong} in the collection",
                              f"ids run from 0 to {N - 1}")
    assert contents(folder) == before


# Runs the command with its writer replaced by one that writes part of the output and then fails
# (OSError, as a full disk would) or kills the process.
FAILING_WRITER = """
import os, signal, sys
import importlib
module_name, function, position, action = sys.argv[1:5]
module = importlib.import_module(module_name)

def broken(*args, **kwargs):
    with open(args[int(position)], "wb") as f:
        f.write(b"half an output")
    if action == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    raise OSError(28, "No space left on device")

setattr(module, function, broken)
from qov_native.cli import main
sys.exit(main(sys.argv[5:]))
"""


@pytest.mark.parametrize("action", ["raise", "kill"])
@pytest.mark.parametrize(
    "writer,args",
    [
        (("pyarrow.parquet", "write_table", 1), ("analyze", "x.npy", "--out", "old.out")),
        (("qov_native.report", "report_html", 2), ("analyze", "x.npy", "--html", "old.out")),
        (("pyarrow.parquet", "write_table", 1), ("search", "c.qov", "q.npy", "--out", "old.out")),
        (("qov_native.writer", "build_qov", 0), ("build", "x.npy", "old.out")),
    ],
)
def test_a_failed_write_leaves_the_old_output_and_no_temporary_file(folder, writer, args, action):
    (folder / "old.out").write_bytes(b"the previous output")
    before = contents(folder)
    if args[0] == "analyze":
        args += ("--bits", "4", "--stability-seeds", "0")
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    done = subprocess.run(
        [sys.executable, "-c", FAILING_WRITER, *map(str, writer), action, *args, "-q"],
        cwd=folder, capture_output=True, text=True, env=env,
    )
    after = contents(folder)
    if action == "kill":
        assert done.returncode == -signal.SIGKILL, done
        # A killed process cannot clean up: its temporary file may stay, beside the old output.
        left = set(after) - set(before)
        assert all(name.startswith(".old.out.") and name.endswith(".tmp") for name in left)
        after = {name: value for name, value in after.items() if name not in left}
    else:
        assert_one_line_error(done, "No space left on device")
    assert after == before


def test_a_replaced_output_keeps_its_link_and_permission_bits(folder):
    (folder / "real.parquet").write_bytes(b"old results")
    os.chmod(folder / "real.parquet", 0o640)
    os.symlink("real.parquet", folder / "results.parquet")
    for out in ("results.parquet", "fresh.parquet"):
        done = qov("search", "c.qov", "q.npy", "-k", "2", "--out", out, cwd=folder)
        assert done.returncode == 0, done.stderr
    assert (folder / "results.parquet").is_symlink()
    assert pq.read_table(folder / "real.parquet").num_rows == 6
    assert os.stat(folder / "real.parquet").st_mode & 0o777 == 0o640
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(folder / "fresh.parquet").st_mode & 0o777 == 0o666 & ~umask
    assert not [name for name in os.listdir(folder) if name.endswith(".tmp")]


def test_build_refuses_to_replace_a_container_with_an_unfinished_change(folder):
    # The journal's bytes would be put back into the new file by its next open.
    (folder / "c.qov-journal").write_bytes(b"bytes of an unfinished change")
    before = contents(folder)
    assert_one_line_error(qov("build", "x.npy", "c.qov", "-q", cwd=folder),
                          "c.qov-journal records an unfinished change", "qov info c.qov")
    assert contents(folder) == before


@pytest.mark.parametrize("separator", [[], ["--"]])
def test_demo_passes_its_options_to_the_main_job(tmp_path, separator):
    result = qov("demo", *separator, "--items", "400", "--dim", "16", "--queries", "5",
                 "--container", "d.qov", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Search: 5 queries" in result.stdout
    assert PyQovFile.open(str(tmp_path / "d.qov")).total_items == 400
