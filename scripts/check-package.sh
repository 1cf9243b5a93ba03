#!/usr/bin/env bash
# Checks the installation: cmake --install into a scratch prefix, then the
# Debian package installed with dpkg -i, used from another folder, its manual
# page found by man, removed with dpkg -r, and nothing of it left behind.
# Needs root, and skips (status 0, saying why) without it. Leaves the
# machine as it found it, also when a check fails:
# the package is removed on every way out, and the check refuses to start
# when a rawkeys package or any of its files is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "check-package.sh: skipped: installing the package needs root" >&2
    exit 0
fi
ensure_packages man-db

root=$PWD
deb=$(./scripts/package.sh)
version=$(sed -n 's/^project(rawkeys VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
installed=no

fail() {
    echo "check-package.sh: $*" >&2
    exit 1
}

# dpkg gives up at once when another install holds its lock (other builds on
# this machine install packages at the same time): wait for the lock instead.
dpkg_waiting() {
    local try
    for try in $(seq 1 60); do
        if dpkg "$@" 2>"$work/dpkg.err"; then
            cat "$work/dpkg.err" >&2
            return 0
        fi
        grep -q 'lock' "$work/dpkg.err" || break
        sleep 5
    done
    cat "$work/dpkg.err" >&2
    return 1
}

cleanup() {
    if [ "$installed" = yes ]; then
        echo "removing the rawkeys package after a failed check" >&2
        dpkg_waiting -r rawkeys >&2 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Without a package installed, the status of a package is empty or
# not-installed.
package_state() {
    dpkg-query -W -f='${db:Status-Status}' rawkeys 2>/dev/null || true
}

# The regular files that the package holds, as absolute paths.
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\./, "", $6); print $6 }' > "$work/files"
grep -qx /usr/bin/rawkeys "$work/files" || fail "the package holds no /usr/bin/rawkeys"
grep -qx /usr/share/man/man1/rawkeys.1.gz "$work/files" || fail "the package holds no manual page"
# Every user must be able to use what the package installs, whatever the
# umask of whoever built it.
dpkg-deb -c "$deb" | awk '
    ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
    ($6 == "./usr/bin/rawkeys" && $1 != "-rwxr-xr-x") ||
    ($1 ~ /^-/ && $6 != "./usr/bin/rawkeys" && $1 != "-rw-r--r--") { print; bad = 1 }
    END { exit bad }' >&2 || fail "the package holds entries with other modes than 755 (folders, the tool) or 644"

# --- cmake --install into a scratch prefix ---
prefix=$work/prefix
cmake --install build --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/rawkeys" ] || fail "cmake --install put no executable in PREFIX/bin"
[ "$(MANPATH=$prefix/share/man man -w rawkeys)" = "$prefix/share/man/man1/rawkeys.1.gz" ] ||
    fail "cmake --install put no manual page in PREFIX/share/man/man1"

# --- the Debian package ---
case "$(package_state)" in
    "" | not-installed) ;;
    *) fail "a rawkeys package is already here ($(package_state)); not touching it" ;;
esac
while read -r file; do
    [ ! -e "$file" ] || fail "$file already exists; installing would replace it"
done < "$work/files"

dpkg-deb -I "$deb" >&2
dpkg-deb -f "$deb" Version | grep -qx "$version" || fail "package version is not the project's $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "package depends on no libc6"
# The inflater's library: ISA-L's in the default build, zlib's otherwise.
dpkg-deb -f "$deb" Depends | grep -Eq 'libisal|zlib1g' || fail "package depends on no inflater library"

# Slim Debian images exclude /usr/share/man from every install
# (path-exclude in /etc/dpkg/dpkg.cfg.d); let this package's page through,
# as the check is that the package ships it.
if grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
    echo "note: dpkg's configuration excludes manual pages; including rawkeys.1.gz" >&2
fi
installed=yes
dpkg_waiting --path-include=/usr/share/man/man1/rawkeys.1.gz -i "$deb" >&2

[ "$(package_state)" = installed ] || fail "the package is not installed after dpkg -i"
hash -r
[ "$(command -v rawkeys)" = /usr/bin/rawkeys ] || fail "rawkeys on PATH is not /usr/bin/rawkeys"
(cd "$work" && rawkeys "$root/examples/sample.raw.gz" > "$work/installed.keys") ||
    fail "the installed rawkeys failed on the sample"
./build/rawkeys examples/sample.raw.gz > "$work/built.keys"
cmp "$work/built.keys" "$work/installed.keys" || fail "the installed rawkeys lists other keys"
[ "$(man -w rawkeys)" = /usr/share/man/man1/rawkeys.1.gz ] || fail "man -w finds no rawkeys page"
man -P cat rawkeys > "$work/page.txt" 2>/dev/null || fail "man rawkeys failed"
grep -q "^EXIT STATUS" "$work/page.txt" || fail "man rawkeys shows no EXIT STATUS"

dpkg_waiting -r rawkeys >&2
installed=no

# --- nothing left behind ---
case "$(package_state)" in
    "" | not-installed) ;;
    *) fail "the package is still here after dpkg -r ($(package_state))" ;;
esac
while read -r file; do
    [ ! -e "$file" ] || fail "$file is left behind"
done < "$work/files"
! ls /var/lib/dpkg/info/rawkeys.* >/dev/null 2>&1 || fail "dpkg still holds files of rawkeys"
hash -r
! command -v rawkeys >/dev/null || fail "rawkeys is still on PATH"
! man -w rawkeys >/dev/null 2>&1 || fail "man still finds a rawkeys page"
echo "package $(basename "$deb"): installed, used, removed, nothing left behind"
