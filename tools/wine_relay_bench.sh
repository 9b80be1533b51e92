#!/usr/bin/env bash
# The relay's throughput under Wine with the test virtual host-controller driver, plain and over
# TLS: nxrservice.exe installed and started by Wine's SCM, the host build's nxr-client
# (--bulk sink-source) as the client machine, tests/wine_driver/relay_bench_desktop.exe as the
# desktop's USB stack streaming bulk transfers one way through the driver, a few in flight.
#
# Use: tools/wine_relay_bench.sh [BUILD_DIR|all] [RUNS]
#   BUILD_DIR: the folder of nxrservice.exe and tests/channel_check.exe (build/mingw64 or
#   build/mingw32); all (the default): both, 64-bit first. RUNS: 5 by default.
#   NXR_BENCH_MIB (256): mebibytes one way per figure and run; NXR_BENCH_SIZES ("65536 1048528"):
#   the transfer sizes; NXR_BENCH_IN_FLIGHT (4); NXR_BENCH_MODES ("plain tls") and
#   NXR_BENCH_DIRECTIONS ("out in"): a part of the figures only; NXR_BENCH_CLIENT: the nxr-client to use (default
#   build/bench/nxr-client, the Release build, else build/host/nxr-client).
#
# Each run takes the two modes in turn (plain first in odd runs, TLS first in even ones), one
# client connection per mode, and in it each size OUT (desktop to client) then IN. For each
# figure: MB/s (10^6 bytes) of the timed transfers, and the CPU seconds per GB (10^9 bytes) of
# the nxrservice.exe process, of nxr-client, of the prefix's wineserver and of its winedevice.exe
# processes, from utime + stime in /proc around the desktop's run (its enumeration included).
# Prints the load average before each bitness, one line per figure as it is measured, then the
# medians with their spread (min..max) and TLS / plain (the median of the runs' ratios). The raw
# figures go to build/wine-bench-relay.results. Not part of the test command.
#
# Runs itself in a network namespace of its own (unshare -n), so port 9527 is its own. The Wine
# prefix is build/wine-bench-relay; Wine's own messages go to build/wine-bench-relay.noise; the
# test certificates are made in build/wine-bench-relay.certs (scripts/make_test_certificates.sh);
# each service's log is in the prefix's C:\nxr bench 64 or C:\nxr bench 32.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/..
source "$root/tests/wine_driver/setup_driver.sh"
# shellcheck source=tests/wine_driver/checks_lib.sh source-path=SCRIPTDIR/..
source "$root/tests/wine_driver/checks_lib.sh"
wc_private_network "$0" "$@"

target=${1:-all}
runs=${2:-5}
mib=${NXR_BENCH_MIB:-256}
sizes=${NXR_BENCH_SIZES:-65536 1048528}
in_flight=${NXR_BENCH_IN_FLIGHT:-4}
modes=${NXR_BENCH_MODES:-plain tls}
directions=${NXR_BENCH_DIRECTIONS:-out in}
prefix=$root/build/wine-bench-relay
noise=$prefix.noise
certs=$prefix.certs
results=$prefix.results
folder_win_base='C:\nxr bench'
policy_key='HKLM\SOFTWARE\Policies\NXR\UsbRedirect'
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a whole number from 1 up, not '$runs'"; exit 2 ;; esac

if [ "$target" = all ]; then
    builds=("$root/build/mingw64" "$root/build/mingw32")
else
    builds=("$target")
fi
client=${NXR_BENCH_CLIENT:-}
if [ -z "$client" ]; then
    client=$root/build/bench/nxr-client
    [ -x "$client" ] || client=$root/build/host/nxr-client
fi
[ -x "$client" ] || { echo "FAIL setup: no nxr-client (build build/bench or build/host, see docs/performance.md)"; exit 1; }

client_pid=
finish() {
    stop_client
    remove_service >/dev/null 2>&1
    wl_wine reg delete "$policy_key" /f >>"$noise" 2>&1
    wl_prefix_down
}
trap finish EXIT
trap 'exit 130' INT TERM

wc_loopback_up wine-relay-bench

# cpu_ticks PID...: the processes' utime + stime together, in clock ticks (0 for one gone).
cpu_ticks() {
    local pid total=0 t
    for pid in "$@"; do
        t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')
        total=$((total + ${t:-0}))
    done
    echo "$total"
}
# prefix_pids PATTERN: the processes of this prefix whose command line matches PATTERN.
prefix_pids() {
    local pid
    for pid in $(pgrep -f -- "$1"); do
        grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
    done
}
ticks_per_second=$(getconf CLK_TCK)

stop_client() {
    [ -n "$client_pid" ] || return 0
    kill -INT "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    client_pid=
}

# set_mode plain|tls: the policy for the next connection.
set_mode() {
    wl_wine reg add "$policy_key" /v RequireEncryption /t REG_DWORD /d "$([ "$1" = tls ] && echo 1 || echo 0)" /f \
        >>"$noise"
}

# start_client MODE: nxr-client for the next connection, once the driver holds nothing.
start_client() {
    local tls=()
    if [ "$1" = tls ]; then
        tls=(--tls-cert "$certs/client.pem" --tls-key "$certs/client.key" --tls-service-sha256 "$desktop_sha256")
    fi
    wd_ctl reset >/dev/null || return 1
    "$client" --bulk sink-source --bus-id 1-1 --bus 1 --device 2 "${tls[@]}" >"$prefix.client.out" 2>&1 &
    client_pid=$!
}

# measure BITS MODE RUN: the figures of one client connection, one line each, appended to $results.
measure() {
    local bits=$1 mode=$2 run=$3 size direction out line service wineserver devices before after bytes seconds
    local s0 c0 w0 d0 s1 c1 w1 d1
    set_mode "$mode" || { fail "policy" "reg add RequireEncryption failed (see $noise)"; return 1; }
    start_client "$mode" || { fail "driver" "reset failed"; return 1; }
    service=$(prefix_pids 'nxrservice\.exe' | head -n 1)
    [ -n "$service" ] || { fail "service" "no nxrservice.exe process of this prefix"; stop_client; return 1; }
    wineserver=$(pgrep -x 'wineserver(64)?' | while read -r p; do
        grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null && echo "$p"; done)
    devices=$(prefix_pids 'winedevice\.exe' | tr '\n' ' ')
    for size in $sizes; do
        for direction in $directions; do
            # shellcheck disable=SC2086
            before="$(cpu_ticks $service) $(cpu_ticks $client_pid) $(cpu_ticks $wineserver) $(cpu_ticks $devices)"
            out=$(timeout 900 "$WL_WINE" "$WD_BUILD/relay_bench_desktop.exe" "$direction" "$size" "$mib" "$in_flight" \
                </dev/null 2>>"$noise" | tr -d '\r')
            # shellcheck disable=SC2086
            after="$(cpu_ticks $service) $(cpu_ticks $client_pid) $(cpu_ticks $wineserver) $(cpu_ticks $devices)"
            line=$(grep '^result ' <<<"$out")
            if [ -z "$line" ]; then
                fail "$bits-bit run $run $mode $direction $size" "$(tr '\n' ';' <<<"$out") client: $(tail -n 3 "$prefix.client.out" | tr '\n' ';')"
                # What the connection holds in each direction: a send the service has left
                # pending with nothing queued shows as empty queues on both ends.
                { cat "$prefix.client.out"; echo "--- ss -tnio, the client still connected:"; ss -tnio; } \
                    >"$prefix.failed-$bits-$run-$mode-$direction-$size.client.out" 2>&1
                break 2
            fi
            read -r _ _ _ bytes seconds <<<"$line"
            read -r s0 c0 w0 d0 <<<"$before"
            read -r s1 c1 w1 d1 <<<"$after"
            echo "$bits $mode $direction $size $run $bytes $seconds $((s1 - s0)) $((c1 - c0)) $((w1 - w0)) $((d1 - d0)) $ticks_per_second" >>"$results"
            awk -v b="$bytes" -v s="$seconds" -v sv=$((s1 - s0)) -v cl=$((c1 - c0)) -v hz="$ticks_per_second" \
                -v what="$bits-bit run $run $mode $direction $size B" 'BEGIN {
                printf "  %s: %.1f MB/s; CPU s/GB: service %.2f, nxr-client %.2f\n", what, b / s / 1e6,
                    sv / hz / (b / 1e9), cl / hz / (b / 1e9) }'
        done
    done
    stop_client
    # The relay ended and the device unplugged before the next connection.
    wd_ctl wait 30000 handles=0 >/dev/null || { fail "driver" "a service handle still open 30 s after the client left"; return 1; }
}

# --- the driver, the prefix, the certificates -------------------------------------------------
if wd_build; then
    pass "build: tests/wine_driver (driver, relay_bench_desktop) warning-free"
else
    fail "build" "see build/logs/wine-driver-build.log"
    exit 1
fi
rm -f "$noise"
wl_prefix_up "$prefix" "$noise" || { fail "prefix" "could not initialise $prefix (see $noise)"; exit 1; }
remove_service || { fail "clean slate" "an old $WL_SERVICE cannot be removed"; exit 1; }
if line=$(wd_load_driver); then pass "$line"; else fail "driver" "$line"; exit 1; fi
if [ ! -f "$certs/pins.txt" ]; then
    bash "$root/scripts/make_test_certificates.sh" "$certs" >/dev/null 2>&1 || { fail "certificates" "make_test_certificates.sh"; exit 1; }
fi
desktop_sha1=$(sed -n 's/^ServiceCertificate=//p' "$certs/pins.txt")
client_pin=$(sed -n 's/^ClientCertificates: \(sha256=.*\)/\1/p' "$certs/pins.txt")
desktop_sha256=$(openssl x509 -in "$certs/desktop.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g')
if ! { wl_wine reg add "$policy_key" /v ServiceCertificate /t REG_SZ /d "$desktop_sha1" /f >>"$noise" &&
    wl_wine reg add "$policy_key" /v ClientCertificates /t REG_MULTI_SZ /d "$client_pin" /f >>"$noise"; }; then
    fail "policy" "reg add failed (see $noise)"
    exit 1
fi

: >"$results"
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); $($WL_WINE --version 2>/dev/null)"
echo "client: $client; $mib MiB one way per figure, transfers of $sizes bytes, $in_flight in flight, $runs runs"
for build in "${builds[@]}"; do
    exe=$build/nxrservice.exe
    tool=$build/tests/channel_check.exe
    if [ ! -f "$exe" ] || [ ! -f "$tool" ]; then
        fail "$build" "nxrservice.exe or tests/channel_check.exe missing (build that preset)"
        continue
    fi
    bits=$(wl_pe_bits "$exe")
    out=$(wl_wine "$tool" import "Z:$certs/desktop.pfx" "${NXR_PFX_PASSWORD:-nxr-test}")
    if [ "$out" = "imported $desktop_sha1" ]; then
        pass "$bits-bit: desktop.pfx imported into LocalMachine\\My"
    else
        fail "$bits-bit: import" "$out"
        continue
    fi
    remove_service >/dev/null 2>&1
    # A folder for each bitness, so that each service's log stays: $prefix/drive_c/nxr bench BITS.
    wc_install_service "$exe" "$folder_win_base $bits" || continue
    echo "load average before the $bits-bit runs: $(cut -d' ' -f1-3 /proc/loadavg)"
    for run in $(seq 1 "$runs"); do
        order=$modes
        [ $((run % 2)) = 1 ] || order=$(tr ' ' '\n' <<<"$modes" | tac | tr '\n' ' ')
        for mode in $order; do
            measure "$bits" "$mode" "$run" || break 2
        done
    done
    echo "load average after the $bits-bit runs: $(cut -d' ' -f1-3 /proc/loadavg)"
done

python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    bits, mode, direction, size, run, nbytes, seconds, svc, cli, ws, dev, hz = line.split()
    nbytes, seconds, hz = int(nbytes), float(seconds), int(hz)
    gb = nbytes / 1e9
    rows[(bits, direction, int(size), mode)].append(
        (int(run), nbytes / seconds / 1e6, int(svc) / hz / gb, int(cli) / hz / gb, int(ws) / hz / gb, int(dev) / hz / gb))
def spread(values, digits):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}..{max(values):.{digits}f})"
print()
print("| service | direction | transfer | plain MB/s | TLS MB/s | TLS / plain | service CPU s/GB plain; TLS | "
      "nxr-client CPU s/GB plain; TLS | wineserver; winedevice CPU s/GB plain; TLS |")
print("|---|---|---|---|---|---|---|---|---|")
for key in sorted({k[:3] for k in rows}, key=lambda k: (k[0] != "64", k[1] != "out", k[2])):
    plain, tls = rows.get(key + ("plain",), []), rows.get(key + ("tls",), [])
    by_run = {r[0]: r for r in plain}
    ratios = [t[1] / by_run[t[0]][1] for t in tls if t[0] in by_run]
    col = lambda rs, i, d: spread([r[i] for r in rs], d) if rs else "-"
    med = lambda rs, i: f"{statistics.median(r[i] for r in rs):.2f}" if rs else "-"
    print(f"| {key[0]}-bit | {'bulk OUT, desktop to nxr-client' if key[1] == 'out' else 'bulk IN, nxr-client to desktop'} "
          f"| {key[2]} B | {col(plain, 1, 1)} | {col(tls, 1, 1)} | {spread(ratios, 2) if ratios else '-'} "
          f"| {col(plain, 2, 2)}; {col(tls, 2, 2)} | {col(plain, 3, 2)}; {col(tls, 3, 2)} "
          f"| {med(plain, 4)}; {med(plain, 5)}; {med(tls, 4)}; {med(tls, 5)} |")
EOF

summary wine-relay-bench
[ "$failed" = 0 ]
