"""Ctrl-C during long calls: each case runs in a child interpreter that prepares its objects,
says "ready" and starts one long call; the test sends SIGINT a moment later. The call must end with
KeyboardInterrupt, and an object the call would have changed must read exactly as before.

The wait for the child is a liveness bound (a call that ignores the signal runs for minutes), not a
measurement of how fast it stops.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(os.name != "posix", reason="sends SIGINT to a child process")

LIVENESS_SECONDS = 60

PRELUDE = """
import signal
import sys
import numpy as np
from qov_native import PyDensityClassifier
import qov_native._core as core

# A shell without job control starts background commands with SIGINT ignored, and Python then
# installs no handler: restore the one an interactive start gets.
signal.signal(signal.SIGINT, signal.default_int_handler)

rng = np.random.default_rng(5)

def matrix(n, d):
    return rng.standard_normal((n, d)).astype(np.float32)

def snapshot(c):
    return [c.get_bucket_ids().copy(), c.get_bucket_sizes().copy(),
            c.get_centroid_similarities().copy(), c.get_isolation_scores().copy(),
            c.get_stability_scores().copy(), c.get_hyperplanes(), c.get_eigenvalues().copy(),
            str(c.report())]

def same(a, b):
    return all(np.array_equal(p, q) if isinstance(p, np.ndarray) else p == q
               for p, q in zip(a, b, strict=True))

fitted = None
"""

# Each case: setup (may set `fitted` to a classifier whose state the call must not change) and
# the long call. Every call runs for minutes unless it is stopped.
CASES = {
    "fit_itq": (
        "x = matrix(2000, 32); fitted = PyDensityClassifier(32, num_bits=8); fitted.fit(x)",
        "fitted.fit_itq(x, max_iterations=10**12)",
    ),
    "fit_stability_runs": (
        "x = matrix(4, 512); fitted = PyDensityClassifier(512, num_bits=4); fitted.fit(x)\n"
        "slow = PyDensityClassifier(512, num_bits=4, num_stability_seeds=2 * 10**6)",
        "slow.fit(x)",
    ),
    "fit_ensemble": (
        "x = matrix(4, 64); fitted = PyDensityClassifier(64, num_bits=16); fitted.fit(x)",
        "fitted.fit_ensemble(x, num_seeds=4 * 10**6)",
    ),
    "voronoi_refine_full_search": (
        "x = matrix(200_000, 32)\n"
        "fitted = PyDensityClassifier(32, num_bits=18, skip_isolation=True); fitted.fit(x)",
        "fitted.voronoi_refine(x, max_hamming_distance=64)",
    ),
    "bridge_persistence": (
        "x = matrix(200_000, 32)\n"
        "fitted = PyDensityClassifier(32, num_bits=18, skip_isolation=True); fitted.fit(x)",
        "fitted.bridge_persistence(x)",
    ),
    "bit_depths": (
        "x = matrix(200_000, 64)",
        "core.py_analyze_bit_depths(x, min_bits=8, max_bits=40)",
    ),
    "knn_graph": (
        "x = matrix(60_000, 64)",
        "core.py_build_knn_graph(x, k=15)",
    ),
    "louvain_from_centroids": (
        "x = matrix(60_000, 64)",
        "core.py_louvain_from_centroids(x, k=15)",
    ),
    "container_search": (
        "import tempfile, os\n"
        "from qov_native.writer import build_qov\n"
        "x = matrix(20_000, 32); path = os.path.join(tempfile.mkdtemp(), 'c.qov')\n"
        "build_qov(path, x, min_leaf_size=64, quantization='float32')\n"
        "searcher = core.PyQovSearcher.open(path); q = matrix(400_000, 32)",
        "searcher.search_batch(q, k=10, nprobe=10**6)",
    ),
}


def child_script(setup, call):
    return textwrap.dedent(PRELUDE) + textwrap.dedent(f"""
{setup}
before = snapshot(fitted) if fitted is not None else None
print("ready", flush=True)
try:
    {call}
except KeyboardInterrupt:
    unchanged = before is None or same(before, snapshot(fitted))
    print("interrupted", "unchanged" if unchanged else "changed", flush=True)
else:
    print("finished", flush=True)
""")


@pytest.mark.parametrize("case", sorted(CASES))
def test_long_call_stops_on_sigint_and_keeps_the_object(case, tmp_path):
    setup, call = CASES[case]
    script = tmp_path / "child.py"
    script.write_text(child_script(setup, call))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        # Let the call get under way before the signal arrives.
        try:
            child.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            pass
        assert child.poll() is None, "the call ended before it could be interrupted"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=LIVENESS_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.strip() == "interrupted unchanged", (out, err)


def test_work_run_without_the_interpreter_lock_is_never_asked_to_stop():
    # The fit's stages let go of the interpreter around their parallel loops. Those loops still
    # belong to an interruptible call, but handling signals needs the interpreter, so the stop
    # source must not be asked there (asking it would touch the interpreter from a thread that
    # does not hold it). Run in a child, whose crash would show as a failed exit.
    script = textwrap.dedent("""
        import numpy as np
        from qov_native import _stages
        x = np.random.default_rng(1).standard_normal((200_000, 16)).astype(np.float32)
        out = _stages.stage_normalise(x)
        norms = np.linalg.norm(out, axis=1)
        print(out.shape == x.shape, bool(np.all(np.abs(norms - 1) < 1e-5)))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=LIVENESS_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True True", done.stdout
