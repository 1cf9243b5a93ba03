#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus/ from fuzz/make_seeds.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
./build/fuzz/make_fuzz_seeds fuzz/corpus
