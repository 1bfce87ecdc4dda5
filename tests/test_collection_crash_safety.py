"""A process killed during Collection.add, Collection.delete or a re-indexing leaves a file that
opens (PyQovFile and Collection) and holds every item it held before the call: the same ids, the
same stored rows, the same deletions. Each step of a call (the rows, each field layer, the deletion
layer, the renamed re-indexed file) is wholly there or wholly absent.

Every call runs in a fresh interpreter: a forked child would wait forever in its first parallel
loop for worker threads that did not survive the fork. The child is killed either at a chosen step
(hooks patched into the child make it send itself SIGKILL) or after a delay during the call. The
checks hold wherever the kill landed.
"""

from __future__ import annotations

import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow.compute as pc
import pytest

from qov_native import Collection, PyQovFile, build_qov, updates
from qov_native.datasets import clustered_embeddings

F32 = np.float32
DIM = 24
N = 2000
MODE = 0o640
TEMP = "c.qov" + updates.REINDEX_SUFFIX

CHILD = textwrap.dedent(
    """
    import os, signal, sys
    import numpy as np
    import qov_native.containers as containers
    import qov_native.updates as updates
    from qov_native import Collection, PyQovFile

    path, call, data, stage = sys.argv[1:5]
    arg = np.load(data) if data else None
    kind, _, where = stage.partition(":")

    def die():
        os.kill(os.getpid(), signal.SIGKILL)

    if kind in ("before", "after"):
        # Killed right before or right after the file's n-th journaled mutation.
        count, seen = int(where), [0]

        class Handle:
            def __init__(self, f):
                self._f = f

            def __getattr__(self, name):
                attr = getattr(self._f, name)
                if name not in ("append_items", "append_field_layer"):
                    return attr

                def mutation(*args):
                    seen[0] += 1
                    if kind == "before" and seen[0] == count:
                        die()
                    out = attr(*args)
                    if kind == "after" and seen[0] == count:
                        die()
                    return out

                return mutation

        class Opener:
            @staticmethod
            def open(p):
                return Handle(PyQovFile.open(p))

        containers.PyQovFile = updates.PyQovFile = Opener
    elif kind == "tree":
        updates.build_tree = lambda *args, **kwargs: die()
    elif kind in ("partial", "written"):
        real_write = updates.write_container
        budget = int(where or 0)

        class Cut:
            # The temporary file, killed once `budget` bytes of it reached the disk.
            def __init__(self, f):
                self.f, self.n = f, 0

            def write(self, b):
                view = memoryview(b).cast("B")
                if self.n + len(view) >= budget:
                    self.f.write(view[: budget - self.n])
                    self.f.flush()
                    die()
                self.n += len(view)
                return self.f.write(view)

            def tell(self):
                return self.f.tell()

        def write_container(out, *args, **kwargs):
            if kind == "partial":
                return real_write(Cut(out), *args, **kwargs)
            real_write(out, *args, **kwargs)
            out.flush()
            die()

        updates.write_container = write_container
    elif kind == "fsync":  # the temporary file is whole and flushed, not yet synced
        os.fsync = lambda fd: die()
    elif kind == "replace":
        real_replace = os.replace

        def replace(src, dst):
            if where == "before":
                die()
            real_replace(src, dst)
            die()

        os.replace = replace

    c = Collection.open(path)
    print("ready", flush=True)
    if call == "add":
        c.add(arg["rows"], fields={"group": arg["group"], "colour": arg["colour"]})
    elif call == "delete":
        c.delete(arg["ids"])
    else:
        c.compact()
    print("done", flush=True)
    """
)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(path, call, data, stage="none", delay=None):
    """Runs one call in a child; returns (return code, seconds from the call's start to its
    end, or None when it did not end)."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, call, str(data), stage],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    line = child.stdout.readline()
    start = time.monotonic()
    if line != "ready\n":
        child.kill()
        pytest.fail(f"the child did not start: {child.communicate()[1]}")
    if delay is not None:
        time.sleep(delay)
        child.kill()
    out, err = child.communicate()
    if child.returncode not in (0, -signal.SIGKILL):
        pytest.fail(f"the child failed ({child.returncode}): {err}")
    return child.returncode, (time.monotonic() - start if out == "done\n" else None)


class Holdings:
    """What a file holds, read through the container class."""

    def __init__(self, path):
        f = PyQovFile.open(path)
        items = updates.read_items(path)
        self.total = f.total_items
        self.layers = f.field_layer_names
        self.ids, self.rows = items.ids.astype(np.int64), items.rows
        self.deleted, self.retired = items.deleted, items.retired
        self.live = self.ids[items.live()]
        self.fields = updates.field_table(path, self.live)


def assert_same_bits(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()


def assert_keeps(after, before):
    """Every id the file held is there with the same row."""
    kept = np.isin(after.ids, before.ids)
    assert_same_bits(after.ids[kept], before.ids)
    assert_same_bits(after.rows[kept], before.rows)


def opens(path):
    """Both kinds of collection open the file as the killed call left it (before anything else
    settles it) and search it; returns the eager one."""
    for mode in ("lazy", "eager"):
        c = Collection.open(path, mode=mode)
        c.search(np.ones(DIM, F32), k=3)
    return c


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    """A container with added rows, field values and deletions (the state every call starts
    from), and the data of the calls."""
    root = tmp_path_factory.mktemp("crash")
    template = str(root / "template.qov")
    corpus = clustered_embeddings(n=N, dim=DIM, clusters=10, seed=3)
    build_qov(template, corpus, min_leaf_size=40, seed=2, quantization="float32",
              fields={"group": np.arange(N) % 30, "colour": np.where(np.arange(N) % 2, "a", "b")})
    c = Collection.open(template)
    earlier = clustered_embeddings(n=400, dim=DIM, clusters=2, seed=4)
    c.add(earlier, fields={"group": np.arange(400)})
    c.delete(list(range(0, 300, 7)) + [N + 5, N + 50])
    os.chmod(template, MODE)
    rng = np.random.default_rng(6)
    m = 40_000
    data = root / "add.npz"
    np.savez(data, rows=rng.standard_normal((m, DIM)).astype(F32), group=np.arange(m) + 10**6,
             colour=np.array(["new"] * m))
    ids = root / "delete.npz"
    np.savez(ids, ids=np.concatenate([np.arange(1, N + 400, 3), [0, 7, N + 5]]))
    return template, data, ids


@pytest.fixture
def container(setup, tmp_path):
    """Puts the starting file back in a directory of its own: (path, restore)."""
    template = setup[0]
    directory = tmp_path / "live"
    directory.mkdir()
    path = str(directory / "c.qov")

    def restore():
        for name in os.listdir(directory):
            os.unlink(directory / name)
        shutil.copy2(template, path)
        return Holdings(path)

    return path, restore


def spread(duration):
    """Delays from before the call's work to after its end."""
    return [duration * f for f in (0.0, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 1.2)]


def test_a_killed_add_adds_all_rows_or_none_and_each_field_whole(setup, container):
    _, data, _ = setup
    path, restore = container
    given = np.load(data)
    rows, m = given["rows"], len(given["rows"])
    values = {"group": given["group"].tolist(), "colour": given["colour"].tolist()}
    before = restore()
    _, duration = run(path, "add", data)
    assert duration is not None
    trials = [("before:1", None, 0), ("after:1", None, 1), ("after:2", None, 2),
              ("after:3", None, 3)] + [("none", d, None) for d in spread(duration)]
    for stage, delay, steps in trials:
        before = restore()
        code, _ = run(path, "add", data, stage, delay)
        if delay is None:
            assert code == -signal.SIGKILL, stage
        c = opens(path)
        after = Holdings(path)
        assert c.n == after.total
        assert_keeps(after, before)
        assert_same_bits(after.deleted, before.deleted)
        assert os.listdir(os.path.dirname(path)) == ["c.qov"], stage
        if after.total == before.total:
            done = 0
            assert after.layers == before.layers and len(after.ids) == len(before.ids)
        else:
            # The rows are all there, with the ids that follow the old last id.
            assert after.total == before.total + m
            new = np.arange(before.total, before.total + m)
            assert_same_bits(after.ids[-m:], new)
            assert_same_bits(after.rows[-m:], rows)
            # Then the field layers, in order, each whole or absent.
            extra = after.layers[len(before.layers):]
            assert after.layers[: len(before.layers)] == before.layers
            assert extra in (["group", "colour"][:j] for j in range(3)), extra
            done = 1 + len(extra)
            table = after.fields.filter(
                pc.field("item_index") >= before.total)
            for name in ("group", "colour"):
                column = table.column(name).to_pylist()
                assert column == (values[name] if name in extra else [None] * m), name
            assert (c.search(rows[:3], k=1, nprobe=1).ids[:, 0] == new[:3]).all()
        assert steps is None or done == steps, stage


def test_a_killed_delete_records_every_id_or_none(setup, container):
    _, _, data = setup
    path, restore = container
    ids = np.load(data)["ids"]
    before = restore()
    _, duration = run(path, "delete", data)
    assert duration is not None
    trials = [("before:1", None, False), ("after:1", None, True)]
    trials += [("none", d, None) for d in spread(duration)]
    for stage, delay, recorded in trials:
        before = restore()
        code, _ = run(path, "delete", data, stage, delay)
        if delay is None:
            assert code == -signal.SIGKILL, stage
        c = opens(path)
        after = Holdings(path)
        assert c.n == before.total
        assert os.listdir(os.path.dirname(path)) == ["c.qov"], stage
        assert (after.total, len(after.ids)) == (before.total, len(before.ids))
        assert_keeps(after, before)
        assert_same_bits(after.retired, before.retired)
        everything = np.union1d(before.deleted, ids).astype(np.uint32)
        if after.layers == before.layers:
            assert_same_bits(after.deleted, before.deleted)
            assert recorded in (None, False), stage
        else:
            assert after.layers == before.layers + ["qov.deleted"]
            assert_same_bits(after.deleted, everything)
            assert recorded in (None, True), stage
        assert not np.isin(c.search(np.ones(DIM, F32), k=50, nprobe=4).ids, after.deleted).any()


def test_a_killed_reindexing_leaves_the_old_file_or_the_whole_new_one(setup, container):
    path, restore = container
    before = restore()
    original = read(path)
    # The file an undisturbed re-indexing writes: a copy re-indexed here.
    clean = os.path.join(os.path.dirname(os.path.dirname(path)), "clean.qov")
    shutil.copy2(path, clean)
    updates.reindex(clean)
    reindexed = read(clean)
    size = len(reindexed)
    stages = ["tree", "partial:4", f"partial:{size // 2}", f"partial:{size - 1}", "written",
              "fsync", "replace:before", "replace:after"]
    for stage in stages:
        restore()
        code, _ = run(path, "compact", "", stage)
        assert code == -signal.SIGKILL, stage
        assert opens(path).n == before.total
        after = Holdings(path)
        left = sorted(os.listdir(os.path.dirname(path)))
        assert stat.S_IMODE(os.stat(path).st_mode) == MODE, stage
        assert_same_bits(after.live, before.live)
        assert_same_bits(after.rows[np.isin(after.ids, before.live)],
                         before.rows[np.isin(before.ids, before.live)])
        assert after.fields.equals(before.fields)
        if read(path) == original:
            assert stage != "replace:after"
            assert left in (["c.qov"], ["c.qov", TEMP]), stage
            # The next re-indexing clears what the killed one left.
            Collection.open(path).compact()
            assert read(path) == reindexed and os.listdir(os.path.dirname(path)) == ["c.qov"]
        else:
            assert stage == "replace:after"
            assert read(path) == reindexed and left == ["c.qov"]
            assert_same_bits(after.retired, np.union1d(before.retired, before.deleted))
            assert after.deleted.size == 0
