"""What every benchmark in this directory shares: options, data, environment, timing, memory, JSON.

- Options: `add_data_options` and `add_run_options` give every script the same spelling of
  `--rows --dim --npy --queries-npy --repeats --json --skip-memory`.
- Data: generated rows from `qov_native.datasets.clustered_embeddings`, or two-dimensional `.npy`
  files of any float dtype (the real corpora are stored as float16), cast to contiguous float32;
  queries come from their own file or are held out from the rows.
- Environment: the interpreter, the thread settings, the library versions and every BLAS / OpenMP
  runtime that is loaded with its thread count, read after the peers are imported.
- Timing: one untimed warm-up round, then the steps interleaved repeat by repeat, so that a
  disturbance on a shared machine hits every side of a comparison; the best repeat counts.
- Memory: `probe_memory` runs one operation in a fresh interpreter (this file run as a script),
  which reads `VmRSS` / `VmHWM` from `/proc/self/status` and resets the peak with
  `/proc/self/clear_refs` where the kernel allows it.

Importing this module loads no numerical library, so a script may still set thread counts from its
options before NumPy and the BLAS start their thread pools.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import importlib.util
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from importlib import metadata
from typing import Any

GENERATED_ROWS = 100_000
GENERATED_DIM = 384

# Distribution name -> module name, for the peers a script may ask the environment to report.
PEER_MODULES = {
    "scikit-learn": "sklearn",
    "faiss-cpu": "faiss",
    "hnswlib": "hnswlib",
    "igraph": "igraph",
}


# ---------------------------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------------------------


def add_data_options(
    parser: argparse.ArgumentParser,
    *,
    rows: int | list[int] = GENERATED_ROWS,
    dim: int = GENERATED_DIM,
    several_files: bool = False,
    queries: bool = False,
) -> None:
    """--rows, --dim and --npy, and --queries-npy where the script searches.

    A list default for `rows` makes --rows take several counts (one run per count);
    `several_files` makes --npy (and --queries-npy) repeatable, one corpus per file."""
    several_rows = isinstance(rows, list)
    parser.add_argument(
        "--rows",
        type=int,
        nargs="+" if several_rows else None,
        default=rows,
        help="rows of the generated data" + (" (one run per count)" if several_rows else ""),
    )
    parser.add_argument("--dim", type=int, default=dim, help="width of the generated data")
    npy_help = "use the rows of this two-dimensional .npy file of any float dtype (cast to float32)"
    if several_files:
        parser.add_argument("--npy", action="append", default=[], help=npy_help + "; repeatable")
    else:
        parser.add_argument("--npy", help=npy_help)
    if queries:
        queries_help = "queries of the --npy corpus from this file instead of held-out rows"
        if several_files:
            parser.add_argument(
                "--queries-npy",
                action="append",
                default=[],
                help=queries_help + "; repeatable, the i-th belongs to the i-th --npy",
            )
        else:
            parser.add_argument("--queries-npy", help=queries_help)


def add_run_options(
    parser: argparse.ArgumentParser, *, repeats: int, memory: bool = False
) -> None:
    """--repeats and --json, and --skip-memory where the script measures memory."""
    parser.add_argument(
        "--repeats", type=int, default=repeats, help="timed repeats of every step (best of)"
    )
    if memory:
        parser.add_argument(
            "--skip-memory", action="store_true", help="leave out the memory measurement"
        )
    parser.add_argument("--json", help="also write every figure, timing and the environment here")


def require_positive(
    parser: argparse.ArgumentParser, args: argparse.Namespace, *names: str
) -> None:
    """Stops with a usage error when one of the named options (a number or a list) is not > 0."""
    for name in names:
        value = getattr(args, name)
        values = value if isinstance(value, list) else [value]
        if any(v is not None and v < 1 for v in values):
            parser.error(f"--{name.replace('_', '-')} must be positive")


# ---------------------------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------------------------


@dataclass
class Data:
    """Float32 rows (and queries, where the source has them) with a label for the output.

    `path` is the file the rows came from when that file already holds exactly these rows as
    float32, so a memory probe can load it without a conversion."""

    source: str
    rows: Any
    queries: Any = None
    path: str | None = None

    def describe(self) -> str:
        n, dim = self.rows.shape
        text = f"{self.source}: {n} x {dim} float32 ({self.rows.nbytes / 2**20:.1f} MiB)"
        if self.queries is not None:
            text += f", {len(self.queries)} queries"
        return text

    def summary(self) -> dict:
        n, dim = self.rows.shape
        out = {"source": self.source, "rows": n, "dim": dim, "bytes": int(self.rows.nbytes)}
        if self.queries is not None:
            out["queries"] = len(self.queries)
        return out


def load_matrix(path: str) -> tuple[Any, bool]:
    """The rows of a two-dimensional float .npy file as contiguous float32, and whether the file
    held them as C-ordered float32 already (then it can be loaded as it is)."""
    import numpy as np

    stored = np.load(path, mmap_mode="r")
    if stored.ndim != 2 or not np.issubdtype(stored.dtype, np.floating):
        raise SystemExit(
            f"{path}: expected a two-dimensional float array, got {stored.dtype} {stored.shape}"
        )
    native = stored.dtype == np.float32 and stored.flags.c_contiguous
    # A copy in memory, not the map: every side should time rows that are resident.
    return np.array(stored, dtype=np.float32, order="C"), native


def generated(rows: int, dim: int, **options: Any) -> Data:
    """`clustered_embeddings(n=rows, dim=dim, **options)`, labelled with its arguments."""
    from qov_native.datasets import clustered_embeddings

    label = ", ".join([f"n={rows}", f"dim={dim}"] + [f"{k}={v}" for k, v in options.items()])
    return Data(f"clustered_embeddings({label})", clustered_embeddings(n=rows, dim=dim, **options))


def from_files(npy: str, queries_npy: str | None = None) -> Data:
    rows, native = load_matrix(npy)
    data = Data(os.path.basename(npy), rows, path=os.path.abspath(npy) if native else None)
    if queries_npy:
        queries, _ = load_matrix(queries_npy)
        if queries.shape[1] != rows.shape[1]:
            raise SystemExit(
                f"{queries_npy}: queries of width {queries.shape[1]}, corpus rows {rows.shape[1]}"
            )
        data.queries = queries
    return data


def load_data(args: argparse.Namespace, **generator_options: Any) -> Data:
    """The rows the options name: the --npy file (with its --queries-npy, when the script has
    that option) or generated rows of --rows x --dim; `generator_options` go to the generator."""
    if args.npy:
        return from_files(args.npy, getattr(args, "queries_npy", None))
    return generated(args.rows, args.dim, **generator_options)


def hold_out(data: Data, count: int, seed: int = 0) -> Data:
    """`count` rows drawn at random become the queries and leave the corpus (both keep their
    file order); data that has queries already is returned unchanged."""
    import numpy as np

    if data.queries is not None:
        return data
    if not 0 < count < len(data.rows):
        raise SystemExit(f"{data.source}: cannot hold out {count} of {len(data.rows)} rows")
    pick = np.random.default_rng(seed).permutation(len(data.rows))
    held, kept = np.sort(pick[:count]), np.sort(pick[count:])
    return Data(data.source, data.rows[kept], data.rows[held])


@contextlib.contextmanager
def float32_file(data: Data) -> Iterator[str]:
    """A .npy file holding exactly `data.rows` as float32: the source file where it is one,
    otherwise a temporary copy, removed afterwards."""
    import numpy as np

    if data.path is not None:
        yield data.path
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.npy")
        np.save(path, data.rows)
        yield path


# ---------------------------------------------------------------------------------------------
# Environment
# ---------------------------------------------------------------------------------------------


def version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def environment(*peers: str) -> dict:
    """Interpreter, threads, versions and loaded BLAS / OpenMP runtimes.

    `peers` are distribution names; their modules are imported first (a missing peer stops the
    run here rather than half-way), so the runtimes they load are in the list."""
    import numpy as np

    import qov_native._core  # noqa: F401  (its OpenMP and BLAS runtimes belong in the list)

    for dist in peers:
        importlib.import_module(PEER_MODULES.get(dist, dist))
    env: dict[str, Any] = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpu_count": os.cpu_count(),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "unset"),
        "OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS", "unset"),
        "versions": {"qov_native": version("qov_native"), "numpy": np.__version__},
        "qov_workers": None,
        "blas": [],
    }
    for dist in peers:
        env["versions"][dist] = version(dist)
    if "faiss" in sys.modules:
        env["faiss_threads"] = sys.modules["faiss"].omp_get_max_threads()
    try:
        from qov_native import _testing

        env["qov_workers"] = _testing.worker_count()
    except ImportError:
        pass
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return env
    for pool in threadpool_info():
        env["blas"].append(
            {
                "library": os.path.basename(pool.get("filepath", "")),
                "api": pool.get("internal_api"),
                "version": pool.get("version"),
                "threads": pool.get("num_threads"),
            }
        )
    return env


def print_header(env: dict, data: str | None = None, repeats: int | None = None) -> None:
    """The lines every benchmark starts with: data, threads, versions, runtimes, repeats."""
    if data is not None:
        print(f"data: {data}")
    threads = (
        f"threads: OMP_NUM_THREADS={env['OMP_NUM_THREADS']}, "
        f"OPENBLAS_NUM_THREADS={env['OPENBLAS_NUM_THREADS']}, "
        f"os.cpu_count()={env['cpu_count']}, qov workers={env['qov_workers']}"
    )
    if "faiss_threads" in env:
        threads += f", faiss threads={env['faiss_threads']}"
    print(threads)
    versions = ", ".join(f"{name} {v}" for name, v in env["versions"].items())
    print(f"versions: python {env['python']}, {versions}")
    for pool in env["blas"]:
        print(f"  {pool['api']} {pool['version']} ({pool['library']}): {pool['threads']} threads")
    if repeats is not None:
        print(f"repeats: {repeats} (best of)")
    sys.stdout.flush()


# ---------------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------------


@dataclass
class Prepared:
    """A step whose `setup` runs untimed before every run; its value is passed to `run`."""

    setup: Callable[[], Any]
    run: Callable[[Any], Any]


Step = Callable[[], Any] | Prepared


@dataclass
class Timings:
    """Seconds of every timed run by step name, in run order, and each step's last result."""

    seconds: dict[str, list[float]] = field(default_factory=dict)
    results: dict[str, Any] = field(default_factory=dict)

    def best(self, name: str) -> float:
        return min(self.seconds[name])

    def best_run(self, name: str) -> int:
        """Position of the best run among the timed runs of `name`."""
        times = self.seconds[name]
        return times.index(min(times))

    def median(self, name: str) -> float:
        times = sorted(self.seconds[name])
        mid = len(times) // 2
        return times[mid] if len(times) % 2 else (times[mid - 1] + times[mid]) / 2


def _run(step: Step) -> tuple[float, Any]:
    if isinstance(step, Prepared):
        prepared = step.setup()
        start = time.perf_counter()
        result = step.run(prepared)
    else:
        start = time.perf_counter()
        result = step()
    return time.perf_counter() - start, result


def interleaved(
    steps: Mapping[str, Step], repeats: int, *, warmup: bool = True, progress: bool = False
) -> Timings:
    """One untimed round of every step (thread pools, BLAS buffers, lazy imports) unless
    `warmup` is false, then `repeats` timed rounds, each running every step once in order.
    With `progress`, every timed run prints its time as it ends (for steps that take minutes)."""
    timings = Timings({name: [] for name in steps})
    if warmup:
        for step in steps.values():
            _run(step)
    for _ in range(repeats):
        for name, step in steps.items():
            seconds, timings.results[name] = _run(step)
            timings.seconds[name].append(seconds)
            if progress:
                print(f"  {name}: {seconds:.3f} s", flush=True)
    return timings


def best_of(step: Step, repeats: int) -> tuple[float, Any]:
    """(best seconds, last result) of one step after a warm-up run."""
    timings = interleaved({"step": step}, repeats)
    return timings.best("step"), timings.results["step"]


def qps_at_recall(points: Iterable[tuple[float, float]], target: float) -> float | None:
    """QPS at `target` recall from (recall, qps) points of a parameter sweep: on the curve's upper
    envelope (no point beaten in both recall and QPS), log QPS linear in recall between the two
    points around the target. None when no point reaches it; a curve that starts above the
    target gives its fastest point."""
    ordered = sorted(points, key=lambda v: (-v[0], -v[1]))
    env: list[tuple[float, float]] = []
    best = -math.inf
    for r, q in ordered:
        if q > best:
            env.append((r, q))
            best = q
    env.sort()
    if not env or env[-1][0] < target:
        return None
    if env[0][0] >= target:
        return max(q for r, q in env if r >= target)
    for (r0, q0), (r1, q1) in zip(env, env[1:]):
        if r0 <= target <= r1:
            if r1 == r0:
                return max(q0, q1)
            w = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + w * (math.log(q1) - math.log(q0)))
    return None


def verdict(ratio: float, target: float, *, at_least: bool = False) -> str:
    """'yes' when the ratio meets the target (at most it, or at least it), otherwise 'NO' with
    how far it is off in percent."""
    if (ratio >= target) if at_least else (ratio <= target):
        return "yes"
    return f"NO ({(ratio / target - 1) * 100:+.0f}%)"


def target_text(target: float, *, at_least: bool = False) -> str:
    return (">=" if at_least else "<=") + f"{target:g}"


# ---------------------------------------------------------------------------------------------
# Shared peer pieces
# ---------------------------------------------------------------------------------------------


def sign_ids(projections: Any) -> Any:
    """Packs bit i = (projection i > 0) of every row into one uint64 id (at most 64 bits)."""
    import numpy as np

    bits = np.packbits(projections > 0, axis=1, bitorder="little")
    padded = np.zeros((bits.shape[0], 8), dtype=np.uint8)
    padded[:, : bits.shape[1]] = bits
    return padded.view("<u8").ravel()


# ---------------------------------------------------------------------------------------------
# Memory, in a fresh interpreter
# ---------------------------------------------------------------------------------------------


@dataclass
class MemoryTarget:
    """What a probe measures, named by a script's `memory_target(name)`.

    In the fresh interpreter: `before_baseline()` (e.g. a warm-up whose buffers should count as
    baseline), the baseline without input, the rows loaded, `prepare(rows)` (untimed, unmeasured
    state such as a fitted classifier), the peak reset, then `run(rows, prepared)` is measured."""

    run: Callable[[Any, Any], Any]
    prepare: Callable[[Any], Any] | None = None
    before_baseline: Callable[[], Any] | None = None


def status_kib() -> dict[str, int]:
    """VmRSS and VmHWM of this process in KiB, from /proc/self/status."""
    values = {}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, rest = line.split(":", 1)
                values[key] = int(rest.split()[0])
    return values


def reset_peak() -> bool:
    """Resets VmHWM to the current RSS where the kernel allows it (clear_refs value 5)."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")
    except OSError:
        return False
    return True


def probe_memory(script: str, target: str, rows_npy: str) -> dict:
    """Peak memory of `memory_target(target)` of `script` on the float32 rows of `rows_npy`.

    Figures in KiB as read in the child, plus in bytes beyond each baseline:
    - `extra_bytes`: peak minus the resident size just before the run (after `prepare`);
    - `beyond_input_bytes`: peak minus the baseline with the rows loaded;
    - `beyond_baseline_bytes`: peak minus the baseline without input;
    each also as `<name>_ratio`, in units of the input's size; and `masked`: without a reset the
    high-water mark may hold a peak from before the run."""
    cmd = [sys.executable, os.path.abspath(__file__), os.path.abspath(script), target, rows_npy]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    peak = figures["peak_kib"] * 1024
    figures["extra_bytes"] = peak - figures["baseline_kib"] * 1024
    figures["beyond_input_bytes"] = peak - figures["baseline_with_input_kib"] * 1024
    figures["beyond_baseline_bytes"] = peak - figures["baseline_without_input_kib"] * 1024
    for name in ("extra", "beyond_input", "beyond_baseline"):
        figures[f"{name}_ratio"] = figures[f"{name}_bytes"] / figures["input_bytes"]
    figures["masked"] = not figures["peak_reset"] and figures["peak_before_kib"] >= figures[
        "peak_kib"]
    return figures


def _probe_child(script: str, target_name: str, rows_npy: str) -> None:
    import numpy as np

    import qov_native._core  # noqa: F401  (libraries loaded before the baseline)

    module_spec = importlib.util.spec_from_file_location("probed_benchmark", script)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    target: MemoryTarget = module.memory_target(target_name)

    if target.before_baseline is not None:
        target.before_baseline()
    without_input = status_kib()["VmRSS"]
    # A float32 file loads in one allocation of exactly the input's size: no higher peak is left.
    rows = np.ascontiguousarray(np.load(rows_npy), dtype=np.float32)
    with_input = status_kib()["VmRSS"]
    prepared = target.prepare(rows) if target.prepare is not None else None
    reset = reset_peak()
    before = status_kib()
    target.run(rows, prepared)
    after = status_kib()
    print(
        json.dumps(
            {
                "input_bytes": int(rows.nbytes),
                "baseline_without_input_kib": without_input,
                "baseline_with_input_kib": with_input,
                "baseline_kib": before["VmRSS"],
                "peak_before_kib": before["VmHWM"],
                "peak_kib": after["VmHWM"],
                "rss_after_kib": after["VmRSS"],
                "peak_reset": reset,
            }
        )
    )


# ---------------------------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------------------------


def start(args: argparse.Namespace, *peers: str, **generator_options: Any) -> tuple[Data, dict]:
    """The rows the options name (see `load_data`) and the environment with `peers`, after the
    header has been printed."""
    data = load_data(args, **generator_options)
    env = environment(*peers)
    print_header(env, data.describe(), args.repeats)
    return data, env


def results_head(
    env: dict, repeats: int, data: Data | None = None, timings: Timings | None = None
) -> dict:
    """The part every script's JSON begins with: data, environment, repeats and every timing."""
    head: dict[str, Any] = {}
    if data is not None:
        head["data"] = data.summary()
    head.update(environment=env, repeats=repeats)
    if timings is not None:
        head["timings_s"] = timings.seconds
    return head


def _plain(value: Any) -> Any:
    """NumPy scalars and arrays as Python numbers and lists, for JSON."""
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"not JSON serialisable: {type(value).__name__}")


def write_json(path: str | None, results: dict) -> None:
    if not path:
        return
    with open(path, "w", encoding="utf-8") as out:
        json.dump(results, out, indent=2, default=_plain)
        out.write("\n")


if __name__ == "__main__":
    _probe_child(*sys.argv[1:4])
