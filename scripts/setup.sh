#!/usr/bin/env bash
# Sets up a fresh machine: a virtual environment in .venv with qov_native built and installed,
# plus the extras named in the arguments (for example: test, bench).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m venv .venv
. .venv/bin/activate
python -m pip install --quiet --upgrade pip
extras=""
if [ "$#" -gt 0 ]; then
  extras="[$(IFS=,; echo "$*")]"
fi
python -m pip install --quiet ".${extras}"
