#!/usr/bin/env bash
# Regenerates examples/sample.raw.gz: 400 realistic records in gzip members
# of 64 KiB. tests/sample_test.sh checks that the sample still matches.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
./build/rawgen --records 400 --seed 2026 --member-bytes 65536 examples/sample.raw.gz
