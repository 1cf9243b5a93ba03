#!/usr/bin/env bash
# Builds everything and runs the whole test suite; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
# The real gzip writers that tests/compressors_test.sh runs.
. scripts/deps.sh
ensure_packages gzip pigz tabix zopfli python3
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
