#!/usr/bin/env bash
# Runs the named checks one after the other; non-zero when any fails.
#   regular      the test suite on the regular build (as ./scripts/test.sh)
#   asan         the whole test suite built with AddressSanitizer and
#                UndefinedBehaviorSanitizer; any report fails
#   valgrind     the process-level tests with the tool under memcheck;
#                memory errors and definite leaks fail
#   fuzz         both libFuzzer targets for FUZZ_SECONDS (60) each, from the
#                seed corpus and the kept regression inputs
#   compressors  files from gzip, pigz, bgzip, Python and zopfli
#   large        more than 4 GiB of records through a FIFO
# Installs what a check needs when it is missing. Example:
#   ./scripts/run_checks.sh regular asan valgrind fuzz compressors large
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

jobs=$(($(nproc) < 2 ? $(nproc) : 2))
fuzz_seconds=${FUZZ_SECONDS:-60}

# The suppression files, where the user that one test runs the tool as can
# read them too: the checkout may be private to its owner.
checks_dir=$(mktemp -d)
trap 'rm -rf "$checks_dir"' EXIT
cp scripts/checks/lsan.supp scripts/checks/valgrind.supp "$checks_dir/"
chmod 755 "$checks_dir"
chmod 644 "$checks_dir"/*

regular_build() {
    ./scripts/build.sh >/dev/null
}

check_regular() {
    regular_build
    ensure_packages gzip pigz tabix zopfli python3
    ctest --test-dir build --output-on-failure --parallel "$jobs"
}

check_asan() {
    ensure_packages g++ make cmake zlib1g-dev libisal-dev libgtest-dev gzip pigz tabix zopfli python3
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAWKEYS_SANITIZE=ON >/dev/null
    cmake --build build-asan --parallel "$jobs" >/dev/null
    # The reader that the tool leaves open when the walk stops at damage is
    # released by the process's end; the suppressions name only its blocks.
    # (Quoted: the sanitizers split their options at blanks and colons.)
    ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
    LSAN_OPTIONS="suppressions=\"$checks_dir/lsan.supp\":print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
}

check_valgrind() {
    ensure_packages valgrind
    regular_build
    # NoMemoryForItemsOrBody skips itself here: memcheck cannot run under a
    # capped address space. The tests split the wrapper at blanks, so the
    # path's own are escaped.
    RAWKEYS_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite --show-leak-kinds=definite \
--suppressions=$(printf %q "$checks_dir/valgrind.supp")" \
        ctest --test-dir build --output-on-failure --parallel "$jobs" -R '^Rawkeys'
}

check_fuzz() {
    ensure_packages clang libclang-rt-14-dev zlib1g-dev libisal-dev cmake make
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRAWKEYS_FUZZ=ON -DRAWKEYS_SANITIZE=ON -DRAWKEYS_TESTS=OFF >/dev/null
    cmake --build build-fuzz --parallel "$jobs" >/dev/null
    local target work
    for target in gzip_reader list_raw_keys; do
        # New inputs go to a scratch corpus; the one in the repo stays as it is.
        work=build-fuzz/corpus/$target
        mkdir -p "$work" build-fuzz/artifacts
        if ! nice -n 19 "build-fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" \
            -timeout=20 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
            "$work" "fuzz/corpus/$target" "fuzz/regressions/$target" \
            > "build-fuzz/fuzz_$target.log" 2>&1; then
            tail -n 40 "build-fuzz/fuzz_$target.log" >&2
            echo "fuzz_$target failed; the input is in build-fuzz/artifacts/" >&2
            return 1
        fi
        echo "fuzz_$target: $(sed -n 's/^stat::number_of_executed_units: *//p' \
            "build-fuzz/fuzz_$target.log") executions in ${fuzz_seconds} s"
    done
}

check_compressors() {
    ensure_packages gzip pigz tabix zopfli python3
    regular_build
    bash tests/compressors_test.sh "$PWD/build/rawkeys" "$PWD/build/rawgen"
}

check_large() {
    ensure_packages time
    regular_build
    bash tests/large_test.sh "$PWD/build/rawkeys" "$PWD/build/tests/large_stream"
}

[ $# -gt 0 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
for check in "$@"; do
    case "$check" in
    regular | asan | valgrind | fuzz | compressors | large) ;;
    *) echo "unknown check: $check" >&2; exit 2 ;;
    esac
done
failed=()
for check in "$@"; do
    echo "=== $check"
    start=$SECONDS
    if "check_$check"; then
        echo "=== $check passed in $((SECONDS - start)) s"
    else
        echo "=== $check FAILED after $((SECONDS - start)) s"
        failed+=("$check")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed checks: ${failed[*]}" >&2
    exit 1
fi
