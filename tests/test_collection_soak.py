"""Soak: several processes add, delete, search with filters and re-index one container at random
while their processes are killed at random, for about a minute.

Each worker is a fresh interpreter running random operations through a Collection (eager or
lazy) and logs each operation it saw acknowledged (the call returned) to a log of its own,
flushed to disk before it goes on; a deletion is logged as intended before the call too, since
a killed one may or may not have happened. Workers check their own searches: every result passes
the filter by the collection's own field values and is not among its deleted items. The parent
kills a random worker every second or two and starts it again. At the end the file must verify
(``verify_container``), every acknowledged addition that no deletion was meant for must be found
with its row (by ``get`` and by an exact search of the row) and its field value, and no item of
an acknowledged deletion may be returned.

The randomness is seeded: ``QOV_SOAK_SEED`` picks the seed (a random one otherwise), and a
failure names it. The timing of the processes is not reproducible, so a seed reproduces the
operations and the kill times, not their interleaving. The sanitizer run leaves this test out
(marker ``soak``).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

from qov_native import Collection, build_qov, updates
from qov_native.datasets import clustered_embeddings
from qov_native.verify import verify_container

# Seconds of load; setting up and the final checks take a few more.
SOAK_SECONDS = 45
WORKERS = 3
DIM = 16
N = 1500
GROUPS = 10

pytestmark = [pytest.mark.soak, pytest.mark.timeout(SOAK_SECONDS + 240)]

WORKER = textwrap.dedent(
    """
    import json, os, sys, time
    import numpy as np
    import pyarrow.compute as pc
    from qov_native import Collection

    path, log, seed, worker, incarnation, deadline, dim, groups = sys.argv[1:9]
    rng = np.random.default_rng([int(seed), int(worker), int(incarnation)])
    deadline, dim, groups = float(deadline), int(dim), int(groups)
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def record(**entry):
        # One write per line: a kill never leaves half a line but the last.
        os.write(out, (json.dumps(entry) + "\\n").encode())
        os.fsync(out)

    # Refusals the container may give when others keep changing it: the mutation wrote nothing.
    BUSY = ("changed since it was opened", "replaced by another compaction")

    c = Collection.open(path, mode=str(rng.choice(["eager", "lazy"])))
    mine = {}
    operations = ["add", "delete", "search", "get", "reindex", "compact", "refresh"]
    weights = [0.32, 0.12, 0.3, 0.12, 0.05, 0.02, 0.07]
    while time.time() < deadline:
        op = str(rng.choice(operations, p=weights))
        try:
            if op == "add":
                rows = rng.standard_normal((int(rng.integers(1, 20)), dim)).astype(np.float32)
                group = rng.integers(0, groups, len(rows))
                ids = c.add(rows, fields={"group": group})
                record(op="add", first=int(ids[0]), rows=rows.tolist(), group=group.tolist())
                mine.update(zip(ids.tolist(), rows))
            elif op == "delete":
                ids = rng.choice(c.n, size=int(rng.integers(1, 5)), replace=False).tolist()
                record(op="deleting", ids=ids)
                c.delete(ids)
                record(op="delete", ids=ids)
            elif op == "search":
                g = int(rng.integers(0, groups))
                got = c.search(rng.standard_normal((4, dim)), k=10, nprobe=4,
                               filter=pc.field("group") == g)
                table = c.fields()
                passing = table.filter(pc.field("group") == g).column("item_index").to_numpy()
                found = got.ids[got.ids >= 0]
                assert np.isin(found, passing).all(), "a result fails the filter"
                assert not np.isin(found, c.deleted_ids).any(), "a deleted item was returned"
                assert np.isin(found, table.column("item_index").to_numpy()).all()
            elif op == "get" and mine:
                i = int(rng.choice(list(mine)))
                try:
                    row = c.get(i)
                except KeyError:
                    pass  # another worker deleted it
                else:
                    assert (row == mine[i]).all(), f"item {i} reads back another row"
            elif op in ("reindex", "compact"):
                c.compact(reindex=op == "reindex")
                record(op=op)
            elif op == "refresh":
                c.refresh()
        except OSError as e:
            if not any(text in str(e) for text in BUSY):
                raise
            record(op="busy", what=op, error=str(e))
    """
)


class Acknowledged:
    """What the workers' logs say was acknowledged."""

    def __init__(self, logs):
        self.added = {}  # id -> (row, group)
        self.deleted = set()
        self.meant = set()  # ids any deletion was meant for, acknowledged or not
        self.busy = []
        self.reindexed = 0
        for log in logs:
            lines = open(log).read().split("\n")
            # Only the last line of a killed worker's log can be cut short.
            for line in lines[:-1]:
                entry = json.loads(line)
                if entry["op"] == "add":
                    for j, (row, group) in enumerate(zip(entry["rows"], entry["group"])):
                        self.added[entry["first"] + j] = (np.asarray(row, np.float32), group)
                elif entry["op"] == "deleting":
                    self.meant.update(entry["ids"])
                elif entry["op"] == "delete":
                    self.deleted.update(entry["ids"])
                elif entry["op"] == "busy":
                    self.busy.append(f"{entry['what']}: {entry['error']}")
                elif entry["op"] == "reindex":
                    self.reindexed += 1


def start(path, log_dir, seed, worker, incarnation, deadline):
    log = log_dir / f"worker-{worker}-{incarnation}.log"
    err = open(log_dir / f"worker-{worker}-{incarnation}.err", "w")
    args = [path, log, seed, worker, incarnation, deadline, DIM, GROUPS]
    return subprocess.Popen([sys.executable, "-c", WORKER, *map(str, args)], stderr=err,
                            stdout=subprocess.DEVNULL)


def check_worker(proc, log_dir, worker, incarnation):
    if proc.returncode not in (0, -9):
        err = (log_dir / f"worker-{worker}-{incarnation}.err").read_text()
        pytest.fail(f"worker {worker} (run {incarnation}) failed ({proc.returncode}):\n{err}")


def soak(seed, tmp_path):
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "c.qov")
    build_qov(path, clustered_embeddings(n=N, dim=DIM, clusters=12, seed=seed % 1000),
              min_leaf_size=30, seed=3, quantization="float32",
              fields={"group": np.arange(N) % GROUPS})
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    deadline = time.time() + SOAK_SECONDS
    incarnations = [0] * WORKERS
    procs = [start(path, log_dir, seed, w, 0, deadline) for w in range(WORKERS)]
    kills = 0
    try:
        while True:
            pause = float(rng.uniform(0.5, 2.5))
            if time.time() + pause >= deadline:
                break
            time.sleep(pause)
            w = int(rng.integers(WORKERS))
            procs[w].kill()
            procs[w].wait()
            check_worker(procs[w], log_dir, w, incarnations[w])
            kills += 1
            incarnations[w] += 1
            procs[w] = start(path, log_dir, seed, w, incarnations[w], deadline)
        for w, proc in enumerate(procs):
            proc.wait(timeout=120)
            check_worker(proc, log_dir, w, incarnations[w])
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    done = Acknowledged(sorted(log_dir.glob("*.log")))
    assert kills >= SOAK_SECONDS // 3 and len(done.added) > 0 and done.deleted
    # Re-indexings finish while the others go on adding and deleting.
    assert done.reindexed >= 3, done.busy

    check = verify_container(path)
    assert check.sound, check.faults
    beside = set(os.listdir(tmp_path)) - {"c.qov", "logs"}
    # A killed re-indexing leaves its new file (and, killed while appending to it, its journal).
    assert all(name.startswith("c.qov.") and updates.REINDEX_SUFFIX in name for name in beside)

    c = Collection.open(path)
    live = c.fields()
    kept = sorted(set(done.added) - done.meant)
    assert kept, "every addition was deleted"
    rows = np.stack([done.added[i][0] for i in kept])
    np.testing.assert_array_equal(c.get(kept), rows)
    found = c.search(rows, k=1, nprobe=10**6)
    np.testing.assert_array_equal(found.ids[:, 0], kept)
    groups = live.filter(pc.is_in(pc.field("item_index"), value_set=pa.array(kept, pa.uint32())))
    assert groups.column("group").to_pylist() == [done.added[i][1] for i in kept]
    gone = sorted(done.deleted)
    assert not np.isin(live.column("item_index").to_numpy(), gone).any()
    for i in gone:
        with pytest.raises(KeyError):
            c.get(i)
    known = [i for i in gone if i in done.added]
    queries = np.stack([done.added[i][0] for i in known]) if known else rows[:1]
    returned = c.search(queries, k=20, nprobe=10**6).ids
    assert not np.isin(returned, gone).any()
    return kills, len(done.added), len(gone), done.reindexed, done.busy


def test_workers_killed_at_random_lose_nothing_acknowledged(tmp_path):
    seed = int(os.environ.get("QOV_SOAK_SEED", np.random.SeedSequence().entropy % 2**32))
    try:
        kills, added, deleted, reindexed, busy = soak(seed, tmp_path)
    except BaseException as e:
        raise AssertionError(f"the soak failed with seed {seed} (QOV_SOAK_SEED={seed})") from e
    print(f"seed {seed}: {kills} kills; acknowledged: {added} items added, {deleted} deleted, "
          f"{reindexed} re-indexings; {len(busy)} refusals while busy")
    for line in busy:
        print("  ", line)
