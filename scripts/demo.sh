#!/usr/bin/env bash
# Installs qov_native into .venv and runs the main job on the built-in collection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. .venv/bin/activate
python -m qov_native "$@"
