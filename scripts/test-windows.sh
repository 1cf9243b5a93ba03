#!/usr/bin/env bash
# Cross-builds rawkeys.exe for 64-bit Windows with mingw-w64 into
# build-windows/ and runs the whole test suite against it under Wine, in a
# private Wine prefix that is removed afterwards. Installs what it needs
# when missing; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages cmake make googletest g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine

WINEPREFIX=$(mktemp -d -t rawkeys-wine-XXXXXX)
export WINEPREFIX
# Wine's own warnings would land in the standard error that tests compare;
# without a UTF-8 locale non-ASCII arguments arrive garbled.
export WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe="
stop_wine() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

# Wine's loader sits at a fixed address and the kernel places its heap at a
# random distance above it; about one start in 8,000 the heap lands on the
# page Wine must map at 0x7ffe0000, and that program dies before it runs
# ("failed to map the shared user data"): a test fails, or the test program
# cannot start the tool. Without address randomization the heap stays right
# after the loader. Where the personality cannot be changed (some container
# sandboxes refuse it), the run goes on with randomization.
wine_env=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    wine_env=(setarch "$(uname -m)" -R)
fi

# One server for the whole run: a server started by each test would hold
# CTest's output pipe open for its idle time, about 3 s per test.
"${wine_env[@]}" wineserver -p
# The first program in a new prefix prints a line of its own; let that be
# wineboot rather than a test.
"${wine_env[@]}" wine wineboot -i >/dev/null 2>&1

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
# Building lists each test program's tests by running it under Wine.
"${wine_env[@]}" cmake --build build-windows --parallel "$(nproc)"

# Wine ships its own zlib1.dll and C++ runtime, so a wrong link would still
# pass the tests and then fail on Windows: only system DLLs are allowed.
imports=$(x86_64-w64-mingw32-objdump -p build-windows/rawkeys.exe |
    awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
    echo "rawkeys.exe imports DLLs beyond the system's: $imports" >&2
    exit 1
fi

"${wine_env[@]}" ctest --test-dir build-windows --output-on-failure --parallel "$(nproc)"
