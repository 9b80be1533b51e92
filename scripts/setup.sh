#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, where it is missing:
# CMake and Ninja, GCC with GoogleTest's sources, MinGW-w64 for both Windows bitnesses, Wine
# with both halves (wine64, and wine32 from the i386 architecture, which it adds to dpkg),
# clang with its runtime libraries (libFuzzer and the sanitizers) for the fuzz targets,
# msitools' wixl and msiinfo for the Windows Installer packages and their checks, python3
# for the check of the Group Policy templates, and OpenSSL: libssl-dev (the stand-in's certificates
# and Schannel, the TLS peer of the tests, nxr-client's encrypted channel on Linux) and the openssl
# tool (the test certificates).
# Quiet when all is well; on failure prints apt's output and exits non-zero.
set -euo pipefail

packages=(
    cmake ninja-build g++ googletest libssl-dev openssl
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    wine wine64 wine32:i386
    wixl msitools
    diffutils util-linux coreutils iproute2 python3
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all tools present"
    exit 0
fi

if [ "$(id -u)" = 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "setup: missing ${missing[*]}; run as root or install sudo" >&2
    exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
    if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@" >>"$log" 2>&1; then
        echo "setup: failed: $*" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

echo "setup: installing ${missing[*]}"
# wine32 is a package of the i386 architecture: dpkg must know that architecture before apt
# reads the package lists.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    run dpkg --add-architecture i386
fi
run apt-get update -q
run apt-get install -y -q "${missing[@]}"

for tool in cmake ninja g++ clang++ x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix wine wineserver wineboot \
    wixl msiinfo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "setup: $tool still missing after the install" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "setup: GoogleTest sources missing" >&2; exit 1; }
[ -f "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a" ] ||
    { echo "setup: clang's libFuzzer runtime missing" >&2; exit 1; }
if [ ! -x /usr/lib/wine/wine ] || [ ! -x /usr/lib/wine/wine64 ]; then
    echo "setup: Wine's 32-bit or 64-bit loader missing after the install" >&2
    exit 1
fi
echo "setup: done"
