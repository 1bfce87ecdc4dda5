"""Writes the fuzzers' seed corpus with the package's own writer: small containers of every
format version, body compression and quantisation (one with field layers, metadata and overflow
batches), and from them the footers, the batches (prefixed with the embedding dimension) and
flattened trees in the layout flat_tree_fuzzer.cpp reads.

Usage: python fuzz/make_corpus.py OUT_DIR   (creates OUT_DIR/{container,footer,batch,flat_tree})
"""

import struct
import sys
from pathlib import Path

import numpy as np

from qov_native.containers import add_items
from qov_native.footer import read_footer, read_footer_bytes
from qov_native.tree_builder import build_tree
from qov_native.writer import build_qov


def rows(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((4, dim))
    return (centres[rng.integers(0, 4, n)] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def flat_tree(tree, n, dim, nq=2, k=5, nprobe=4):
    """The header and the nine arrays of the flattened tree, each a u32 count then its values."""
    is_leaf, num_bits, hp_data, child_ids, child_bids, leaf_items = [], [], [], [], [], []
    hp_off, child_off, leaf_off = [0], [0], [0]
    for node in tree.nodes:
        leaf = node.is_leaf
        is_leaf.append(1 if leaf else 0)
        num_bits.append(0 if leaf else node.num_bits)
        planes = [] if leaf else np.asarray(node.hyperplanes, np.float32).ravel().tolist()
        hp_data += planes
        hp_off.append(hp_off[-1] + len(planes))
        pairs = [] if leaf else list(zip(node.bucket_ids, node.children))
        child_ids += [c for _, c in pairs]
        child_bids += [int(np.int64(np.uint64(b))) for b, _ in pairs]
        child_off.append(child_off[-1] + len(pairs))
        items = tree.leaf_items[node.batch_index].tolist() if leaf else []
        leaf_items += items
        leaf_off.append(leaf_off[-1] + len(items))
    out = bytearray(bytes([dim, n, nq, k, nprobe]))
    for fmt, values in (("B", is_leaf), ("i", num_bits), ("q", hp_off), ("f", hp_data),
                        ("q", child_off), ("q", child_ids), ("q", child_bids), ("q", leaf_off),
                        ("q", leaf_items)):
        out += struct.pack("<I", len(values)) + struct.pack(f"<{len(values)}{fmt}", *values)
    return bytes(out)


def main(out):
    for kind in ("container", "footer", "batch", "flat_tree"):
        (out / kind).mkdir(parents=True, exist_ok=True)
    dim = 8
    x = rows(200, dim, 1)
    made = []
    for version in (1, 2, 3):
        for compression in ("none", "lz4", "zstd"):
            for quantization in ("float16", "float32"):
                name = f"v{version}_{compression}_{quantization}"
                path = out / "container" / f"{name}.qov"
                build_qov(path, x, num_bits=2, min_leaf_size=40, max_depth=3, seed=version,
                          quantization=quantization, compression=compression,
                          format_version=version, progress=False)
                made.append(path)
    # Everything a footer can carry: metadata, field layers and overflow batches.
    rich = out / "container" / "v2_fields_overflow.qov"
    build_qov(rich, x, num_bits=3, min_leaf_size=30, max_depth=3, seed=7,
              metadata={"source": "seed", "note": "é"},
              fields={"label": [f"r{i % 5}" for i in range(len(x))], "score": np.arange(len(x)) / 7.0},
              progress=False)
    add_items(rich, rows(30, dim, 2), progress=False)
    made.append(rich)

    for path in made:
        _, footer_bytes, data_start = read_footer_bytes(path)
        (out / "footer" / f"{path.stem}.fb").write_bytes(footer_bytes)
        footer = read_footer(path)
        data = path.read_bytes()
        locations = list(footer.batches or []) + list(footer.overflow_batches or [])
        for i, loc in enumerate(locations[:3]):
            start = data_start + loc.offset
            (out / "batch" / f"{path.stem}_{i}.bin").write_bytes(
                bytes([footer.embedding_dim]) + data[start:start + loc.length])

    for i, (n, bits, leaf) in enumerate(((60, 2, 10), (120, 3, 20), (40, 1, 40))):
        y = rows(n, dim, 10 + i)
        tree = build_tree(y, num_bits=bits, min_leaf_size=leaf, max_depth=3, seed=i, progress=False)
        (out / "flat_tree" / f"tree{i}.bin").write_bytes(flat_tree(tree, n, dim))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
