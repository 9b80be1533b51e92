#!/usr/bin/env bash
# Shows the service doing its job as a real Windows service, here under Wine: installs what is
# missing, builds the Windows x86_64 executable, then registers it with Wine's service control
# manager, starts it, connects a client to port 9527, finds its log, stops it and removes it.
# One line per step, then a verdict; exit status 0 only when every step did what it should.
# The prefix is build/wine-demo; Wine's own messages go to build/logs/wine-demo.noise.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
# shellcheck source=wine_lib.sh
source scripts/wine_lib.sh

bash scripts/setup.sh || { echo "demo: FAILED (setup)"; exit 1; }
bash scripts/build.sh mingw64 || { echo "demo: FAILED (build)"; exit 1; }

WL_SVCCTL=$root/build/mingw64/tests/svcctl.exe
exe=$root/build/mingw64/nxrservice.exe
prefix=$root/build/wine-demo
noise=$root/build/logs/wine-demo.noise
winfolder='C:\Program Files\NXR'
step=0
steps=7

say() { step=$((step + 1)); echo "[$step/$steps] $1"; }
stop_here() {
    step=$((step + 1))
    echo "[$step/$steps] FAIL: $1"
    echo "demo: FAILED at step $step of $steps (Wine's messages: $noise)"
    exit 1
}

cleanup() {
    wl_service_remove "$WL_SERVICE" >/dev/null 2>&1
    wl_prefix_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -f "$noise"
wl_prefix_up "$prefix" "$noise" || stop_here "could not prepare the Wine prefix $prefix"
wl_service_remove "$WL_SERVICE" || stop_here "an earlier $WL_SERVICE could not be removed"
say "Wine prefix ready: ${prefix#"$root"/} ($(wine --version 2>/dev/null))"

folder="$(wl_drive_c)/Program Files/NXR"
mkdir -p "$folder" && rm -f "$folder"/* && cp "$exe" "$folder/nxrservice.exe" ||
    stop_here "could not copy nxrservice.exe into the prefix"
wl_service_create "$WL_SERVICE" "$winfolder\\nxrservice.exe" ||
    stop_here "sc create did not register $WL_SERVICE"
say "service registered: $WL_SERVICE -> \"$winfolder\\nxrservice.exe\""

wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT is already in use by another program"
wl_wine sc start "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" RUNNING 30) || stop_here "not RUNNING within 30 s ($line)"
line=$(wl_svcctl interrogate "$WL_SERVICE")
case $line in
"state=RUNNING(0x4) controls=0x85 "*) say "service started: RUNNING, answers interrogate, accepts stop, shutdown and session change (0x85)" ;;
*) stop_here "interrogate answered: $line" ;;
esac

wl_tcp_served 127.0.0.1 "$WL_PORT" 10 || stop_here "a client connection to 127.0.0.1:$WL_PORT was not accepted"
say "client connection to 127.0.0.1:$WL_PORT accepted"

[ -f "$folder/$WL_LOG_NAME" ] || stop_here "no $WL_LOG_NAME beside the executable"
say "log file created: $winfolder\\$WL_LOG_NAME"

wl_wine sc stop "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" STOPPED 30) || stop_here "not STOPPED within 30 s ($line)"
case $line in
*" exit=0") ;;
*) stop_here "stopped with an error: $line" ;;
esac
wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT still accepts connections after the stop"
say "service stopped: STOPPED, exit code 0, port $WL_PORT released"

wl_service_remove "$WL_SERVICE" || stop_here "sc delete did not remove $WL_SERVICE"
say "service removed from Wine's service control manager"

echo "demo: OK - nxrservice ran as a Windows service under Wine: registered, started, served a client, logged, stopped, removed"
