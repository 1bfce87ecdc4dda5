"""Structure analyses of a fitted classifier: bridges, bridge persistence and multi-resolution
recovery, with their result classes.

Expected values come from NumPy re-derivations written here. Bridge connections use ordered
float32 dot products (the `reference` fixture), so they are compared exactly. Bridge persistence
compares ratios of similarities that the classifier computes with a float32 matrix product; the
re-derivation works in float64 and first checks that no ratio lies within `TIE` of the threshold
(and no own similarity within `TIE` of 0), so that rounding cannot change a decision.
"""

import re
import textwrap

import numpy as np
import pytest

from qov_native import PyDensityClassifier
from qov_native.datasets import clustered_embeddings

from conftest import npz_with_one_and_default_workers

F32 = np.float32
F64 = np.float64
TIE = 1e-5
NOT_FITTED = "Classifier not fitted. Call fit() first."


def coded(ids, content, bits, scale=1.0):
    """Rows whose first `bits` columns are +scale / -scale by the bits of `ids`, followed by
    `content`: a fit with the axis hyperplanes (`fit_coded`) gives exactly those ids."""
    ids = np.asarray(ids, np.uint64)
    bit_set = (ids[:, None] >> np.arange(bits, dtype=np.uint64)) & np.uint64(1)
    signs = bit_set.astype(F32) * F32(2) - F32(1)
    return np.hstack([signs * F32(scale), np.asarray(content, F32)]).astype(F32)


def fit_coded(x, bits, ids=None, **kwargs):
    c = PyDensityClassifier(x.shape[1], skip_isolation=True, **kwargs)
    c.fit_with_hyperplanes(x, np.eye(bits, x.shape[1], dtype=F32))
    if ids is not None:
        np.testing.assert_array_equal(c.get_bucket_ids(), np.asarray(ids, np.uint64))
    return c


@pytest.fixture(scope="module")
def six_bits():
    """A default fit with 6 bits (64 buckets) on clustered rows, each scaled by its own factor:
    the fit sees their directions, the analyses the rows as passed. With this seed no persistence
    ratio lies within rounding distance of the thresholds tested (the re-derivation checks it)."""
    n, dim = 400, 16
    x = clustered_embeddings(n=n, dim=dim, clusters=8, spread=1.5, seed=8)
    x = (x * np.random.default_rng(8).uniform(0.25, 2.0, (n, 1))).astype(F32)
    c = PyDensityClassifier(dim, num_bits=6, skip_isolation=True)
    c.fit(x)
    return x, c


# Two bits; bucket 1 = {t, a}, bucket 3 = {s, b}; centroids (1, -1, 1, 1) / 2 and (1, 1, 1, -1) / 2
# exactly. Dot products of the rows with (centroid 1, centroid 3): t (1, 1), a (3, -1),
# s (0.5, 0.5), b (-0.5, 3.5).
HAND = np.array([[1, 0, 1, 0], [1, -2, 1, 2], [1, 1, 0, 1], [1, 1, 2, -3]], F32)
HAND_IDS = [1, 1, 3, 3]


# ---- Bridge analysis ----------------------------------------------------------------------------


def test_bridges_on_hand_made_rows():
    c = fit_coded(HAND, 2, HAND_IDS)
    r = c.analyze_bridges(HAND, 2.0, 0.3)  # every stored similarity is below 2
    assert r.bridge_indices == [0, 1, 2, 3]
    assert r.bucket_ids == [1, 3]
    assert r.n_buckets == 2
    assert r.adjacency_matrix == [0, 2, 2, 0]
    assert r.bridge_threshold == 2.0
    assert [r.get_bridge_connections(i) for i in range(4)] == [
        (0, 1, [3]), (1, 1, []), (2, 3, [1]), (3, 3, []),
    ]
    for a, b, items in [(1, 3, [0, 2]), (3, 1, [0, 2]), (1, 1, []), (3, 3, []), (1, 2, []),
                        (0, 2**64 - 1, [])]:
        assert r.bridges_between(a, b) == items
        assert r.bridges_between(bucket_a=a, bucket_b=b) == items
    assert r.top_connected_pairs(5) == [(1, 3, 2)]
    assert r.top_connected_pairs(0) == []
    assert str(r) == (
        "Bridge Analysis:\n  Bridges: 4 items\n  Buckets: 2\n  Connected pairs: 1\n"
        "  Total bridge connections: 2\n  Bridge threshold: 2.00"
    )
    assert repr(r) == "BridgeAnalysis(bridges=4, buckets=2, edges=2)"
    with pytest.raises(ValueError, match=r"^Bridge index 4 out of range \(0-3\)$"):
        r.get_bridge_connections(4)
    with pytest.raises(OverflowError):
        r.get_bridge_connections(-1)
    with pytest.raises(OverflowError):
        r.top_connected_pairs(-1)
    with pytest.raises(OverflowError):
        r.bridges_between(-1, 3)


def test_bridge_thresholds_at_their_boundaries():
    c = fit_coded(HAND, 2, HAND_IDS)
    sims = c.get_centroid_similarities()
    # A stored similarity equal to the bridge threshold is not a bridge (strictly below).
    r = c.analyze_bridges(HAND, float(sims[0]), 0.5)
    assert r.bridge_indices == [i for i in range(4) if sims[i] < sims[0]]
    # s reaches bucket 1 with exactly 0.5: connected at 0.5, not just above it.
    r = c.analyze_bridges(HAND, 2.0, 0.5)
    assert r.get_bridge_connections(2) == (2, 3, [1])
    r = c.analyze_bridges(HAND, 2.0, float(np.nextafter(F32(0.5), F32(1))))
    assert r.get_bridge_connections(2) == (2, 3, [])
    assert r.bridges_between(1, 3) == [0]


def test_no_bridges():
    c = fit_coded(HAND, 2, HAND_IDS)
    r = c.analyze_bridges(HAND, 0.0)
    assert r.bridge_indices == []
    assert r.adjacency_matrix == [0, 0, 0, 0]
    assert r.top_connected_pairs(10) == []
    assert str(r) == (
        "Bridge Analysis:\n  Bridges: 0 items\n  Buckets: 2\n  Connected pairs: 0\n"
        "  Total bridge connections: 0\n  Bridge threshold: 0.00"
    )
    with pytest.raises(ValueError, match=r"^Bridge index 0 out of range \(0-0\)$"):
        r.get_bridge_connections(0)


def test_single_bucket_bridges_have_no_connections():
    x = np.random.default_rng(1).standard_normal((12, 6)).astype(F32)
    c = PyDensityClassifier(6)
    c.fit_with_hyperplanes(x, np.zeros((0, 6), F32))
    r = c.analyze_bridges(x, 2.0, -100.0)
    assert r.bucket_ids == [0] and r.n_buckets == 1
    assert r.adjacency_matrix == [0]
    assert r.bridge_indices == list(range(12))
    assert all(r.get_bridge_connections(i) == (i, 0, []) for i in range(12))
    assert repr(r) == "BridgeAnalysis(bridges=12, buckets=1, edges=0)"


def bridge_reference(reference, x, ids, stored, bridge_threshold, connection_threshold):
    groups = reference.groups(ids)
    bucket_ids = list(groups)
    pos = {b: u for u, b in enumerate(bucket_ids)}
    cents = np.array([reference.centroid(x, m) for m in groups.values()], F32)
    u = len(bucket_ids)
    bridges = [i for i in range(len(ids)) if stored[i] < F32(bridge_threshold)]
    connections = []
    adjacency = np.zeros((u, u), np.int64)
    for i in bridges:
        home = int(ids[i])
        dots = reference.ordered_sum(x[i][None, :] * cents, axis=1)  # ordered float32 sums
        linked = [b for b, d in zip(bucket_ids, dots)
                  if b != home and d >= F32(connection_threshold)]
        connections.append((i, home, linked))
        for b in linked:
            adjacency[pos[home], pos[b]] += 1
            adjacency[pos[b], pos[home]] += 1
    pairs = [(bucket_ids[a], bucket_ids[b], int(adjacency[a, b]))
             for a in range(u) for b in range(a + 1, u) if adjacency[a, b]]
    pairs.sort(key=lambda p: -p[2])  # stable: equal counts keep ascending (a, b)
    return bucket_ids, bridges, connections, adjacency, pairs


@pytest.mark.parametrize("bridge_threshold, connection_threshold", [(0.6, 0.3), (0.9, 0.5),
                                                                    (0.7, -0.2)])
def test_bridges_match_reference(reference, six_bits, bridge_threshold, connection_threshold):
    x, c = six_bits
    ids = c.get_bucket_ids()
    bucket_ids, bridges, connections, adjacency, pairs = bridge_reference(
        reference, x, ids, c.get_centroid_similarities(), bridge_threshold, connection_threshold
    )
    r = c.analyze_bridges(x, bridge_threshold, connection_threshold)
    assert r.bucket_ids == bucket_ids and r.n_buckets == len(bucket_ids)
    assert r.bridge_indices == bridges
    assert [r.get_bridge_connections(j) for j in range(len(bridges))] == connections
    assert r.adjacency_matrix == adjacency.ravel().tolist()
    assert r.bridge_threshold == F32(bridge_threshold)
    assert r.top_connected_pairs(10**6) == pairs
    assert r.top_connected_pairs(7) == pairs[:7]
    # The data has pairs of equal counts and, unless every bucket is close enough, bridges
    # without any connection.
    assert any(not linked for _, _, linked in connections) == (connection_threshold > 0)
    counts = [p[2] for p in pairs]
    assert len(set(counts)) < len(counts)
    # bridges_between is read off the connection records in record order.
    for a, b, _ in pairs[:20]:
        expected = [i for i, home, linked in connections
                    if (home == a and b in linked) or (home == b and a in linked)]
        assert r.bridges_between(a, b) == expected == r.bridges_between(b, a)
    total = int(adjacency.sum()) // 2
    assert str(r) == (
        f"Bridge Analysis:\n  Bridges: {len(bridges)} items\n  Buckets: {len(bucket_ids)}\n"
        f"  Connected pairs: {np.count_nonzero(adjacency) // 2}\n"
        f"  Total bridge connections: {total}\n  Bridge threshold: {bridge_threshold:.2f}"
    )
    assert repr(r) == f"BridgeAnalysis(bridges={len(bridges)}, buckets={len(bucket_ids)}, " \
                      f"edges={total})"


def test_bridge_adjacency_invariant(six_bits):
    x, c = six_bits
    r = c.analyze_bridges(x, 0.7, 0.2)
    u = r.n_buckets
    m = np.array(r.adjacency_matrix).reshape(u, u)
    assert (m == m.T).all() and (np.diag(m) == 0).all() and m.sum() > 0
    pos = {b: k for k, b in enumerate(r.bucket_ids)}
    rebuilt = np.zeros_like(m)
    for j in range(len(r.bridge_indices)):
        item, home, linked = r.get_bridge_connections(j)
        assert item == r.bridge_indices[j]
        assert home == int(c.get_bucket_ids()[item]) and home not in linked
        assert linked == sorted(linked)
        for b in linked:
            rebuilt[pos[home], pos[b]] += 1
            rebuilt[pos[b], pos[home]] += 1
    np.testing.assert_array_equal(m, rebuilt)


# ---- Bridge persistence --------------------------------------------------------------------------


def coarse_centroids(x, coarse_index, count):
    """Normalised member means per coarse bucket, in float64 (TIE covers the float32 sums)."""
    order = np.argsort(coarse_index, kind="stable")
    starts = np.searchsorted(coarse_index[order], np.arange(count))
    sums = np.add.reduceat(x.astype(F64)[order], starts, axis=0)
    sums /= np.bincount(coarse_index, minlength=count)[:, None]
    return sums / np.linalg.norm(sums, axis=1, keepdims=True)


def persistence_reference(x, ids, num_bits, threshold):
    ids = np.asarray(ids, np.uint64)
    n = len(ids)
    thr = F64(F32(threshold))
    full = np.unique(ids)
    persistence = np.zeros(n, np.int64)
    min_depth = np.zeros(n, np.int64)
    max_depth = np.zeros(n, np.int64)
    peak = np.zeros(n)
    bridges, links, buckets = [], [], []
    masks = np.zeros((len(full), len(full)), np.uint64)
    x64 = x.astype(F64)
    for k in range(1, num_bits + 1):
        mask = np.uint64((1 << k) - 1 if k < 64 else (1 << 64) - 1)
        coarse_ids, own = np.unique(ids & mask, return_inverse=True)
        u = len(coarse_ids)
        buckets.append(u)
        if u <= 1:
            bridges.append(0)
            links.append(0)
            continue
        cents = coarse_centroids(x, own, u)
        linked = np.zeros((u, u), bool)
        connectors = 0
        link_count = 0
        for first in range(0, n, 1024):
            rows = slice(first, min(first + 1024, n))
            sims = x64[rows] @ cents.T
            own_sim = sims[np.arange(sims.shape[0]), own[rows]]
            assert np.abs(own_sim).min() > TIE
            ratio = sims / own_sim[:, None]
            ratio[np.arange(sims.shape[0]), own[rows]] = -np.inf
            ratio[own_sim <= 0] = -np.inf
            assert np.abs(ratio - thr).min() > TIE  # no decision within rounding distance
            qualifies = ratio >= thr
            conn = qualifies.any(axis=1)
            connectors += int(conn.sum())
            link_count += int(qualifies.sum())
            idx = np.flatnonzero(conn) + first
            persistence[idx] += 1
            max_depth[idx] = k
            min_depth[idx[min_depth[idx] == 0]] = k
            best = np.where(qualifies, ratio, 0).max(axis=1)
            peak[rows] = np.maximum(peak[rows], best)
            r_items, r_buckets = np.nonzero(qualifies)
            linked[own[rows][r_items], r_buckets] = True
        bridges.append(connectors)
        links.append(link_count)
        linked |= linked.T  # pairs are unordered
        coarse_of_full = np.searchsorted(coarse_ids, full & mask)
        pair_linked = linked[np.ix_(coarse_of_full, coarse_of_full)]
        np.bitwise_or(masks, np.uint64(1 << (k - 1)), out=masks, where=pair_linked)
    a, b = np.nonzero(np.triu(masks, 1))
    m = masks[a, b]
    count = np.bitwise_count(m).astype(np.int64)
    low = np.zeros(len(m), np.int64)
    high = np.zeros(len(m), np.int64)
    for k in range(num_bits, 0, -1):  # lowest and highest set bit, as depths
        set_k = ((m >> np.uint64(k - 1)) & np.uint64(1)).astype(bool)
        low[set_k] = k
    for k in range(1, num_bits + 1):
        set_k = ((m >> np.uint64(k - 1)) & np.uint64(1)).astype(bool)
        high[set_k] = k
    order = np.lexsort((full[b], full[a], -count))
    pairs = list(zip(full[a][order].tolist(), full[b][order].tolist(), count[order].tolist(),
                     low[order].tolist(), high[order].tolist()))
    return dict(persistence=persistence, min_depth=min_depth, max_depth=max_depth, peak=peak,
                bridges=bridges, links=links, buckets=buckets, pairs=pairs)


def persistence_texts(ref, n, num_bits, threshold):
    p = ref["persistence"]
    connectors = int((p > 0).sum())
    mean = F32(p.sum()) / F32(connectors) if connectors else F32(0)
    peak = F32(ref["peak"].max()) if n else F32(0)
    text = (
        "Bridge Persistence Analysis (relative threshold):\n"
        f"  Items: {n}\n  Bits: {num_bits}\n  Connectors (ever): {connectors}\n"
        f"  Max persistence: {int(p.max()) if n else 0}\n  Mean persistence: {mean:.1f}\n"
        f"  Peak ratio: {peak:.3f}\n  Persistent pairs: {len(ref['pairs'])}\n"
        f"  Relative threshold: {F32(threshold):.2f} (other_sim/own_sim)"
    )
    rep = (
        f"BridgePersistence(items={n}, bits={num_bits}, connectors={connectors}, "
        f"max_persistence={int(p.max()) if n else 0}, pairs={len(ref['pairs'])}, "
        f"threshold={F32(threshold):.2f})"
    )
    return text, rep


def assert_persistence(r, ref, n, num_bits, threshold):
    assert r.n_items == n and r.num_bits == num_bits
    assert r.relative_threshold == F32(threshold)
    assert r.bridge_persistence == ref["persistence"].tolist()
    assert r.min_bridge_depth == ref["min_depth"].tolist()
    assert r.max_bridge_depth == ref["max_depth"].tolist()
    np.testing.assert_allclose(r.bridge_ratio, ref["peak"], rtol=TIE, atol=0)
    assert r.bridges_per_depth == ref["bridges"]
    assert r.pairs_per_depth == ref["links"]
    assert r.buckets_per_depth == ref["buckets"]
    assert r.top_persistent_pairs(len(ref["pairs"]) + 5) == ref["pairs"]


@pytest.mark.parametrize("threshold", [0.5, 0.8, 1.0, 1000.0])
def test_persistence_matches_reference(six_bits, threshold):
    x, c = six_bits
    ref = persistence_reference(x, c.get_bucket_ids(), 6, threshold)
    r = c.bridge_persistence(x, threshold)
    assert_persistence(r, ref, 400, 6, threshold)
    text, rep = persistence_texts(ref, 400, 6, threshold)
    assert str(r) == text and repr(r) == rep
    if threshold == 1000.0:  # above every ratio
        assert "  Mean persistence: 0.0\n" in str(r) and r.top_persistent_pairs(5) == []
    else:
        # Several depths qualify, pairs of equal persistence come in ascending (bucket_a, bucket_b).
        assert max(r.bridge_persistence) >= 2
        assert len({p[2] for p in ref["pairs"]}) < len(ref["pairs"])


def test_persistence_invariants(six_bits):
    x, c = six_bits
    r = c.bridge_persistence(x)
    connector = np.array(r.bridge_persistence) > 0
    lo, hi = np.array(r.min_bridge_depth), np.array(r.max_bridge_depth)
    p = np.array(r.bridge_persistence)
    assert connector.any() and not connector.all()
    assert (lo[connector] <= hi[connector]).all()
    assert (p[connector] <= hi[connector] - lo[connector] + 1).all()
    assert (lo[~connector] == 0).all() and (hi[~connector] == 0).all()
    assert (np.array(r.bridge_ratio)[~connector] == 0).all()
    assert (np.array(r.bridge_ratio)[connector] >= F32(0.8)).all()
    assert all(pairs >= bridges for pairs, bridges in zip(r.pairs_per_depth, r.bridges_per_depth))
    b = r.buckets_per_depth
    assert len(b) == 6 and b[0] <= 2 and all(x <= y for x, y in zip(b, b[1:]))
    top = r.top_persistent_pairs(10**6)
    assert all(x[2] >= y[2] for x, y in zip(top, top[1:]))
    assert all(a < b and 1 <= lo <= hi <= 6 and p <= hi - lo + 1 for a, b, p, lo, hi in top)
    assert r.top_persistent_pairs(0) == [] and r.top_persistent_pairs(3) == top[:3]


def test_persistence_on_hand_made_rows():
    # Depth 1 holds a single coarse bucket (both ids have bit 0 set); at depth 2 t and s are
    # exactly as similar to the other bucket as to their own (ratio 1.0).
    c = fit_coded(HAND, 2, HAND_IDS)
    r = c.bridge_persistence(HAND)
    assert r.buckets_per_depth == [1, 2]
    assert r.bridges_per_depth == [0, 2] and r.pairs_per_depth == [0, 2]
    assert r.bridge_persistence == [1, 0, 1, 0]
    assert r.min_bridge_depth == [2, 0, 2, 0] and r.max_bridge_depth == [2, 0, 2, 0]
    assert r.bridge_ratio == [1.0, 0.0, 1.0, 0.0]
    assert r.top_persistent_pairs(3) == [(1, 3, 1, 2, 2)]
    assert r.item_profile(0) == (1, 2, 2, 1.0)
    assert r.item_profile(idx=3) == (0, 0, 0, 0.0)
    assert str(r) == (
        "Bridge Persistence Analysis (relative threshold):\n  Items: 4\n  Bits: 2\n"
        "  Connectors (ever): 2\n  Max persistence: 1\n  Mean persistence: 1.0\n"
        "  Peak ratio: 1.000\n  Persistent pairs: 1\n  Relative threshold: 0.80 (other_sim/own_sim)"
    )
    assert repr(r) == (
        "BridgePersistence(items=4, bits=2, connectors=2, max_persistence=1, pairs=1, "
        "threshold=0.80)"
    )
    # A ratio equal to the threshold qualifies; just above it, none does.
    assert c.bridge_persistence(HAND, 1.0).bridge_persistence == [1, 0, 1, 0]
    above = c.bridge_persistence(HAND, float(np.nextafter(F32(1), F32(2))))
    assert above.bridge_persistence == [0, 0, 0, 0] and above.top_persistent_pairs(3) == []
    with pytest.raises(ValueError, match=r"^Index 4 out of range \(0-3\)$"):
        r.item_profile(4)
    with pytest.raises(OverflowError):
        r.item_profile(-1)
    with pytest.raises(OverflowError):
        r.top_persistent_pairs(-1)


def test_persistence_without_bits():
    x = np.random.default_rng(2).standard_normal((9, 5)).astype(F32)
    c = PyDensityClassifier(5)
    c.fit_with_hyperplanes(x, np.zeros((0, 5), F32))
    r = c.bridge_persistence(x)
    assert r.n_items == 9 and r.num_bits == 0
    assert r.bridges_per_depth == r.pairs_per_depth == r.buckets_per_depth == []
    assert r.bridge_persistence == r.min_bridge_depth == r.max_bridge_depth == [0] * 9
    assert r.bridge_ratio == [0.0] * 9
    assert "  Max persistence: 0\n  Mean persistence: 0.0\n  Peak ratio: 0.000\n" in str(r)


def test_persistence_full_depth_of_64_bits():
    # 64 bits: the last depth keeps all 64 bits of an id, including bit 63.
    rng = np.random.default_rng(5)
    ids = np.array([0, 1 << 63, 3, (1 << 63) | 3, 5, 6] * 3, np.uint64)
    x = coded(ids, rng.standard_normal((18, 4)), 64, scale=0.1)
    c = fit_coded(x, 64, ids)
    r = c.bridge_persistence(x, 0.5)
    ref = persistence_reference(x, ids, 64, 0.5)
    assert_persistence(r, ref, 18, 64, 0.5)
    assert r.buckets_per_depth[62] == 4 and r.buckets_per_depth[63] == 6


def prototype_rows(bits=12, pairs=3200, dim=32, seed=13):
    """6400 rows in 3200 buckets whose content is one of 16 exact prototypes, named by the low 4
    bits of the id, plus tiny sign columns for the id. A prototype is a sum of orthonormal
    directions, one per level: level l depends on the low l + 1 bits of the prototype index
    (squared weights 1, 1, 1, 0.5). So every ratio takes one of a few values far from 0.8: below
    depth 4 nothing is a connector; from depth 4 on an item is a connector for every other coarse
    bucket of its own prototype (ratio 1) and of the prototype that differs in bit 3 only (ratio
    3 / 3.5). At the finest depths the 6400 x 3200 similarity matrix takes two blocks of rows."""
    rng = np.random.default_rng(seed)
    basis = np.linalg.qr(rng.standard_normal((dim, dim)))[0].T
    weights = np.sqrt([1.0, 1.0, 1.0, 0.5])
    first = [0, 2, 6, 14]  # 2, 4, 8 and 16 directions for the four levels
    protos = np.array([
        sum(weights[l] * basis[first[l] + (g & ((2 << l) - 1))] for l in range(4))
        for g in range(16)
    ])
    high = np.concatenate([rng.choice(2 ** (bits - 4), size=pairs // 16, replace=False)
                           for _ in range(16)]).astype(np.uint64)
    ids = (high << np.uint64(4)) | np.repeat(np.arange(16, dtype=np.uint64), pairs // 16)
    ids = np.repeat(ids, 2)
    rng.shuffle(ids)
    content = protos[(ids & np.uint64(15)).astype(np.int64)]
    return coded(ids, content, bits, scale=2.0**-20), ids


def test_blocked_persistence_matches_reference():
    x, ids = prototype_rows()
    n, u = len(ids), len(set(ids.tolist()))
    assert n > max(256, (16 << 20) // u)  # the finest depths need two blocks of rows
    c = fit_coded(x, 12, ids)
    r = c.bridge_persistence(x)
    ref = persistence_reference(x, ids, 12, 0.8)
    assert_persistence(r, ref, n, 12, 0.8)
    # Every item is a connector from depth 4 on, and pairs link prototypes 8 apart.
    assert r.bridges_per_depth == [0] * 3 + [n] * 9
    assert {(a ^ b) & 15 for a, b, *_ in r.top_persistent_pairs(10**7)} == {0, 8}


# ---- Multi-resolution analysis -------------------------------------------------------------------


def multi_reference(ids, sizes, num_bits, threshold):
    ids = np.asarray(ids, np.uint64)
    n = len(ids)

    def expected(k):
        e = F32(n) / F32(2.0**k)
        return e if e > 0 else F32(1)

    depth = np.full(n, num_bits + 1, np.int64)
    ratio = np.zeros(n, F32)
    dense = sizes >= threshold
    depth[dense] = 0
    ratio[dense] = sizes[dense].astype(F32) / expected(num_bits)
    buckets, means = [], []
    for k in range(1, num_bits + 1):
        mask = np.uint64((1 << k) - 1 if k < 64 else (1 << 64) - 1)
        _, inverse, counts = np.unique(ids & mask, return_inverse=True, return_counts=True)
        buckets.append(len(counts))
        means.append(F32(counts.sum()) / F32(len(counts)))
        new = (depth == num_bits + 1) & (counts[inverse] >= threshold)
        depth[new] = k
        ratio[new] = counts[inverse][new].astype(F32) / expected(k)
    return depth, ratio, buckets, means


def multi_texts(n, num_bits, threshold, depth):
    dense = int((depth == 0).sum())
    recovered = int(((depth >= 1) & (depth <= num_bits)).sum())
    never = int((depth > num_bits).sum())
    return (
        f"Multi-Resolution Analysis:\n  Items: {n}\n  Bits: {num_bits}\n"
        f"  Dense threshold: {threshold}\n  Already dense: {dense}\n  Recovered: {recovered}\n"
        f"  Never recovered: {never}",
        f"MultiResolutionAnalysis(items={n}, bits={num_bits}, recovered={dense + recovered}/{n})",
    )


@pytest.fixture(scope="module")
def twelve_bits():
    x = clustered_embeddings(n=2000, dim=24, clusters=20, spread=0.8, seed=9)
    c = PyDensityClassifier(24, num_bits=12, skip_isolation=True)
    c.fit(x)
    return x, c


@pytest.mark.parametrize("threshold", [0, 1, 10, 1000, 2001, 2**32 - 1, None])
def test_multi_resolution_matches_reference(twelve_bits, threshold):
    _, c = twelve_bits
    if threshold is None:
        r, threshold = c.multi_resolution_analysis(), 10
    else:
        r = c.multi_resolution_analysis(threshold)
    depth, ratio, buckets, means = multi_reference(c.get_bucket_ids(), c.get_bucket_sizes(), 12,
                                                   threshold)
    assert r.n_items == 2000 and r.num_bits == 12 and r.dense_threshold == threshold
    assert r.recovery_depth == depth.tolist()
    assert r.recovery_ratio == ratio.tolist()
    assert r.buckets_per_depth == buckets
    assert r.mean_size_per_depth == [float(m) for m in means]
    text, rep = multi_texts(2000, 12, threshold, depth)
    assert str(r) == text and repr(r) == rep
    for i in (0, 1999):
        assert r.item_profile(i) == (int(depth[i]), float(ratio[i]))
    # Coarse buckets only shrink with depth, so an item recovers at depth 1 or never.
    expected_depths = {0: {0}, 1: {0}, 10: {0, 1}, 1000: {1, 13}}.get(threshold, {13})
    assert set(r.recovery_depth) == expected_depths
    if threshold == 0:
        sizes = c.get_bucket_sizes().astype(F32)
        assert r.recovery_ratio == (sizes / (F32(2000) / F32(4096))).tolist()
    if 13 in expected_depths:
        assert set(np.array(r.recovery_ratio)[np.array(r.recovery_depth) == 13]) == {0.0}


def test_multi_resolution_hand_made():
    # 1000 items in distinct buckets; 600 have bit 0 set. At depth 1 the expected size is 500, so
    # with a threshold of 550 the 600 recover there with ratio 1.2; the other 400 never do.
    ids = np.arange(1000, dtype=np.uint64) * np.uint64(2)
    ids[:600] += np.uint64(1)
    x = coded(ids, np.ones((1000, 1)), 11)
    c = fit_coded(x, 11, ids)
    r = c.multi_resolution_analysis(550)
    assert r.recovery_depth == [1] * 600 + [12] * 400
    assert r.recovery_ratio == [float(F32(600) / F32(500))] * 600 + [0.0] * 400
    assert r.buckets_per_depth[:2] == [2, 4] and r.buckets_per_depth[-1] == 1000
    assert r.mean_size_per_depth[0] == 500.0
    assert r.item_profile(0) == (1, float(F32(1.2)))
    assert str(r) == (
        "Multi-Resolution Analysis:\n  Items: 1000\n  Bits: 11\n  Dense threshold: 550\n"
        "  Already dense: 0\n  Recovered: 600\n  Never recovered: 400"
    )
    assert repr(r) == "MultiResolutionAnalysis(items=1000, bits=11, recovered=600/1000)"


def test_multi_resolution_of_64_bits():
    ids = np.array([0, 1 << 63, 3, (1 << 63) | 3, 5, 6] * 3, np.uint64)
    x = coded(ids, np.ones((18, 1)), 64)
    c = fit_coded(x, 64, ids)
    r = c.multi_resolution_analysis(4)
    depth, ratio, buckets, means = multi_reference(ids, c.get_bucket_sizes(), 64, 4)
    assert r.recovery_depth == depth.tolist() and r.recovery_ratio == ratio.tolist()
    assert r.buckets_per_depth == buckets and buckets[62:] == [4, 6]
    assert r.mean_size_per_depth == [float(m) for m in means]
    assert r.ids_at_depth([2**64 - 1], 64) == [2**64 - 1]
    assert r.ids_at_depth([2**64 - 1], 63) == [2**63 - 1]


def test_ids_at_depth_and_profile_errors(twelve_bits):
    _, c = twelve_bits
    r = c.multi_resolution_analysis()
    assert r.ids_at_depth([5, 6, 7], 1) == [1, 0, 1]
    assert r.ids_at_depth(bucket_ids=(5, 6, 7, 4095, 4096), k=12) == [5, 6, 7, 4095, 0]
    assert r.ids_at_depth([], 3) == []
    for k in (0, 13):
        with pytest.raises(ValueError, match=rf"^Depth k={k} must be in range 1\.\.12$"):
            r.ids_at_depth([5], k)
    with pytest.raises(ValueError, match=r"^Index 2000 out of range \(0-1999\)$"):
        r.item_profile(2000)
    with pytest.raises(OverflowError):
        r.ids_at_depth([-1], 2)
    with pytest.raises(OverflowError):
        r.ids_at_depth([5], -1)
    with pytest.raises(TypeError):
        r.ids_at_depth([1.5], 2)
    with pytest.raises(OverflowError):
        c.multi_resolution_analysis(-1)
    with pytest.raises(OverflowError):
        c.multi_resolution_analysis(2**32)


# ---- Results own their data; refused calls -------------------------------------------------------


def test_results_do_not_follow_later_refinements(six_bits):
    x, _ = six_bits
    c = PyDensityClassifier(16, num_bits=6, skip_isolation=True)
    c.fit(x)
    state = (c.get_bucket_ids().tolist(), c.get_bucket_sizes().tolist(),
             c.get_centroid_similarities().tobytes())
    results = [c.analyze_bridges(x, 0.7), c.bridge_persistence(x), c.multi_resolution_analysis(5)]
    # The analyses change nothing in the classifier they read.
    assert (c.get_bucket_ids().tolist(), c.get_bucket_sizes().tolist(),
            c.get_centroid_similarities().tobytes()) == state
    texts = [(str(r), repr(r)) for r in results]
    lists = (results[0].bridge_indices, results[0].adjacency_matrix, results[1].bridge_ratio,
             results[2].recovery_depth, results[2].buckets_per_depth)
    assert c.voronoi_refine(x, 6) > 0
    assert [(str(r), repr(r)) for r in results] == texts
    assert (results[0].bridge_indices, results[0].adjacency_matrix, results[1].bridge_ratio,
            results[2].recovery_depth, results[2].buckets_per_depth) == lists


class Hook:
    """A float argument whose conversion runs `action` while the method holds its borrow."""

    def __init__(self, action, value=0.5):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


def test_analyses_share_the_classifier():
    x = clustered_embeddings(n=30, dim=8, clusters=3, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    ids = c.get_bucket_ids()
    # Readers may run meanwhile; a refinement of the same classifier is refused.
    assert c.analyze_bridges(x, Hook(c.get_bucket_ids)).n_buckets == len(set(ids.tolist()))
    assert c.bridge_persistence(x, Hook(c.report)).n_items == 30
    for call in (lambda: c.analyze_bridges(x, 0.5, Hook(lambda: c.voronoi_refine(x))),
                 lambda: c.bridge_persistence(x, Hook(lambda: c.voronoi_refine_adaptive(x)))):
        with pytest.raises(RuntimeError):
            call()
    np.testing.assert_array_equal(c.get_bucket_ids(), ids)


ANALYSES = [
    ("analyze_bridges", lambda c, x: c.analyze_bridges(x)),
    ("bridge_persistence", lambda c, x: c.bridge_persistence(x)),
]


@pytest.mark.parametrize("name, call", ANALYSES, ids=[a[0] for a in ANALYSES])
@pytest.mark.parametrize(
    "rows, cols, message",
    [
        (29, 8, "Embedding row count mismatch: expected the 30 fitted items, got 29"),
        (0, 8, "Embedding row count mismatch: expected the 30 fitted items, got 0"),
        (60, 8, "Embedding row count mismatch: expected the 30 fitted items, got 60"),
        (31, 9, "Embedding dimension mismatch: expected 8, got 9"),  # columns are checked first
    ],
)
def test_refused_embeddings(name, call, rows, cols, message):
    x = clustered_embeddings(n=30, dim=8, clusters=3, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call(c, np.resize(x, (rows, cols)))


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.analyze_bridges(np.zeros((3, 5), F32)),
        lambda c: c.bridge_persistence(np.zeros((3, 5), F32)),
        lambda c: c.multi_resolution_analysis(),
    ],
)
def test_unfitted_classifier_is_refused(call):
    with pytest.raises(ValueError, match=f"^{re.escape(NOT_FITTED)}$"):
        call(PyDensityClassifier(8))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c, x: c.analyze_bridges(x, "0.5"), TypeError),
        (lambda c, x: c.analyze_bridges(x.astype(np.float64)), TypeError),
        (lambda c, x: c.bridge_persistence(x, relative_threshold=None), TypeError),
        (lambda c, x: c.bridge_persistence(x[0]), TypeError),
    ],
)
def test_unconvertible_arguments(call, error):
    x = clustered_embeddings(n=30, dim=8, clusters=3, seed=1)
    c = PyDensityClassifier(8, num_bits=4)
    c.fit(x)
    with pytest.raises(error):
        call(c, x)


# ---- Text signatures and docstrings --------------------------------------------------------------

SIGNATURES = [
    (PyDensityClassifier.analyze_bridges,
     "($self, embeddings, bridge_threshold=0.5, connection_threshold=0.3)",
     "Analyze bridge items to discover region connectivity"),
    (PyDensityClassifier.bridge_persistence, "($self, embeddings, relative_threshold=0.8)",
     "Multi-resolution bridge persistence analysis using relative thresholds"),
    (PyDensityClassifier.multi_resolution_analysis, "($self, dense_threshold=10)",
     "Multi-resolution analysis: find structure among outliers at coarser resolutions"),
]


@pytest.mark.parametrize("method, signature, first_line", SIGNATURES)
def test_method_signatures(method, signature, first_line):
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line


RESULT_CLASSES = {
    "PyBridgeAnalysis": (
        "Python wrapper for BridgeAnalysis",
        {
            "bridge_indices": "Indices of bridge items (low centroid similarity)",
            "bucket_ids": "Unique bucket IDs in order",
            "adjacency_matrix": "Adjacency matrix: flattened n_buckets x n_buckets, "
                                "bridges connecting bucket pairs",
            "n_buckets": "Number of unique buckets",
            "bridge_threshold": "Threshold used for bridge detection",
        },
        {
            "bridges_between": ("($self, bucket_a, bucket_b)",
                                "Get all bridges that connect two specific buckets"),
            "top_connected_pairs": ("($self, top_k)",
                                    "Get the bucket pairs with the most bridges connecting them"),
            "get_bridge_connections": (
                "($self, bridge_idx)",
                "Get connection info for a specific bridge by its index in bridge_indices"),
        },
    ),
    "PyBridgePersistence": (
        "Python wrapper for BridgePersistence\n\n"
        "Multi-resolution connector detection using relative similarity thresholds.",
        {
            "n_items": "Number of items analyzed",
            "num_bits": "Number of bits in full-resolution bucket IDs",
            "bridge_persistence":
                "Per-item: count of depths where this item is a connector (0..num_bits)",
            "bridge_ratio":
                "Per-item: peak relative similarity (max_other_sim / own_sim) across depths.\n"
                "0.0 = never a connector. Higher = stronger cross-bucket affinity.",
            "bridges_per_depth": "Per depth K: number of connector items",
            "pairs_per_depth": "Per depth K: number of connected bucket pairs",
            "buckets_per_depth": "Per depth K: number of unique coarse buckets",
            "relative_threshold": "Relative threshold used (other_sim / own_sim >= this)",
        },
        {
            "item_profile": (
                "($self, idx)",
                "Get profile for a single item: (persistence, min_depth, max_depth, peak_ratio)"),
            "top_persistent_pairs": ("($self, top_k)",
                                     "Get top persistent pairs sorted by persistence count"),
        },
    ),
    "PyMultiResolutionAnalysis": (
        "Python wrapper for MultiResolutionAnalysis",
        {
            "n_items": "Number of items analyzed",
            "num_bits": "Number of bits in full-resolution bucket IDs",
            "recovery_depth": "Per-item: smallest depth K where coarse bucket_size >= "
                              "dense_threshold.\n0 = already dense. num_bits+1 = never recovered.",
            "recovery_ratio": "Per-item: bucket_size / expected_size at recovery depth",
            "buckets_per_depth": "Per depth K (1..num_bits): number of unique coarse buckets",
            "mean_size_per_depth": "Per depth K: mean coarse bucket size",
            "dense_threshold": "Dense threshold used",
        },
        {
            "ids_at_depth": ("($self, bucket_ids, k)",
                             "Get coarse bucket IDs at a given depth K by masking low K bits"),
            "item_profile": ("($self, idx)",
                             "Get profile for a single item: (recovery_depth, recovery_ratio)"),
        },
    ),
}


@pytest.mark.parametrize("name", list(RESULT_CLASSES))
def test_result_classes(name):
    import qov_native._core as core

    doc, attributes, methods = RESULT_CLASSES[name]
    cls = getattr(core, name)
    assert cls.__doc__ == doc
    for attribute, text in attributes.items():
        assert cls.__dict__[attribute].__doc__ == text, attribute
    for method, (signature, text) in methods.items():
        assert getattr(cls, method).__text_signature__ == signature, method
        assert getattr(cls, method).__doc__ == text, method
    with pytest.raises(TypeError):
        cls()


# ---- Worker count --------------------------------------------------------------------------------

WORKER_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from qov_native import PyDensityClassifier, _testing

    data = np.load(sys.argv[1])
    x = data["x"]
    out = {"workers": np.array(_testing.worker_count())}
    c = PyDensityClassifier(x.shape[1], skip_isolation=True)
    c.fit_with_hyperplanes(x, data["planes"])
    p = c.bridge_persistence(x)
    for name in ("bridge_persistence", "min_bridge_depth", "max_bridge_depth", "bridge_ratio",
                 "bridges_per_depth", "pairs_per_depth", "buckets_per_depth"):
        out["persistence." + name] = np.array(getattr(p, name))
    out["persistence.pairs"] = np.array(p.top_persistent_pairs(10**7), dtype=np.uint64)
    y = data["y"]
    c = PyDensityClassifier(y.shape[1], num_bits=10, skip_isolation=True)
    c.fit(y)
    b = c.analyze_bridges(y, 0.9, 0.4)
    out["bridges.indices"] = np.array(b.bridge_indices)
    out["bridges.adjacency"] = np.array(b.adjacency_matrix)
    out["bridges.connections"] = np.array(
        [v for j in range(len(b.bridge_indices)) for v in b.get_bridge_connections(j)[2] + [-1]])
    np.savez(sys.argv[2], **out)
    """
)


def test_analyses_are_independent_of_the_worker_count(tmp_path):
    x, ids = prototype_rows()
    y = clustered_embeddings(n=3000, dim=16, clusters=30, spread=1.0, seed=4)
    data = tmp_path / "data.npz"
    np.savez(data, x=x, planes=np.eye(12, x.shape[1], dtype=F32), y=y)
    one, default = npz_with_one_and_default_workers(tmp_path, WORKER_SCRIPT, data)
    assert int(one["workers"]) == 1
    if int(default["workers"]) == 1:
        pytest.skip("only one worker available")
    for key in one.files:
        if key != "workers":
            np.testing.assert_array_equal(one[key], default[key], err_msg=key)
    assert len(one["bridges.indices"]) > 100 and one["bridges.adjacency"].sum() > 0
