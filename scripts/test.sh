#!/usr/bin/env bash
# Builds everything and runs the whole test suite; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# The manual page test renders the page with groff.
ensure_packages groff-base
./scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
