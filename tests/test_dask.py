"""The fit and sharded search on a real Dask cluster: bit-identity with the in-memory fit across
chunkings and worker counts, a worker killed mid-run, the checks of a shard manifest and of the
files it names, and the stages' input checks.

One LocalCluster (two worker processes, one thread each) serves the module; the tests that kill a
worker get two worker processes of their own."""

import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from qov_native import PyDensityClassifier, _stages  # noqa: E402
from qov_native import dask as qd  # noqa: E402
from qov_native.datasets import clustered_embeddings  # noqa: E402

DIM = 24
N = 9000  # five aligned blocks, the last one partial; more rows than the reference sample


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        memory_limit="1GiB",
        dashboard_address=":0",
    ) as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def own_client():
    """Two worker processes of their own, without nannies, for a test that kills one: the dead
    worker stays dead and its tasks go to the other one. Nothing waits for a replacement process
    to start, which is where a killed worker of a nanny-run cluster has stalled a run."""
    with distributed.LocalCluster(
        n_workers=0, processes=False, protocol="tcp", host="127.0.0.1", dashboard_address=":0"
    ) as c:
        command = [sys.executable, "-m", "distributed.cli.dask_worker", c.scheduler_address]
        command += ["--no-nanny", "--nthreads", "1", "--memory-limit", "1GiB", "--no-dashboard"]
        # The workers unpickle this module's chunk functions and plugins, so they import it.
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
        workers = [
            subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(2)
        ]
        try:
            with distributed.Client(c) as own:
                own.wait_for_workers(2, timeout=300)
                yield own
        finally:
            for w in workers:
                w.kill()
                w.wait()


@pytest.fixture(scope="module")
def rows():
    x = clustered_embeddings(n=N, dim=DIM, clusters=12, seed=3)
    # A zero row and a duplicate: normalisation leaves the first as is, the second shares a bucket.
    x[17] = 0.0
    x[4500] = x[4499]
    return x


def in_memory(x, **params):
    clf = PyDensityClassifier(x.shape[1], **params)
    clf.fit(x)
    return clf


def metrics_of(result):
    return [
        np.asarray(a)
        for a in distributed.get_client().compute(
            [
                result.bucket_ids,
                result.bucket_sizes,
                result.centroid_similarities,
                result.isolation_scores,
                result.stability_scores,
            ],
            sync=True,
        )
    ]


def assert_same_fit(result, clf):
    expected = [
        clf.get_bucket_ids(),
        clf.get_bucket_sizes(),
        clf.get_centroid_similarities(),
        clf.get_isolation_scores(),
        clf.get_stability_scores(),
    ]
    for got, want in zip(metrics_of(result), expected):
        assert got.dtype == want.dtype
        assert got.tobytes() == want.tobytes()
    assert str(result.report) == str(clf.report())
    assert repr(result.report) == repr(clf.report())
    assert result.report.mean_bucket_size == clf.report().mean_bucket_size
    assert result.report.mean_isolation_score == clf.report().mean_isolation_score
    assert result.report.stage1_variance_explained == clf.report().stage1_variance_explained
    assert result.hyperplanes.tobytes() == clf.get_hyperplanes().tobytes()
    assert np.asarray(result.eigenvalues, dtype=np.float32).tobytes() == (
        clf.get_eigenvalues().tobytes()
    )


CHUNKINGS = [
    pytest.param((N,), id="one-chunk"),
    pytest.param((1000,) * 9, id="1000s"),
    pytest.param((4097, 4096, 807), id="just-past-alignment"),
    pytest.param((1, 2999, 13, 5000, 987), id="uneven"),
    pytest.param((2048,) * 4 + (808,), id="aligned"),
]

PARAMS = [
    pytest.param(dict(num_bits=6, seed=3, num_stability_seeds=3), id="stability"),
    pytest.param(dict(num_bits=9, seed=11), id="no-stability"),
    pytest.param(dict(num_bits=5, seed=2, skip_isolation=True), id="skip-isolation"),
]


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("params", PARAMS)
def test_fit_equals_in_memory_fit_bit_for_bit(client, rows, chunks, params):
    result = qd.fit(da.from_array(rows, chunks=(chunks, DIM)), **params)
    assert_same_fit(result, in_memory(rows, **params))


@pytest.mark.parametrize(
    "window, submitted",
    [(1, True), (2, True), (2, False)],
    ids=["one-chunk-windows", "two-chunk-windows", "windows-computed-in-turn"],
)
def test_fit_sums_window_after_window_bit_for_bit(client, rows, monkeypatch, window, submitted):
    # Five chunks in windows of one or two, in every pass: sums carried from window to window and
    # the isolation scores computed beside them, through futures submitted ahead on the cluster
    # or through values computed one window at a time.
    monkeypatch.setattr(qd, "_window", lambda chunk_bytes, client: window)
    if not submitted:
        monkeypatch.setattr(qd, "_client", lambda: None)
    params = dict(num_bits=6, seed=4, num_stability_seeds=2)
    result = qd.fit(da.from_array(rows, chunks=(2048, DIM)), **params)
    assert_same_fit(result, in_memory(rows, **params))


def test_fit_with_more_bits_than_centroids_keeps_random_hyperplanes(client, rows):
    # Too few stage-1 buckets with two members for a PCA: the random hyperplanes stay.
    x = rows[:40]
    params = dict(num_bits=30, seed=5, num_stability_seeds=2)
    result = qd.fit(da.from_array(x, chunks=(7, DIM)), **params)
    clf = in_memory(x, **params)
    assert_same_fit(result, clf)
    assert result.eigenvalues == []


def test_fit_casts_other_dtypes_chunk_by_chunk(client, rows):
    x64 = rows.astype(np.float64)
    result = qd.fit(da.from_array(x64, chunks=(3000, DIM)), num_bits=7, seed=1)
    assert_same_fit(result, in_memory(x64.astype(np.float32), num_bits=7, seed=1))


def test_fit_on_one_worker_equals_two(rows):
    params = dict(num_bits=7, seed=9, num_stability_seeds=2)
    clf = in_memory(rows, **params)
    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=True,
            memory_limit="1GiB",
            dashboard_address=":0",
        ) as one,
        distributed.Client(one),
    ):
        result = qd.fit(da.from_array(rows, chunks=(1500, DIM)), **params)
        assert_same_fit(result, clf)


class ExitOnce:
    """A chunk function that ends its worker process the first time it reads block `block` for
    the `call`-th time; later reads return the block unchanged. The calls are counted in files,
    so the count survives the worker."""

    def __init__(self, directory, block, call):
        self.directory = str(directory)
        self.block = block
        self.call = call

    def __call__(self, x, block_info=None):
        if block_info is not None and block_info[0]["chunk-location"][0] == self.block:
            calls = len(os.listdir(self.directory))
            open(os.path.join(self.directory, f"call-{calls}"), "w").close()
            if calls + 1 == self.call:
                os._exit(1)
        return x


class CountReads:
    """A chunk function that records every read of every block as a file in `directory`."""

    def __init__(self, directory):
        self.directory = str(directory)

    def __call__(self, x, block_info=None):
        if block_info is not None:
            block = block_info[0]["chunk-location"][0]
            open(os.path.join(self.directory, f"{block}-{os.urandom(6).hex()}"), "w").close()
        return x


def test_fit_reads_each_chunk_at_most_once_per_pass(client, rows, tmp_path):
    # Five passes: stage-1 hash with the reference rows, stage-1 sums, final hash, final sums,
    # similarities; the isolation scores share the reads of the last four. A chunk that a pass
    # hands over while the scheduler still holds it from the pass before is not read again.
    source = da.from_array(rows, chunks=(2048, DIM)).map_blocks(
        CountReads(tmp_path), dtype=np.float32
    )
    qd.fit(source, num_bits=6, seed=4, num_stability_seeds=2)
    reads = [name.split("-")[0] for name in os.listdir(tmp_path)]
    per_block = [reads.count(str(b)) for b in range(len(source.chunks[0]))]
    assert all(1 <= count <= 5 for count in per_block), per_block


@pytest.mark.parametrize("call", [1, 3], ids=["first-read", "third-read"])
def test_fit_survives_a_killed_worker(own_client, rows, tmp_path, call):
    params = dict(num_bits=6, seed=4, num_stability_seeds=2)
    source = da.from_array(rows, chunks=(2048, DIM)).map_blocks(
        ExitOnce(tmp_path, block=2, call=call), dtype=np.float32
    )
    result = qd.fit(source, **params)
    assert_same_fit(result, in_memory(rows, **params))
    assert len(os.listdir(tmp_path)) > call  # the block was read again after the exit


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: np.zeros((4, DIM), np.float32), TypeError, "dask.array.Array"),
        (lambda: da.zeros((4,), chunks=2), ValueError, "2-dimensional"),
        (lambda: da.zeros((0, DIM), chunks=(1, DIM)), ValueError, "cannot be empty"),
    ],
)
def test_fit_refuses_bad_input(make, error, match):
    with pytest.raises(error, match=match):
        qd.fit(make())


def test_fit_refuses_too_many_bits(rows):
    with pytest.raises(ValueError, match="at most 64"):
        qd.fit(da.from_array(rows, chunks=(3000, DIM)), num_bits=65)
    with pytest.raises(OverflowError):
        qd.fit(da.from_array(rows, chunks=(3000, DIM)), num_bits=-1)


def test_stability_seeds_wrap_around_like_the_extension(client, rows):
    # seed + 1000 * run passes 2^64 for the stability runs.
    x = rows[:3000]
    params = dict(num_bits=5, seed=(1 << 64) - 1500, num_stability_seeds=3)
    result = qd.fit(da.from_array(x, chunks=(1000, DIM)), **params)
    assert_same_fit(result, in_memory(x, **params))


@pytest.mark.parametrize(
    "chunks, expected",
    [
        ((5000, 4000), (4096, 2048, 2856)),
        ((100_000, 100_000, 50_000), (98_304, 2048, 98_304, 2048, 49_296)),
        ((4096, 4096, 808), (4096, 4096, 808)),
        ((10,), (10,)),
        ((100, 100, 100), (300,)),
        ((2048, 100, 2048), (2048, 2048, 100)),
    ],
)
def test_aligned_row_chunks(chunks, expected):
    assert qd.aligned_row_chunks(chunks) == expected
    assert sum(expected) == sum(chunks)


# ---- Stage checks --------------------------------------------------------------------------


def test_stage_stubs_match_the_extension(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    repo = Path(__file__).resolve().parents[1]
    env = {**os.environ, "MYPYPATH": str(repo / "python")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(repo / "pyproject.toml"),
         "qov_native._stages"],
        cwd=tmp_path, env=env, capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def unit_rows(n, d=DIM, seed=0):
    return _stages.stage_normalise(
        np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)
    )


@pytest.mark.parametrize(
    "call, match",
    [
        (
            lambda x: _stages.stage_fold_sums(
                x, np.zeros(3, np.uint64), np.array([0], np.uint64), np.zeros((1, DIM), np.float32)
            ),
            "one entry per row",
        ),
        (
            lambda x: _stages.stage_fold_sums(
                x,
                np.zeros(len(x), np.uint64),
                np.array([2, 1], np.uint64),
                np.zeros((2, DIM), np.float32),
            ),
            "ascending",
        ),
        (
            lambda x: _stages.stage_fold_sums(
                x,
                np.zeros(len(x), np.uint64),
                np.array([0], np.uint64),
                np.zeros((1, DIM + 1), np.float32),
            ),
            "sums must be",
        ),
        (
            lambda x: _stages.stage_centroid_similarities(
                x,
                np.full(len(x), 5, np.uint64),
                np.array([4], np.uint64),
                np.zeros((1, DIM), np.float32),
            ),
            "no centroid",
        ),
        (
            lambda x: _stages.stage_hash(x, np.zeros((65, DIM), np.float32)),
            "at most 64",
        ),
        (
            lambda x: _stages.stage_hash(x, np.zeros((3, DIM - 1), np.float32)),
            "width",
        ),
        (
            lambda x: _stages.stage_isolation_scores(
                x, 0, x[:3].copy(), np.arange(2, dtype=np.uint64)
            ),
            "one item per reference row",
        ),
        (
            lambda x: _stages.stage_finish_centroids(
                np.zeros((2, DIM), np.float32), np.ones(3, np.uint64)
            ),
            "one entry per sum",
        ),
    ],
)
def test_stages_refuse_inconsistent_state(call, match):
    with pytest.raises(ValueError, match=match):
        call(unit_rows(10))


def test_fold_sums_follow_row_order_across_blocks():
    # Folding block after block gives the sums of one fold over all rows, bit for bit, and
    # leaves the given sums untouched.
    x = unit_rows(300, seed=4)
    ids = (np.arange(300) % 3).astype(np.uint64)
    keys = np.array([0, 2], np.uint64)
    zero = np.zeros((2, DIM), np.float32)
    whole = _stages.stage_fold_sums(x, ids, keys, zero)
    state = zero
    for a, b in [(0, 1), (1, 120), (120, 300)]:
        state = _stages.stage_fold_sums(x[a:b].copy(), ids[a:b].copy(), keys, state)
    assert state.tobytes() == whole.tobytes()
    assert not zero.any()
    expected = np.zeros(DIM, np.float32)
    for i in range(0, 300, 3):
        expected = expected + x[i]
    assert whole[0].tobytes() == expected.tobytes()


def test_sum_in_order_is_sequential_float32():
    # 1 + 2^-24 + 2^-24 rounds back to 1 at each step when added in order (a pairwise sum would
    # not).
    values = np.array([1.0, 2.0**-24, 2.0**-24, 2.0**-24], np.float32)
    assert _stages.stage_sum_in_order(values) == 1.0
    assert _stages.stage_sum_in_order(values[1:], 0.0) == np.float32(3 * 2.0**-24)
    assert _stages.stage_sum_in_order(values[1:], 1.0) == 1.0


# ---- Sharded containers --------------------------------------------------------------------

SHARD_ROWS = 5000


@pytest.fixture(scope="module")
def corpus():
    return clustered_embeddings(n=SHARD_ROWS, dim=DIM, clusters=10, seed=8)


def build(corpus, directory, chunks=(1200, DIM), **params):
    params = {
        "num_shards": 4,
        "sample_size": 1500,
        "quantization": "float32",
        "min_leaf_size": 64,
        **params,
    }
    return qd.build_shards(da.from_array(corpus, chunks=chunks), directory, **params)


@pytest.fixture(scope="module")
def shards(client, corpus, tmp_path_factory):
    directory = tmp_path_factory.mktemp("shards")
    build(corpus, directory)
    return directory


def queries_near(corpus, count=40, seed=2):
    rng = np.random.default_rng(seed)
    picks = corpus[rng.choice(len(corpus), count, replace=False)]
    return (picks + 0.05 * rng.standard_normal(picks.shape)).astype(np.float32)


@pytest.mark.parametrize(
    "chunks", [pytest.param((1200, DIM), id="1200s"), pytest.param((4999, DIM), id="uneven")]
)
def test_sharded_search_with_every_shard_and_leaf_equals_exact_search(
    client, corpus, tmp_path, chunks
):
    build(corpus, tmp_path / "sharded", chunks=chunks)
    collection = qd.ShardedCollection(tmp_path / "sharded")
    q = queries_near(corpus)
    ids, scores, scored = collection.search_with_candidates(q, k=10, nprobe=1 << 20)
    assert np.all(scored == SHARD_ROWS)  # every item of every shard, once

    from qov_native import PyQovSearcher, build_qov

    build_qov(tmp_path / "one.qov", corpus, quantization="float32", min_leaf_size=64)
    want_ids, want_scores, _ = PyQovSearcher.open(str(tmp_path / "one.qov")).search_batch(
        q, k=10, nprobe=1 << 20
    )
    assert np.array_equal(ids, want_ids)
    assert scores.tobytes() == want_scores.tobytes()
    # And the ranking is the brute-force one.
    unit = corpus / np.linalg.norm(corpus, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    assert np.array_equal(ids, np.argsort(-(qn @ unit.T), axis=1, kind="stable")[:, :10])


def test_shards_are_ordinary_containers_partitioning_the_rows(shards):
    from qov_native import PyQovFile

    manifest = qd.ShardedCollection(shards).manifest
    assert manifest["version"] == qd.MANIFEST_VERSION
    assert manifest["num_items"] == SHARD_ROWS
    seen = []
    offset = 0
    for entry in manifest["shards"]:
        f = PyQovFile.open(str(shards / entry["path"]))
        ids = np.load(shards / entry["ids"])
        assert ids.dtype == np.uint64
        assert f.total_items == entry["items"] == len(ids)
        assert entry["item_offset"] == offset
        offset += entry["items"]
        seen.append(ids)
    assert np.array_equal(np.sort(np.concatenate(seen)), np.arange(SHARD_ROWS, dtype=np.uint64))


def test_search_with_one_shard_per_query_stays_in_the_closest_cell(client, shards, corpus):
    collection = qd.ShardedCollection(shards)
    q = queries_near(corpus, count=20, seed=5)
    routes = collection.route(q, shards_per_query=1)
    ids, scores = collection.search(q, k=5, nprobe=1 << 20, shards_per_query=1)
    members = [set(np.load(shards / e["ids"]).tolist()) for e in collection.shards]
    for row, shard in zip(ids, routes[:, 0]):
        assert set(row[row >= 0].tolist()) <= members[shard]
    assert np.all(np.diff(scores, axis=1) <= 0)


@pytest.mark.parametrize("bad", [dict(k=0), dict(shards_per_query=0), dict(shards_per_query=5)])
def test_search_refuses_bad_arguments(client, shards, corpus, bad):
    with pytest.raises(ValueError):
        qd.ShardedCollection(shards).search(corpus[:2], **{"k": 3, **bad})


def copy_shards(source, target):
    import shutil

    shutil.copytree(source, target)
    return qd.ShardedCollection(target).manifest["shards"]


def test_missing_shard_is_named(client, shards, tmp_path):
    entries = copy_shards(shards, tmp_path / "s")
    os.remove(tmp_path / "s" / entries[2]["path"])
    with pytest.raises(FileNotFoundError, match=r"shard 2 \(.*shard-0002\.qov\) is missing"):
        qd.ShardedCollection(tmp_path / "s")


def test_truncated_shard_is_named(client, shards, tmp_path):
    entries = copy_shards(shards, tmp_path / "s")
    path = tmp_path / "s" / entries[1]["path"]
    path.write_bytes(path.read_bytes()[:-10])
    with pytest.raises(ValueError, match=r"shard 1 \(.*shard-0001\.qov\) is damaged"):
        qd.ShardedCollection(tmp_path / "s")


def test_damaged_shard_is_named_when_searched(client, shards, corpus, tmp_path):
    entries = copy_shards(shards, tmp_path / "s")
    path = tmp_path / "s" / entries[3]["path"]
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF  # same size, other contents
    path.write_bytes(bytes(data))
    collection = qd.ShardedCollection(tmp_path / "s")
    with pytest.raises(ValueError, match=r"shard 3 \(.*shard-0003\.qov\) is damaged"):
        collection.search(corpus[:3], k=3, nprobe=4)


@pytest.mark.parametrize(
    "edit, match",
    [
        (lambda m: {**m, "version": 2}, "manifest version 2 is not supported"),
        (lambda m: {k: v for k, v in m.items() if k != "version"}, "version None"),
        (lambda m: {**m, "version": True}, "version True is not supported"),
        (lambda m: {**m, "format": "other"}, "not a shard manifest"),
    ],
)
def test_manifest_of_another_version_is_refused(shards, tmp_path, edit, match):
    import json

    manifest = json.loads((shards / qd.MANIFEST_NAME).read_text())
    (tmp_path / qd.MANIFEST_NAME).write_text(json.dumps(edit(manifest)))
    with pytest.raises(ValueError, match=match):
        qd.ShardedCollection(tmp_path / qd.MANIFEST_NAME)


def copied(shards, folder):
    """A copy of the shards in `folder`, and its manifest."""
    shutil.copytree(shards, folder)
    return json.loads((folder / qd.MANIFEST_NAME).read_text())


def rewrite(folder, manifest):
    (folder / qd.MANIFEST_NAME).write_text(
        manifest if isinstance(manifest, str) else json.dumps(manifest)
    )
    return folder / qd.MANIFEST_NAME


def with_shard(manifest, index=0, drop=(), **changes):
    manifest = copy.deepcopy(manifest)
    manifest["shards"][index].update(changes)
    for field in drop:
        del manifest["shards"][index][field]
    return manifest


def with_centroid(manifest, index, row):
    manifest = copy.deepcopy(manifest)
    manifest["routing"]["centroids"][index] = row
    return manifest


@pytest.mark.parametrize(
    "edit, match",
    [
        pytest.param(lambda m: {**m, "num_items": "5000"}, "num_items must be an integer",
                     id="num-items-string"),
        pytest.param(lambda m: {**m, "num_items": -1}, "num_items must be an integer",
                     id="num-items-negative"),
        pytest.param(lambda m: {**m, "num_items": 1 << 70}, "num_items must be an integer",
                     id="num-items-huge"),
        pytest.param(lambda m: {**m, "num_items": SHARD_ROWS + 1},
                     f"the shards hold {SHARD_ROWS} items, num_items records {SHARD_ROWS + 1}",
                     id="num-items-not-the-sum"),
        pytest.param(lambda m: {**m, "embedding_dim": 0}, "embedding_dim must be an integer",
                     id="dim-zero"),
        pytest.param(lambda m: {**m, "embedding_dim": str(DIM)},
                     "embedding_dim must be an integer", id="dim-string"),
        pytest.param(lambda m: {**m, "shards": []}, "shards must be a non-empty list",
                     id="no-shards"),
        pytest.param(lambda m: {**m, "shards": {}}, "shards must be a non-empty list",
                     id="shards-object"),
        pytest.param(lambda m: {**m, "shards": [m["shards"][0], "shard-0001.qov"]},
                     "shard 1 must be an object", id="entry-string"),
        pytest.param(lambda m: with_shard(m, drop=["ids"]), "shard 0 lacks ids",
                     id="entry-without-ids"),
        pytest.param(lambda m: with_shard(m, items=-5), "items must be an integer",
                     id="items-negative"),
        pytest.param(lambda m: with_shard(m, items=1 << 40), "items must be an integer",
                     id="items-huge"),
        pytest.param(lambda m: with_shard(m, bytes="1000"), "bytes must be an integer",
                     id="bytes-string"),
        pytest.param(lambda m: with_shard(m, sha256="abc"), "sha256 must be 64",
                     id="digest-short"),
        pytest.param(lambda m: with_shard(m, 1, item_offset=0), "item_offset must be",
                     id="offset-wrong"),
        pytest.param(lambda m: with_shard(m, path="/dev/zero", bytes=0),
                     "path '/dev/zero' must be a relative path inside", id="device"),
        pytest.param(lambda m: with_shard(m, ids="/etc/passwd"), "ids '/etc/passwd' must be",
                     id="ids-absolute"),
        pytest.param(lambda m: with_shard(m, path="./shard-0000.qov"), "must be a relative path",
                     id="dot"),
        pytest.param(lambda m: with_shard(m, path="sub/../shard-0000.qov"),
                     "must be a relative path", id="dot-dot-back-inside"),
        pytest.param(lambda m: with_shard(m, path="shard-0000.qov/"), "must be a relative path",
                     id="trailing-slash"),
        pytest.param(lambda m: with_shard(m, path="..\\elsewhere\\x.qov"),
                     "must be a relative path", id="backslashes"),
        pytest.param(lambda m: with_shard(m, path=7), "path must be a string", id="path-number"),
        pytest.param(lambda m: with_shard(m, 1, path=m["shards"][0]["path"]),
                     "shards 0 and 1 both name 'shard-0000.qov'", id="same-path"),
        pytest.param(lambda m: with_shard(m, ids=m["shards"][0]["path"]),
                     "ids names the container itself", id="ids-is-the-container"),
        pytest.param(lambda m: {**m, "routing": {"centroids": m["routing"]["centroids"][:-1]}},
                     "routing centroids must be", id="centroid-missing"),
        pytest.param(lambda m: with_centroid(m, 1, [1.0] * (DIM - 1)),
                     "routing centroids must be", id="centroid-narrow"),
        pytest.param(lambda m: {**m, "routing": []}, "routing centroids must be",
                     id="routing-list"),
        pytest.param(lambda m: with_centroid(m, 2, [float("nan")] * DIM),
                     "routing centroid 2 is zero, not finite", id="centroid-nan"),
        pytest.param(lambda m: with_centroid(m, 1, [0] * DIM), "routing centroid 1 is zero",
                     id="centroid-zero"),
        pytest.param(lambda m: with_centroid(m, 0, ["1"] * DIM), "numbers only",
                     id="centroid-strings"),
        pytest.param(lambda m: with_centroid(m, 3, [10**400] * DIM), "a number too large",
                     id="centroid-huge-integer"),
        pytest.param(lambda m: "{", "is not a shard manifest", id="not-json"),
    ],
)
def test_manifest_fields_are_checked(shards, tmp_path, edit, match):
    # Every field a manifest claims is checked before it sizes or indexes anything, with one
    # message naming the manifest.
    folder = tmp_path / "s"
    path = rewrite(folder, edit(copied(shards, folder)))
    with pytest.raises(ValueError, match=match) as error:
        qd.ShardedCollection(path)
    assert str(path) in str(error.value)


def link(at, target):
    os.symlink(target, at)


# Ways a manifest can name a file outside its folder `s`, next to which `elsewhere/x.qov` is some
# file outside it (or nothing).
OUTSIDE_LAYOUTS = [
    pytest.param(lambda s, out: "../elsewhere/x.qov", id="parent"),
    pytest.param(lambda s, out: str(out), id="absolute"),
    pytest.param(lambda s, out: link(s / "in.qov", str(out)) or "in.qov", id="absolute-link"),
    pytest.param(lambda s, out: link(s / "in.qov", "../elsewhere/x.qov") or "in.qov",
                 id="relative-link"),
    pytest.param(lambda s, out: link(s / "sub", str(out.parent)) or "sub/x.qov",
                 id="folder-link"),
    pytest.param(
        lambda s, out: link(s / "a.qov", "b.qov") or link(s / "b.qov", "sub/../../elsewhere/x.qov")
        or os.mkdir(s / "sub") or "a.qov",
        id="link-chain",
    ),
]

# What lies outside: shard 0's own bytes (which a search would open), a device that never ends, a
# file whose size must not show, a link back into the folder, nothing.
OUTSIDE_TARGETS = {
    "copy": lambda s, out: shutil.copy(s / "shard-0000.qov", out),
    "device": lambda s, out: os.symlink("/dev/zero", out),
    "secret": lambda s, out: out.write_bytes(b"s" * 12345),
    "back-inside": lambda s, out: os.symlink(s / "shard-0000.qov", out),
    "nothing": lambda s, out: None,
}


@pytest.mark.parametrize("layout", OUTSIDE_LAYOUTS)
def test_shard_files_outside_the_folder_are_refused_alike(shards, tmp_path, layout):
    # Refused before anything outside is read, with one message whatever lies there: neither its
    # size nor whether it exists shows.
    messages = set()
    for name, make_target in OUTSIDE_TARGETS.items():
        root = tmp_path / name
        folder, outside = root / "s", root / "elsewhere" / "x.qov"
        manifest = copied(shards, folder)
        outside.parent.mkdir()
        make_target(folder, outside)
        path = rewrite(folder, with_shard(manifest, path=layout(folder, outside)))
        with pytest.raises(ValueError, match="shard 0") as error:
            qd.ShardedCollection(path)
        assert str(path) in str(error.value)
        assert "12345" not in str(error.value)
        messages.add(str(error.value).replace(str(root), "<root>"))
    assert len(messages) == 1, messages


@pytest.mark.parametrize(
    "arrange, error, match",
    [
        pytest.param(lambda s, m: os.mkfifo(s / "pipe.qov") or with_shard(m, path="pipe.qov"),
                     ValueError, r"shard 0 \(pipe\.qov\) is not a regular file", id="pipe"),
        pytest.param(lambda s, m: os.mkdir(s / "d.qov") or with_shard(m, path="d.qov"),
                     ValueError, r"shard 0 \(d\.qov\) is not a regular file", id="folder"),
        pytest.param(lambda s, m: link(s / "a.qov", "b.qov") or link(s / "b.qov", "a.qov")
                     or with_shard(m, path="a.qov"),
                     ValueError, "goes through more than 40 links", id="link-loop"),
        pytest.param(lambda s, m: link(s / "alias.qov", "shard-0000.qov")
                     or with_shard(m, 1, path="alias.qov", bytes=m["shards"][0]["bytes"],
                                   sha256=m["shards"][0]["sha256"]),
                     ValueError, r"shard 1 \(alias\.qov\) is the same file as the path of "
                     "shard 0", id="one-file-twice"),
        pytest.param(lambda s, m: os.remove(s / m["shards"][2]["ids"]) or m,
                     FileNotFoundError, r"shard 2 \(shard-0002\.qov\): its ids file "
                     r"\(shard-0002\.ids\.npy\) is missing", id="ids-missing"),
    ],
)
def test_shard_files_inside_the_folder_are_checked(shards, tmp_path, arrange, error, match):
    folder = tmp_path / "s"
    path = rewrite(folder, arrange(folder, copied(shards, folder)))
    with pytest.raises(error, match=match) as raised:
        qd.ShardedCollection(path)
    assert str(path) in str(raised.value)


def test_shards_in_subfolders_and_behind_links_inside_are_searched(client, shards, corpus,
                                                                    tmp_path):
    folder = tmp_path / "s"
    manifest = copied(shards, folder)
    (folder / "part").mkdir()
    first = manifest["shards"][0]
    for name in (first["path"], first["ids"]):
        os.rename(folder / name, folder / "part" / name)
    link(folder / "alias.qov", "part/../" + manifest["shards"][1]["path"])
    link(folder / "ids.npy", str(folder / manifest["shards"][1]["ids"]))
    manifest = with_shard(manifest, 0, path="part/" + first["path"], ids="part/" + first["ids"])
    manifest = with_shard(manifest, 1, path="alias.qov", ids="ids.npy")
    q = queries_near(corpus, count=10, seed=4)
    got = qd.ShardedCollection(rewrite(folder, manifest)).search(q, k=5, nprobe=4)
    want = qd.ShardedCollection(shards).search(q, k=5, nprobe=4)
    assert np.array_equal(got[0], want[0])
    assert got[1].tobytes() == want[1].tobytes()


def small_container(folder, manifest, corpus):
    from qov_native import build_qov

    build_qov(folder / "small.qov", corpus[:100], quantization="float32")
    data = (folder / "small.qov").read_bytes()
    return with_shard(manifest, path="small.qov", bytes=len(data),
                      sha256=hashlib.sha256(data).hexdigest())


def saved_ids(folder, manifest, change, save=np.save):
    path = folder / manifest["shards"][0]["ids"]
    ids = change(np.load(path))
    with open(path, "wb") as f:
        save(f, ids)
    return manifest


@pytest.mark.parametrize(
    "arrange, match",
    [
        pytest.param(lambda s, m, x: saved_ids(s, m, lambda ids: ids.astype(np.int64)),
                     r"ids file \(shard-0000\.ids\.npy\) holds int64 values", id="ids-int64"),
        pytest.param(lambda s, m, x: saved_ids(s, m, lambda ids: ids[:-1]),
                     r"not \d+ uint64 ids", id="ids-short"),
        pytest.param(lambda s, m, x: saved_ids(s, m, lambda ids: np.r_[ids[:-1], SHARD_ROWS]),
                     f"names row {SHARD_ROWS}, past the {SHARD_ROWS} input rows",
                     id="ids-past-the-rows"),
        pytest.param(lambda s, m, x: saved_ids(s, m, lambda ids: ids, save=np.savez),
                     r"ids file \(shard-0000\.ids\.npy\) is not a \.npy array", id="ids-npz"),
        pytest.param(small_container, r"shard 0 \(small\.qov\) holds 100 items of 24 values, "
                     r"the manifest records \d+ of 24", id="other-container"),
    ],
)
def test_shard_contents_are_checked_when_opened(client, shards, corpus, tmp_path, arrange, match):
    folder = tmp_path / "s"
    path = rewrite(folder, arrange(folder, copied(shards, folder), corpus))
    collection = qd.ShardedCollection(path)
    with pytest.raises(ValueError, match=match) as error:
        collection.search(corpus[:3], k=3, nprobe=4)
    assert str(path) in str(error.value)


def test_workers_refuse_a_shard_swapped_for_a_link_out(client, shards, corpus, tmp_path):
    # The workers look the files up again: a shard replaced after the manifest was read by a link
    # to a file of the same bytes outside the folder is not opened.
    folder = tmp_path / "s"
    manifest = copied(shards, folder)
    collection = qd.ShardedCollection(folder)
    shard = folder / manifest["shards"][0]["path"]
    os.rename(shard, tmp_path / "outside.qov")
    link(shard, str(tmp_path / "outside.qov"))
    with pytest.raises(ValueError, match=r"shard 0 \(shard-0000\.qov\) leads out of the "):
        collection.search(corpus[:3], k=3, nprobe=4)


def poisoned(rows, value):
    def make(q):
        q = q.copy()
        q[list(rows)] = value
        return q

    return make


@pytest.mark.parametrize(
    "make, match",
    [
        pytest.param(poisoned([3], np.nan), r"1 of 8 query rows .*\(the first is row 3\)",
                     id="nan"),
        pytest.param(poisoned([6, 2], 0.0), r"2 of 8 query rows .*\(the first is row 2\)",
                     id="zero"),
        pytest.param(poisoned([0], -np.inf), r"1 of 8 query rows .*\(the first is row 0\)",
                     id="infinity"),
        pytest.param(poisoned([7, 5], 1e30), r"2 of 8 query rows .*\(the first is row 5\)",
                     id="too-large-to-normalise"),
        pytest.param(lambda q: q[:, :-1], rf"rows of {DIM} values, .* shape \(8, {DIM - 1}\)",
                     id="narrow"),
    ],
)
def test_search_refuses_queries_without_a_direction(client, shards, corpus, make, match):
    collection = qd.ShardedCollection(shards)
    queries = make(queries_near(corpus, count=8, seed=6))
    with pytest.raises(ValueError, match=match):
        collection.search(queries, k=3, nprobe=4)
    with pytest.raises(ValueError, match=match):
        collection.route(queries)


class ExitOnFirstSearch(distributed.WorkerPlugin):
    """Ends the worker that starts the first shard search (once over the whole cluster)."""

    name = "exit-on-first-search"

    def __init__(self, marker):
        self.marker = str(marker)

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("search-shard"):
            # Created atomically: two workers starting their first searches together must not
            # both see no marker and both exit, which leaves the search without workers.
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)


def test_search_survives_a_killed_worker(own_client, shards, corpus, tmp_path):
    collection = qd.ShardedCollection(shards, client=own_client)
    q = queries_near(corpus, count=30, seed=9)
    want = collection.search(q, k=10, nprobe=3)
    marker = tmp_path / "exited"
    own_client.register_plugin(ExitOnFirstSearch(marker))
    got = collection.search(q, k=10, nprobe=3)
    assert marker.exists()
    assert np.array_equal(got[0], want[0])
    assert got[1].tobytes() == want[1].tobytes()
