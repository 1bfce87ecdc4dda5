#!/usr/bin/env bash
# Checked run: builds qov_native (with the test-only module) under AddressSanitizer and
# UndefinedBehaviorSanitizer into its own virtual environment (.venv-asan, build directory
# build/asan) and runs the test suite with the sanitizer runtimes preloaded into the interpreter.
# Any report stops the process and fails the run. Extra arguments go to pytest.
#
# Left out of the checked run:
# - tests marked peak_memory: they bound this interpreter's peak memory, and the sanitizer's
#   shadow memory and quarantine alone exceed those bounds;
# - tests marked beyond_memory: they make an allocation fail on purpose to see MemoryError, and
#   the sanitizer's allocator reports such an allocation and ends the process instead of failing it;
# - tests marked soak: a minute of worker processes changing one container while they are killed,
#   bounded by time: with the runtimes preloaded into every worker the same minute does a fraction
#   of the work, and the crash-safety tests run the same code paths here;
# - the headless-browser rendering of the HTML report: the browser is a separate program that
#   inherits the preloaded runtime and is not built for it, and the page it renders is written by
#   Python code the sanitizers do not see.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x .venv-asan/bin/python ]; then
  python3 -m venv .venv-asan
fi
. .venv-asan/bin/activate
python -m pip install --quiet --upgrade pip
# The build requirements live in this environment (not a throwaway one per build), so their paths
# stay put and a rebuild in build/asan only recompiles what changed.
python - <<'PY' | xargs python -m pip install --quiet
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(repr(r) for r in tomllib.load(f)["build-system"]["requires"]))
PY
python -m pip install --quiet --no-build-isolation \
  --config-settings=build-dir=build/asan --config-settings=install.strip=false \
  --config-settings=cmake.define.QOV_NATIVE_SANITIZE=ON \
  --config-settings=cmake.define.QOV_NATIVE_TESTING=ON \
  ".[test]"

runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
for lib in $runtimes; do
  if [ ! -e "$lib" ]; then
    echo "sanitizer runtime not found: $lib" >&2
    exit 1
  fi
done
# CPython keeps objects alive until exit by design, so leak reports would be noise. Huge
# allocations must fail as they do without the sanitizer (the suite checks MemoryError) instead
# of ending the process.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Reports name functions and lines when a symbolizer is at hand (clang's, from the fuzzing setup).
for symbolizer in "$(command -v llvm-symbolizer || true)" /usr/lib/llvm-*/bin/llvm-symbolizer; do
  if [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done
# The suite's own subprocesses (fresh interpreters, the qov command) inherit the runtimes.
# --capture=sys: a report is written to file descriptor 2 as the process stops, so pytest must
# not be holding that descriptor in a capture file then.
LD_PRELOAD="$runtimes" python -m pytest -q -p no:cacheprovider --capture=sys \
  -m "not peak_memory and not beyond_memory and not soak" \
  --deselect tests/test_report.py::test_report_renders_in_a_headless_browser \
  "$@"
