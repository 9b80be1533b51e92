#!/usr/bin/env bash
# Overlapped socket writes under Wine: WriteFile on the SOCKET handle (as the relay writes to
# its client) against WSASend, 64- and 32-bit, 1 MiB buffers, with and without a read pending
# beside them. Builds socket_write_probe.cpp with MinGW-w64 into build/wine-socket-probe.bin;
# the Wine prefix is build/wine-socket-probe; runs in a network namespace of its own.
#
# Use: tools/wine_socket_write_probe/run_probe.sh [WRITES]   (300 by default)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${NXR_PROBE_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env NXR_PROBE_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
[ -n "${NXR_PROBE_NETNS:-}" ] && ip link set lo up
# shellcheck source=scripts/wine_lib.sh source-path=SCRIPTDIR/../..
source "$root/scripts/wine_lib.sh"
writes=${1:-300}
bin=$root/build/wine-socket-probe.bin
mkdir -p "$bin"
if ! { x86_64-w64-mingw32-g++ -O2 -Wall -Wextra -static -o "$bin/probe64.exe" "$here/socket_write_probe.cpp" -lws2_32 &&
    i686-w64-mingw32-g++ -O2 -Wall -Wextra -static -o "$bin/probe32.exe" "$here/socket_write_probe.cpp" -lws2_32; }; then
    echo "FAIL build"
    exit 1
fi
wl_prefix_up "$root/build/wine-socket-probe" "$root/build/wine-socket-probe.noise" || { echo "FAIL prefix"; exit 1; }
trap wl_prefix_down EXIT
size=1048576
for bits in 64 32; do
    for call in WriteFile WSASend; do
        for how in "noread wait" "read poll"; do
            : >"$bin/reader.out"
            python3 "$here/stream_reader.py" 5555 "$size" >"$bin/reader.out" 2>&1 &
            reader=$!
            wl_until 10 grep -q listening "$bin/reader.out"
            # shellcheck disable=SC2086
            out=$(timeout 60 "$WL_WINE" "$bin/probe$bits.exe" 5555 "$writes" "$size" $how "$call" 2>>"$WL_NOISE" |
                tr -d '\r')
            status=$?
            kill "$reader" 2>/dev/null
            wait "$reader" 2>/dev/null
            printf '%s-bit %-9s %-11s exit %s: %s | %s | %s\n' "$bits" "$call" "$how" "$status" \
                "$(grep -c -v '^done' <<<"$out") writes short or stuck" "$(grep '^done' <<<"$out")" \
                "$(grep '^reader' "$bin/reader.out")"
        done
    done
done
