#!/usr/bin/env bash
# Installs qov_native with its test dependencies and the test-only module qov_native._testing
# into .venv and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# The HTML report test renders pages in a headless Chromium.
bash scripts/ensure_chromium.sh
. .venv/bin/activate
python -m pytest -q "$@"
