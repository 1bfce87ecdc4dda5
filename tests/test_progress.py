"""Progress bars show on a terminal or when asked for and never otherwise; the package logs
under the name qov_native."""

import logging
import os
import subprocess
import sys

import numpy as np
import pytest

from qov_native import build_qov
from qov_native.datasets import clustered_embeddings
from qov_native.density import analyze_bit_depths
from qov_native.progress import progress_bar, wants_progress


class FakeTerminal:
    def __init__(self, tty):
        self.tty = tty

    def isatty(self):
        return self.tty

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize(
    "setting,tty,expected",
    [(None, True, True), (None, False, False), (True, False, True), (False, True, False)],
)
def test_bars_follow_the_setting_and_the_terminal(monkeypatch, setting, tty, expected):
    monkeypatch.setattr(sys, "stderr", FakeTerminal(tty))
    assert wants_progress(setting) is expected


@pytest.mark.parametrize(
    "run",
    [
        lambda x, path, p: analyze_bit_depths(x, 6, 8, progress=p),
        lambda x, path, p: build_qov(path, x, min_leaf_size=50, progress=p),
    ],
    ids=["bit depths", "container"],
)
def test_long_operations_draw_bars_only_when_asked(tmp_path, capfd, run):
    x = clustered_embeddings(n=400, dim=16)
    run(x, tmp_path / "a.qov", False)
    assert capfd.readouterr().err == ""
    run(x, tmp_path / "b.qov", True)
    err = capfd.readouterr().err
    assert "it/s" in err or "/s]" in err, err


def test_steps_are_logged_under_the_package_logger(tmp_path, caplog):
    x = clustered_embeddings(n=300, dim=16)
    with caplog.at_level(logging.INFO, logger="qov_native"):
        build_qov(tmp_path / "c.qov", x, min_leaf_size=50, progress=False)
    names = {r.name for r in caplog.records}
    messages = " ".join(r.getMessage() for r in caplog.records)
    assert names == {"qov_native"}
    assert "building the tree" in messages and "encoding batches" in messages


def test_silent_bar_takes_the_same_calls():
    with progress_bar(3, "steps", False) as bar:
        bar.update()
        bar.set_postfix_str("x")


def run_qov(*args, cwd, tty):
    """Runs the command with standard error on a pseudo-terminal (tty) or a pipe."""
    command = [sys.executable, "-m", "qov_native.cli", *args]
    if not tty:
        r = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        return r.returncode, r.stderr
    import fcntl
    import pty
    import struct
    import termios

    leader, follower = pty.openpty()
    # A terminal of 24 rows and 100 columns, as a user's would be.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        chunks = []
        while True:  # read until the child's end of the terminal closes
            try:
                data = os.read(leader, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        return proc.wait(), b"".join(chunks).decode(errors="replace")
    finally:
        os.close(leader)


@pytest.mark.parametrize(
    "tty,quiet,bars",
    [(True, False, True), (True, True, False), (False, False, False)],
)
def test_command_bars_on_a_terminal_unless_quiet(tmp_path, tty, quiet, bars):
    np.save(tmp_path / "x.npy", clustered_embeddings(n=500, dim=16))
    args = ["build", "x.npy", "c.qov", "--min-leaf-size", "40"] + (["--quiet"] if quiet else [])
    code, err = run_qov(*args, cwd=tmp_path, tty=tty)
    assert code == 0, err
    assert ("encoding batches" in err) is bars, err


def test_verbose_logs_each_step(tmp_path):
    np.save(tmp_path / "x.npy", clustered_embeddings(n=300, dim=16))
    r = subprocess.run(
        [sys.executable, "-m", "qov_native.cli", "build", "x.npy", "c.qov", "-v", "-q"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert r.returncode == 0, r.stderr
    assert "qov: building the tree (300 items)" in r.stderr.splitlines()
