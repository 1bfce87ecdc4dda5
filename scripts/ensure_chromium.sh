#!/usr/bin/env bash
# Makes sure a headless Chromium is available for the HTML report test: Debian's chromium
# package, installed only when no chromium binary is on the PATH. Quick when already installed;
# leaves the machine as it is (and says so) when packages cannot be installed here.
set -uo pipefail

for name in chromium chromium-browser; do
  if command -v "$name" >/dev/null 2>&1; then
    exit 0
  fi
done

if ! command -v apt-get >/dev/null 2>&1; then
  echo "ensure_chromium: no apt-get here; the HTML report test will be skipped" >&2
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo="sudo -n"
  else
    echo "ensure_chromium: not root; the HTML report test will be skipped" >&2
    exit 0
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get update -qq >/dev/null || \
   ! $sudo apt-get install -y -qq --no-install-recommends chromium >/dev/null; then
  echo "ensure_chromium: installing chromium failed; the HTML report test will be skipped" >&2
fi
exit 0
