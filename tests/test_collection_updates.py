"""Collection over a changing file: added rows, deletions, re-indexing, filtered search and the
figures that describe them.

Expected results come from a model of what the file holds (every id's stored row, whether it is
live, its field values) kept in step with the calls, scored with the searcher's own arithmetic
(rows and queries normalised in float32 with ordered sums, the eight-lane dot product), so exact
scores compare bit for bit.
"""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

from qov_native import (
    Collection,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    decode_batch,
    encode_field_batch,
    updates,
)
from qov_native.checksums import KEY as CHECKSUM_KEY
from qov_native.datasets import clustered_embeddings
from qov_native.footer import read_footer
from qov_native.verify import verify_container

from conftest import ordered_sum

F32 = np.float32
DIM = 20  # two blocks of eight lanes and a tail of four
N = 2000
M = 300
EVERY_LEAF = 10**6

CORPUS = clustered_embeddings(n=N, dim=DIM, clusters=12, seed=5)
COLOURS = np.array(["red", "green", "blue", "grey"])
BUILD_FIELDS = {"group": np.arange(N) % 40, "colour": COLOURS[np.arange(N) % 4]}
# Added rows: other clusters, stored at assorted lengths (scores are cosines of the stored rows).
ADDED = (
    clustered_embeddings(n=M, dim=DIM, clusters=3, seed=77)
    * np.linspace(0.5, 3.0, M, dtype=F32)[:, None]
).astype(F32)
ADDED_FIELDS = {"group": 1000 + np.arange(M), "colour": ["new"] * M}
MORE = (clustered_embeddings(n=120, dim=DIM, clusters=2, seed=78) * F32(1.5)).astype(F32)

# Queries near some corpus rows and near some added rows; half of each kind get deleted.
RNG = np.random.default_rng(9)
ROUTED_SOURCES = RNG.choice(N, 24, replace=False)
ADDED_SOURCES = RNG.choice(M, 12, replace=False)
QUERIES = np.concatenate([CORPUS[ROUTED_SOURCES], ADDED[ADDED_SOURCES] / 2]).astype(F32)
QUERIES = (QUERIES + F32(0.05) * RNG.standard_normal(QUERIES.shape).astype(F32)).astype(F32)
ROUTED_VICTIMS = ROUTED_SOURCES[::2].tolist() + [1, 2, 3]
ADDED_VICTIMS = (N + ADDED_SOURCES[::2]).tolist()

MODES = [("eager", "exact"), ("lazy", "exact"), ("eager", "int8")]
MODE_IDS = ["eager", "lazy", "int8"]
EXACT_MODES = MODES[:2]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def assert_same_bits(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()


def unit_rows(rows):
    """Stored rows as the searcher normalises them: each value times 1 / |row| when
    |row| > 1e-12."""
    norms = np.sqrt(ordered_sum(rows * rows, axis=1))
    factor = np.where(norms > F32(1e-12), F32(1) / norms, F32(1)).astype(F32)
    return rows * factor[:, None]


def unit_queries(queries):
    """Queries as the searcher normalises them: x / (|x| + 1e-12)."""
    norms = np.sqrt(ordered_sum(queries * queries, axis=1)) + F32(1e-12)
    return queries / norms[:, None]


def lane_dots(rows, queries):
    """(queries, rows) dot products in the searcher's order: eight lane sums over the blocks of
    eight, the lanes added in order, then the tail values one by one."""
    m = rows.shape[1]
    m8 = m - m % 8
    acc = np.zeros((len(queries), len(rows), 8), F32)
    for t in range(0, m8, 8):
        acc = acc + queries[:, None, t : t + 8] * rows[None, :, t : t + 8]
    s = acc[..., 0]
    for j in range(1, 8):
        s = s + acc[..., j]
    for e in range(m8, m):
        s = s + queries[:, None, e] * rows[None, :, e]
    return s


class Model:
    """What the file should hold: each id's stored row, which ids are live, and field values."""

    def __init__(self, rows, fields, quantization):
        self.quantization = quantization
        self.rows = self.stored(rows)
        self.live = np.ones(len(rows), bool)
        self.fields = {name: list(values) for name, values in fields.items()}

    def stored(self, rows):
        rows = np.asarray(rows, F32)
        return rows.astype(np.float16).astype(F32) if self.quantization == "float16" else rows

    @property
    def n(self):
        return len(self.rows)

    @property
    def live_ids(self):
        return np.flatnonzero(self.live)

    def added(self, rows, fields):
        m = len(rows)
        for name in set(self.fields) | set(fields or {}):
            old = self.fields.setdefault(name, [None] * self.n)
            new = (fields or {}).get(name)
            old += [None] * m if new is None else list(new)
        self.rows = np.concatenate([self.rows, self.stored(rows)])
        self.live = np.concatenate([self.live, np.ones(m, bool)])

    def scores(self, queries):
        """Every id's exact score for each query."""
        queries = np.atleast_2d(np.asarray(queries, F32))
        return lane_dots(unit_rows(self.rows), unit_queries(queries))

    def passing(self, allowed=None):
        ok = self.live.copy()
        if allowed is not None:
            ok &= allowed
        return ok


class Setup:
    """A private copy of a template container, with its model; calls go through here so that
    the model follows them."""

    def __init__(self, template, directory, quantization):
        (directory / "live").mkdir()
        self.path = str(directory / "live" / "c.qov")
        shutil.copyfile(template, self.path)
        self.model = Model(CORPUS, BUILD_FIELDS, quantization)

    def open(self, mode="eager", scoring="exact", **kwargs):
        return Collection.open(self.path, mode=mode, scoring=scoring, **kwargs)

    def add(self, c, rows, fields=None):
        first = self.model.n
        ids = c.add(rows, fields=fields)
        assert ids.dtype == np.int64
        np.testing.assert_array_equal(ids, np.arange(first, first + len(rows)))
        self.model.added(rows, fields)
        return ids

    def delete(self, c, ids):
        fresh = np.setdiff1d(np.asarray(ids), np.flatnonzero(~self.model.live))
        assert c.delete(ids) == len(np.unique(fresh))
        self.model.live[np.asarray(ids, np.int64)] = False


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    out = {}
    for quantization in ("float32", "float16"):
        path = tmp_path_factory.mktemp(quantization) / "c.qov"
        build_qov(path, CORPUS, num_bits=3, min_leaf_size=40, seed=4,
                  quantization=quantization, fields=BUILD_FIELDS)
        out[quantization] = path
    return out


@pytest.fixture
def fresh(templates, tmp_path):
    return Setup(templates["float32"], tmp_path, "float32")


def plain(value):
    """A model's field value as pyarrow gives it back."""
    return value.item() if isinstance(value, np.generic) else value


def check_results(got, model, queries, allowed=None):
    """`got` (ids, scores, ...) from any searcher: every returned id passes (live and allowed),
    appears once and carries its exact score, best first; -1 only with -inf, after every result.
    Returns the score table."""
    table = model.scores(queries)
    ok = model.passing(allowed)
    for row, (ids, scores) in enumerate(zip(np.atleast_2d(got[0]), np.atleast_2d(got[1]))):
        real = ids >= 0
        assert (np.diff(real.astype(int)) <= 0).all()
        assert (scores[~real] == -np.inf).all()
        kept = ids[real]
        assert ok[kept].all(), sorted(set(kept[~ok[kept]].tolist()))
        assert len(set(kept.tolist())) == len(kept)
        assert_same_bits(scores[real], table[row, kept])
        assert (np.diff(scores[real]) <= 0).all()
    return table


def check_exact_top_k(got, model, queries, k, allowed=None):
    """The results are an exact top-k over the passing items (ids may differ only among equal
    scores)."""
    table = check_results(got, model, queries, allowed)
    masked = np.where(model.passing(allowed), table, F32(-np.inf))
    expected = -np.sort(-masked, axis=1)[:, :k]
    if expected.shape[1] < k:
        expected = np.pad(expected, ((0, 0), (0, k - expected.shape[1])),
                          constant_values=-np.inf)
    assert_same_bits(np.atleast_2d(got[1]), expected.astype(F32))


# ---- Changes seen by the search ----------------------------------------------------------------


def added(s, c):
    s.add(c, ADDED, ADDED_FIELDS)


def added_twice(s, c):
    s.add(c, ADDED[:170], {"group": ADDED_FIELDS["group"][:170]})
    s.add(c, ADDED[170:])


def deleted(s, c):
    added(s, c)
    s.delete(c, ROUTED_VICTIMS + ADDED_VICTIMS)


def compacted_in_place(s, c):
    deleted(s, c)
    c.compact(reindex=False)


def reindexed(s, c):
    deleted(s, c)
    c.compact()


def reindexed_and_changed(s, c):
    reindexed(s, c)
    new = s.add(c, MORE)
    s.delete(c, [int(new[0]), int(new[5]), N + 1, 10, 11])
    c.compact(reindex=False)
    s.delete(c, [int(new[7]), 12])


STATES = [added, added_twice, deleted, compacted_in_place, reindexed, reindexed_and_changed]


@pytest.mark.parametrize("state", STATES, ids=[f.__name__ for f in STATES])
@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_probing_every_leaf_is_an_exact_search_over_the_live_items(fresh, state, mode, scoring):
    c = fresh.open(mode, scoring)
    state(fresh, c)
    for handle in (c, fresh.open(mode, scoring)):  # the changed handle and a new one agree
        got = handle.search(QUERIES, k=25, nprobe=EVERY_LEAF)
        if scoring == "exact":
            check_exact_top_k(got, fresh.model, QUERIES, 25)
        else:
            # Compressed scoring may miss an item, never return a wrong score or a dead id.
            check_results(got, fresh.model, QUERIES)
            assert (got.ids >= 0).all()
    assert c.n == fresh.model.n


@pytest.mark.parametrize("mode", ["eager", "lazy"])
def test_a_float16_container_scores_added_rows_as_stored(templates, tmp_path, mode):
    s = Setup(templates["float16"], tmp_path, "float16")
    c = s.open(mode)
    deleted(s, c)
    check_exact_top_k(c.search(QUERIES, k=20, nprobe=EVERY_LEAF), s.model, QUERIES, 20)
    # Stored as the file stores rows: rounded to float16.
    assert_same_bits(c.get(N + np.arange(5)), ADDED[:5].astype(np.float16).astype(F32))


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_added_rows_are_found_at_once_by_their_own_vectors(fresh, mode, scoring):
    c = fresh.open(mode, scoring)
    before = c.search(ADDED, k=5, nprobe=1, return_routing=True)
    ids = fresh.add(c, ADDED, ADDED_FIELDS)
    got = c.search(ADDED, k=5, nprobe=1, return_routing=True)
    np.testing.assert_array_equal(got.ids[:, 0], ids)
    check_results(got, fresh.model, ADDED)
    # Routing is as before; every added row is scored once more for every query.
    assert_same_bits(got.routing.leaves_probed, before.routing.leaves_probed)
    assert_same_bits(got.routing.candidates_scored, before.routing.candidates_scored + M)
    # A collection opened afresh sees the same file.
    again = fresh.open(mode, scoring).search(ADDED, k=5, nprobe=1)
    assert_same_bits(again.ids, got.ids)
    assert_same_bits(again.scores, got.scores)


@pytest.mark.parametrize("then", ["as added", "compacted in place"])
@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_equal_scores_rank_routed_leaves_first_then_other_rows_in_file_order(
    fresh, mode, scoring, then
):
    c = fresh.open(mode, scoring)
    fresh.add(c, CORPUS[[7, 7]])
    fresh.add(c, CORPUS[[7]])
    if then == "compacted in place":
        c.compact(reindex=False)
    got = c.search(CORPUS[7], k=5, nprobe=EVERY_LEAF)
    assert got.ids[:4].tolist() == [7, N, N + 1, N + 2]
    assert len(set(got.scores[:4].tolist())) == 1 and got.scores[4] < got.scores[0]


def test_the_changed_file_stays_readable_by_pyqovfile_and_pyqovsearcher(fresh):
    unchanged = PyQovSearcher.open(fresh.path).search_batch(QUERIES, k=10, nprobe=4)
    base_batches = PyQovFile.open(fresh.path).num_base_batches
    c = fresh.open()
    fresh.add(c, ADDED[:100], {"group": ADDED_FIELDS["group"][:100]})
    fresh.add(c, ADDED[100:])
    c.delete(ADDED_VICTIMS)
    f = PyQovFile.open(fresh.path)
    assert (f.total_items, f.num_base_batches) == (N + M, base_batches)
    assert f.field_layer_names == ["group", "colour", "group", "qov.deleted"]
    stored = [decode_batch(f.read_overflow_batch(b)) for b in range(f.num_overflow_batches)]
    np.testing.assert_array_equal(np.concatenate([ids for ids, _ in stored]), N + np.arange(M))
    assert_same_bits(np.concatenate([rows for _, rows in stored]), ADDED)
    # PyQovSearcher reads the leaves only: its results have not moved.
    for lazy in (False, True):
        got = PyQovSearcher.open(fresh.path, lazy=lazy).search_batch(QUERIES, k=10, nprobe=4)
        assert_same_bits(got[0], unchanged[0])
        assert_same_bits(got[1], unchanged[1])


def test_get_returns_the_stored_rows_of_live_items(fresh):
    c = fresh.open()
    fresh.add(c, ADDED)
    order = [N + 3, 0, 17, N + M - 1, 17]
    assert_same_bits(c.get(order), fresh.model.rows[order])
    assert_same_bits(c.get(np.array(order)), fresh.model.rows[order])
    assert_same_bits(c.get(N + 4), ADDED[4])
    assert_same_bits(c.get(np.int64(5)), CORPUS[5])
    c.delete([17, N + 3])
    for bad in ([17], [0, N + 3], [N + M], [-1], N + M + 5):
        with pytest.raises(KeyError, match="no live item with id"):
            c.get(bad)


@pytest.mark.parametrize(
    "rows, fields, error, message",
    [
        (ADDED.astype(np.int32), None, TypeError, "floating-point array, got dtype int32"),
        (ADDED[:, :-1], None, ValueError, f"rows have {DIM - 1} values, expected {DIM}"),
        (np.where(np.arange(DIM) == 3, np.nan, ADDED[:4]), None, ValueError, "4 of 4 rows hold"),
        (np.where(np.arange(4)[:, None] == 2, np.inf, ADDED[:4]), None, ValueError,
         "1 of 4 rows hold NaN or infinite"),
        (np.zeros((0, DIM), F32), None, ValueError, "no rows"),
        (ADDED[:5], {"group": [1, 2, 3]}, ValueError, "has 3 values for 5 rows"),
        (ADDED[:5], {"": [1] * 5}, ValueError, "field names must be non-empty strings, got ''"),
        (ADDED[:5], {3: [1] * 5}, ValueError, "field names must be non-empty strings, got 3"),
        # Names the container's own columns and layers take.
        *[(ADDED[:5], {"colour": ["x"] * 5, name: [1] * 5}, ValueError,
           f"field name '{name}' is reserved: item_index, embedding and names starting with "
           "'qov.' belong to the container's own columns and layers")
          for name in ("item_index", "embedding", "qov.deleted", "qov.retired", "qov.mine")],
        # A field keeps its type: values that do not convert to it without loss.
        (ADDED[:5], {"group": [str(i) for i in range(5)]}, ValueError,
         "field 'group' holds int64 values in the container; the values given are string, "
         "which do not convert to int64 without loss"),
        (ADDED[:5], {"group": np.linspace(0, 2, 5)}, ValueError,
         "the values given are double, which do not convert to int64"),
        (ADDED[:5], {"colour": np.arange(5)}, ValueError,
         "field 'colour' holds string values in the container; the values given are int64"),
        (ADDED[:5], {"group": np.array([1, 2, 3, 4, 2**63], np.uint64)}, ValueError,
         r"field 'group' holds int64 values in the container; the values given \(uint64\) do "
         "not all fit in int64"),
    ],
    ids=["integers", "narrow", "nan", "inf", "empty", "short field", "unnamed", "not a string",
         "item_index", "embedding", "qov.deleted", "qov.retired", "qov prefix", "string into int",
         "float into int", "int into string", "beyond int64"],
)
def test_refused_additions_write_nothing(fresh, rows, fields, error, message):
    c = fresh.open()
    before = read(fresh.path)
    with pytest.raises(error, match=message):
        c.add(rows, fields=fields)
    assert read(fresh.path) == before and c.n == N
    assert c.search(CORPUS[0], k=1).ids[0] == 0


@pytest.mark.parametrize(
    "quantization, value, message",
    [
        # Beyond float32: infinite once cast, which the input check itself refuses.
        ("float32", 1e300, "2 of 3 rows hold NaN or infinite values as float32"),
        ("float16", 1e5, "2 rows hold values beyond the range of float16"),
    ],
)
def test_rows_beyond_the_stored_type_are_refused(templates, tmp_path, quantization, value,
                                                 message):
    s = Setup(templates[quantization], tmp_path, quantization)
    c = s.open()
    before = read(s.path)
    rows = np.full((3, DIM), 0.5)
    rows[1:, 4] = value  # finite as given, infinite once stored
    with pytest.raises(ValueError, match=message):
        c.add(rows)
    assert read(s.path) == before


@pytest.mark.parametrize("version", [1, 3])
def test_read_only_formats_refuse_every_change(tmp_path, version):
    path = tmp_path / "c.qov"
    build_qov(path, CORPUS[:300], min_leaf_size=40, seed=4, format_version=version)
    before = read(path)
    c = Collection.open(path)
    for change in (lambda: c.add(ADDED[:2]), lambda: c.delete([1]), c.compact,
                   lambda: c.compact(reindex=False)):
        with pytest.raises((OSError, ValueError), match=f"QOV{version} file is read-only"):
            change()
    assert read(path) == before and os.listdir(tmp_path) == ["c.qov"]
    assert c.search(CORPUS[1], k=1, filter=[1]).ids.tolist() == [1]


# ---- Deletions ---------------------------------------------------------------------------------


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_deleted_items_are_never_returned(fresh, mode, scoring):
    c = fresh.open(mode, scoring)
    fresh.add(c, ADDED)
    sources = np.concatenate([CORPUS[ROUTED_SOURCES], ADDED[ADDED_SOURCES]])
    first = c.search(sources, k=3, nprobe=2)
    victims = np.unique(first.ids)  # the best items of routed and added queries alike
    assert (victims < N).any() and (victims >= N).any()
    fresh.delete(c, victims)
    for handle in (c, fresh.open(mode, scoring)):
        for nprobe in (1, 2, EVERY_LEAF):
            got = handle.search(sources, k=10, nprobe=nprobe)
            assert not np.isin(got.ids, victims).any()
            assert (got.ids >= 0).all()  # probing goes on past the deleted items
            check_results(got, fresh.model, sources)
        only_victims = handle.search(sources, k=4, filter=victims)
        assert (only_victims.ids == -1).all() and (only_victims.scores == -np.inf).all()
    assert c.deleted_ids.tolist() == victims.tolist()


def test_delete_counts_new_deletions_and_refuses_unknown_ids(fresh):
    c = fresh.open()
    fresh.add(c, ADDED)
    assert c.delete([3, 5, N + 1]) == 3
    assert c.delete([5, 6]) == 1
    assert c.delete(5) == 0  # deleting again changes nothing
    assert c.delete(np.array([6, 6, 3], np.uint32)) == 0
    assert c.delete([]) == 0
    layers = PyQovFile.open(fresh.path).field_layer_names
    assert layers.count("qov.deleted") == 2  # one layer per call that deleted something
    before = read(fresh.path)
    for bad, named in (
        ([N + M], N + M),
        ([7, N + M + 10], N + M + 10),
        ([-1], -1),
        (np.array([7, 1 << 40]), 1 << 40),
        ([(1 << 64) - 1], (1 << 64) - 1),  # named as given, not as the -1 of an int64 cast
    ):
        with pytest.raises(KeyError, match=f"no item with id {named} "):
            c.delete(bad)
    with pytest.raises(TypeError, match="ids must be integers"):
        c.delete([7.0])
    assert read(fresh.path) == before
    assert c.deleted_ids.tolist() == [3, 5, 6, N + 1]
    assert c.deleted_ids.dtype == np.int64
    c.get(7)  # never deleted by the refused calls


# ---- Re-indexing -------------------------------------------------------------------------------


def leaf_layers(path, name):
    """For each base batch, the item ids of that batch and of layer `name`'s batch beside it."""
    f = PyQovFile.open(path)
    footer = read_footer(path)
    index = [i for i, layer in enumerate(footer.field_layers) if layer.name == name]
    assert len(index) == 1
    out = []
    for b in range(f.num_base_batches):
        ids, _ = decode_batch(f.read_base_batch(b))
        table = pa.ipc.open_stream(f.read_field_layer_batch(index[0], b)).read_all()
        out.append((ids, table))
    return out


@pytest.mark.parametrize("mode", ["eager", "lazy"])
def test_reindexing_keeps_ids_rows_and_fields_and_drops_deleted_rows(fresh, mode):
    c = fresh.open(mode)
    deleted(fresh, c)
    live = fresh.model.live_ids
    dead = np.flatnonzero(~fresh.model.live)
    rows, fields = c.get(live), c.fields()
    PyQovFile.open(fresh.path).update_metadata({"owner": "tests"})
    metadata = PyQovFile.open(fresh.path).metadata
    c.compact()
    f = PyQovFile.open(fresh.path)
    # The checksum record is the new file's own; every other entry is carried over.
    after = f.metadata
    assert after.pop(CHECKSUM_KEY) != metadata.pop(CHECKSUM_KEY)
    assert after == metadata and after["owner"] == "tests"
    assert (f.total_items, f.num_overflow_batches, c.n) == (N + M, 0, N + M)
    layers = f.field_layer_names
    assert layers.count("qov.retired") == 1 and "qov.deleted" not in layers
    items = updates.read_items(fresh.path)
    assert_same_bits(items.ids.astype(np.int64), live)  # deleted rows are gone from the file
    assert_same_bits(c.get(live), rows)
    assert c.fields().equals(fields)
    assert c.fragmentation == 0.0 and c.deleted_ids.size == 0
    for i in dead[[0, -1]]:
        with pytest.raises(KeyError):
            c.get(int(i))
    assert c.delete(dead) == 0
    # Field values travel with their rows: each leaf's field batch lists the leaf's items.
    for name in ("group", "colour"):
        for ids, table in leaf_layers(fresh.path, name):
            assert table.column("item_index").to_numpy().tolist() == ids.tolist()
            expected = [plain(fresh.model.fields[name][i]) for i in ids]
            assert table.column(name).to_pylist() == expected
    # The added rows are in leaves now: PyQovSearcher finds them.
    leaves_only = PyQovSearcher.open(fresh.path, lazy=mode == "lazy")
    got = leaves_only.search_batch(QUERIES, k=25, nprobe=EVERY_LEAF)
    check_exact_top_k(got, fresh.model, QUERIES, 25)
    live_added = [i for i in ADDED_SOURCES + N if fresh.model.live[i]]
    got = leaves_only.search_batch(fresh.model.rows[live_added], k=1, nprobe=4)[0]
    assert got[:, 0].tolist() == live_added
    # Ids are never issued twice: the next rows follow the old last id.
    fresh.add(c, MORE[:4])


def test_reindexing_a_file_whose_items_are_all_deleted(fresh):
    c = fresh.open()
    fresh.add(c, ADDED[:10])
    fresh.delete(c, range(N + 10))
    c.compact()
    got = c.search(QUERIES, k=3, nprobe=EVERY_LEAF)
    assert (got.ids == -1).all() and (got.scores == -np.inf).all()
    assert c.fields().num_rows == 0 and c.n == N + 10 and c.fragmentation == 0.0
    fresh.add(c, MORE[:3])
    check_exact_top_k(c.search(MORE[:3], k=5, nprobe=1), fresh.model, MORE[:3], 5)
    c.compact()
    check_exact_top_k(c.search(MORE[:3], k=5, nprobe=1), fresh.model, MORE[:3], 5)


def test_reindexing_again_keeps_every_retired_id(fresh):
    c = fresh.open()
    deleted(fresh, c)
    c.compact()
    first = np.flatnonzero(~fresh.model.live)
    second = fresh.model.live_ids[[0, 10, -1]]
    fresh.delete(c, second)
    c.compact()
    assert PyQovFile.open(fresh.path).field_layer_names.count("qov.retired") == 1
    gone = np.union1d(first, second)
    assert c.delete(gone) == 0 and c.deleted_ids.size == 0
    for i in gone[[0, len(gone) // 2, -1]]:
        with pytest.raises(KeyError):
            c.get(int(i))
    check_exact_top_k(c.search(QUERIES, k=20, nprobe=EVERY_LEAF), fresh.model, QUERIES, 20)
    fresh.add(c, MORE[:2])


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_reindexing_keeps_the_permission_bits(fresh, mode):
    c = fresh.open()
    fresh.add(c, ADDED[:20])
    os.chmod(fresh.path, mode)
    c.compact()
    assert stat.S_IMODE(os.stat(fresh.path).st_mode) == mode
    assert PyQovFile.open(fresh.path).num_overflow_batches == 0


def test_reindexing_through_a_symbolic_link_replaces_the_file_it_names(fresh, tmp_path):
    link = tmp_path / "link.qov"
    os.symlink(fresh.path, link)
    c = Collection.open(link)
    fresh.add(c, ADDED[:20])
    c.compact()
    assert os.path.islink(link) and os.path.realpath(link) == os.path.realpath(fresh.path)
    assert PyQovFile.open(fresh.path).num_overflow_batches == 0
    assert c.fragmentation == 0.0
    check_exact_top_k(c.search(QUERIES, k=10, nprobe=EVERY_LEAF), fresh.model, QUERIES, 10)


def other_writer(s, how):
    """A change another handle makes (kept in the model): appends, or a metadata update."""
    other = s.open()
    if how in ("add", "add and delete"):
        s.add(other, MORE[:40], {"group": 5000 + np.arange(40), "colour": ["late"] * 40})
        s.add(other, MORE[40:50], {"group": np.arange(10, dtype=np.int32)})
    if how in ("delete", "add and delete"):
        s.delete(other, [0, 4, N + 2, N + M - 1] + ([N + M + 3] if how != "delete" else []))
    if how == "metadata":
        PyQovFile.open(s.path).update_metadata({"other": "writer"})


@pytest.mark.parametrize("how", ["add", "delete", "add and delete", "metadata"])
@pytest.mark.parametrize("hook", ["build_tree", "write_container"])
def test_changes_made_during_reindexing_are_kept(fresh, monkeypatch, hook, how):
    """Another writer adds rows with fields, deletes items or updates the metadata while the
    file is re-indexed: the re-indexed file holds its changes too (added rows outside the tree,
    scored exactly; deleted items never returned), and is renamed over the container."""
    c = fresh.open()
    deleted(fresh, c)
    real = getattr(updates, hook)

    def changing(*args, **kwargs):
        other_writer(fresh, how)
        return real(*args, **kwargs)

    monkeypatch.setattr(updates, hook, changing)
    before = os.stat(fresh.path).st_ino
    c.compact()
    assert os.stat(fresh.path).st_ino != before
    assert os.listdir(os.path.dirname(fresh.path)) == ["c.qov"]
    f = PyQovFile.open(fresh.path)
    assert "qov.retired" in f.field_layer_names
    assert f.num_overflow_batches == (2 if "add" in how else 0)
    assert (f.metadata.get("other") == "writer") == (how == "metadata")
    model = fresh.model
    for handle in (c, fresh.open(), fresh.open("lazy")):
        assert handle.n == model.n
        live = model.live_ids
        assert_same_bits(handle.get(live), model.rows[live])
        check_exact_top_k(handle.search(QUERIES, k=10, nprobe=EVERY_LEAF), model, QUERIES, 10)
        table = handle.fields()
        assert table.column("item_index").to_numpy().tolist() == live.tolist()
        for name in ("group", "colour"):
            assert table.column(name).to_pylist() == [plain(model.fields[name][i]) for i in live]
    assert verify_container(fresh.path).sound
    # The rows added meanwhile are placed in leaves by the next re-indexing.
    monkeypatch.undo()
    c.compact()
    assert PyQovFile.open(fresh.path).num_overflow_batches == 0
    check_exact_top_k(c.search(QUERIES, k=10, nprobe=EVERY_LEAF), model, QUERIES, 10)


def test_field_values_follow_their_rows_when_another_writer_comes_between(fresh, monkeypatch):
    """Rows are written before their field values: when another writer adds rows in between,
    the values are written again on the new state, to the ids the rows got."""
    c = fresh.open()
    real = updates.encode_field_batch
    calls = []

    def encoding(*args, **kwargs):
        calls.append(args[1])
        if len(calls) == 1:
            monkeypatch.setattr(updates, "encode_field_batch", real)
            updates.add_rows(fresh.path, MORE[:10], {"group": np.full(10, -7)})
            monkeypatch.setattr(updates, "encode_field_batch", encoding)
        return real(*args, **kwargs)

    monkeypatch.setattr(updates, "encode_field_batch", encoding)
    ids = c.add(ADDED[:20], fields={"group": np.arange(20), "colour": ["x"] * 20})
    assert calls == ["group", "group", "colour"]  # written again after the other addition
    assert ids.tolist() == list(range(N, N + 20)) and c.n == N + 30
    table = c.fields().filter(pc.field("item_index") >= N)
    assert table.column("group").to_pylist() == list(range(20)) + [-7] * 10
    assert table.column("colour").to_pylist() == ["x"] * 20 + [None] * 10
    assert_same_bits(c.get(ids), ADDED[:20])
    assert verify_container(fresh.path).sound


def replace_file(path):
    """Another compaction: the same bytes under another inode."""
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)


@pytest.mark.parametrize("times, done", [(1, True), (updates.REINDEX_ATTEMPTS, False)])
def test_a_file_replaced_during_reindexing_is_reindexed_again(fresh, monkeypatch, times, done):
    c = fresh.open()
    deleted(fresh, c)
    seen = []
    real = updates.build_tree

    def replacing(*args, **kwargs):
        if len(seen) < times:
            replace_file(fresh.path)
        seen.append(read(fresh.path))
        return real(*args, **kwargs)

    monkeypatch.setattr(updates, "build_tree", replacing)
    if done:
        c.compact()
        assert len(seen) == 2 and PyQovFile.open(fresh.path).num_overflow_batches == 0
    else:
        with pytest.raises(OSError, match=f"replaced by another compaction or re-indexing each "
                           f"of the {times} times it was re-indexed; nothing replaced"):
            c.compact()
        assert len(seen) == times and read(fresh.path) == seen[-1]
    assert os.listdir(os.path.dirname(fresh.path)) == ["c.qov"]
    assert c.n == fresh.model.n
    check_exact_top_k(c.search(QUERIES, k=10, nprobe=EVERY_LEAF), fresh.model, QUERIES, 10)


ADDER = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    from qov_native import Collection

    path, log, stop = sys.argv[1:4]
    rng = np.random.default_rng(5)
    c = Collection.open(path)
    with open(log, "w") as out:
        while not os.path.exists(stop):
            rows = rng.standard_normal((2, int(sys.argv[4]))).astype(np.float32)
            ids = c.add(rows, fields={"group": [-1, -2]})
            np.save(out.name + f".{ids[0]}.npy", rows)
            print(ids[0], flush=True, file=out)
            time.sleep(0.02)
    """
)


def test_reindexing_finishes_while_another_process_adds_every_20_ms(fresh, tmp_path,
                                                                    monkeypatch):
    c = fresh.open()
    deleted(fresh, c)
    log, stop = tmp_path / "added.log", tmp_path / "stop"
    adder = subprocess.Popen([sys.executable, "-c", ADDER, fresh.path, str(log), str(stop),
                              str(DIM)], stderr=subprocess.PIPE, text=True)
    real_build = updates.build_tree

    def build_tree(*args, **kwargs):
        # Each re-indexing waits until the other process added rows after it read the file, so
        # the file always changes while it runs, however fast the machine.
        before = log.read_text().count("\n")
        while log.read_text().count("\n") <= before:
            assert adder.poll() is None, adder.communicate()[1]
            time.sleep(0.02)
        return real_build(*args, **kwargs)

    monkeypatch.setattr(updates, "build_tree", build_tree)
    try:
        while not (log.exists() and log.read_text().count("\n") >= 3):
            assert adder.poll() is None, adder.communicate()[1]
            time.sleep(0.02)
        for _ in range(3):
            c.compact()  # raised "the file changed while it was re-indexed" every time before
    finally:
        stop.touch()
        _, err = adder.communicate(timeout=60)
    assert adder.returncode == 0, err
    c.refresh()
    firsts = [int(line) for line in log.read_text().split()]
    assert c.n == N + M + 2 * len(firsts)
    for first in firsts:
        rows = np.load(f"{log}.{first}.npy")
        assert_same_bits(c.get([first, first + 1]), rows)
        assert c.search(rows, k=1, nprobe=1).ids[:, 0].tolist() == [first, first + 1]
    assert c.fields().filter(pc.field("group") < 0).num_rows == 2 * len(firsts)
    assert verify_container(fresh.path).sound


def reindexed_copy(s, tmp_path):
    (tmp_path / "clean").mkdir()
    clean = str(tmp_path / "clean" / "c.qov")
    shutil.copyfile(s.path, clean)
    updates.reindex(clean)
    return read(clean)


def test_nothing_beside_the_container_is_removed_or_written_through(fresh, tmp_path):
    """Files at the temporary file's former fixed name and at names like the new ones (left by a
    killed re-indexing, or planted), regular files and links alike, are never touched; the new
    file gets a name of its own, created exclusively with the container's permission bits."""
    c = fresh.open()
    deleted(fresh, c)
    clean = reindexed_copy(fresh, tmp_path)
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    directory = os.path.dirname(fresh.path)
    planted = {"c.qov.reindex.tmp": b"QOV2\0\0\0\0half a rewrite",
               "c.qov.abcdefgh" + updates.REINDEX_SUFFIX: b"another one"}
    for name, data in planted.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    links = {"c.qov.12345678" + updates.REINDEX_SUFFIX: victim,
             "c.qov.dangling" + updates.REINDEX_SUFFIX: tmp_path / "nothing"}
    for name, target in links.items():
        os.symlink(target, os.path.join(directory, name))
    everything = sorted(os.listdir(directory))
    seen = {}
    real = updates.write_container

    def writing(out, *args, **kwargs):
        seen["new"] = sorted(set(os.listdir(directory)) - set(everything))
        seen["mode"] = os.fstat(out.fileno()).st_mode
        return real(out, *args, **kwargs)

    updates.write_container = writing
    try:
        c.compact()
    finally:
        updates.write_container = real
    assert read(fresh.path) == clean
    [new] = seen["new"]
    assert new.startswith("c.qov.") and new.endswith(updates.REINDEX_SUFFIX)
    assert stat.S_ISREG(seen["mode"]) and stat.S_IMODE(seen["mode"]) == 0o600
    assert sorted(os.listdir(directory)) == everything
    for name, data in planted.items():
        assert read(os.path.join(directory, name)) == data
    for name, target in links.items():
        assert os.readlink(os.path.join(directory, name)) == str(target)
    assert victim.read_bytes() == b"precious" and not (tmp_path / "nothing").exists()


@pytest.mark.parametrize("mode", ["eager", "lazy"])
def test_compacting_in_place_keeps_added_rows_searchable(fresh, mode):
    c = fresh.open(mode)
    deleted(fresh, c)
    fragmentation = c.fragmentation
    base = PyQovFile.open(fresh.path).num_base_batches
    c.compact(reindex=False)
    f = PyQovFile.open(fresh.path)
    assert f.num_overflow_batches == 0 and f.num_base_batches > base
    assert c.fragmentation == fragmentation
    live_added = np.array([i for i in N + np.arange(M) if fresh.model.live[i]])
    got = c.search(fresh.model.rows[live_added], k=3, nprobe=1)
    assert_same_bits(got.ids[:, 0], live_added)
    check_results(got, fresh.model, fresh.model.rows[live_added])


# ---- Filters -----------------------------------------------------------------------------------


def field_mask(model, name, test):
    return np.array([v is not None and test(v) for v in model.fields[name]], bool)


@pytest.fixture
def changed(fresh):
    """The fixture's file with added rows (fields given for some) and deletions."""
    c = fresh.open()
    added_twice(fresh, c)
    fresh.delete(c, ROUTED_VICTIMS + ADDED_VICTIMS)
    return fresh


def filter_kinds(mask):
    """The same filter as each kind search() takes besides an expression."""
    ids = np.flatnonzero(mask)
    return {
        "mask": mask,
        "set": set(ids.tolist()),
        "list": ids.tolist(),
        "int array": ids.astype(np.uint32),
        "generator": (int(i) for i in ids),
    }


@pytest.mark.parametrize("mode, scoring", EXACT_MODES, ids=MODE_IDS[:2])
@pytest.mark.parametrize(
    "expression, name, test",
    [
        (pc.field("group") < 4, "group", lambda v: v < 4),
        (pc.field("colour") == "blue", "colour", lambda v: v == "blue"),
        (pc.field("group") >= 1000, "group", lambda v: v >= 1000),
        (pc.field("group").isin([3, 17]) | (pc.field("group") > 1150), "group",
         lambda v: v in (3, 17) or v > 1150),
    ],
    ids=["group", "colour", "added", "either"],
)
def test_every_filter_kind_is_an_exact_filtered_search_when_every_leaf_may_be_probed(
    changed, mode, scoring, expression, name, test
):
    c = changed.open(mode, scoring)
    # The mask also passes deleted items, which still never come back.
    mask = field_mask(changed.model, name, test) | ~changed.model.live
    want = c.search(QUERIES, k=15, nprobe=EVERY_LEAF, filter=expression)
    check_exact_top_k(want, changed.model, QUERIES, 15, mask)
    for kind, given in filter_kinds(mask).items():
        got = c.search(QUERIES, k=15, nprobe=EVERY_LEAF, filter=given)
        assert got.ids.tobytes() == want.ids.tobytes(), kind
        assert got.scores.tobytes() == want.scores.tobytes(), kind


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("nprobe", [1, 3])
def test_a_selective_filter_still_fills_every_list(changed, mode, scoring, nprobe):
    c = changed.open(mode, scoring)
    model = changed.model
    rng = np.random.default_rng(4)
    # 0.5% of the items pass, spread over the tree, two added rows among them; deleted items
    # the filter passes never come back.
    live = model.live_ids
    passing = np.concatenate([rng.choice(live[live < N], 9, replace=False), live[-2:]])
    allowed = np.zeros(model.n, bool)
    allowed[passing] = True
    allowed[[ROUTED_VICTIMS[0], ADDED_VICTIMS[0]]] = True
    k = 6
    got = c.search(QUERIES, k=k, nprobe=nprobe, filter=allowed, return_routing=True)
    assert (got.ids >= 0).all()
    check_results(got, model, QUERIES, allowed)
    if mode == "eager":
        # So few items pass that they are all scored exactly, without routing (int8 too).
        check_exact_top_k(got, model, QUERIES, k, allowed)
        assert (got.routing.leaves_probed == 0).all()
        assert (got.routing.candidates_scored == len(passing)).all()
    else:
        assert (got.routing.leaves_probed > nprobe).all()
        assert (got.routing.candidates_scored >= k).all()


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_probing_goes_on_past_nprobe_until_k_passing_items_were_scored(changed, mode, scoring):
    c = changed.open(mode, scoring)
    # 5% of the items pass: more than one leaf holds, so the eager search routes as well.
    allowed = np.zeros(changed.model.n, bool)
    allowed[np.random.default_rng(8).choice(N, 100, replace=False)] = True
    got = c.search(QUERIES, k=12, nprobe=1, filter=allowed, return_routing=True)
    assert (got.ids >= 0).all()
    check_results(got, changed.model, QUERIES, allowed)
    assert (got.routing.leaves_probed > 1).all()
    assert (got.routing.candidates_scored >= 12).all()
    assert (got.routing.effective_nprobe >= got.routing.leaves_probed).all()


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
def test_a_filter_passing_fewer_than_k_items_returns_them_all(changed, mode, scoring):
    c = changed.open(mode, scoring)
    live = changed.model.live_ids[[4, 900, N + 11]].tolist()
    deleted_ids = [ROUTED_VICTIMS[0], ADDED_VICTIMS[0]]
    got = c.search(QUERIES, k=6, nprobe=1, filter=live + deleted_ids)
    assert (np.sort(got.ids[:, :3], axis=1) == live).all()
    assert (got.ids[:, 3:] == -1).all() and (got.scores[:, 3:] == -np.inf).all()
    check_exact_top_k(got, changed.model, QUERIES, 6, np.isin(np.arange(changed.model.n), live))


@pytest.mark.parametrize("mode, scoring", MODES, ids=MODE_IDS)
@pytest.mark.parametrize(
    "nothing",
    ["zeros", "no ids", "expression", "deleted only"],
)
def test_a_filter_passing_nothing_gives_empty_rows(changed, mode, scoring, nothing):
    c = changed.open(mode, scoring)
    given = {
        "zeros": np.zeros(changed.model.n, bool),
        "no ids": [],
        "expression": pc.field("colour") == "purple",
        "deleted only": ROUTED_VICTIMS + ADDED_VICTIMS,
    }[nothing]
    got = c.search(QUERIES, k=4, nprobe=2, filter=given, return_routing=True)
    assert (got.ids == -1).all() and (got.scores == -np.inf).all()
    assert (got.routing.candidates_scored == 0).all()
    if nothing != "deleted only":
        # A filter that passes no id at all needs no leaf.
        assert (got.routing.leaves_probed == 0).all() and c.cache_len == 0
    one = c.search(QUERIES[0], k=4, filter=given)
    assert one.ids.tolist() == [-1] * 4 and one.scores.tolist() == [-np.inf] * 4


@pytest.mark.parametrize(
    "given, error, message",
    [
        (np.ones(N, bool), ValueError, rf"shape \({N + M},\), got \({N},\)"),  # before the add
        (np.ones(N + M + 1, bool), ValueError, "one flag per item id"),
        (np.ones((1, N + M), bool), ValueError, "one flag per item id"),
        (np.ones(N + M, F32), TypeError, "got values of dtype float32"),
        (["3", "4"], TypeError, "boolean mask, integer ids or a pyarrow.compute expression"),
        (pc.field("size") > 3, ValueError, "cannot be evaluated over the fields"),
        (pc.field("colour") > 3, ValueError, "cannot be evaluated over the fields"),
    ],
    ids=["stale mask", "long mask", "2-D mask", "floats", "strings", "unknown field",
         "wrong type"],
)
def test_filters_that_cannot_be_applied(changed, given, error, message):
    c = changed.open()
    with pytest.raises(error, match=message):
        c.search(QUERIES, k=3, filter=given)


@pytest.mark.parametrize(
    "share, kwargs",
    [
        (0.3, {"nprobe": 3}),
        (0.6, {"nprobe": 1}),
        (0.1, {"nprobe": 2}),
        (0.2, {"adaptive": True, "margin_lo": 0.02, "margin_hi": 0.3, "max_probes": 4}),
    ],
)
def test_lazy_and_compressed_filtered_search_route_like_eager(changed, share, kwargs):
    allowed = np.random.default_rng(int(share * 10)).random(changed.model.n) < share
    runs = {}
    for mode, scoring in MODES:
        r = changed.open(mode, scoring).search(
            QUERIES, k=10, filter=allowed, return_routing=True, **kwargs)
        runs[mode + scoring] = r
        check_results(r, changed.model, QUERIES, allowed)
    eager, lazy, int8 = runs["eagerexact"], runs["lazyexact"], runs["eagerint8"]
    assert (eager.routing.leaves_probed > 0).all()  # routed, not scored exhaustively
    assert_same_bits(lazy.ids, eager.ids)
    assert_same_bits(lazy.scores, eager.scores)
    for a, b, c in zip(eager.routing, lazy.routing, int8.routing):
        assert_same_bits(b, a)
        assert_same_bits(c, a)


def test_fields_lists_the_live_items_with_their_values(changed):
    c = changed.open()
    table = c.fields()
    live = changed.model.live_ids
    assert table.column_names == ["item_index", "group", "colour"]
    assert table.column("item_index").to_numpy().tolist() == live.tolist()
    for name in ("group", "colour"):
        expected = [plain(changed.model.fields[name][i]) for i in live]
        assert table.column(name).to_pylist() == expected
    # Rows added without a value read as null.
    assert table.filter(pc.field("group").is_null()).num_rows == (
        M - 170 - sum(1 for i in ADDED_VICTIMS if i >= N + 170))
    with_null = c.search(QUERIES, k=5, nprobe=EVERY_LEAF, filter=pc.field("group").is_null())
    assert (with_null.ids >= N + 170).all()


def test_a_field_first_given_by_an_addition(fresh):
    c = fresh.open()
    fresh.add(c, ADDED[:30], {"weight": np.linspace(0, 1, 30)})
    table = c.fields()
    assert table.column("weight").null_count == N
    got = c.search(QUERIES, k=5, nprobe=1, filter=pc.field("weight") > 0.5)
    assert ((got.ids >= N + 15) & (got.ids < N + 30)).all()
    c.compact()
    assert c.fields().equals(table)


# ---- Field names and types -------------------------------------------------------------------


def stored_types(path, name):
    return {d.arrow_type for layer in read_footer(path).field_layers if layer.name == name
            for d in layer.fields}


@pytest.mark.parametrize(
    "name, values, arrow_type",
    [
        ("group", np.arange(5, dtype=np.int32), "int64"),
        ("group", np.arange(5, dtype=np.uint8), "int64"),
        ("group", np.array([0, 1, 2**40, 3, 4], np.uint64), "int64"),
        ("group", [None] * 5, "int64"),
        ("colour", pa.array(list("abcde"), pa.large_string()), "string"),
        ("weight", np.linspace(0, 1, 5).astype(np.float16), "float"),
        ("weight", np.arange(-2, 3, dtype=np.int16), "float"),
    ],
    ids=["int32", "uint8", "uint64 that fit", "nulls", "large_string", "float16", "int16"],
)
def test_values_converting_without_loss_take_the_field_type(fresh, name, values, arrow_type):
    c = fresh.open()
    c.add(ADDED[:3], fields={"weight": np.ones(3, np.float32)})
    ids = c.add(ADDED[3:8], fields={name: values})
    assert stored_types(fresh.path, name) == {arrow_type}
    table = c.fields()
    column = table.filter(pc.field("item_index") >= int(ids[0])).column(name)
    assert str(column.type) == arrow_type
    assert column.to_pylist() == pa.array(values).to_pylist()
    assert verify_container(fresh.path).sound
    c.compact()
    assert c.fields().equals(table) and stored_types(fresh.path, name) == {arrow_type}


@pytest.mark.parametrize("name", ["item_index", "embedding", "qov.deleted", "qov.other"])
def test_build_qov_refuses_reserved_field_names(tmp_path, name):
    path = tmp_path / "c.qov"
    with pytest.raises(ValueError, match=f"field name '{name}' is reserved"):
        build_qov(path, CORPUS[:100], min_leaf_size=40,
                  fields={"group": BUILD_FIELDS["group"][:100], name: np.arange(100)})
    assert not path.exists()


def damage(s, how):
    """What an addition accepted before field names and types were checked left in a file:
    rows, then a layer under a reserved name or a second type for a field."""
    c = s.open()
    s.add(c, ADDED[:6])
    ids = np.arange(N, N + 6)
    name, values = {"reserved": ("item_index", pa.array(np.arange(6))),
                    "two types": ("group", pa.array(list("abcdef")))}[how]
    batch = encode_field_batch(ids, name, values)
    PyQovFile.open(s.path).append_field_layer(name, name, str(values.type), [batch])


def test_a_layer_under_a_reserved_name_is_ignored_and_reported(fresh):
    damage(fresh, "reserved")
    c = fresh.open()
    faults = verify_container(fresh.path).faults
    assert faults == [
        "field layer 'item_index': the name is reserved for the container's own columns and "
        "layers (1 layer)",
        "field layer 'item_index' batch 0: has 2 item_index columns",
    ]
    assert c.fields().column_names == ["item_index", "group", "colour"]
    got = c.search(QUERIES, k=5, nprobe=EVERY_LEAF, filter=pc.field("group") < 3)
    check_exact_top_k(got, fresh.model, QUERIES, 5,
                      field_mask(fresh.model, "group", lambda v: v < 3))
    c.compact()  # the re-indexed file leaves the layer out
    assert "item_index" not in PyQovFile.open(fresh.path).field_layer_names
    assert verify_container(fresh.path).sound


def test_a_field_stored_with_two_types_fails_with_one_message(fresh):
    damage(fresh, "two types")
    c = fresh.open()
    faults = verify_container(fresh.path).faults
    assert faults == ["field 'group': stored with 2 types (int64, string)"]
    message = (r"field 'group' is stored with 2 types in the container \(int64, string\) and "
               "cannot be read as one column")
    before = read(fresh.path)
    by_colour = pc.field("colour") == "red"
    for call in (c.fields, lambda: c.search(QUERIES, filter=by_colour), c.compact):
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(ValueError, match=r"field 'group' is stored with 2 types in the container "
                       r"\(int64, string\); no values can be added to it"):
        c.add(ADDED[6:8], fields={"group": [1, 2]})
    assert read(fresh.path) == before and os.listdir(os.path.dirname(fresh.path)) == ["c.qov"]
    # Filters that need no field still work.
    allowed = [1, 2, N + 1]
    got = c.search(QUERIES, k=5, nprobe=EVERY_LEAF, filter=allowed)
    check_exact_top_k(got, fresh.model, QUERIES, 5, np.isin(np.arange(fresh.model.n), allowed))


# ---- Figures -----------------------------------------------------------------------------------


def test_fragmentation_counts_rows_outside_the_tree_and_deleted_rows(fresh):
    c = fresh.open()
    assert c.fragmentation == 0.0 and c.deleted_ids.size == 0
    fresh.add(c, ADDED)
    assert c.fragmentation == M / (N + M)
    fresh.delete(c, ROUTED_VICTIMS + ADDED_VICTIMS)
    # A deleted added row counts once.
    assert c.fragmentation == (M + len(ROUTED_VICTIMS)) / (N + M)
    c.compact(reindex=False)
    assert c.fragmentation == (M + len(ROUTED_VICTIMS)) / (N + M)
    c.compact()
    assert c.fragmentation == 0.0
    live = fresh.model.live_ids
    fresh.delete(c, live[[0, 5, 9]])
    assert c.fragmentation == 3 / len(live) and c.deleted_ids.tolist() == live[[0, 5, 9]].tolist()
    fresh.add(c, MORE)
    assert c.fragmentation == (3 + len(MORE)) / (len(live) + len(MORE))
    for mode in ("lazy", "eager"):
        assert fresh.open(mode).fragmentation == c.fragmentation
