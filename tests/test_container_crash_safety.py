"""Crash safety and concurrent handles of QOV2 mutations.

Mutations are run through the test module under an injected fault: the process is killed,
or the disk fills up, or the device fails, after a given number of bytes written. The points
tried are the ends of the mutation's write calls and the bytes either side of them (every state a
failure can leave on disk differs only in how much of one call landed), plus midpoints. After a
failure the file must reopen byte for byte as it was before the mutation, and a mutation run to
completion must leave exactly the bytes of an undisturbed one."""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import _testing
from qov_native import PyQovFile, PyQovSearcher
from test_container_mutations import make_qov2

CHANGED = "changed since it was opened"
# Compaction's temporary file: the container's name, ".compact-", six characters, ".tmp".
TEMPORARY = re.compile(r"c\.qov\.compact-[A-Za-z0-9]{6}\.tmp")

# One call of every mutation that changes the fixture's bytes.
MUTATIONS = [
    ("append_items", ([b"n" * 40, b"m" * 7], [3, 2])),
    ("append_field_layer", ("cid", "c", "int32", [b"L" * 30, b""])),
    ("update_metadata", ({"k": "v" * 20, "old": "short"},)),
    ("update_tree", ()),
    ("compact", ()),
]
MUTATION_IDS = [name for name, _ in MUTATIONS]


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


@pytest.fixture
def container(tmp_path):
    """A small container with base and overflow batches, a field layer and metadata, alone in
    its directory: (path, its bytes)."""
    directory = tmp_path / "live"
    directory.mkdir()
    path = make_container(directory)
    return path, read(path)


def writes(events):
    return [value for point, value in events if point == "write"]


def mutate(path, name, args, budget=None, action="eio", sticky=False):
    """Runs the mutation with its writes failing once `budget` bytes are written: (error, the
    running byte total at the end of every write call)."""
    error, events = _testing.mutate_with_fault(path, name, args, "write", budget, action, sticky)
    return error, writes(events)


def undisturbed(tmp_path, name, args):
    """The bytes a mutation leaves when nothing goes wrong, and the ends of its write calls; the
    extension module's own PyQovFile must leave the same bytes as the test module's run."""
    runs = []
    for sub in ("testing", "core"):
        (tmp_path / sub).mkdir()
        runs.append(make_container(tmp_path / sub))
    error, ends = mutate(runs[0], name, args)
    assert error is None
    call(PyQovFile.open(runs[1]), name, args)
    assert read(runs[1]) == read(runs[0])
    return read(runs[0]), ends


def failure_points(ends):
    total = ends[-1]
    points = {0, total - 1}
    previous = 0
    for end in ends:
        points.update({end - 1, end, end + 1, (previous + end) // 2})
        previous = end
    return sorted(p for p in points if 0 <= p < total)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n != "c.qov")


def killed_after(path, name, args, budget):
    """Runs the mutation in a forked child killed once `budget` bytes are written."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns
        try:
            mutate(path, name, args, budget, "kill")
        finally:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    return status


@pytest.mark.parametrize("name, args", MUTATIONS, ids=MUTATION_IDS)
def test_a_killed_mutation_leaves_the_file_as_it_was(tmp_path, container, name, args):
    path, before = container
    after, ends = undisturbed(tmp_path, name, args)
    assert after != before
    directory = os.path.dirname(path)
    for budget in failure_points(ends):
        status = killed_after(path, name, args, budget)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, budget
        reopened = PyQovFile.open(path)
        assert read(path) == before, budget
        assert reopened.total_items == 7 and reopened.read_overflow_batch(0) == b"O" * 16
        # Only a compaction's temporary file (with a name of its own) may be left.
        temporary = [n for n in leftovers(directory) if TEMPORARY.fullmatch(n)]
        assert leftovers(directory) == temporary and len(temporary) <= (name == "compact"), budget
        for n in temporary:
            os.unlink(os.path.join(directory, n))
    call(PyQovFile.open(path), name, args)
    assert read(path) == after
    assert leftovers(directory) == []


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
def test_a_failing_disk_leaves_the_file_as_it_was(
    tmp_path, container, name, args, action, sticky, message
):
    path, before = container
    after, ends = undisturbed(tmp_path, name, args)
    directory = os.path.dirname(path)
    for budget in failure_points(ends):
        error, _ = mutate(path, name, args, budget, action, sticky)
        assert error == message, budget
        if not sticky:
            # The device recovered: the old bytes are back before the call returns.
            assert read(path) == before and leftovers(directory) == [], budget
        PyQovFile.open(path)
        assert read(path) == before and leftovers(directory) == [], budget
    call(PyQovFile.open(path), name, args)
    assert read(path) == after and leftovers(directory) == []


@pytest.mark.parametrize("name, args", MUTATIONS[:4], ids=MUTATION_IDS[:4])
def test_a_rollback_killed_half_way_is_rolled_back_again(tmp_path, container, name, args):
    path, before = container
    _, ends = undisturbed(tmp_path, name, args)
    journal_size = ends[0]
    torn_at = (ends[0] + ends[1]) // 2  # the journal is whole, the container half written
    # Rolling back writes the journal's saved bytes (all but its 24-byte header and checksum).
    for budget in failure_points([journal_size - 32]):
        error, _ = mutate(path, name, args, torn_at, "eio", True)
        assert error is not None and read(path) != before
        # The next opening dies while it puts the old bytes back.
        status = killed_after(path, name, args, budget)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, budget
        assert os.path.exists(path + "-journal"), budget
        PyQovFile.open(path)
        assert read(path) == before and leftovers(os.path.dirname(path)) == [], budget


def test_a_failed_mutation_can_be_retried_through_the_same_handle(tmp_path, container):
    path, before = container
    name, args = MUTATIONS[0]
    after, ends = undisturbed(tmp_path, name, args)
    handle = PyQovFile.open(path)
    # Another process's mutation dies half way and leaves its journal.
    error, _ = mutate(path, name, args, ends[0] + 5, "eio", True)
    assert error is not None and read(path) != before
    call(handle, name, args)
    assert read(path) == after and handle.total_items == 12


def test_the_journal_follows_the_file_a_symbolic_link_names(tmp_path, container):
    path, before = container
    link = str(tmp_path / "link.qov")
    os.symlink(path, link)
    name, args = MUTATIONS[0]
    _, ends = undisturbed(tmp_path, name, args)
    error, _ = mutate(link, name, args, ends[0] + 5, "eio", True)
    assert error is not None
    assert os.listdir(os.path.dirname(path)) == ["c.qov", "c.qov-journal"]
    PyQovFile.open(path)
    assert read(path) == before and os.listdir(os.path.dirname(path)) == ["c.qov"]


@pytest.mark.parametrize(
    "journal",
    [b"", b"QOVJRNL1", b"QOVJRNL1" + b"\xff" * 40, b"garbage" * 100],
    ids=["empty", "magic only", "cut short", "garbage"],
)
@pytest.mark.parametrize("settled_by", ["open", "mutation"])
def test_an_incomplete_journal_is_removed_and_the_file_kept(container, journal, settled_by):
    # A journal cut short was being written when its mutation died: the file was never touched.
    path, before = container
    handle = PyQovFile.open(path)
    with open(path + "-journal", "wb") as f:
        f.write(journal)
    if settled_by == "open":
        handle = PyQovFile.open(path)
        assert not os.path.exists(path + "-journal") and read(path) == before
    handle.update_metadata({"new": "1"})
    assert PyQovFile.open(path).metadata == {"old": "x" * 80, "new": "1"}
    assert not os.path.exists(path + "-journal")


def test_a_journal_for_another_file_is_refused(tmp_path, container):
    path, _ = container
    name, args = MUTATIONS[0]
    _, ends = undisturbed(tmp_path, name, args)
    mutate(path, name, args, ends[0] + 5, "eio", True)
    with open(path, "wb") as f:
        f.write(b"QOV2\0\0\0\0")  # shorter than the bytes the journal leaves untouched
    with pytest.raises(OSError, match="does not belong to the file beside it"):
        PyQovFile.open(path)
    assert read(path) == b"QOV2\0\0\0\0"


@contextlib.contextmanager
def write_protected(path):
    """The container cannot be written: through its permission bits and its directory's, or, for
    the superuser whom those do not bind, through the file system's immutable attribute."""
    directory = os.path.dirname(path)
    if os.geteuid() != 0:
        os.chmod(path, 0o444)
        os.chmod(directory, 0o555)
        try:
            yield
        finally:
            os.chmod(directory, 0o755)
            os.chmod(path, 0o644)
        return
    chattr = shutil.which("chattr")
    if chattr is None or subprocess.run([chattr, "+i", path], capture_output=True).returncode:
        pytest.skip("no way to take write access away from the superuser here")
    try:
        yield
    finally:
        subprocess.run([chattr, "-i", path], check=True)


def test_a_reader_that_cannot_roll_back_is_refused(tmp_path, container):
    path, before = container
    name, args = MUTATIONS[0]
    _, ends = undisturbed(tmp_path, name, args)
    mutate(path, name, args, ends[0] + 5, "eio", True)
    torn = read(path)
    with write_protected(path):
        with pytest.raises(OSError, match="unfinished mutation recorded in .*c.qov-journal"):
            PyQovFile.open(path)
    assert read(path) == torn
    PyQovFile.open(path)
    assert read(path) == before and leftovers(os.path.dirname(path)) == []


def test_a_reader_that_cannot_write_reads_past_an_incomplete_journal(container):
    path, before = container
    with open(path + "-journal", "wb") as f:
        f.write(b"QOVJRNL1 cut short")
    with write_protected(path):
        assert PyQovFile.open(path).metadata == {"old": "x" * 80}
    assert read(path) == before and os.path.exists(path + "-journal")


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


def test_a_link_planted_at_the_journal_name_is_never_followed(tmp_path, container):
    path, _ = container
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    os.symlink(victim, path + "-journal")
    handle = PyQovFile.open(path)
    handle.append_items([b"new"], [1])
    assert victim.read_bytes() == b"precious"
    assert PyQovFile.open(path).read_overflow_batch(1) == b"new"
    assert leftovers(os.path.dirname(path)) == []
