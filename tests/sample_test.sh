#!/usr/bin/env bash
# The shipped sample lists exactly the keys its generator wrote into it.
set -euo pipefail
rawkeys=$1 rawgen=$2 sample=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$rawgen" --records 400 --seed 2026 --member-bytes 65536 --keys "$work/expected" "$work/regenerated"
"$rawkeys" "$sample" > "$work/listed"
cmp "$work/expected" "$work/listed"
