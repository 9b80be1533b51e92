#!/usr/bin/env bash
# Imports the desktop's certificate and key from a PFX (make_test_certificates.sh's desktop.pfx, or
# one of your own) into LocalMachine\My of a Wine prefix, the way Wine's Schannel can use it: the
# service running under Wine in that prefix then finds it by its thumbprint (ServiceCertificate).
# On Windows, use Import-PfxCertificate instead (docs/securing.md).
#
# Use: scripts/import_desktop_pfx.sh [--build DIR] PFX [PASSWORD]
#   PFX          the PFX file, a path on this machine
#   PASSWORD     its password; default $NXR_PFX_PASSWORD, else "nxr-test" (make_test_certificates.sh's)
#   --build DIR  the Windows build whose tests/channel_check.exe imports it (default build/mingw64).
#                This script builds nothing; make it with
#                  cmake --preset mingw64 && cmake --build build/mingw64 --target channel_check
#                The 64-bit one serves a 32-bit service as well (one certificate store and key set).
# The prefix is $WINEPREFIX (default ~/.wine), as for every Wine command: the service's prefix.
#
# What it does, as the Wine checks do (tests/wine/channel_checks.sh, tests/wine_driver/tls_checks.sh):
# it removes the key containers that earlier imports left in the user's key set of the prefix
# (HKCU\Software\Wine\Crypto\RSA: Wine keeps a PFX's key in one default container, and beside the
# keys of earlier imports a new one has been seen to fail to sign), then runs
# `channel_check.exe import PFX PASSWORD`, which imports the PFX exportable, moves its key into a
# key container of its own name and adds the certificate, naming that container, to
# LocalMachine\My. Keep no other keys of your own in that prefix's user key set.
# Wine's `certutil -importpfx` does not do this (it imports nothing Schannel can use).
#
# Prints "imported <SHA-1>" and the policy's line "ServiceCertificate=<SHA-1>"; exits 0 when the
# certificate imported is the PFX's (checked with openssl when it is installed), 1 when the import
# failed, 2 for a command line that is not understood.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() {
    sed -n '/^# Use:/,/^# The prefix/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

build=$root/build/mingw64
while [ $# -gt 0 ]; do
    case $1 in
    --build)
        [ $# -ge 2 ] || usage
        build=$2
        shift 2
        ;;
    --build=*)
        build=${1#--build=}
        shift
        ;;
    -h | --help) usage ;;
    -*) echo "import_desktop_pfx.sh: unknown option '$1'" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || usage
pfx=$1
password=${2:-${NXR_PFX_PASSWORD:-nxr-test}}

tool=$build/tests/channel_check.exe
if [ ! -f "$tool" ]; then
    echo "import_desktop_pfx.sh: $tool is missing; build it with:" >&2
    echo "  cmake --preset mingw64 && cmake --build build/mingw64 --target channel_check" >&2
    exit 1
fi
if [ ! -f "$pfx" ] || [ ! -r "$pfx" ]; then
    echo "import_desktop_pfx.sh: cannot read the PFX $pfx" >&2
    exit 1
fi
pfx=$(cd "$(dirname "$pfx")" && pwd)/$(basename "$pfx")

# shellcheck source=wine_lib.sh
source "$root/scripts/wine_lib.sh"
WL_NOISE=$(mktemp)
trap 'rm -f "$WL_NOISE"' EXIT
# A prefix made by this run asks for no Mono or Gecko installers.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDEBUG=${WINEDEBUG:--all}

# The certificate that comes with the key, as the import must name it.
expected=
if command -v openssl >/dev/null; then
    expected=$(NXR_PFX_PASSWORD=$password openssl pkcs12 -in "$pfx" -nokeys -clcerts -passin env:NXR_PFX_PASSWORD \
        2>/dev/null | openssl x509 -noout -fingerprint -sha1 2>/dev/null | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
    if [ -z "$expected" ]; then
        echo "import_desktop_pfx.sh: openssl cannot read a certificate with its key from $pfx (a wrong password?)" >&2
        exit 1
    fi
fi

wl_forget_user_keys
out=$(wl_wine "$tool" import "Z:$pfx" "$password")
status=$?
case $out in
"imported "*)
    sha1=${out#imported }
    if [ "$status" = 0 ] && { [ -z "$expected" ] || [ "$sha1" = "$expected" ]; }; then
        echo "$out"
        echo "ServiceCertificate=$sha1"
        exit 0
    fi
    echo "import_desktop_pfx.sh: imported $sha1, but the PFX's certificate is $expected" >&2
    ;;
*)
    echo "import_desktop_pfx.sh: channel_check.exe import failed (exit $status): ${out:-no output}" >&2
    tail -n 5 "$WL_NOISE" >&2
    ;;
esac
exit 1
