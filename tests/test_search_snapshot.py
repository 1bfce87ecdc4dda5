"""A searcher reads the file it opened for its whole life.

The searcher holds the container it opened, so what it returns does not change when the path is
compacted by another handle, replaced by another container or removed, eagerly and lazily (with a
one-leaf cache, so that every search reads the file again). Its memory follows its leaf cache,
not the size of the file. A Collection's filters, deletions, field values and stored rows all
come from that same state until it is refreshed.
"""

from __future__ import annotations

import os
import shutil

import numpy as np
import pyarrow.compute as pc
import pytest

from qov_native import (
    Collection,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    encode_batch,
    write_container,
)
from qov_native.datasets import clustered_embeddings
from qov_native.footer import BuildParams, Footer, Node

F32 = np.float32
DIM = 16


@pytest.fixture(scope="module")
def corpus():
    return clustered_embeddings(n=900, dim=DIM, clusters=9, seed=21)


@pytest.fixture(scope="module")
def queries(corpus):
    rng = np.random.default_rng(22)
    return (corpus[rng.choice(len(corpus), 12)] + 0.2 * rng.standard_normal((12, DIM))).astype(F32)


def grow_and_compact(path, corpus):
    """Appends rows through another handle, then compacts: the path ends up naming a new file."""
    f = PyQovFile.open(path)
    extra = (corpus[:50] * F32(-1)).astype(F32)
    ids = np.arange(len(corpus), len(corpus) + len(extra))
    f.append_items([encode_batch(ids, extra, quantization="float32")], [len(extra)])
    before = os.stat(path).st_ino
    f.compact()
    assert os.stat(path).st_ino != before
    assert PyQovFile.open(path).num_base_batches > f.num_base_batches - 1


def replace_with_another(path, corpus):
    other = str(path) + ".other"
    build_qov(other, corpus[::-1].copy() * F32(2), num_bits=2, min_leaf_size=40, seed=9,
              quantization="float32")
    os.replace(other, path)


def remove(path, corpus):
    os.remove(path)


@pytest.mark.parametrize("change", [grow_and_compact, replace_with_another, remove])
@pytest.mark.parametrize("quantization, compression", [("float32", "none"), ("float16", "zstd")])
def test_searches_read_the_file_that_was_opened(tmp_path, corpus, queries, change, quantization,
                                                compression):
    path = str(tmp_path / "c.qov")
    build_qov(path, corpus, num_bits=3, min_leaf_size=25, seed=2, quantization=quantization,
              compression=compression)
    pristine = str(tmp_path / "pristine.qov")
    shutil.copyfile(path, pristine)
    searchers = [PyQovSearcher.open(path), PyQovSearcher.open(path, lazy=True, cache_size=1)]
    # The lazy searcher reads one leaf before the change and every other one after it.
    searchers[1].search_batch(queries[:1], k=3, nprobe=1)
    change(path, corpus)

    def search(s):
        return s.search_batch(queries, k=8, nprobe=6, return_routing=True)

    want_ids, want_scores, want_routing = search(PyQovSearcher.open(pristine))
    for s in searchers:
        ids, scores, routing = search(s)
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_array_equal(scores, want_scores)
        for key, value in want_routing.items():
            np.testing.assert_array_equal(routing[key], value)
    # The change was real: the path now holds something else, or nothing.
    if os.path.exists(path):
        assert open(path, "rb").read() != open(pristine, "rb").read()
    else:
        with pytest.raises(ValueError, match="No such file"):
            PyQovSearcher.open(path)


def resident_bytes():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    pytest.skip("no resident memory figure on this system")


def test_lazy_memory_follows_the_cache_not_the_file(tmp_path):
    """A container of 64 leaves of 750 kB each, every leaf probed by every query, through a cache
    of 4 leaves: the process keeps neither the decoded leaves nor the file's pages beyond that."""
    dim, leaves, rows = 400, 64, 470
    rng = np.random.default_rng(3)
    planes = rng.standard_normal((6, dim)).astype(F32)
    nodes = [Node(children=list(range(1, leaves + 1)), bucket_ids=list(range(leaves)),
                  hyperplanes=planes.ravel(), num_bits=6, centroid=np.zeros(dim, F32))]
    nodes += [Node(centroid=np.zeros(dim, F32), batch_index=b, num_items=rows)
              for b in range(leaves)]
    data = [encode_batch(np.arange(b * rows, (b + 1) * rows),
                         rng.standard_normal((rows, dim)).astype(F32), quantization="float32")
            for b in range(leaves)]
    footer = Footer(embedding_dim=dim, total_items=leaves * rows, nodes=nodes,
                    build_params=BuildParams(num_bits=6))
    path = str(tmp_path / "big.qov")
    write_container(path, footer, data, [rows] * leaves)
    size = os.path.getsize(path)
    del data
    queries = rng.standard_normal((4, dim)).astype(F32)

    s = PyQovSearcher.open(path, lazy=True, cache_size=4)
    s.search_batch(queries[:1], k=5, nprobe=1)
    before = resident_bytes()
    for _ in range(3):
        _, _, routing = s.search_batch(queries, k=5, nprobe=leaves, return_routing=True)
        assert (routing["candidates_scored"] == leaves * rows).all()
    grown = resident_bytes() - before
    assert s.cache_len == 4
    assert grown < size // 4, f"resident memory grew by {grown} bytes over a {size}-byte file"


# ---- A collection reads one state until it is refreshed ----------------------------------------

GROUPS = np.arange(900) % 10


def other_adds(path, corpus):
    """Another handle adds rows with field values (ids past the first handle's count)."""
    Collection.open(path).add(corpus[:200] * F32(-1), fields={"group": np.arange(200) % 10})


def other_deletes(path, corpus):
    """Another handle deletes the items the queries find first."""
    c = Collection.open(path)
    c.delete(np.unique(c.search(corpus[::90], k=3, nprobe=2).ids))


def other_reindexes(path, corpus):
    other_adds(path, corpus)
    other_deletes(path, corpus)
    Collection.open(path).compact()


def other_compacts_in_place(path, corpus):
    other_adds(path, corpus)
    other_deletes(path, corpus)
    PyQovFile.open(path).compact()


CHANGES = [other_adds, other_deletes, other_reindexes, other_compacts_in_place]


def same_collection_view(got, want, queries):
    """Everything a collection reads of its file agrees: counts, deletions, field values, stored
    rows, and searches unfiltered and under every kind of filter."""
    assert (got.n, got.fragmentation) == (want.n, want.fragmentation)
    np.testing.assert_array_equal(got.deleted_ids, want.deleted_ids)
    assert got.fields().equals(want.fields())
    live = want.fields().column("item_index").to_numpy().astype(np.int64)
    np.testing.assert_array_equal(got.get(live), want.get(live))
    for filter in (None, pc.field("group") < 3, pc.field("group") == 7, set(range(0, 1100, 3)),
                   np.arange(want.n) % 2 == 1):
        a = got.search(queries, k=8, nprobe=3, filter=filter)
        b = want.search(queries, k=8, nprobe=3, filter=filter)
        np.testing.assert_array_equal(a.ids, b.ids)
        np.testing.assert_array_equal(a.scores, b.scores)


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("mode", ["eager", "lazy"])
def test_a_collection_reads_the_state_it_opened_until_refreshed(tmp_path, corpus, queries, change,
                                                               mode):
    path = str(tmp_path / "c.qov")
    build_qov(path, corpus, num_bits=3, min_leaf_size=25, seed=2, quantization="float32",
              fields={"group": GROUPS})
    pristine = str(tmp_path / "pristine.qov")
    shutil.copyfile(path, pristine)
    options = {"mode": mode, "cache_size": 1 if mode == "lazy" else 0}
    c = Collection.open(path, **options)
    c.search(queries[:1], k=3, nprobe=1)
    change(path, corpus)
    same_collection_view(c, Collection.open(pristine, **options), queries)
    # Refreshed, every part reads the latest state.
    c.refresh()
    latest = Collection.open(path, **options)
    assert latest.n == 1100 or latest.deleted_ids.size > 0  # the change was real
    same_collection_view(c, latest, queries)
