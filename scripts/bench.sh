#!/usr/bin/env bash
# Benchmarks rawkeys side by side with the decompressors a user could pipe it
# through, with the inflate-only floor of each inflater and with cat, using
# hyperfine; prints MB/s of decompressed data, the ratios that matter and
# the peak memory. Builds both inflaters in Release into build-bench/ and
# makes the data once (deterministic) into build/bench-data/.
#
#   scripts/bench.sh            the full run: ~256 MiB realistic, ~128 MiB tiny
#   BENCH_SMOKE=1 scripts/bench.sh   a few MiB and two runs: checks the script
#   BENCH_RUNS=N                runs per command (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages g++ make cmake zlib1g-dev libisal-dev isal libbenchmark-dev \
    hyperfine pigz gzip time jq

if [ -n "${BENCH_SMOKE:-}" ]; then
    realistic_bytes=$((4 << 20)) tiny_bytes=$((2 << 20)) runs=${BENCH_RUNS:-2}
    data=build/bench-data-smoke
else
    realistic_bytes=$((256 << 20)) tiny_bytes=$((128 << 20)) runs=${BENCH_RUNS:-10}
    data=build/bench-data
fi

for inflater in isal zlib; do
    cmake -S . -B "build-bench/$inflater" -DCMAKE_BUILD_TYPE=Release -DRAWKEYS_TESTS=OFF \
        -DRAWKEYS_BENCHMARKS=ON -DRAWKEYS_INFLATER="$inflater" >/dev/null
    cmake --build "build-bench/$inflater" --parallel 2 >/dev/null
done
isal=build-bench/isal zlib=build-bench/zlib
rawgen=$isal/rawgen

# The data, remade only when the generator's settings change.
mkdir -p "$data"
settings="v1 $realistic_bytes $tiny_bytes"
if [ "$(cat "$data/settings" 2>/dev/null)" != "$settings" ]; then
    echo "making the benchmark data in $data (once)" >&2
    rm -f "$data"/*
    common=(--seed 5 --level 6)
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --plain --keys "$data/realistic.keys" \
        "$data/realistic.raw"
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" "$data/realistic-one.gz"
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --member-bytes 131072 --cut records \
        "$data/realistic-records.gz"
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --member-bytes 131072 --cut bytes \
        "$data/realistic-bytes.gz"
    "$rawgen" "${common[@]}" --shape tiny --bytes "$tiny_bytes" --plain --keys "$data/tiny.keys" \
        "$data/tiny.raw"
    "$rawgen" "${common[@]}" --shape tiny --bytes "$tiny_bytes" "$data/tiny-one.gz"
    echo "$settings" > "$data/settings"
fi

# Every form must list exactly the generator's keys, in both builds.
for file in realistic.raw realistic-one.gz realistic-records.gz realistic-bytes.gz tiny.raw tiny-one.gz; do
    for build in $isal $zlib; do
        "$build/rawkeys" "$data/$file" | cmp -s - "$data/${file%%[-.]*}.keys" ||
            { echo "bench: $build/rawkeys lists wrong keys for $file" >&2; exit 1; }
    done
done

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(g++ --version | head -1)"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
missed=0

# check NAME RATIO LIMIT: RATIO (a time over another) must be at most LIMIT.
check() {
    local verdict=ok
    if ! awk -v r="$2" -v l="$3" 'BEGIN { exit !(r <= l) }'; then
        verdict=MISSED
        missed=$((missed + 1))
    fi
    printf '  %-46s %5.2f  (at most %s)  %s\n' "$1" "$2" "$3" "$verdict"
}

# run FILE NAME=COMMAND...: hyperfine runs the commands one after another,
# and the first ones come out a little slower on this machine; so it runs
# them twice, the second time in reverse order, with half the runs each, and
# the times of both are pooled. Prints the table and leaves the median times
# in the associative array median: ratios are taken of medians, which stand
# up to a disturbed run better than means do.
declare -A median
run() {
    local file=$1
    shift
    local bytes
    bytes=$(stat -c %s "$data/${file%%[-.]*}.raw")
    local forward=() backward=() entry name
    for entry in "$@"; do
        forward+=(-n "${entry%%=*}" "${entry#*=}")
        backward=(-n "${entry%%=*}" "${entry#*=}" "${backward[@]}")
    done
    local half=$(((runs + 1) / 2))
    hyperfine -N --warmup 2 --runs "$half" --style none --export-json "$data/forward.json" \
        "${forward[@]}" >/dev/null 2>&1
    hyperfine -N --warmup 2 --runs "$half" --style none --export-json "$data/backward.json" \
        "${backward[@]}" >/dev/null 2>&1
    echo
    echo "$file ($((bytes >> 20)) MiB decompressed, $(($(stat -c %s "$data/$file") >> 20)) MiB on disk), $((2 * half)) runs each:"
    printf '  %-14s %9s %8s %9s %8s\n' command "median s" "MB/s" "mean s" "± s"
    median=()
    for entry in "$@"; do
        name=${entry%%=*}
        read -r med m s < <(jq -rs --arg name "$name" '
            [.[].results[] | select(.command == $name) | .times[]] | sort as $t
            | ($t | length) as $n | ($t | add / $n) as $mean
            | "\(($t[($n - 1) / 2 | floor] + $t[$n / 2 | floor]) / 2) \($mean) \(($t | map((. - $mean) * (. - $mean)) | add / ($n - 1)) | sqrt)"' \
            "$data/forward.json" "$data/backward.json")
        median[$name]=$med
        printf '  %-14s %9.3f %8.0f %9.3f %8.3f\n' "$name" "$med" \
            "$(awk -v b="$bytes" -v t="$med" 'BEGIN { print b / t / 1e6 }')" "$m" "$s"
    done
}

ratio() {
    awk -v a="${median[$1]}" -v b="${median[$2]}" 'BEGIN { printf "%.4f", a / b }'
}

for file in realistic-one.gz realistic-records.gz realistic-bytes.gz tiny-one.gz; do
    path=$data/$file
    run "$file" "rawkeys-isal=$isal/rawkeys $path" "floor-isal=$isal/bench/inflate_floor $path" \
        "rawkeys-zlib=$zlib/rawkeys $path" "floor-zlib=$zlib/bench/inflate_floor $path" \
        "igzip=igzip -dc $path" "gzip=gzip -dc $path" "pigz=pigz -dc $path"
    case $file in
    tiny*)
        # Tiny records are held to their floors; the rest is shown.
        check "rawkeys-isal / floor-isal" "$(ratio rawkeys-isal floor-isal)" 1.20
        check "rawkeys-zlib / floor-zlib" "$(ratio rawkeys-zlib floor-zlib)" 1.20
        for pair in "rawkeys-isal igzip" "rawkeys-isal gzip" "rawkeys-zlib gzip"; do
            set -- $pair
            printf '  %-46s %5.2f  (for information)\n' "$1 / $2" "$(ratio "$1" "$2")"
        done
        ;;
    *)
        check "rawkeys-isal / igzip" "$(ratio rawkeys-isal igzip)" 1.00
        check "rawkeys-isal / gzip (4x as fast)" "$(ratio rawkeys-isal gzip)" 0.25
        check "rawkeys-isal / floor-isal" "$(ratio rawkeys-isal floor-isal)" 1.15
        check "rawkeys-zlib / floor-zlib" "$(ratio rawkeys-zlib floor-zlib)" 1.10
        check "rawkeys-zlib / gzip (1.7x as fast)" "$(ratio rawkeys-zlib gzip)" 0.5882
        ;;
    esac
done

# Plain input: the target is on realistic records; tiny ones are shown for
# what they cost per record.
for file in realistic.raw tiny.raw; do
    path=$data/$file
    run "$file" "rawkeys-isal=$isal/rawkeys $path" "rawkeys-zlib=$zlib/rawkeys $path" \
        "cat=cat $path"
    if [ "$file" = realistic.raw ]; then
        check "rawkeys-isal / cat (0.75x its speed)" "$(ratio rawkeys-isal cat)" 1.3333
        check "rawkeys-zlib / cat (0.75x its speed)" "$(ratio rawkeys-zlib cat)" 1.3333
    else
        printf '  %-46s %5.2f  (for information)\n' "rawkeys-isal / cat" "$(ratio rawkeys-isal cat)"
    fi
done

echo
echo "peak memory (max RSS, /usr/bin/time -v), limit 8 MiB plus the largest record:"
for file in realistic-one.gz realistic-bytes.gz realistic.raw tiny-one.gz; do
    for build in isal zlib; do
        kib=$( { /usr/bin/time -v "build-bench/$build/rawkeys" "$data/$file" >/dev/null; } 2>&1 |
            sed -n 's/.*Maximum resident set size (kbytes): //p')
        printf '  %-24s %-5s %6s KiB\n' "$file" "$build" "$kib"
        [ "$kib" -lt $((8192 + 4)) ] || { echo "  over the limit" >&2; missed=$((missed + 1)); }
    done
done

echo
echo "load after: $(uptime | sed 's/.*load average/load average/')"
if [ -z "${BENCH_SMOKE:-}" ]; then
    echo
    echo "reader alone (Google Benchmark, ISA-L build):"
    "$isal/bench/bench_reader" --benchmark_format=console 2>/dev/null | sed 's/^/  /'
fi
if [ "$missed" -gt 0 ]; then
    echo "$missed target(s) missed"
    [ -n "${BENCH_SMOKE:-}" ] || exit 1
fi
