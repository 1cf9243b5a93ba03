#!/usr/bin/env bash
# Builds rawkeys, then its Debian package in build/, and prints the
# package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# cpack's DEB generator runs file and dpkg-shlibdeps on what it packs.
ensure_packages dpkg-dev file
./scripts/build.sh >&2
# CMake makes the package's folders with mkdir, which the umask trims: under
# umask 077 they would go into the package as drwx------, and a folder that
# dpkg creates from them would shut every other user out.
log=$(cd build && umask 022 && cpack -G DEB)
printf '%s\n' "$log" >&2
deb=$(printf '%s\n' "$log" | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
[ -f "$deb" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
printf '%s\n' "$deb"
