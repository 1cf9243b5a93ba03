#!/usr/bin/env bash
# One record stream written by several real gzip writers: each file lists
# exactly the stream's keys, with status 0 and nothing on standard error.
# Exits 77 (skipped) when a writer is missing; ./scripts/test.sh installs
# them.
set -euo pipefail
rawkeys=$1 rawgen=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python=$(command -v python3 || true)
for tool in gzip pigz bgzip zopfli "$python"; do
    if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
        echo "skipped: ${tool:-python3} is not installed" >&2
        exit 77
    fi
done

# About 600 KB of records: several bgzip blocks and pigz chunks.
"$rawgen" --plain --records 3000 --seed 77 --keys expected records.raw

gzip -1 -c records.raw > gzip-1.gz
gzip -9 -c records.raw > gzip-9.gz
pigz -c records.raw > pigz.gz
pigz -i -b 32 -c records.raw > pigz-independent.gz
bgzip -c records.raw > bgzip.gz
"$python" -c 'import gzip, sys
with open(sys.argv[1], "rb") as source, gzip.open(sys.argv[2], "wb") as target:
    target.write(source.read())' records.raw python.gz
zopfli --i1 --gzip -c records.raw > zopfli.gz
cat gzip-1.gz bgzip.gz > mixed.gz

# The header features each writer is here for.
flags() { od -An -tu1 -j3 -N1 "$1" | tr -d ' '; }
check() {
    if ! eval "$2"; then
        echo "FAIL: $1" >&2
        exit 1
    fi
}
check "gzip stores the file name" '[ $(( $(flags gzip-1.gz) & 8 )) -ne 0 ]'
check "bgzip writes an extra field" '[ $(( $(flags bgzip.gz) & 4 )) -ne 0 ]'
check "bgzip ends with an empty member" \
    '[ "$(tail -c 28 bgzip.gz | od -An -tx1 | tr -d " \n")" = 1f8b08040000000000ff0600424302001b0003000000000000000000 ]'


failed=0
for file in gzip-1.gz gzip-9.gz pigz.gz pigz-independent.gz bgzip.gz python.gz zopfli.gz; do
    status=0
    "$rawkeys" "$file" > listed 2> errors || status=$?
    if [ "$status" -ne 0 ] || [ -s errors ] || ! cmp -s expected listed; then
        echo "FAIL: $file: status $status, $(wc -c < errors) bytes on stderr," \
             "$(cmp expected listed 2>&1 || true)" >&2
        failed=1
    else
        echo "ok: $file ($(wc -c < "$file") bytes)"
    fi
done
status=0
"$rawkeys" mixed.gz > listed 2> errors || status=$?
cat expected expected > expected-twice
if [ "$status" -ne 0 ] || [ -s errors ] || ! cmp -s expected-twice listed; then
    echo "FAIL: mixed.gz: status $status" >&2
    failed=1
else
    echo "ok: mixed.gz (gzip -1 then bgzip)"
fi
exit "$failed"
