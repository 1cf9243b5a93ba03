#!/usr/bin/env bash
# Installs what the build needs (when missing), then configures and builds
# rawkeys, its tools and its tests in Release mode into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages g++ make cmake zlib1g-dev libisal-dev libgtest-dev

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)"
