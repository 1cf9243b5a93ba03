#!/usr/bin/env bash
# Benchmarks rawkeys side by side with the tools a user could pipe it
# through (igzip -dc for gzip forms, cat for plain ones), using hyperfine, on
# 2 CPUs and on one (taskset on both sides); prints the decompressed MB/s,
# the CPU time (user + sys), the peak memory, the ratios that matter and
# whether each target holds; then how the gzip forms scale with the CPUs,
# up to all the machine has. Builds both inflaters in Release into
# build-bench/ and makes the data once (deterministic) into build/bench-data/.
#
#   scripts/bench.sh                 the full run: ~256 MiB realistic, ~128 MiB tiny and medium,
#                                    2 GiB of realistic records in four forms for the scaling
#   BENCH_SMOKE=1 scripts/bench.sh   a few MiB and two runs: checks the script
#   BENCH_RUNS=N                     runs per command (default 10)
#   BENCH_CPUS=N                     the CPUs the targets are checked on (default 2)
#   BENCH_EVEN=P                     a round waits (up to 30 s) until those CPUs run the same
#                                    loop within P per cent of each other, and is run again
#                                    when they did not before or after it (default 8; 0: never)
#   BENCH_REDO=N                     rounds run again so, at most (default 40)
#   BENCH_BEFORE=PATH                a rawkeys built from an earlier commit: on one CPU the gzip
#                                    forms are also timed with it, and the tool must stay within
#                                    1.03 of its time (a change must not slow the one-thread path)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages g++ make cmake zlib1g-dev libisal-dev isal libbenchmark-dev \
    hyperfine tabix pigz gzip time jq util-linux

if [ -n "${BENCH_SMOKE:-}" ]; then
    realistic_bytes=$((4 << 20)) small_bytes=$((2 << 20)) big_bytes=$((8 << 20))
    short_bytes=20000 large_member=$((1 << 20)) runs=${BENCH_RUNS:-2}
    data=build/bench-data-smoke
else
    realistic_bytes=$((256 << 20)) small_bytes=$((128 << 20)) big_bytes=$((2048 << 20))
    short_bytes=300000 large_member=$((8 << 20)) runs=${BENCH_RUNS:-10}
    data=build/bench-data
fi

for inflater in isal zlib; do
    cmake -S . -B "build-bench/$inflater" -DCMAKE_BUILD_TYPE=Release -DRAWKEYS_TESTS=OFF \
        -DRAWKEYS_BENCHMARKS=ON -DRAWKEYS_INFLATER="$inflater" >/dev/null
    cmake --build "build-bench/$inflater" --parallel 2 >/dev/null
done
isal=build-bench/isal zlib=build-bench/zlib
rawgen=$isal/rawgen

# The data, remade only when the generator's settings change. A file's keys
# are in the .keys file named by the part of its name before the first - or .
mkdir -p "$data"
settings="v5 $realistic_bytes $small_bytes $big_bytes $short_bytes"
if [ "$(cat "$data/settings" 2>/dev/null)" != "$settings" ]; then
    echo "making the benchmark data in $data (once)" >&2
    rm -f "$data"/*
    common=(--seed 5 --level 6)
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --plain --keys "$data/realistic.keys" \
        "$data/realistic.raw"
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" "$data/realistic-one.gz"
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --member-bytes 131072 --cut bytes \
        "$data/realistic-bytes.gz"
    bgzip -c "$data/realistic.raw" > "$data/realistic-bgzf.gz"
    # Streams of many small blocks: a sync flush every 1 KiB (as writers
    # that flush per batch make them), and pigz --rsyncable.
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --flush-every 1024 \
        "$data/realistic-flush1k.gz"
    pigz --rsyncable -6 -c "$data/realistic.raw" > "$data/realistic-rsyncable.gz"
    "$rawgen" "${common[@]}" --shape tiny --bytes "$small_bytes" --plain --keys "$data/tiny.keys" \
        "$data/tiny.raw"
    "$rawgen" "${common[@]}" --shape tiny --bytes "$small_bytes" "$data/tiny-one.gz"
    "$rawgen" "${common[@]}" --shape medium --bytes "$small_bytes" --plain \
        --keys "$data/medium.keys" "$data/medium.raw"
    # One member in forms where chunks decoded ahead cannot help or fail:
    # fixed Huffman codes or Huffman codes only (no dynamic block header to
    # find, or blocks without matches), stored blocks, random data, 1000:1.
    for strategy in fixed huffman; do
        "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --strategy "$strategy" \
            "$data/realistic-$strategy.gz"
    done
    "$rawgen" --seed 5 --level 0 --bytes "$realistic_bytes" "$data/realistic-stored.gz"
    for shape in random runs; do
        "$rawgen" "${common[@]}" --shape "$shape" --bytes "$small_bytes" --plain \
            --keys "$data/$shape.keys" "$data/$shape.raw"
        "$rawgen" "${common[@]}" --shape "$shape" --bytes "$small_bytes" "$data/$shape-one.gz"
    done
    # Forms where threads must not make the run slower: stored blocks in
    # members of 64 KiB (bgzip -l 0) and of 128 KiB (pigz -0), members of a
    # byte each, and a quarter of a million empty members before the data.
    bgzip -l 0 -c "$data/realistic.raw" > "$data/realistic-bgzf0.gz"
    pigz -0 -c "$data/realistic.raw" > "$data/realistic-pigz0.gz"
    "$rawgen" "${common[@]}" --bytes "$short_bytes" --plain --keys "$data/short.keys" \
        "$data/short.raw"
    "$rawgen" "${common[@]}" --bytes "$short_bytes" --member-bytes 1 --cut bytes \
        "$data/short-members.gz"
    gzip -nc < /dev/null > "$data/empty.gz"
    for ((i = 0; i < 18; i++)); do
        cat "$data/empty.gz" "$data/empty.gz" > "$data/empty2.gz"
        mv "$data/empty2.gz" "$data/empty.gz"
    done
    gzip -nc "$data/short.raw" | cat "$data/empty.gz" - > "$data/short-empty.gz"
    rm "$data/empty.gz"
    # Members of several MiB, as files made by appending a gzip of each day
    # or batch are.
    "$rawgen" "${common[@]}" --bytes "$realistic_bytes" --member-bytes "$large_member" \
        --cut bytes "$data/realistic-large.gz"
    # 2 GiB of records for the scaling: one member, members every 128 KiB,
    # BGZF, and members of 8 MiB.
    "$rawgen" "${common[@]}" --bytes "$big_bytes" --plain --keys "$data/big.keys" "$data/big.raw"
    "$rawgen" "${common[@]}" --bytes "$big_bytes" "$data/big-one.gz" &
    "$rawgen" "${common[@]}" --bytes "$big_bytes" --member-bytes 131072 --cut bytes \
        "$data/big-bytes.gz" &
    "$rawgen" "${common[@]}" --bytes "$big_bytes" --member-bytes "$large_member" --cut bytes \
        "$data/big-large.gz" &
    bgzip -c "$data/big.raw" > "$data/big-bgzf.gz" &
    wait
    echo "$settings" > "$data/settings"
fi

gzip_forms="realistic-one.gz realistic-bytes.gz realistic-bgzf.gz tiny-one.gz"
# One member of very many blocks, where each block's header costs.
block_forms="realistic-flush1k.gz realistic-rsyncable.gz"
# One member that chunks cannot help with: the tool against itself without them.
hard_forms="realistic-fixed.gz realistic-huffman.gz realistic-stored.gz random-one.gz runs-one.gz"
plain_forms="medium.raw realistic.raw tiny.raw"
# Forms where threads gain little or nothing: each on every CPU count
# against itself on one CPU.
even_forms="realistic-stored.gz realistic-bgzf0.gz realistic-pigz0.gz realistic-fixed.gz \
short-members.gz short-empty.gz realistic-large.gz"
big_forms="big-one.gz big-bytes.gz big-bgzf.gz big-large.gz"

# Every form must list exactly the generator's keys, in both builds and both
# CPU settings.
# The targets hold for 2 CPUs: on a machine with more, the runs on "many"
# CPUs are given the first BENCH_CPUS of them.
machine_cpus=$(nproc)
cpu_count=${BENCH_CPUS:-2}
((cpu_count > machine_cpus)) && cpu_count=$machine_cpus
many=""
((cpu_count < machine_cpus)) && many="taskset -c 0-$((cpu_count - 1))"
on_many="$cpu_count CPUs"
((cpu_count == 1)) && on_many="1 CPU"

for file in $gzip_forms $block_forms $hard_forms $plain_forms $even_forms $big_forms; do
    for build in $isal $zlib; do
        for cpus in "$many" "taskset -c 0"; do
            $cpus "$build/rawkeys" "$data/$file" | cmp -s - "$data/${file%%[-.]*}.keys" ||
                { echo "bench: $cpus $build/rawkeys lists wrong keys for $file" >&2; exit 1; }
        done
    done
done

# The same loop on each CPU by itself, in milliseconds. The CPUs of a
# virtual machine may run at different speeds for minutes (one at half the
# other's while its host core is shared): the ratios of such a run depend on
# where each thread happened to run, and are not to be trusted.
cpu_speeds() {
    local c start times=() least=0 most=0 t
    for ((c = 0; c < cpu_count; c++)); do
        start=$(date +%s%N)
        taskset -c "$c" awk 'BEGIN { for (i = 0; i < 1e7; i++) s += i }'
        t=$((($(date +%s%N) - start) / 1000000))
        times+=("cpu$c $t")
        ((least == 0 || t < least)) && least=$t
        ((t > most)) && most=$t
    done
    local verdict="even"
    ((most * 100 > least * 110)) && verdict="UNEVEN: the ratios below are skewed by it"
    echo "CPU speeds $1 (ms for the same loop on each CPU): $(printf '%s, ' "${times[@]}" | sed 's/, $//') ($verdict)"
}

# A virtual machine's CPUs may run at different speeds for minutes (here one
# at half the other's while its host core was shared), and a run of threads
# on several of them then depends on which one each thread landed on: before
# each round, the CPUs the targets use must run a short loop within
# BENCH_EVEN per cent of each other, or the round waits for them (up to 30
# s). They change speed from one second to the next too, so they are looked
# at again after the round, and a round they were uneven for is run again,
# BENCH_REDO times at most over the whole run.
even_percent=${BENCH_EVEN:-8}
redo_budget=${BENCH_REDO:-40}
uneven_rounds=0 redone_rounds=0
cpus_even() {
    local c start t least=0 most=0
    for ((c = 0; c < cpu_count; c++)); do
        start=$(date +%s%N)
        taskset -c "$c" awk 'BEGIN { for (i = 0; i < 2e6; i++) s += i }'
        t=$((($(date +%s%N) - start) / 1000))
        ((least == 0 || t < least)) && least=$t
        ((t > most)) && most=$t
    done
    ((most * 100 <= least * (100 + even_percent)))
}
# Fails when the CPUs stayed uneven.
wait_for_even_cpus() {
    ((even_percent == 0 || cpu_count == 1)) && return 0
    local tries
    for ((tries = 0; tries < 30; tries++)); do
        cpus_even && return 0
        sleep 1
    done
    return 1
}
# Whether the round just run is to be run again.
redo_round() {
    local before=$1
    ((even_percent == 0 || cpu_count == 1)) && return 1
    if [ "$before" = even ] && cpus_even; then
        return 1
    fi
    if ((redone_rounds < redo_budget)); then
        redone_rounds=$((redone_rounds + 1))
        return 0
    fi
    uneven_rounds=$((uneven_rounds + 1))
    return 1
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $machine_cpus CPUs (targets on $on_many); $(g++ --version | head -1)"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
cpu_speeds before
missed=0

# check NAME RATIO LIMIT: RATIO (a time over another) must be at most LIMIT.
check() {
    local verdict=ok
    if ! awk -v r="$2" -v l="$3" 'BEGIN { exit !(r <= l) }'; then
        verdict=MISSED
        missed=$((missed + 1))
    fi
    printf '  %-52s %5.2f  (at most %s)  %s\n' "$1" "$2" "$3" "$verdict"
}

# run TITLE FILE NAME=COMMAND...: the commands take turns, one run each per
# round, the order reversed every other round, and the times of all rounds
# are pooled. Run in blocks (all of one command's runs, then the next's),
# the ratios moved by a tenth between runs of this script: the CPUs of a
# shared machine change speed from one second to the next, and each block
# caught another speed. Prints the table and leaves the median times in
# median[NAME] and the mean CPU times (user + sys) in cpu[NAME]: ratios are
# taken of medians, which stand up to a disturbed run better than means.
declare -A median cpu
run() {
    local title=$1 file=$2
    shift 2
    local bytes
    bytes=$(stat -c %s "$data/${file%%[-.]*}.raw")
    local forward=() backward=() entry name
    for entry in "$@"; do
        forward+=(-n "${entry%%=*}" "${entry#*=}")
        backward=(-n "${entry%%=*}" "${entry#*=}" "${backward[@]}")
    done
    rm -f "$data"/round-*.json
    local round runs=${form_runs:-$runs}
    for ((round = 1; round <= runs; round++)); do
        local order=("${forward[@]}") warmup=0
        ((round % 2 == 0)) && order=("${backward[@]}")
        ((round == 1)) && warmup=2
        local before=even
        wait_for_even_cpus || before=uneven
        hyperfine -N --warmup "$warmup" --runs 1 --style none \
            --export-json "$data/round-$round.json" "${order[@]}" >/dev/null 2>&1
        redo_round "$before" && round=$((round - 1))
    done
    echo
    echo "$file, $title ($((bytes >> 20)) MiB decompressed, $(($(stat -c %s "$data/$file") >> 20)) MiB on disk), $runs runs each, in turns:"
    printf '  %-22s %9s %8s %9s %8s %8s\n' command "median s" "MB/s" "mean s" "± s" "CPU s"
    for entry in "$@"; do
        name=${entry%%=*}
        read -r med m s c < <(jq -rs --arg name "$name" '
            [.[].results[] | select(.command == $name)] as $r
            | [$r[].times[]] | sort as $t
            | ($t | length) as $n | ($t | add / $n) as $mean
            | "\(($t[($n - 1) / 2 | floor] + $t[$n / 2 | floor]) / 2) \($mean) \(($t | map((. - $mean) * (. - $mean)) | add / ($n - 1)) | sqrt) \([$r[] | .user + .system] | add / length)"' \
            "$data"/round-*.json)
        median[$name]=$med
        cpu[$name]=$c
        printf '  %-22s %9.3f %8.0f %9.3f %8.3f %8.3f\n' "$name" "$med" \
            "$(awk -v b="$bytes" -v t="$med" 'BEGIN { print b / t / 1e6 }')" "$m" "$s" "$c"
    done
}

ratio() {
    awk -v a="${median[$1]}" -v b="${median[$2]}" 'BEGIN { printf "%.4f", a / b }'
}

one="taskset -c 0"
cpu_ratio() {
    awk -v a="${cpu[$1]}" -v b="${cpu[$2]}" 'BEGIN { print a / b }'
}

no_chunks=$isal/bench/rawkeys_no_chunks
for file in $gzip_forms; do
    path=$data/$file
    earlier=()
    [ -n "${BENCH_BEFORE:-}" ] && earlier=("before-1cpu=$one $BENCH_BEFORE $path")
    one_member=()
    case $file in
    *-one.gz) one_member=("no-chunks=$many $no_chunks $path") ;;
    esac
    run "$on_many and one" "$file" "rawkeys=$many $isal/rawkeys $path" "igzip=$many igzip -dc $path" \
        "rawkeys-1cpu=$one $isal/rawkeys $path" "igzip-1cpu=$one igzip -dc $path" \
        "floor-1cpu=$one $isal/bench/inflate_floor $path" "${one_member[@]}" "${earlier[@]}"
    case $file in
    realistic-bytes.gz | realistic-bgzf.gz)
        check "rawkeys / igzip, $on_many" "$(ratio rawkeys igzip)" 0.65
        ;;
    realistic-one.gz)
        check "rawkeys / igzip, $on_many" "$(ratio rawkeys igzip)" 0.85
        ;;
    tiny-one.gz)
        check "rawkeys / igzip, $on_many" "$(ratio rawkeys igzip)" 0.90
        ;;
    esac
    if [ ${#one_member[@]} -gt 0 ]; then
        check "rawkeys / rawkeys without chunks, $on_many" "$(ratio rawkeys no-chunks)" 1.02
        check "CPU time of rawkeys, $on_many / one CPU" "$(cpu_ratio rawkeys rawkeys-1cpu)" 1.60
    fi
    check "rawkeys / igzip, one CPU" "$(ratio rawkeys-1cpu igzip-1cpu)" 1.03
    if [ ${#earlier[@]} -gt 0 ]; then
        check "rawkeys / the build before, one CPU" "$(ratio rawkeys-1cpu before-1cpu)" 1.03
    fi
    printf '  %-52s %5.2f  (for information)\n' "rawkeys / floor, one CPU" \
        "$(ratio rawkeys-1cpu floor-1cpu)"
    if [ "$file" = realistic-bytes.gz ]; then
        check "CPU time of rawkeys, $on_many / one CPU" "$(cpu_ratio rawkeys rawkeys-1cpu)" 1.15
    fi
done

# Very many blocks: against igzip, and the ISA-L build never slower than
# the zlib build.
for file in $block_forms; do
    path=$data/$file
    earlier=()
    [ -n "${BENCH_BEFORE:-}" ] && earlier=("before-1cpu=$one $BENCH_BEFORE $path")
    run "$on_many and one" "$file" "rawkeys=$many $isal/rawkeys $path" "igzip=$many igzip -dc $path" \
        "rawkeys-1cpu=$one $isal/rawkeys $path" "igzip-1cpu=$one igzip -dc $path" \
        "zlib-build-1cpu=$one $zlib/rawkeys $path" "${earlier[@]}"
    check "rawkeys / igzip, $on_many" "$(ratio rawkeys igzip)" 0.85
    check "rawkeys / igzip, one CPU" "$(ratio rawkeys-1cpu igzip-1cpu)" 1.10
    check "rawkeys / the zlib build, one CPU" "$(ratio rawkeys-1cpu zlib-build-1cpu)" 1.00
    if [ ${#earlier[@]} -gt 0 ]; then
        printf '  %-52s %5.2f  (for information)\n' "rawkeys / the build before, one CPU" \
            "$(ratio rawkeys-1cpu before-1cpu)"
    fi
done

# One member where chunks cannot help: never slower than without them. The
# stored and 1000:1 forms take 50 to 70 ms a run, and one run in ten was 3 ms
# off the others: their medians of 10 moved by 3% from run to run of the
# script, against a limit of 2%, so they take three times the rounds.
for file in $hard_forms; do
    path=$data/$file
    rounds=$runs
    case $file in realistic-stored.gz | runs-one.gz) rounds=$((3 * runs)) ;; esac
    form_runs=$rounds run "chunks or none, $on_many" "$file" "rawkeys=$many $isal/rawkeys $path" \
        "no-chunks=$many $no_chunks $path" "igzip=$many igzip -dc $path"
    check "rawkeys / rawkeys without chunks, $on_many" "$(ratio rawkeys no-chunks)" 1.02
done

# Every CPU busy with other work, twice over: the threads that decode chunks
# must neither hold up the inflating thread nor the end of the run (when they
# ran at idle priority, one member took 7 times as long as without them).
burners=()
stop_burners() {
    [ ${#burners[@]} -eq 0 ] && return
    kill "${burners[@]}" 2>/dev/null || true
    wait "${burners[@]}" 2>/dev/null || true
    burners=()
}
trap stop_burners EXIT
# (Busy CPUs are slow alike: no round waits for them.)
saved_even=$even_percent even_percent=0
for ((i = 0; i < 2 * cpu_count; i++)); do
    $many yes >/dev/null &
    burners+=($!)
done
for file in realistic-one.gz tiny-one.gz; do
    path=$data/$file
    run "every CPU busy with other work" "$file" "rawkeys=$many $isal/rawkeys $path" \
        "no-chunks=$many $no_chunks $path"
    check "rawkeys / rawkeys without chunks, CPUs busy" "$(ratio rawkeys no-chunks)" 1.10
done
stop_burners
even_percent=$saved_even

# The zlib build, on the many-member file, against itself on one CPU.
path=$data/realistic-bytes.gz
run "zlib build" realistic-bytes.gz "rawkeys-zlib=$many $zlib/rawkeys $path" \
    "rawkeys-zlib-1cpu=$one $zlib/rawkeys $path"
check "rawkeys-zlib, $on_many / one CPU" "$(ratio rawkeys-zlib rawkeys-zlib-1cpu)" 0.55

# Plain input: the target is on records of 150 to 600 bytes; the others are
# shown for what they cost per record.
for file in $plain_forms; do
    path=$data/$file
    run "$on_many and one" "$file" "rawkeys=$many $isal/rawkeys $path" "cat=$many cat $path" \
        "rawkeys-1cpu=$one $isal/rawkeys $path" "cat-1cpu=$one cat $path"
    if [ "$file" = medium.raw ]; then
        check "rawkeys / cat, $on_many" "$(ratio rawkeys cat)" 1.25
    else
        printf '  %-52s %5.2f  (for information)\n' "rawkeys / cat, $on_many" "$(ratio rawkeys cat)"
    fi
    printf '  %-52s %5.2f  (for information)\n' "rawkeys / cat, one CPU" \
        "$(ratio rawkeys-1cpu cat-1cpu)"
done

# How the gzip forms scale: the tool on 1, 2, 4, 8... CPUs and on all of
# them, against igzip (one thread whatever the CPUs) on the first CPU and
# against itself on one CPU; and the tool's peak memory on each.
scale=(1)
for ((n = 2; n < machine_cpus; n *= 2)); do
    scale+=($n)
done
((machine_cpus > 1)) && scale+=($machine_cpus)
# scale_table TITLE FILES...: one line of times per file, with the ratios to
# igzip's time and to the one-CPU run's.
scale_table() {
    local title=$1 file path n commands
    shift
    echo
    echo "scaling with the CPUs, $title (median seconds; time against igzip's / against one CPU):"
    printf '  %-22s %8s' file igzip
    for n in "${scale[@]}"; do
        printf ' %18s' "$n CPUs"
    done
    echo
    for file in "$@"; do
        path=$data/$file
        commands=("igzip=taskset -c 0 igzip -dc $path")
        for n in "${scale[@]}"; do
            commands+=("rawkeys-$n=taskset -c 0-$((n - 1)) $isal/rawkeys $path")
        done
        run "scaling" "$file" "${commands[@]}" >/dev/null
        printf '  %-22s %8.3f' "$file" "${median[igzip]}"
        for n in "${scale[@]}"; do
            printf ' %7.3f %4.2f/%4.2f' "${median[rawkeys-$n]}" "$(ratio "rawkeys-$n" igzip)" \
                "$(ratio "rawkeys-$n" rawkeys-1)"
        done
        echo
        scale_checks "$file"
    done
}
# The targets of the scaling, on the CPU counts this machine has of them.
scale_checks() {
    local file=$1 n
    for n in "${scale[@]}"; do
        ((n == 1)) && continue
        case $file in
        big-bytes.gz | big-bgzf.gz)
            ((n == 8)) && check "$file, 8 CPUs / igzip" "$(ratio rawkeys-8 igzip)" 0.16
            ((n >= 15 && n == machine_cpus)) &&
                check "$file, $n CPUs / igzip" "$(ratio "rawkeys-$n" igzip)" 0.12
            ;;
        big-large.gz | realistic-large.gz)
            ((n == 2)) && check "$file, 2 CPUs / one CPU" "$(ratio rawkeys-2 rawkeys-1)" 0.65
            ((n == 8)) && check "$file, 8 CPUs / one CPU" "$(ratio rawkeys-8 rawkeys-1)" 0.25
            ((n >= 15 && n == machine_cpus)) &&
                check "$file, $n CPUs / one CPU" "$(ratio "rawkeys-$n" rawkeys-1)" 0.18
            ;;
        big-*) ;;
        *.gz)
            case " $even_forms " in
            *" $file "*)
                check "$file, $n CPUs / one CPU" "$(ratio "rawkeys-$n" rawkeys-1)" 1.02
                ;;
            esac
            ;;
        esac
    done
    return 0
}
scale_table "the forms above" $gzip_forms
# The short forms take 30 to 150 ms a run: three times the rounds, so that
# a limit of 2% stands above the noise of their medians.
form_runs=$((3 * runs)) scale_table "forms that gain little from threads" $even_forms
scale_table "2 GiB of realistic records" $big_forms
for file in realistic-one.gz big-one.gz big-bytes.gz big-large.gz; do
    printf '  %-31s' "peak MiB, $file"
    for n in "${scale[@]}"; do
        kib=$( { /usr/bin/time -v taskset -c "0-$((n - 1))" "$isal/rawkeys" "$data/$file" \
            >/dev/null; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
        printf ' %18s' "$((kib >> 10))"
    done
    echo
    ((machine_cpus >= 15)) && [ "$kib" -ge $((256 << 10)) ] &&
        { echo "  over 256 MiB on $machine_cpus CPUs" >&2; missed=$((missed + 1)); }
done

echo
echo "peak memory (max RSS, /usr/bin/time -v), limit 96 MiB for gzip on $on_many, else 32 MiB:"
for file in $gzip_forms $block_forms $hard_forms $plain_forms $even_forms; do
    for build in isal zlib; do
        for cpus in many one; do
            prefix=($many)
            [ "$cpus" = one ] && prefix=(taskset -c 0)
            kib=$( { /usr/bin/time -v "${prefix[@]}" "build-bench/$build/rawkeys" "$data/$file" \
                >/dev/null; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
            printf '  %-22s %-5s %-4s CPUs %7s KiB\n' "$file" "$build" "$cpus" "$kib"
            limit=32
            [ "$cpus" = many ] && [ "$file" != "${file%.gz}" ] && limit=96
            [ "$kib" -lt $((limit << 10)) ] || { echo "  over the limit" >&2; missed=$((missed + 1)); }
        done
    done
done

echo
echo "load after: $(uptime | sed 's/.*load average/load average/')"
cpu_speeds after
((even_percent == 0)) ||
    echo "rounds run again as the CPUs differed by more than $even_percent% before or after them: $redone_rounds; rounds counted so, once $redo_budget were run again: $uneven_rounds"
if [ -z "${BENCH_SMOKE:-}" ]; then
    echo
    echo "reader alone (Google Benchmark, ISA-L build):"
    "$isal/bench/bench_reader" --benchmark_format=console 2>/dev/null | sed 's/^/  /'
    echo
    echo "a block's cost on one CPU (Google Benchmark; 32 MiB, a sync flush every 1, 4, 16 KiB or none):"
    taskset -c 0 "$isal/bench/bench_blocks" --benchmark_format=console 2>/dev/null |
        sed -n '/^[a-z_]/s/^/  /p'
    echo
    echo "a chunk's steps on one CPU (Google Benchmark; 16 chunks of 384 KiB of input a run):"
    for build in $isal $zlib; do
        echo "  $build:"
        taskset -c 0 "$build/bench/bench_chunks" --benchmark_format=console 2>/dev/null |
            sed -n '/^[a-z_]/s/^/    /p'
    done
fi
if [ "$missed" -gt 0 ]; then
    echo "$missed target(s) missed"
    [ -n "${BENCH_SMOKE:-}" ] || exit 1
fi
