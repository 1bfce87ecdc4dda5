#!/usr/bin/env bash
# Sets up a fresh machine: a virtual environment in .venv with qov_native built and installed,
# plus the extras named in the arguments (for example: test, bench). With the test extra, the
# build also carries the test-only module qov_native._testing that the test suite uses.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m venv .venv
. .venv/bin/activate
python -m pip install --quiet --upgrade pip
extras=""
testing=OFF
if [ "$#" -gt 0 ]; then
  extras="[$(IFS=,; echo "$*")]"
  for extra in "$@"; do
    if [ "$extra" = "test" ]; then testing=ON; fi
  done
fi
# Stated either way, so a reused build directory never keeps an earlier choice.
python -m pip install --quiet --config-settings=cmake.define.QOV_NATIVE_TESTING=$testing \
  ".${extras}"
