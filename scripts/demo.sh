#!/usr/bin/env bash
# Shows the service at work. Installs what is missing, builds the Windows x86_64 service and the
# Linux programs of the demo, then:
#   - under Wine: installs nxrservice.exe with its own "install" command, starts it with Wine's
#     service control manager, lets the reference client (nxr-client, the user's machine with an
#     emulated USB device) talk to it, stops it and uninstalls it with "uninstall";
#   - on Linux: the host demo, the whole service in one process on the stand-in with a scripted
#     virtual host-controller driver, where the device is enumerated and used.
# One line per step, then a verdict; exit status 0 only when every step did what it should.
# The Wine prefix is build/wine-demo; Wine's own messages go to build/logs/wine-demo.noise.
# Uses TCP port 9527.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
# shellcheck source=wine_lib.sh
source scripts/wine_lib.sh

prefix=$root/build/wine-demo
noise=$root/build/logs/wine-demo.noise
exe=$root/build/mingw64/nxrservice.exe
client=$root/build/host/nxr-client
host_demo=$root/build/host/tools/host_demo
WL_SVCCTL=$root/build/mingw64/tests/svcctl.exe
winfolder='C:\Program Files\NXR'
winexe="$winfolder\\nxrservice.exe"
bus_id=1-1
step=0
steps=10
work=$(mktemp -d)

say() { step=$((step + 1)); echo "[$step/$steps] $1"; }
# Shows a program's lines under its step, indented.
show() { sed 's/^/        /' "$1"; }
# stop_here MESSAGE [FILE]: the failing step, FILE's lines under it, the verdict.
stop_here() {
    step=$((step + 1))
    echo "[$step/$steps] FAIL: $1"
    [ -n "${2:-}" ] && show "$2"
    echo "demo: FAILED at step $step of $steps (Wine's messages: ${noise#"$root"/})"
    exit 1
}

cleanup() {
    if [ "$WL_SERVER_UP" = 1 ]; then
        wl_service_remove "$WL_SERVICE" >/dev/null 2>&1
        wl_prefix_down
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p build/logs
rm -f "$noise"

# --- tools and builds ------------------------------------------------------------------------
bash scripts/setup.sh >"$work/setup" 2>&1 || stop_here "scripts/setup.sh could not install the tools" "$work/setup"
say "tools: $(tail -n 1 "$work/setup" | sed 's/^setup: //')"

build_log=build/logs/demo.build.log
: >"$build_log"
built=1
for preset_targets in "mingw64 nxrservice svcctl" "host nxr-client host_demo"; do
    read -r preset targets <<<"$preset_targets"
    # shellcheck disable=SC2086
    if ! { cmake --preset "$preset" && cmake --build "build/$preset" --target $targets; } >>"$build_log" 2>&1; then
        built=0
        break
    fi
done
if [ "$built" = 0 ]; then
    grep -E 'error|warning' "$build_log" | head -n 20
    tail -n 10 "$build_log"
    stop_here "the build failed (see $build_log)"
fi
say "built: build/mingw64/nxrservice.exe (Windows x86_64), build/host/nxr-client and build/host/tools/host_demo (Linux)"

# --- the Windows service under Wine ----------------------------------------------------------
wl_prefix_up "$prefix" "$noise" || stop_here "could not prepare the Wine prefix ${prefix#"$root"/}"
wl_service_remove "$WL_SERVICE" || stop_here "an earlier $WL_SERVICE could not be removed"
wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT is already in use by another program"
say "Wine prefix ready: ${prefix#"$root"/} ($(wine --version 2>/dev/null)); port $WL_PORT free"

folder="$(wl_drive_c)/Program Files/NXR"
mkdir -p "$folder" && rm -f "$folder"/* && cp "$exe" "$folder/nxrservice.exe" ||
    stop_here "could not copy nxrservice.exe into the prefix"
out=$(wl_wine "$winexe" install) || stop_here "nxrservice.exe install failed"
[ "$out" = "Service installed successfully" ] || stop_here "nxrservice.exe install printed: $out"
config=$(wl_svcctl config "$WL_SERVICE")
case $config in
*"path=[\"$winexe\"]"*) ;;
*) stop_here "installed, but the service control manager shows: $config" ;;
esac
say "\"$winexe\" install: \"$out\" ($WL_SERVICE, automatic start, quoted path)"

wl_wine sc start "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" RUNNING 30) || stop_here "not RUNNING within 30 s ($line)"
listening=0
for _ in $(seq 1 50); do
    wl_tcp_refused 127.0.0.1 "$WL_PORT" || { listening=1; break; }
    sleep 0.2
done
[ "$listening" = 1 ] || stop_here "RUNNING, but nothing accepts connections on port $WL_PORT within 10 s"
say "started with Wine's sc: RUNNING, listening on port $WL_PORT"

# The reference client announces an emulated device and answers the service. Under Wine there
# is no virtual host-controller driver: once the device is imported the service cannot plug it
# in, ends that device's session and closes the connection, and the client ends with it.
timeout 60 "$client" --host 127.0.0.1 --port "$WL_PORT" --bus-id "$bus_id" >"$work/client" 2>&1
status=$?
expect_lines=(
    "-> announced $bus_id"
    "<- device-list request"
    "-> device list: 1 device ($bus_id 1234:5678, 1 interface class ff)"
    "<- import request"
    "-> import reply $bus_id (bus 1, device 2)"
)
missing=""
for wanted in "${expect_lines[@]}"; do
    grep -qxF -- "$wanted" "$work/client" || missing="$missing [$wanted]"
done
[ -z "$missing" ] || stop_here "reference client: its lines lack:$missing" "$work/client"
say "reference client (build/host/nxr-client --bus-id $bus_id): the service asked for the device list, then imported $bus_id"
show "$work/client"

if [ "$status" != 0 ] || ! grep -qxF "<- the service closed the connection" "$work/client" ||
    grep -q '^<- submit' "$work/client"; then
    stop_here "expected the service to close the connection after the import (client exit status $status)"
fi
line=$(wl_svcctl query "$WL_SERVICE")
case $line in
state=RUNNING*) ;;
*) stop_here "the service did not stay RUNNING after the session: $line" ;;
esac
say "no virtual host-controller driver under Wine: the service could not plug $bus_id in, so it ended that device's session and closed the connection (\"<- the service closed the connection\" above); the client exited with 0 and the service runs on"

wl_wine sc stop "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" STOPPED 30) || stop_here "not STOPPED within 30 s ($line)"
case $line in
*" exit=0") ;;
*) stop_here "stopped with an error: $line" ;;
esac
wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT still accepts connections after the stop"
say "stopped with Wine's sc: STOPPED, exit code 0, port $WL_PORT released"

out=$(wl_wine "$winexe" uninstall) || stop_here "nxrservice.exe uninstall failed"
[ "$out" = "Service removed successfully" ] || stop_here "nxrservice.exe uninstall printed: $out"
gone=0
for _ in $(seq 1 50); do
    wl_service_exists "$WL_SERVICE"
    [ $? = 1 ] && { gone=1; break; }
    sleep 0.2
done
[ "$gone" = 1 ] || stop_here "uninstalled, but the service control manager still knows $WL_SERVICE"
say "\"$winexe\" uninstall: \"$out\"; $WL_SERVICE is gone"
wl_prefix_down

# --- the whole road on the Linux stand-in, with a driver to plug into -------------------------
timeout 120 "$host_demo" >"$work/host_demo" 2>&1
status=$?
[ "$status" = 0 ] || stop_here "host demo (build/host/tools/host_demo): exit status $status" "$work/host_demo"
say "host demo (build/host/tools/host_demo): the service, a scripted driver and the desktop's USB stack in one process on the stand-in"
show "$work/host_demo"
echo "demo: OK - under Wine nxrservice.exe installed, ran, imported the client's device, stopped and uninstalled itself; on the stand-in the device went all the way to the desktop and back"
