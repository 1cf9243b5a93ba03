#!/usr/bin/env bash
# The shipped sample lists exactly the keys its generator wrote into it.
# With a fourth argument, the emulator that runs the Windows build (whose
# text-mode output ends every line with CR LF).
set -euo pipefail
rawkeys=$1 rawgen=$2 sample=$3 emulator=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$emulator "$rawgen" --records 400 --seed 2026 --member-bytes 65536 --keys "$work/expected" "$work/regenerated"
$emulator "$rawkeys" "$sample" > "$work/listed"
if [ -n "$emulator" ]; then
    sed -i 's/$/\r/' "$work/expected"
fi
cmp "$work/expected" "$work/listed"
