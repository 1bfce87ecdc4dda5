"""Concurrent callers: searches and container reads run without the interpreter lock.

Eight Python threads share one searcher or collection (eager, lazy with a cache small enough to
churn, lazy with an unbounded cache), one flattened tree or one open container, and every call must
give exactly what the same call gives on a single thread.
"""

from __future__ import annotations

import threading

import numpy as np
import pytest

from qov_native import (
    Collection,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    build_tree,
    py_dense_search_batch,
)
from qov_native.datasets import clustered_embeddings

from test_search_dense import NAMES, flatten_built

F32 = np.float32
THREADS = 8
ROUNDS = 6


@pytest.fixture(scope="module")
def corpus():
    return clustered_embeddings(n=1500, dim=24, clusters=15, seed=11)


@pytest.fixture(scope="module")
def queries(corpus):
    rng = np.random.default_rng(12)
    q = corpus[rng.choice(len(corpus), 40, replace=False)]
    return (q + 0.2 * rng.standard_normal(q.shape)).astype(F32)


@pytest.fixture(scope="module")
def containers(corpus, tmp_path_factory):
    d = tmp_path_factory.mktemp("concurrent")
    paths = {}
    for quant, comp in (("float32", "none"), ("float16", "lz4")):
        path = str(d / f"{quant}-{comp}.qov")
        build_qov(path, corpus, num_bits=3, min_leaf_size=20, seed=4, quantization=quant,
                  compression=comp)
        paths[quant, comp] = path
    return paths


def run_threads(work):
    """Runs work(t) on THREADS threads started together; returns their results in thread order
    and re-raises the first failure."""
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    failures = []

    def body(t):
        try:
            barrier.wait()
            results[t] = work(t)
        except BaseException as e:  # handed to the main thread
            failures.append(e)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    if failures:
        raise failures[0]
    return results


# Each thread searches with its own arguments, so the calls in flight differ from one another.
CALLS = [
    {"k": 10, "nprobe": 3},
    {"k": 5, "nprobe": 9},
    {"k": 20, "adaptive": True, "min_probes": 2, "max_probes": 7},
    {"k": 1, "nprobe": 40},
]


@pytest.mark.parametrize("storage", [("float32", "none"), ("float16", "lz4")])
@pytest.mark.parametrize("lazy, cache_size", [(False, 0), (True, 2), (True, 0)])
def test_threads_sharing_a_searcher_match_one_thread(containers, queries, storage, lazy,
                                                     cache_size):
    s = PyQovSearcher.open(containers[storage], lazy=lazy, cache_size=cache_size)
    expected = [s.search_batch(queries, return_routing=True, **kw) for kw in CALLS]

    def work(t):
        got = []
        for r in range(ROUNDS):
            c = (t + r) % len(CALLS)
            got.append((c, s.search_batch(queries, return_routing=True, **CALLS[c])))
        return got

    for got in run_threads(work):
        for c, (ids, scores, routing) in got:
            want_ids, want_scores, want_routing = expected[c]
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_array_equal(scores, want_scores)
            for key, value in want_routing.items():
                np.testing.assert_array_equal(routing[key], value)
    if lazy and cache_size:
        assert 0 < s.cache_len <= cache_size


def test_searches_interleaved_with_reads_of_the_container(containers, queries):
    path = containers["float32", "none"]
    s = PyQovSearcher.open(path, lazy=True, cache_size=3)
    f = PyQovFile.open(path)
    batches = [f.read_base_batch(b) for b in range(f.num_base_batches)]
    expected = s.search_batch(queries, k=7, nprobe=5)

    def work(t):
        if t % 2 == 0:
            return [s.search_batch(queries, k=7, nprobe=5) for _ in range(ROUNDS)]
        order = np.random.default_rng(t).permutation(len(batches))
        return [(int(b), f.read_base_batch(int(b))) for b in order]

    for t, got in enumerate(run_threads(work)):
        if t % 2 == 0:
            for ids, scores, _ in got:
                np.testing.assert_array_equal(ids, expected[0])
                np.testing.assert_array_equal(scores, expected[1])
        else:
            assert len(got) == len(batches)
            for b, data in got:
                assert data == batches[b]


def test_concurrent_reads_of_one_file_each_get_their_own_answer(containers):
    """A read refused in one thread raises there and leaves the reads of the others intact."""
    f = PyQovFile.open(containers["float32", "none"])
    n = f.num_base_batches

    def work(t):
        out = []
        for b in range(n + 1):
            try:
                out.append(len(f.read_base_batch(b)))
            except IndexError:
                out.append(None)
        return out

    want = [len(f.read_base_batch(b)) for b in range(n)] + [None]
    assert run_threads(work) == [want] * THREADS


def test_threads_sharing_a_flattened_tree_match_one_thread(corpus, queries):
    flat = flatten_built(build_tree(corpus, num_bits=3, min_leaf_size=20, seed=6))
    arrays = [flat[name] for name in NAMES]

    def search(nprobe):
        return py_dense_search_batch(*arrays, corpus, queries, 10, nprobe)

    expected = {nprobe: search(nprobe) for nprobe in (2, 6)}

    def work(t):
        return [(nprobe, search(nprobe)) for nprobe in ((2, 6) if t % 2 else (6, 2))] * 3

    for got in run_threads(work):
        for nprobe, (ids, scores) in got:
            np.testing.assert_array_equal(ids, expected[nprobe][0])
            np.testing.assert_array_equal(scores, expected[nprobe][1])


@pytest.mark.parametrize("mode, scoring, cache_size", [("eager", "exact", 0), ("eager", "int8", 0),
                                                       ("lazy", "exact", 2)])
def test_threads_sharing_a_collection_match_one_thread(containers, queries, mode, scoring,
                                                       cache_size):
    c = Collection.open(containers["float32", "none"], mode=mode, scoring=scoring,
                        cache_size=cache_size)
    expected = [c.search(queries, k=kw["k"], nprobe=kw.get("nprobe", 256), num_threads=1)
                for kw in CALLS]

    def work(t):
        got = []
        for r in range(ROUNDS):
            i = (t + r) % len(CALLS)
            got.append((i, c.search(queries, k=CALLS[i]["k"], nprobe=CALLS[i].get("nprobe", 256),
                                    num_threads=1 + t % 2)))
        return got

    for got in run_threads(work):
        for i, result in got:
            np.testing.assert_array_equal(result.ids, expected[i].ids)
            np.testing.assert_array_equal(result.scores, expected[i].scores)
