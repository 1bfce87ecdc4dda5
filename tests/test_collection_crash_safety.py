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

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
from signal import SIGKILL

import numpy as np
import pyarrow.compute as pc
import pytest

from qov_native import Collection, PyQovFile, build_qov, updates
from qov_native._collection import settle_journal
from qov_native.datasets import clustered_embeddings

F32 = np.float32
DIM = 24
N = 2000
MODE = 0o640

# The calls that make a re-indexing durable and visible.
FLUSHES_AND_RENAMES = ("fsync", "fdatasync", "replace", "rename")

CHILD = f"FLUSHES_AND_RENAMES = {FLUSHES_AND_RENAMES!r}\n" + textwrap.dedent(
    """
    import errno, json, os, signal, sys
    import numpy as np
    import qov_native.containers as containers
    import qov_native.snapshot as snapshot
    import qov_native.updates as updates
    from qov_native import Collection, PyQovFile

    path, call, data, stage = sys.argv[1:5]
    arg = np.load(data) if data else None
    stage, _, during = stage.partition("+")
    extra = np.load(during) if during else None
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

        containers.PyQovFile = updates.PyQovFile = snapshot.PyQovFile = Opener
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
    elif kind in ("call", "count"):
        # The re-indexing's flushes and renames: each counted, or the n-th call of one of them
        # killed (before or after it runs) or failed with EIO.
        action, _, rest = where.partition(":")
        name, _, nth = rest.partition(":")
        counts = dict.fromkeys(FLUSHES_AND_RENAMES, 0)

        def wrap(func, real):
            def call(*args, **kwargs):
                counts[func] += 1
                hit = kind == "call" and func == name and counts[func] == int(nth)
                if hit and action == "kill-before":
                    die()
                if hit and action == "eio":
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                out = real(*args, **kwargs)
                if hit and action == "kill-after":
                    die()
                return out

            return call

        for func in FLUSHES_AND_RENAMES:
            setattr(os, func, wrap(func, getattr(os, func)))
    if during:
        # Another writer adds rows while the tree is built; its addition is acknowledged.
        real_build = updates.build_tree

        def build_tree(*args, **kwargs):
            first = int(updates.add_rows(path, extra["rows"], {"group": extra["group"]})[0])
            print("added", first, flush=True)
            return real_build(*args, **kwargs)

        updates.build_tree = build_tree

    c = Collection.open(path)
    print("ready", flush=True)
    if call == "add":
        c.add(arg["rows"], fields={"group": arg["group"], "colour": arg["colour"]})
    elif call == "delete":
        c.delete(arg["ids"])
    else:
        try:
            c.compact()
        except OSError as e:
            print("failed", e, flush=True)
    if kind == "count":
        print("counts", json.dumps(counts), flush=True)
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


def settles_unchanged(path, seen):
    """Settling the file as the next mutation would (rolling back a mutation that never
    finished) changes nothing the openings saw, and leaves the file alone in its folder."""
    settle_journal(path)
    assert os.listdir(os.path.dirname(path)) == ["c.qov"]
    again = Holdings(path)
    assert (again.total, again.layers) == (seen.total, seen.layers)
    for name in ("ids", "rows", "deleted", "retired"):
        assert_same_bits(getattr(again, name), getattr(seen, name))
    assert again.fields.equals(seen.fields)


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
        settles_unchanged(path, after)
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
        settles_unchanged(path, after)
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


def leftovers(path):
    """What lies beside the container besides it: files killed re-indexings left."""
    left = sorted(set(os.listdir(os.path.dirname(path))) - {"c.qov"})
    assert all(n.startswith("c.qov.") and n.endswith(updates.REINDEX_SUFFIX) for n in left), left
    return left


def assert_holds(path, before, added=None):
    """The file opens and holds every item it held before, with their rows and field values,
    and the acknowledged added rows."""
    assert opens(path).n == before.total + (0 if added is None else len(added[1]))
    after = Holdings(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == MODE
    live = before.live if added is None else np.concatenate([before.live, added[0]])
    assert_same_bits(after.live, live)
    kept = np.isin(after.ids, before.live)
    assert_same_bits(after.rows[kept], before.rows[np.isin(before.ids, before.live)])
    assert after.fields.filter(pc.field("item_index") < before.total).equals(before.fields)
    if added is not None:
        assert_same_bits(after.rows[np.isin(after.ids, added[0])], added[1])
        new = after.fields.filter(pc.field("item_index") >= before.total)
        assert new.column("group").to_pylist() == added[2].tolist()
    return after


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
    stages = ["tree", "partial:4", f"partial:{size // 2}", f"partial:{size - 1}", "written"]
    for stage in stages:
        restore()
        code, _ = run(path, "compact", "", stage)
        assert code == -SIGKILL, stage
        assert_holds(path, before)
        assert read(path) == original
        left = leftovers(path)
        assert len(left) == (0 if stage == "tree" else 1), stage
        # The next re-indexing runs beside what the killed one left, and leaves it alone.
        leftover = {name: read(os.path.join(os.path.dirname(path), name)) for name in left}
        Collection.open(path).compact()
        assert read(path) == reindexed and leftovers(path) == left
        assert all(read(os.path.join(os.path.dirname(path), n)) == b for n, b in leftover.items())


def run_reindexing(path, stage):
    """Re-indexes in a child; returns (return code, what it printed after starting)."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, "compact", "", stage],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    out, err = child.communicate()
    if child.returncode not in (0, -SIGKILL) or not out.startswith("ready\n"):
        pytest.fail(f"the child failed ({child.returncode}): {err}")
    return child.returncode, out.splitlines()[1:]


@pytest.mark.parametrize("during", [False, True], ids=["alone", "with-an-addition-meanwhile"])
def test_reindexing_killed_or_failing_at_each_flush_and_rename(setup, container, tmp_path,
                                                               during):
    """The re-indexing's process is killed right before or right after each of its flushes and
    renames (os.fsync, os.fdatasync, os.replace, os.rename), or that call fails with EIO: the
    file opens with every item it held and every acknowledged addition (one made by another
    writer while the tree was built, which the re-indexing carries into the new file). A failed
    call raises OSError and leaves nothing beside the file."""
    path, restore = container
    suffix = ""
    added = None
    if during:
        rng = np.random.default_rng(8)
        extra = tmp_path / "extra.npz"
        rows = rng.standard_normal((30, DIM)).astype(F32)
        group = np.arange(30) + 7000
        np.savez(extra, rows=rows, group=group)
        suffix = f"+{extra}"
    before = restore()
    original = read(path)
    code, out = run_reindexing(path, "count:" + suffix)
    assert code == 0 and out[-1] == "done"
    counts = json.loads(out[-2].split(" ", 1)[1])
    # Flushing the new file, flushing it again under the lock after the additions made meanwhile
    # were carried into it, the rename, and flushing the folder.
    assert counts == {"fsync": 3, "fdatasync": 0, "replace": 1, "rename": 0}
    reindexed = read(path)
    if during:
        added = (np.arange(before.total, before.total + 30), rows, group)
    assert_holds(path, before, added)
    trials = [(action, func, n) for func in FLUSHES_AND_RENAMES for n in range(1, counts[func] + 1)
              for action in ("kill-before", "kill-after", "eio")]
    for action, func, n in trials:
        trial = f"{action} {func} #{n}"
        restore()
        code, out = run_reindexing(path, f"call:{action}:{func}:{n}{suffix}")
        if during:
            assert out[0] == f"added {before.total}", trial
        after = assert_holds(path, before, added)
        # The old file (with the addition) until the rename, the new one after it: the rename
        # comes between the second and the third flush.
        renamed = (func, n) == ("fsync", 3) or (func, action) == ("replace", "kill-after")
        if renamed:
            assert read(path) == reindexed and leftovers(path) == [], trial
            assert after.deleted.size == 0
        else:
            assert_same_bits(after.deleted, before.deleted)
            if not during:
                assert read(path) == original, trial
        if action == "eio":
            assert code == 0 and out[-2].startswith("failed [Errno 5]"), trial
            assert leftovers(path) == [], trial
        else:
            assert code == -SIGKILL, trial
            assert len(leftovers(path)) == (0 if renamed else 1), trial
