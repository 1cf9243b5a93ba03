#!/usr/bin/env bash
# Builds everything and runs the whole test suite, once for each inflater:
# the default build (ISA-L) in build/, and zlib in build-zlib/. Non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# The manual page test renders the page with groff.
ensure_packages groff-base
./scripts/build.sh
# The real gzip writers that tests/compressors_test.sh runs.
. scripts/deps.sh
ensure_packages gzip pigz tabix zopfli python3
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

cmake -S . -B build-zlib -DCMAKE_BUILD_TYPE=Release -DRAWKEYS_INFLATER=zlib >/dev/null
cmake --build build-zlib --parallel "$(nproc)"
ctest --test-dir build-zlib --output-on-failure --parallel "$(nproc)"
