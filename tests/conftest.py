"""Shared fixtures: a small NumPy re-derivation of the classifier's arithmetic.

Every sum whose order the classifier fixes (row norms, centroid sums, dot products, means) is
recomputed here sequentially in float32 from index 0 upward, so results can be compared bit for
bit. The random hyperplanes, the sign hash and the PCA step come from the kernel test module, whose
own tests check them against published vectors. That module is built only on request
(scripts/test.sh asks for it); without it, the tests that need it skip.
"""

import os
import subprocess
import sys
import types

import numpy as np
import pytest

TESTING_MODULE_MISSING = (
    "qov_native._testing is not built: build with QOV_NATIVE_TESTING=ON (scripts/test.sh does)"
)


class _MissingModule:
    """Stands in for the test-only module when the build left it out: using it skips the test."""

    def __getattr__(self, name):
        if name.startswith("__"):  # introspection (pytest looks for __wrapped__ and the like)
            raise AttributeError(name)
        pytest.skip(TESTING_MODULE_MISSING)


try:
    from qov_native import _testing
except ImportError:
    _testing = _MissingModule()

TESTING_MODULE_BUILT = not isinstance(_testing, _MissingModule)

F32 = np.float32
U64 = (1 << 64) - 1


def run_with_workers(script, *args, workers=None, single_threaded_blas=True):
    """Runs `script` in a fresh interpreter whose worker pool has `workers` threads (None: the
    pool's default) and returns what it printed. With `single_threaded_blas`, BLAS is held to one
    thread so that only the worker pool varies. A script that reads the worker count from the
    test-only module skips the test when that module is not built."""
    if "_testing" in script and not TESTING_MODULE_BUILT:
        pytest.skip(TESTING_MODULE_MISSING)
    drop = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    if single_threaded_blas:
        env["OPENBLAS_NUM_THREADS"] = "1"
    if workers is not None:
        env["OMP_NUM_THREADS"] = str(workers)
    command = [sys.executable, "-c", script, *(str(a) for a in args)]
    return subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout


def npz_with_one_and_default_workers(tmp_path, script, *args, single_threaded_blas=True):
    """The arrays that `script` saves to the .npz named by its last argument, run once with one
    worker and once with the default number: (one, default)."""
    out = []
    for name, workers in (("one", 1), ("default", None)):
        target = tmp_path / f"{name}.npz"
        run_with_workers(script, *args, target, workers=workers,
                         single_threaded_blas=single_threaded_blas)
        out.append(np.load(target))
    return out


def pop_cheapest(frontier):
    """Removes and returns the (priority, node) entry a front-to-back scan picks (a later entry
    wins only with a strictly smaller priority), filling its place with the last entry."""
    best = 0
    for i in range(1, len(frontier)):
        if frontier[i][0] < frontier[best][0]:
            best = i
    entry = frontier[best]
    frontier[best] = frontier[-1]
    frontier.pop()
    return entry


def routing_cost(proj, bucket_id, num_bits):
    """Sum in float32, in bit order, of |proj[j]| over the bits j whose sign test (proj >= 0)
    disagrees with bit j of the bucket id."""
    cost = F32(0)
    for j in range(num_bits):
        if bool(proj[j] >= 0) != bool((bucket_id >> j) & 1):
            cost = F32(cost + abs(proj[j]))
    return cost


def ordered_sum(a, axis=-1):
    """Sum along `axis`, accumulated in float32 strictly from the first entry onward."""
    a = np.asarray(a, dtype=F32)
    if a.shape[axis] == 0:
        return np.zeros(np.delete(a.shape, axis if axis >= 0 else a.ndim + axis), F32)
    return np.add.accumulate(a, axis=axis, dtype=F32).take(-1, axis=axis)


def _normalise_rows(x):
    x = np.asarray(x, dtype=F32)
    s = ordered_sum(x * x, axis=1)
    out = x.copy()
    keep = s > 0
    out[keep] = x[keep] / np.sqrt(s[keep])[:, None]
    return out


def _centroid(x, members):
    members = list(members)
    if not members:
        return np.zeros(x.shape[1], F32)
    c = ordered_sum(x[members], axis=0) / F32(len(members))
    s = ordered_sum(c * c)
    if s > 0:
        c = c / np.sqrt(s)
    return c.astype(F32)


def _groups(ids):
    """Bucket id -> item indices in increasing order, ids ascending."""
    out = {}
    for i, b in enumerate(np.asarray(ids).tolist()):
        out.setdefault(b, []).append(i)
    return dict(sorted(out.items()))


def _sizes_and_similarities(x, ids):
    n = x.shape[0]
    sizes = np.zeros(n, np.uint32)
    sims = np.zeros(n, F32)
    for members in _groups(ids).values():
        c = _centroid(x, members)
        for i in members:
            sizes[i] = len(members)
            sims[i] = ordered_sum(x[i] * c)
    return sizes, sims


def _two_stage(x, embedding_dim, num_bits, seed, stage1_seed=None):
    """The default fit's hashing on an already normalised block."""
    stage1_seed = seed if stage1_seed is None else stage1_seed & U64
    random_planes = _testing.random_hyperplanes(embedding_dim, stage1_seed, num_bits)
    ids1 = _testing.hash_embeddings(x, random_planes)
    big = [m for m in _groups(ids1).values() if len(m) >= 2]
    centroids = np.array([_centroid(x, m) for m in big], dtype=F32).reshape(len(big), x.shape[1])
    if num_bits < len(big):
        planes, share, eig = _testing.compute_pca(centroids, num_bits, seed, embedding_dim)
        pca = True
    else:
        planes, share, eig = random_planes, 0.0, np.zeros(0, F32)
        pca = False
    ids = _testing.hash_embeddings(x, planes)
    return types.SimpleNamespace(
        ids=ids, planes=planes, share=share, eigenvalues=eig, pca=pca, stage1_buckets=len(big)
    )


def _isolation_from(x, sample):
    """Isolation score of every item against the reference sample (list of item indices)."""
    n, d = x.shape
    ref = x[sample]
    sims = np.zeros((n, len(sample)), F32)
    for t in range(d):  # ordered float32 dot products, one column at a time
        sims = sims + x[:, t, None] * ref[None, :, t]
    sample = np.asarray(sample)
    scores = np.zeros(n, F32)
    for a in range(n):
        row = sims[a][sample != a]
        if row.size == 0:
            continue
        desc = np.sort(row)[::-1]
        k = min(10, desc.size)
        scores[a] = ordered_sum(desc[:k]) / F32(k) - desc[desc.size // 2]
    return scores


def _isolation_sample(n, seed):
    if n <= 1000:
        return list(range(n))
    draws = _testing.draw_sequence((seed + 12345) & U64, [("index", i, n) for i in range(1000)])
    idx = list(range(n))
    for i, j in enumerate(draws):
        idx[i], idx[j] = idx[j], idx[i]
    return idx[:1000]


def _stability(x, embedding_dim, num_bits, seed, runs):
    n = x.shape[0]
    if runs <= 1:
        return np.ones(n, F32)
    per_run = [
        _two_stage(x, embedding_dim, num_bits, seed, stage1_seed=seed + 1000 * r).ids
        for r in range(1, runs + 1)
    ]
    stacked = np.stack(per_run, axis=1)
    distinct = np.array([len(set(row.tolist())) for row in stacked], dtype=F32)
    return (F32(1.0) - ((distinct - F32(1.0)) / (F32(runs) - F32(1.0)))).astype(F32)


def _mean(v):
    v = np.asarray(v).astype(F32)
    return F32(0.0) if v.size == 0 else F32(ordered_sum(v) / F32(v.size))


@pytest.fixture(scope="session")
def reference():
    """Independent NumPy computations of the classifier's results."""
    return types.SimpleNamespace(
        ordered_sum=ordered_sum,
        normalise_rows=_normalise_rows,
        centroid=_centroid,
        groups=_groups,
        sizes_and_similarities=_sizes_and_similarities,
        two_stage=_two_stage,
        isolation_sample=_isolation_sample,
        isolation_from=_isolation_from,
        stability=_stability,
        mean=_mean,
    )


def footer_of_bare_nodes(count, embedding_dim=65535):
    """A footer (Index table) listing `count` references to one node stored without a centroid,
    in an index `embedding_dim` wide: a few bytes per reference that decoding would turn into a
    zero centroid of `embedding_dim` floats each."""
    import flatbuffers

    b = flatbuffers.Builder(0)
    b.StartObject(9)
    node = b.EndObject()
    b.StartVector(4, count, 4)
    for _ in range(count):
        b.PrependUOffsetTRelative(node)
    nodes = b.EndVector()
    b.StartObject(11)
    b.PrependUOffsetTRelativeSlot(5, nodes, 0)
    b.PrependUint16Slot(1, embedding_dim, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())
