#!/usr/bin/env bash
# The Windows build of the service under Wine, end to end against the test virtual
# host-controller driver: the driver loaded by Wine's winedevice and found through SetupAPI,
# the service installed with its own `install` command and started by Wine's SCM, an emulated
# client announcing a device over 127.0.0.1:9527, and tests/wine_driver/desktop.exe playing
# the desktop's USB stack on the driver's control device.
#
# Use: tests/wine_driver/e2e_checks.sh [BUILD_DIR]   (default: build/mingw64, for nxrservice.exe;
# build/mingw32: the 32-bit service against the same 64-bit driver)
# Runs itself in a private network namespace (unshare -n; ip from iproute2 brings its loopback
# up), so port 9527 is its own; without one it runs where it is. Builds
# tests/wine_driver into build/wine-driver-mingw64; the prefix is build/wine-driver; Wine's
# own messages go to build/wine-driver.noise (wine-driver-32.noise for a 32-bit service). One
# PASS or FAIL line per check; the last line counts them; exit status 0 when none failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/setup_driver.sh"
# shellcheck source=tests/wine_driver/checks_lib.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/checks_lib.sh"
wc_private_network "$0" "$@"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || { echo "FAIL setup: no build directory ${1:-build/mingw64}"; exit 2; }
exe=$build/nxrservice.exe
prefix=$root/build/wine-driver
noise=$prefix$(wl_log_suffix "$exe").noise
folder_win='C:\nxr e2e'

wc_loopback_up wine-driver-e2e

finish() {
    wc_client_network_down
    remove_service >/dev/null 2>&1
    wl_prefix_down
}
trap finish EXIT
trap 'exit 130' INT TERM

give_up() {
    summary wine-driver-e2e
    echo "(stopped early: $1)"
    exit 1
}

# --- the driver -----------------------------------------------------------------------
[ -f "$exe" ] || { echo "FAIL setup: $exe is missing (build the mingw64 preset)"; exit 1; }
if wd_build; then
    pass "build: tests/wine_driver (driver, register_device, driverctl, desktop) warning-free"
else
    fail "build" "see build/logs/wine-driver-build.log"
    give_up "nothing to run"
fi
rm -f "$noise"
wl_prefix_up "$prefix" "$noise" || { fail "prefix" "could not initialise $prefix (see $noise)"; give_up "no prefix"; }
remove_service || { fail "clean slate" "an old $WL_SERVICE cannot be removed"; give_up "old service"; }
if line=$(wd_load_driver); then
    pass "$line"
else
    fail "driver" "$line"
    give_up "no driver"
fi
run_desktop driver

# --- the service, installed by itself -------------------------------------------------------
wc_install_service "$exe" "$folder_win" || give_up "service not running"

run_desktop use
run_desktop replace
run_desktop unplug-later
run_desktop unplug-never
run_desktop write-pending
run_desktop write-failure
run_desktop read-failure
run_desktop printer
run_desktop nagle
# nxrservice status and its pipe: a live device shown and gone, the pipe's DACL read back, a
# silent caller during a stop (the service is started again).
run_desktop status
run_desktop status-stop
# Whether this Wine took PIPE_REJECT_REMOTE_CLIENTS: the service logs one line when it refuses it.
if grep -q "without PIPE_REJECT_REMOTE_CLIENTS" "$WINEPREFIX/drive_c/${folder_win#C:\\}/diradeverev_service.log" 2>/dev/null; then
    echo "  info status: this Wine refuses PIPE_REJECT_REMOTE_CLIENTS; the pipe is made without it (its DACL denies network logons)"
else
    echo "  info status: this Wine takes PIPE_REJECT_REMOTE_CLIENTS (no fallback line in the service's log)"
fi

# --- the reference client (host build; the test command builds it) ----------------------------
# It serves until interrupted; leaving, it closes the connection, which ends the relay.
client=$root/build/host/nxr-client
if [ ! -x "$client" ]; then
    fail "reference client" "$client is not built (host preset)"
elif ! { wd_ctl reset >/dev/null && wd_ctl set port=8 >/dev/null; }; then
    fail "reference client" "the driver could not be reset"
else
    client_out=$(mktemp)
    timeout 120 "$client" --bus-id 4-2 --bus 4 --device 2 --vendor abcd --product 0123 >"$client_out" 2>&1 &
    client_pid=$!
    run_desktop external 4 2 abcd 0123
    kill -INT "$client_pid" 2>/dev/null
    wait "$client_pid"
    status=$?
    last=$(tail -n 1 "$client_out")
    import_line="<- import request  -> import reply 4-2 (bus 4, device 2)"
    if [ "$status" = 0 ] && grep -qxF -- "$import_line" "$client_out"; then
        pass "reference client: \"$import_line\"; interrupted, it ends with exit 0 ($last)"
    else
        fail "reference client" "exit status $status: $(tr '\n' ';' <"$client_out" | tail -c 600)"
    fi
    # The relay ended, the device unplugged from port 8, and nothing left in the driver: the
    # same checks as after every other ending (no request cancelled by the handle's close).
    run_desktop external-left 8
    rm -f "$client_out"
fi

# --- a standard USB/IP server's device through the bridge (both the host build's nxr-client) ---
# nxr-client --listen serves its device the standard way on port 3240; nxr-client --forward
# shares it through the service. Interrupting the bridge closes its connection to the service.
if [ ! -x "$client" ]; then
    fail "bridge" "$client is not built (host preset)"
elif ! { wd_ctl reset >/dev/null && wd_ctl set port=9 >/dev/null; }; then
    fail "bridge" "the driver could not be reset"
else
    server_out=$(mktemp)
    bridge_out=$(mktemp)
    timeout 180 "$client" --listen 3240 --bus-id 5-1 --bus 5 --device 1 >"$server_out" 2>&1 &
    server_pid=$!
    wl_until 60 grep -q "^serving device" "$server_out" ||
        fail "standard server" "not serving within 60 s: $(tr '\n' ';' <"$server_out" | tail -c 300)"
    timeout 120 "$client" --forward 127.0.0.1:3240 --bus-id 5-1 >"$bridge_out" 2>&1 &
    bridge_pid=$!
    run_desktop forwarded 5 1 1234 5678
    kill -INT "$bridge_pid" 2>/dev/null
    wait "$bridge_pid"
    bridge_status=$?
    kill -INT "$server_pid" 2>/dev/null
    wait "$server_pid"
    server_status=$?
    unlink_line="  -> unlink reply status -104"
    if [ "$bridge_status" = 0 ] && [ "$server_status" = 0 ] && grep -qF -- "$unlink_line" "$server_out"; then
        pass "bridge and standard server: the server answered the unlink (\"$unlink_line\"); both end with exit 0"
    else
        fail "bridge" "exit statuses $bridge_status/$server_status: $(tr '\n' ';' <"$bridge_out" | tail -c 300) | $(tr '\n' ';' <"$server_out" | tail -c 300)"
    fi
    run_desktop external-left 9
    rm -f "$server_out" "$bridge_out"
fi

# --- a client that vanishes without a FIN or a reset -------------------------------------------
# The reference client sits in a network namespace of its own behind a veth pair (10.77.0.2,
# the service's side 10.77.0.1). Once its device is plugged in and used, the client is stopped
# (SIGSTOP) and its side of the link taken down: nothing it could send, and nothing sent to it
# arrives. The service's keepalive (first probe after 20 s idle, then every 4 s) finds the
# connection dead; the relay ends and the device is unplugged as when a client closes.
vanish_bound=90
if [ ! -x "$client" ]; then
    fail "vanished client" "$client is not built (host preset)"
elif ! wc_client_network nxr-ka-s nxr-ka-c 10.77.0; then
    fail "vanished client" "$wc_network_failure"
elif ! { wd_ctl reset >/dev/null && wd_ctl set port=11 >/dev/null; }; then
    fail "vanished client" "the driver could not be reset"
else
    client_out=$(mktemp)
    # nsenter becomes the client itself (a function run in the background would not), so
    # that the signals below reach it.
    nsenter -t "$wc_network_holder" -n "$client" --host 10.77.0.1 --bus-id 4-3 --bus 4 --device 3 --vendor abcd \
        --product 0123 >"$client_out" 2>&1 &
    client_pid=$!
    run_desktop external 4 3 abcd 0123
    kill -STOP "$client_pid"
    wc_in_client_network ip link set nxr-ka-c down
    vanished=$SECONDS
    unplugs=0
    while [ $((SECONDS - vanished)) -lt $((vanish_bound + 30)) ]; do
        unplugs=$(wd_ctl get unplugs)
        [ "${unplugs:-0}" -ge 1 ] && break
        sleep 2
    done
    took=$((SECONDS - vanished))
    if [ "${unplugs:-0}" -ge 1 ] && [ "$took" -le "$vanish_bound" ]; then
        pass "a client gone without FIN or reset (stopped, its link down): its device unplugged after about $took s (keepalive bound 60 s)"
    else
        fail "vanished client" "unplugs=${unplugs:-?} after $took s (bound $vanish_bound s); client said: $(tr '\n' ';' <"$client_out" | tail -c 400)"
    fi
    run_desktop external-left 11
    kill -KILL "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    rm -f "$client_out"
fi
wc_client_network_down

run_desktop stop
if wait_service_state STOPPED 60; then
    pass "the service is STOPPED after the stop"
else
    fail "stopped" "state $(service_state)"
fi

line=$(wd_ctl state)
case $line in
"handles=0 control_handles=1 pending_reads=0 pending_writes=0 pending_unplugs=0 pending_takes=0 "*)
    pass "the driver holds no request and no service handle at the end" ;;
*) fail "driver at the end" "$line" ;;
esac

out=$(wl_wine "$folder_win\\nxrservice.exe" uninstall)
if [ -z "$(service_state)" ]; then
    pass "nxrservice uninstall: $(head -n 1 <<<"$out")"
else
    fail "uninstall" "$out; state $(service_state)"
fi

summary wine-driver-e2e
[ "$failed" = 0 ]
