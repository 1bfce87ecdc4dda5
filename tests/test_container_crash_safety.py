"""Crash safety and concurrent handles of QOV2 mutations.

Mutations are run through the test module under an injected fault: the process is killed, or the
disk fills up, or the device fails, once a given number of bytes is written or at a given flush
(fsync, fdatasync, a directory's fsync) or rename. The write points tried are the ends of the
mutation's write calls and the bytes either side of them (every state a failure can leave on disk
differs only in how much of one call landed), plus midpoints; every flush and rename is tried.
After a failure the file must read back byte for byte as it was before the mutation. After a kill
it must open as it was before (or, once the mutation has taken effect, as after it) without the
opening writing anything, and read back byte for byte so once settled as the next mutation
settles it. A mutation run to completion must leave exactly the bytes of an undisturbed one."""

from __future__ import annotations

import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xxhash

from conftest import _testing
from qov_native import (
    Collection,
    PyQovFile,
    PyQovSearcher,
    build_qov,
    encode_batch,
    encode_footer,
    read_footer,
    verify_container,
)
from qov_native._collection import footer_bytes, settle_journal
from qov_native.containers import describe_container
from test_container_mutations import make_qov2

CHANGED = "changed since it was opened"
REFUSED = r"Refusing the rollback journal \S*c\.qov-journal of \S*c\.qov: "
# Compaction's temporary file: the container's name, ".compact-", six characters, ".tmp".
TEMPORARY = re.compile(r"c\.qov\.compact-[A-Za-z0-9]{6}\.tmp")
FLUSHES_AND_RENAMES = ("fsync", "fdatasync", "dirsync", "rename")

# One call of every mutation that changes the fixture's bytes.
MUTATIONS = [
    ("append_items", ([b"n" * 40, b"m" * 7], [3, 2])),
    ("append_field_layer", ("cid", "c", "int32", [b"L" * 30, b""])),
    ("update_metadata", ({"k": "v" * 20, "old": "short"},)),
    ("update_tree", ()),
    ("compact", ()),
]
MUTATION_IDS = [name for name, _ in MUTATIONS]
IN_PLACE = MUTATIONS[:4]


def call(handle, name, args):
    return getattr(handle, name)(*args)


def make_container(directory, name="c.qov"):
    return make_qov2(
        directory / name,
        [(b"B" * 64, 4), (b"b" * 9, 1)],
        overflow=[(b"O" * 16, 2)],
        layers=[("old_layer", "o", "float32", [b"F" * 12])],
        metadata=[("old", "x" * 80)],
    )


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o600):
    """Puts `data` at `path`, created for its owner only when it does not exist."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


@pytest.fixture
def container(tmp_path):
    """A small container with base and overflow batches, a field layer and metadata, alone in
    its directory: (path, its bytes)."""
    directory = tmp_path / "live"
    directory.mkdir()
    path = make_container(directory)
    return path, read(path)


def undisturbed(tmp_path, name, args):
    """The bytes a mutation leaves when nothing goes wrong, and its calls; the extension module's
    own PyQovFile must leave the same bytes as the test module's run."""
    runs = []
    for sub in ("testing", "core"):
        (tmp_path / sub).mkdir()
        runs.append(make_container(tmp_path / sub))
    error, events = _testing.mutate_with_fault(runs[0], name, args)
    assert error is None
    call(PyQovFile.open(runs[1]), name, args)
    assert read(runs[1]) == read(runs[0])
    return read(runs[0]), events


def writes(events):
    return [value for point, value in events if point == "write"]


def failure_points(ends):
    total = ends[-1]
    points = {0, total - 1}
    previous = 0
    for end in ends:
        points.update({end - 1, end, end + 1, (previous + end) // 2})
        previous = end
    return sorted(p for p in points if 0 <= p < total)


def strikes(events, points=("write",) + FLUSHES_AND_RENAMES):
    """Every (point, at) a fault is tried at: write budgets around the ends of the write calls,
    and each flush and rename."""
    out = []
    if "write" in points:
        out += [("write", at) for at in failure_points(writes(events))]
    out += [event for event in events if event[0] in points and event[0] != "write"]
    return out


def takes_effect_before(events, name, point, at):
    """Whether a kill at (point, at) comes after the mutation took effect: compaction's rename,
    or an in-place mutation's last write (the header word put back)."""
    if point == "write":
        return False
    if name == "compact":
        effect = events.index(("rename", 0))
    else:
        effect = max(i for i, (p, _) in enumerate(events) if p == "write")
    return events.index((point, at)) > effect


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n != "c.qov")


def snapshot(directory):
    """Everything under the directory: each file's bytes (a link's target) and change times."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(full)
            else:
                content = read(full) if stat.S_ISREG(st.st_mode) else None
            out[os.path.relpath(full, directory)] = (content, st.st_mtime_ns, st.st_ctime_ns)
    return out


def killed_at(path, name, args, point, at):
    """Runs the mutation in a forked child killed at (point, at)."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns
        try:
            _testing.mutate_with_fault(path, name, args, point, at, "kill")
        finally:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    return status


def half_written(tmp_path, path, name, args):
    """Leaves the container at `path` half changed by `name`: its device dies in the middle of
    the mutation's first write after its mark, so its journal stays. Returns the bytes left."""
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    copy = shutil.copy(path, str(scratch / "copy.qov"))
    _, events = _testing.mutate_with_fault(copy, name, args)
    ends = writes(events)
    error, _ = _testing.mutate_with_fault(path, name, args, "write", (ends[1] + ends[2]) // 2,
                                          "eio", True)
    assert error == "Input/output error (os error 5)"
    assert os.path.exists(os.path.realpath(path) + "-journal")
    return read(path)


# ---- Killed, failing, flushing -----------------------------------------------------------------


@pytest.mark.parametrize("name, args", MUTATIONS, ids=MUTATION_IDS)
def test_a_killed_mutation_leaves_the_file_as_it_was_or_as_it_became(
    tmp_path, container, name, args
):
    path, before = container
    after, events = undisturbed(tmp_path, name, args)
    assert after != before
    directory = os.path.dirname(path)
    for point, at in strikes(events):
        where = (point, at)
        status = killed_at(path, name, args, point, at)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, where
        # Opening presents the file as the next mutation will find it, and writes nothing.
        left = snapshot(directory)
        presented = footer_bytes(path)
        handle = PyQovFile.open(path)
        assert snapshot(directory) == left, where
        # A killed compaction may leave its temporary file (with a name of its own); an in-place
        # mutation its journal, which settling removes.
        temporary = [n for n in leftovers(directory) if TEMPORARY.fullmatch(n)]
        assert len(temporary) <= (1 if name == "compact" else 0), where
        for n in temporary:
            os.unlink(os.path.join(directory, n))
        settle_journal(path)
        assert leftovers(directory) == [], where
        expected = after if takes_effect_before(events, name, point, at) else before
        assert read(path) == expected, where
        assert footer_bytes(path) == presented, where
        assert handle.total_items == PyQovFile.open(path).total_items, where
        write(path, before)
    call(PyQovFile.open(path), name, args)
    assert read(path) == after and leftovers(directory) == []


@pytest.mark.parametrize(
    "action, sticky, message",
    [
        ("enospc", True, "No space left on device (os error 28)"),
        ("enospc", False, "No space left on device (os error 28)"),
        ("eio", True, "Input/output error (os error 5)"),
        ("eio", False, "Input/output error (os error 5)"),
    ],
)
@pytest.mark.parametrize("name, args", MUTATIONS, ids=MUTATION_IDS)
def test_a_failing_write_leaves_the_file_as_it_was(
    tmp_path, container, name, args, action, sticky, message
):
    path, before = container
    after, events = undisturbed(tmp_path, name, args)
    directory = os.path.dirname(path)
    for point, at in strikes(events, ("write",)):
        error, _ = _testing.mutate_with_fault(path, name, args, point, at, action, sticky)
        assert error == message, at
        if not sticky:
            # The device recovered: the old bytes are back before the call returns.
            assert read(path) == before and leftovers(directory) == [], at
        settle_journal(path)
        assert read(path) == before and leftovers(directory) == [], at
    call(PyQovFile.open(path), name, args)
    assert read(path) == after and leftovers(directory) == []


@pytest.mark.parametrize("name, args", MUTATIONS, ids=MUTATION_IDS)
def test_a_failing_flush_or_rename_fails_the_mutation_and_puts_the_file_back(
    tmp_path, container, name, args
):
    # A flush that fails may have dropped the bytes it was to write: the mutation fails, and puts
    # back the old bytes from its own copy of them.
    path, before = container
    after, events = undisturbed(tmp_path, name, args)
    directory = os.path.dirname(path)
    tried = strikes(events, FLUSHES_AND_RENAMES)
    kinds = {"fsync", "dirsync"} | ({"rename"} if name == "compact" else {"fdatasync"})
    assert {point for point, _ in tried} == kinds
    for point, at in tried:
        error, _ = _testing.mutate_with_fault(path, name, args, point, at, "eio")
        assert error == "Input/output error (os error 5)", (point, at)
        assert read(path) == before and leftovers(directory) == [], (point, at)
    call(PyQovFile.open(path), name, args)
    assert read(path) == after and leftovers(directory) == []


@pytest.mark.parametrize("name, args", IN_PLACE, ids=MUTATION_IDS[:4])
def test_a_rollback_killed_half_way_is_rolled_back_again(tmp_path, container, name, args):
    path, before = container
    _, events = undisturbed(tmp_path, name, args)
    ends = writes(events)
    # Rolling back writes the journal's saved bytes (all but its 96-byte header and its checksum)
    # and the container's header word, then flushes (fsync, fdatasync) and removes the journal.
    saved = ends[0] - 104
    rollback = [("write", at) for at in failure_points([saved, saved + 4])]
    rollback += [("fsync", 0), ("fdatasync", 0), ("dirsync", 0)]
    for point, at in rollback:
        torn = half_written(tmp_path, path, name, args)
        assert torn != before
        # The next mutation dies while it puts the old bytes back.
        status = killed_at(path, name, args, point, at)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, (point, at)
        assert PyQovFile.open(path).total_items == 7
        settle_journal(path)
        assert read(path) == before and leftovers(os.path.dirname(path)) == [], (point, at)


def test_a_failed_mutation_can_be_retried_through_the_same_handle(tmp_path, container):
    path, before = container
    name, args = MUTATIONS[0]
    after, _ = undisturbed(tmp_path, name, args)
    handle = PyQovFile.open(path)
    # Another process's mutation dies half way and leaves its journal.
    assert half_written(tmp_path, path, name, args) != before
    call(handle, name, args)
    assert read(path) == after and handle.total_items == 12


def test_the_journal_follows_the_file_a_symbolic_link_names(tmp_path, container):
    path, before = container
    link = str(tmp_path / "link.qov")
    os.symlink(path, link)
    name, args = MUTATIONS[0]
    half_written(tmp_path, link, name, args)
    assert os.listdir(os.path.dirname(path)) == ["c.qov", "c.qov-journal"]
    assert PyQovFile.open(link).total_items == 7
    settle_journal(link)
    assert read(path) == before and os.listdir(os.path.dirname(path)) == ["c.qov"]


# ---- Opening never writes ----------------------------------------------------------------------


@pytest.fixture
def searchable(tmp_path):
    """A container the searchers can read, with an overflow batch, half changed by an append
    whose device died: (path, queries)."""
    rng = np.random.default_rng(0)
    rows = rng.standard_normal((300, 8)).astype(np.float32)
    directory = tmp_path / "live"
    directory.mkdir()
    path = str(directory / "c.qov")
    build_qov(path, rows, min_leaf_size=40, seed=1, quantization="float32")
    more = rng.standard_normal((20, 8)).astype(np.float32)
    ids = np.arange(300, 320, dtype=np.uint32)
    early = encode_batch(ids[:10], more[:10], quantization="float32")
    PyQovFile.open(path).append_items([early], [10])
    late = encode_batch(ids[10:], more[10:], quantization="float32")
    half_written(tmp_path, path, "append_items", ([late], [10]))
    return path, np.concatenate([rows[:3], more[5:15]])


def searched(searcher, queries):
    ids, scores, _ = searcher.search_batch(queries, k=5)
    return ids.tolist(), scores.tobytes()


READERS = {
    "PyQovFile": lambda path, q: (
        (f := PyQovFile.open(path)).total_items,
        f.metadata,
        [f.read_overflow_batch(i) for i in range(f.num_overflow_batches)],
    ),
    "PyQovSearcher eager": lambda path, q: searched(PyQovSearcher.open(path), q),
    "PyQovSearcher lazy": lambda path, q: searched(PyQovSearcher.open(path, True, 4), q),
    "Collection": lambda path, q: Collection.open(path).search(q, k=5).ids.tolist(),
    "qov info": lambda path, q: {k: v for k, v in describe_container(path).items() if k != "bytes"},
    "qov verify": lambda path, q: (lambda c: (c.faults, c.total_items))(verify_container(path)),
    "read_footer": lambda path, q: encode_footer(read_footer(path)),
}


@pytest.mark.parametrize("reader", READERS)
def test_opening_never_writes_and_shows_the_file_as_it_was(searchable, reader):
    path, queries = searchable
    directory = os.path.dirname(path)
    left = snapshot(directory)
    seen = READERS[reader](path, queries)
    assert snapshot(directory) == left
    # What the reader saw is what the next mutation finds once it rolled the journal back.
    settle_journal(path)
    assert leftovers(directory) == [] and read(path) != left["c.qov"][0]
    assert READERS[reader](path, queries) == seen
    assert PyQovFile.open(path).total_items == 310


# ---- Journals that do not belong ---------------------------------------------------------------


@pytest.mark.parametrize("other", ["same bytes", "other bytes"])
def test_a_journal_from_another_file_is_refused_and_kept(tmp_path, container, other):
    path, before = container
    handle = PyQovFile.open(path)
    # Another container, half changed by a mutation that died, beside its journal.
    (tmp_path / "other").mkdir()
    if other == "same bytes":
        source = make_container(tmp_path / "other")
    else:
        source = make_qov2(tmp_path / "other" / "o.qov", [(b"Z" * 300, 9)], metadata=[("m", "n")])
    half_written(tmp_path, source, *MUTATIONS[0])
    shutil.copy2(source + "-journal", path + "-journal")
    planted = snapshot(os.path.dirname(path))
    why = REFUSED + r"it records another file \(device \d+, inode \d+\), not this one\."
    with pytest.raises(OSError, match=why):
        PyQovFile.open(path)
    with pytest.raises(OSError, match=why):
        read_footer(path)
    with pytest.raises(ValueError, match=why):
        PyQovSearcher.open(path)
    for name, args in MUTATIONS:
        with pytest.raises(OSError, match=why):
            call(handle, name, args)
    assert snapshot(os.path.dirname(path)) == planted and read(path) == before


@pytest.mark.parametrize("state", ["a later state", "torn by another mutation"])
def test_a_journal_of_this_file_from_another_state_is_refused_and_kept(
    tmp_path, container, state
):
    path, _ = container
    half_written(tmp_path, path, *MUTATIONS[0])
    stale = read(path + "-journal")
    settle_journal(path)
    if state == "a later state":
        PyQovFile.open(path).update_metadata({"later": "1"})
    else:
        half_written(tmp_path, path, *MUTATIONS[2])
    write(path + "-journal", stale)
    planted = snapshot(os.path.dirname(path))
    why = REFUSED + "it does not match the file as it is now"
    with pytest.raises(OSError, match=why):
        PyQovFile.open(path)
    with pytest.raises(OSError, match=why):
        PyQovFile.open(path).compact() if state == "a later state" else settle_journal(path)
    assert snapshot(os.path.dirname(path)) == planted


@pytest.mark.parametrize(
    "kind, why",
    [
        ("link", "it is a symbolic link"),
        ("group-writable", r"its group or others may write it \(mode 0620\)"),
        ("world-writable", r"its group or others may write it \(mode 0602\)"),
        ("directory", "it is not a regular file"),
        ("other owner", r"it is owned by uid 4242, not by the file's owner \(uid \d+\)"),
    ],
)
def test_a_journal_that_cannot_be_trusted_is_refused_and_kept(tmp_path, container, kind, why):
    path, _ = container
    jpath = path + "-journal"
    if kind == "other owner" and os.geteuid() != 0:
        pytest.skip("only the superuser can give a file to another user")
    handle = PyQovFile.open(path)
    # The file's own journal, of a mutation that died half way, but in a form no mutation writes.
    half_written(tmp_path, path, *MUTATIONS[0])
    if kind == "link":
        os.rename(jpath, tmp_path / "elsewhere")
        os.symlink(tmp_path / "elsewhere", jpath)
    elif kind == "directory":
        os.unlink(jpath)
        os.mkdir(jpath)
    elif kind == "other owner":
        os.chown(jpath, 4242, -1)
    else:
        os.chmod(jpath, 0o620 if kind == "group-writable" else 0o602)
    planted = snapshot(os.path.dirname(path))
    elsewhere = snapshot(tmp_path)
    with pytest.raises(OSError, match=REFUSED + why):
        PyQovFile.open(path)
    with pytest.raises(OSError, match=REFUSED + why):
        call(handle, *MUTATIONS[1])
    assert snapshot(os.path.dirname(path)) == planted and snapshot(tmp_path) == elsewhere


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser reads a file whatever its mode")
def test_a_journal_that_cannot_be_read_is_named(tmp_path, container):
    path, _ = container
    half_written(tmp_path, path, *MUTATIONS[0])
    os.chmod(path + "-journal", 0o200)
    with pytest.raises(OSError, match=r"^reading the rollback journal \S*c\.qov-journal of "
                       r"\S*c\.qov: Permission denied \(os error 13\)$"):
        PyQovFile.open(path)
    os.chmod(path + "-journal", 0o600)
    assert PyQovFile.open(path).total_items == 7


def test_a_journal_in_the_earlier_layout_is_refused_and_kept(container):
    path, before = container
    # The earlier layout: magic, old length, start, the bytes from start on, XXH64 of it all.
    start, _ = struct.unpack("<QQ", before[-16:])
    body = b"QOVJRNL1" + struct.pack("<QQ", len(before), start) + before[start:]
    write(path + "-journal", body + struct.pack("<Q", xxhash.xxh64_intdigest(body)))
    planted = snapshot(os.path.dirname(path))
    why = REFUSED + "it is in an earlier layout, which does not record the file it belongs to"
    with pytest.raises(OSError, match=why):
        PyQovFile.open(path)
    with pytest.raises(OSError, match=why):
        settle_journal(path)
    assert snapshot(os.path.dirname(path)) == planted


@pytest.mark.parametrize(
    "journal",
    [b"", b"QOVJRNL2", b"QOVJRNL2" + b"\xff" * 120, b"QOVJRNL1" + b"\xff" * 40, b"garbage" * 100],
    ids=["empty", "magic only", "cut short", "earlier layout cut short", "garbage"],
)
def test_an_incomplete_journal_is_ignored_by_readers_and_removed_by_the_next_mutation(
    container, journal
):
    # A journal cut short was being written when its mutation died: the file was never touched.
    path, before = container
    handle = PyQovFile.open(path)
    write(path + "-journal", journal)
    assert PyQovFile.open(path).metadata == {"old": "x" * 80}
    assert read(path + "-journal") == journal and read(path) == before
    handle.update_metadata({"new": "1"})
    assert PyQovFile.open(path).metadata == {"old": "x" * 80, "new": "1"}
    assert not os.path.exists(path + "-journal")


# ---- Two handles -------------------------------------------------------------------------------


@pytest.mark.parametrize("first", MUTATION_IDS)
@pytest.mark.parametrize("second", MUTATION_IDS)
def test_a_handle_never_writes_over_another_handles_work(container, first, second):
    path, _ = container
    args = dict(MUTATIONS)
    one = PyQovFile.open(path)
    two = PyQovFile.open(path)
    call(one, first, args[first])
    done = read(path)
    with pytest.raises(OSError, match=CHANGED):
        call(two, second, args[second])
    assert read(path) == done
    assert (two.total_items, two.num_overflow_batches, two.metadata) == (7, 1, {"old": "x" * 80})
    # A fresh handle sees the first handle's work and may change the file again.
    three = PyQovFile.open(path)
    assert three.num_base_batches == one.num_base_batches
    assert three.total_items == one.total_items and three.metadata == one.metadata
    call(three, "update_metadata", ({"after": "1"},))
    assert PyQovFile.open(path).metadata["after"] == "1"


def test_a_handle_keeps_writing_after_its_own_mutations(container):
    path, _ = container
    handle = PyQovFile.open(path)
    for name, args in MUTATIONS + MUTATIONS[:2]:
        call(handle, name, args)
    reopened = PyQovFile.open(path)
    assert reopened.total_items == handle.total_items == 17
    assert reopened.num_overflow_batches == 2 and reopened.field_layer_names == [
        "old_layer",
        "cid",
        "cid",
    ]


def test_a_file_replaced_behind_a_handle_is_not_written(tmp_path, container):
    path, _ = container
    handle = PyQovFile.open(path)
    other = make_container(tmp_path, "other.qov")
    os.replace(other, path)  # same bytes, another file
    replaced = read(path)
    with pytest.raises(OSError, match=CHANGED):
        handle.update_metadata({"a": "1"})
    assert read(path) == replaced


# ---- Concurrent processes ----------------------------------------------------------------------

# Each append writes its batch over the old footer before the new footer and trailer exist, and
# each metadata update moves the end of the file: wide windows for a reader without the lock.
WRITER = textwrap.dedent(
    """
    import sys
    from qov_native import PyQovFile
    path, count = sys.argv[1], int(sys.argv[2])
    for i in range(count):
        handle = PyQovFile.open(path)
        handle.append_items([b"%06d" % i + b"z" * 65536], [1])
        handle.update_metadata({"appended": str(i + 1), "pad": "p" * (i % 7 * 1000)})
    """
)


def test_opening_while_another_process_appends_never_fails(container):
    path, _ = container
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, "30"])
    opened = 0
    try:
        while writer.poll() is None or opened == 0:
            # The searcher opens through the same locked read of the footer.
            PyQovSearcher.open(path, lazy=True)
            handle = PyQovFile.open(path)
            overflow = handle.num_overflow_batches
            # Every footer read is whole: its counts agree and its last batch is there.
            assert handle.total_items == 6 + overflow
            if overflow > 1:
                last = handle.read_overflow_batch(overflow - 1)
                assert last[:6] == b"%06d" % (overflow - 2) and len(last) == 65542
            opened += 1
    finally:
        writer.wait()
    assert writer.returncode == 0
    final = PyQovFile.open(path)
    assert final.num_overflow_batches == 31 and final.metadata["appended"] == "30"


APPENDER = textwrap.dedent(
    """
    import sys
    from qov_native import PyQovFile
    path, tag, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    for i in range(count):
        while True:
            handle = PyQovFile.open(path)
            try:
                handle.append_items([tag + b"%04d" % i], [1])
                break
            except OSError as error:
                # Another process appended between this open and this append: read it again.
                assert "changed since it was opened" in str(error), error
    """
)


def test_processes_appending_at_once_lose_no_item(container):
    path, _ = container
    writers = [
        subprocess.Popen([sys.executable, "-c", APPENDER, path, tag, "15"]) for tag in "ab"
    ]
    for writer in writers:
        writer.wait()
    assert [w.returncode for w in writers] == [0, 0]
    final = PyQovFile.open(path)
    assert final.total_items == 7 + 30
    appended = {final.read_overflow_batch(i) for i in range(1, final.num_overflow_batches)}
    assert appended == {b"%s%04d" % (tag, i) for tag in (b"a", b"b") for i in range(15)}


