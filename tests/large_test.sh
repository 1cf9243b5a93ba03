#!/usr/bin/env bash
# More than 4 GiB of decompressed records, made as a stream into a FIFO (no
# file on disk holds it): one member past 2^32 bytes, then more members. The
# tool must list every key exactly, with status 0 and flat memory.
# Prints the tool's time and peak memory.
set -euo pipefail
rawkeys=$1 large_stream=$2
max_rss_kb=${MAX_RSS_KB:-65536}
work=$(mktemp -d)
generator=
cleanup() {
    [ -n "$generator" ] && kill "$generator" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/stream.gz"
"$large_stream" "$work/expected" > "$work/stream.gz" &
generator=$!
status=0
/usr/bin/time -v -o "$work/time" "$rawkeys" "$work/stream.gz" > "$work/listed" 2> "$work/errors" ||
    status=$?
wait "$generator"
generator=
elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
echo "large stream: $(wc -l < "$work/expected") records, status $status, time $elapsed," \
     "peak RSS ${rss_kb} KB"
failed=0
if [ "$status" -ne 0 ] || [ -s "$work/errors" ]; then
    echo "FAIL: status $status, stderr: $(head -c 300 "$work/errors")" >&2
    failed=1
fi
if ! cmp "$work/expected" "$work/listed"; then
    echo "FAIL: the keys listed differ from the keys written" >&2
    failed=1
fi
if [ "$rss_kb" -gt "$max_rss_kb" ]; then
    echo "FAIL: peak RSS ${rss_kb} KB is above ${max_rss_kb} KB" >&2
    failed=1
fi
exit "$failed"
