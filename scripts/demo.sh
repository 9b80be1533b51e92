#!/usr/bin/env bash
# Shows the service at work. Installs what is missing, builds the Windows x86_64 service and the
# Linux programs of the demo, then:
#   - under Wine: installs nxrservice.exe with its own "install" command, starts it with Wine's
#     service control manager, lets the reference client (nxr-client, the user's machine with an
#     emulated USB device) talk to it, stops it and uninstalls it with "uninstall"; there is no
#     virtual host-controller driver there, so the service ends the device's session;
#   - under Wine again, in a second prefix with the test virtual host-controller driver of
#     tests/wine_driver loaded: the service installed and started; first over TLS (certificates
#     made, the desktop's imported, the policy requiring TLS, the reference client with its
#     certificate: its device used, the status line shown, unplugged when the client leaves),
#     then plain: the reference client's device plugged in, enumerated and used by
#     tests/wine_driver/desktop.exe (the desktop's USB stack on the driver's control device),
#     unplugged from its port when the service stops;
#   - on Linux: the host demo, the whole service in one process on the stand-in with a scripted
#     virtual host-controller driver, where the device is enumerated and used.
# One line per step, then a verdict; exit status 0 only when every step did what it should.
# The Wine prefixes are build/wine-demo and build/wine-demo-driver; Wine's own messages go to
# build/logs/wine-demo.noise and build/logs/wine-demo-driver.noise. Wine runs in a private
# network namespace (unshare -n) when there is one, so TCP port 9527 is its own.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/..
source tests/wine_driver/setup_driver.sh  # the wd_* functions; it sources scripts/wine_lib.sh

prefix=$root/build/wine-demo
noise=$root/build/logs/wine-demo.noise
driver_prefix=$root/build/wine-demo-driver
driver_noise=$root/build/logs/wine-demo-driver.noise
exe=$root/build/mingw64/nxrservice.exe
client=$root/build/host/nxr-client
host_demo=$root/build/host/tools/host_demo
WL_SVCCTL=$root/build/mingw64/tests/svcctl.exe
channel_check=$root/build/mingw64/tests/channel_check.exe
policy_key='HKLM\SOFTWARE\Policies\NXR\UsbRedirect'
winfolder='C:\Program Files\NXR'
winexe="$winfolder\\nxrservice.exe"
bus_id=1-1
step=${NXR_DEMO_STEP:-0}
steps=20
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

# port_accepts: something accepts connections on the service's port.
port_accepts() { ! wl_tcp_refused 127.0.0.1 "$WL_PORT"; }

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

# --- tools and builds (outside the private network namespace: setup.sh may need apt) ----------
if [ -z "${NXR_DEMO_NETNS:-}" ]; then
rm -f "$noise" "$driver_noise"
bash scripts/setup.sh >"$work/setup" 2>&1 || stop_here "scripts/setup.sh could not install the tools" "$work/setup"
say "tools: $(tail -n 1 "$work/setup" | sed 's/^setup: //')"

build_log=build/logs/demo.build.log
: >"$build_log"
built=1
for preset_targets in "mingw64 nxrservice svcctl channel_check" "host nxr-client host_demo"; do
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
wd_build >"$work/wd_build" 2>&1 || stop_here "the build of tests/wine_driver failed (see build/logs/wine-driver-build.log)" "$work/wd_build"
say "built: build/mingw64/nxrservice.exe and tests/channel_check.exe (Windows x86_64), build/host/nxr-client and build/host/tools/host_demo (Linux), tests/wine_driver (driver, register_device, driverctl, desktop)"

# The rest in a private network namespace with its loopback up, when there is one.
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    rm -rf "$work"
    trap - EXIT
    # The loopback is brought up inside, where a failure ends with the verdict.
    exec unshare -n env NXR_DEMO_NETNS=1 NXR_DEMO_STEP="$step" bash "$0"
fi
echo "        (no private network namespace: it needs root, unshare and ip from iproute2; port $WL_PORT must be free)"
elif ! ip link set lo up >"$work/ip" 2>&1; then
    stop_here "the private network namespace's loopback cannot be brought up (ip link set lo up)" "$work/ip"
fi

# --- the Windows service under Wine ----------------------------------------------------------
wl_prefix_up "$prefix" "$noise" || stop_here "could not prepare the Wine prefix ${prefix#"$root"/}"
wl_service_remove "$WL_SERVICE" || stop_here "an earlier $WL_SERVICE could not be removed"
wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT is already in use by another program"
say "Wine prefix ready: ${prefix#"$root"/} ($("$WL_WINE" --version 2>/dev/null)); port $WL_PORT free"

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
line=$(wl_wait_state "$WL_SERVICE" RUNNING 60) || stop_here "not RUNNING within 60 s ($line)"
wl_until 60 port_accepts || stop_here "RUNNING, but nothing accepts connections on port $WL_PORT within 60 s"
say "started with Wine's sc: RUNNING, listening on port $WL_PORT"

# The reference client announces an emulated device and answers the service. Under Wine there
# is no virtual host-controller driver: once the device is imported the service cannot plug it
# in, ends that device's session and closes the connection, and the client ends with it.
timeout 60 "$client" --host 127.0.0.1 --port "$WL_PORT" --bus-id "$bus_id" >"$work/client" 2>&1
status=$?
expect_lines=(
    "-> announced $bus_id"
    "<- device-list request  -> device list: 1 device ($bus_id 1234:5678, 1 interface class ff/00/00)"
    "<- import request  -> import reply $bus_id (bus 1, device 2)"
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
wl_until 60 wl_service_gone "$WL_SERVICE" ||
    stop_here "uninstalled, but the service control manager still knows $WL_SERVICE 60 s later"
say "\"$winexe\" uninstall: \"$out\"; $WL_SERVICE is gone"
wl_prefix_down

# --- under Wine with the test virtual host-controller driver ---------------------------------
# tests/wine_driver's driver loaded into a prefix of its own (the one above stays without it),
# the service installed and started there, the reference client's device plugged in, and
# desktop.exe playing the desktop's USB stack on the driver's control device.
noise=$driver_noise
port=5
wl_prefix_up "$driver_prefix" "$noise" || stop_here "could not prepare the Wine prefix ${driver_prefix#"$root"/}"
wl_service_remove "$WL_SERVICE" || stop_here "an earlier $WL_SERVICE could not be removed"
wl_tcp_refused 127.0.0.1 "$WL_PORT" || stop_here "port $WL_PORT is already in use by another program"
line=$(wd_load_driver) || stop_here "$line"
wl_wine reg delete "$policy_key" /f >>"$noise" 2>&1  # a policy left by an interrupted run
{ wd_ctl reset >/dev/null && wd_ctl set port=$port >/dev/null; } || stop_here "the driver's control device does not answer"
say "test virtual host-controller driver loaded into ${driver_prefix#"$root"/} (tests/wine_driver/setup_driver.sh's steps): ${line#driver: }; it answers plug-ins with port $port"

folder="$(wl_drive_c)/Program Files/NXR"
mkdir -p "$folder" && rm -f "$folder"/* && cp "$exe" "$folder/nxrservice.exe" ||
    stop_here "could not copy nxrservice.exe into the prefix"
out=$(wl_wine "$winexe" install) || stop_here "nxrservice.exe install failed"
[ "$out" = "Service installed successfully" ] || stop_here "nxrservice.exe install printed: $out"
say "\"$winexe\" install in this prefix: \"$out\""

wl_wine sc start "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" RUNNING 60) || stop_here "not RUNNING within 60 s ($line)"
wl_until 60 port_accepts || stop_here "RUNNING, but nothing accepts connections on port $WL_PORT within 60 s"
say "started with Wine's sc: RUNNING, listening on port $WL_PORT"

# A device over TLS, as docs/securing.md sets it up: certificates from
# scripts/make_test_certificates.sh, the desktop's PFX imported into LocalMachine\My the way
# Wine's Schannel finds its key (scripts/import_desktop_pfx.sh), the policy requiring TLS with the
# script's CA pinned (its issuer pin), the reference client presenting its chain file and pinning
# the desktop's certificate; desktop.exe uses the device and `nxrservice status` shows the channel's
# policy and how the device is secured. Interrupted, the client ends TLS with a close_notify and the device is
# unplugged; the policy is removed, and what follows is plain again.
tls_port=6
pki=$work/pki
bash scripts/make_test_certificates.sh "$pki" >"$work/certs" 2>&1 || stop_here "make_test_certificates.sh failed" "$work/certs"
desktop_sha1=$(sed -n 's/^ServiceCertificate=//p' "$pki/pins.txt")
client_pin=$(sed -n 's/^ClientCertificates: \(issuer-sha256=.*\)/\1/p' "$pki/pins.txt")
desktop_sha256=$(sed -n 's/^nxr-client: --tls-service-sha256 //p' "$pki/pins.txt")
out=$(bash scripts/import_desktop_pfx.sh --build "$root/build/mingw64" "$pki/desktop.pfx" 2>&1)
[ "$(head -n 1 <<<"$out")" = "imported $desktop_sha1" ] || stop_here "import_desktop_pfx.sh desktop.pfx: $out"
{ wl_wine reg add "$policy_key" /v ServiceCertificate /t REG_SZ /d "$desktop_sha1" /f &&
    wl_wine reg add "$policy_key" /v ClientCertificates /t REG_MULTI_SZ /d "$client_pin" /f &&
    wl_wine reg add "$policy_key" /v RequireEncryption /t REG_DWORD /d 1 /f; } >>"$noise" 2>&1 ||
    stop_here "reg add of the TLS policy failed"
{ wd_ctl reset >/dev/null && wd_ctl set port=$tls_port >/dev/null; } || stop_here "the driver's control device does not answer"
timeout 120 "$client" --host 127.0.0.1 --port "$WL_PORT" --bus-id 1-3 --bus 1 --device 3 --tls-cert "$pki/client-chain.pem" \
    --tls-key "$pki/client.key" --tls-service-sha256 "$desktop_sha256" >"$work/tls_client" 2>&1 &
client_pid=$!
timeout 180 "$WL_WINE" "$WD_BUILD/desktop.exe" external 1 3 1234 5678 </dev/null 2>>"$noise" | tr -d '\r' >"$work/tls_desktop"
desktop_status=${PIPESTATUS[0]}
wl_wine "$winexe" status >"$work/tls_status"
kill -INT "$client_pid" 2>/dev/null
wait "$client_pid"
status=$?
line=$(wd_ctl wait 15000 unplugs=1 unplugs_completed=1 handles=0 pending_reads=0 pending_writes=0 pending_unplugs=0) ||
    stop_here "over TLS: the device was not unplugged once its client left: $line" "$work/tls_client"
wl_wine reg delete "$policy_key" /f >>"$noise" 2>&1 || stop_here "reg delete of the TLS policy failed"
{ wd_ctl reset >/dev/null && wd_ctl set port=$port >/dev/null; } || stop_here "the driver's control device does not answer"
[ "$desktop_status" = 0 ] && ! grep -q '^FAIL' "$work/tls_desktop" || stop_here "desktop.exe external over TLS failed" "$work/tls_desktop"
grep -q '^    TLS 1.2, ' "$work/tls_status" || stop_here "nxrservice status shows no TLS channel" "$work/tls_status"
[ "$status" = 0 ] && grep -q '^summary: interrupted by the user; .*; TLS 1.2, ' "$work/tls_client" ||
    stop_here "the reference client over TLS did not end cleanly (exit status $status)" "$work/tls_client"
say "over TLS: certificates made (make_test_certificates.sh), desktop.pfx imported (import_desktop_pfx.sh), RequireEncryption=1 with the script's CA pinned; the reference client's device 1-3, its chain file presented, plugged in (port $tls_port), used and unplugged when it left"
echo "        policy: ServiceCertificate=$desktop_sha1, ClientCertificates=${client_pin:0:27}..."
grep -E '^policy: (MaxDevicesPerClient|RequireEncryption)|^    (ServiceCertificate|the desktop|ClientCertificates)' "$work/tls_status" |
    sed 's/^/        status: /'
grep -E '^(secured|summary):' "$work/tls_client" | sed 's/^/        client: /'
grep '^PASS.*bulk:' "$work/tls_desktop" | sed 's/^PASS reference client: /        desktop.exe: /'
sed -n '/^"1-3"/,$p' "$work/tls_status" | sed 's/^/        status: /'

# The client serves until the service closes the connection (the stop below).
timeout 120 "$client" --host 127.0.0.1 --port "$WL_PORT" --bus-id "$bus_id" >"$work/client2" 2>&1 &
client_pid=$!
timeout 180 "$WL_WINE" "$WD_BUILD/desktop.exe" external 1 2 1234 5678 </dev/null 2>>"$noise" | tr -d '\r' >"$work/desktop"
desktop_status=${PIPESTATUS[0]}
plug=$(wd_ctl plug-ins)
state=$(wd_ctl state)
read_bytes=$(sed -n 's/.* bytes_read=\([0-9]*\).*/\1/p' <<<"$state")
written=$(sed -n 's/.* bytes_written=\([0-9]*\).*/\1/p' <<<"$state")
missing=""
for wanted in "${expect_lines[@]}"; do
    grep -qxF -- "$wanted" "$work/client2" || missing="$missing [$wanted]"
done
[ -z "$missing" ] || stop_here "reference client: its lines lack:$missing" "$work/client2"
[[ $plug == "plug-in 0 "*" answered port=$port" && $(wc -l <<<"$plug") = 1 ]] ||
    stop_here "the driver's plug-in records: $plug" "$work/desktop"
record=${plug#*record=}
record=${record% answered*}
say "reference client announced $bus_id; the service imported it and plugged it into the driver, which gave it port $port"
sed -n '1,/^<- import request /p' "$work/client2" | sed 's/^/        /'
echo "        driver: plug-in record $record"

# desktop.exe enumerated the device through the service. It prints its checks, not the
# descriptors: the listing reads them once more the same way, a USB/IP submit pushed into the
# driver for the service and the reply the service wrote back.
get_descriptor() {  # TYPE SEQUENCE: the descriptor's bytes in hex, space-separated
    local reply words status length
    wd_ctl push "$(printf '%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x8006%02x%02x0000ff00' \
        1 "$2" $(((1 << 16) | 2)) 1 0 0 255 0 0 0 0 "$1")" >/dev/null || return 1
    reply=$(wd_ctl take 10000) || return 1
    read -ra words <<<"$reply"
    status=$((16#${words[23]}${words[22]}${words[21]}${words[20]}))
    length=$((16#${words[27]}${words[26]}${words[25]}${words[24]}))
    [ "${words[0]}" = 03 ] && [ "$status" = 0 ] && [ "${#words[@]}" = $((48 + length)) ] || return 1
    echo "${words[@]:48}"
}
dev_hex=$(get_descriptor 1 1001) || stop_here "the device descriptor could not be read through the service" "$work/desktop"
cfg_hex=$(get_descriptor 2 1002) || stop_here "the configuration descriptor could not be read through the service" "$work/desktop"
read -ra d <<<"$dev_hex"
read -ra cfg <<<"$cfg_hex"
listing=$work/listing
{
    strings=$(sed -n 's/^info reference client: //p' "$work/desktop")
    speed=$(sed -n '11p' <<<"$(tr ' ' '\n' <<<"$record")")
    case $speed in 01) speed="low speed" ;; 02) speed="full speed" ;; 03) speed="high speed" ;; 05) speed="super speed" ;; *) speed="speed $speed" ;; esac
    echo "Bus 001 Device 002: ID ${d[9]}${d[8]}:${d[11]}${d[10]} $strings"
    echo "  device: USB $((16#${d[3]})).${d[2]}, $speed, class ${d[4]} subclass ${d[5]} protocol ${d[6]}, control max packet $((16#${d[7]})), $((16#${d[17]})) configuration(s)"
    echo "  configuration $((16#${cfg[5]})): $((16#${cfg[4]})) interface(s), $((16#${cfg[3]}${cfg[2]})) bytes of descriptors"
    i=0
    while [ $((i + 1)) -lt ${#cfg[@]} ]; do
        len=$((16#${cfg[i]}))
        [ "$len" -gt 0 ] || break
        case ${cfg[i + 1]} in
        04) echo "    interface ${cfg[i + 2]}: class ${cfg[i + 5]} subclass ${cfg[i + 6]} protocol ${cfg[i + 7]}, $((16#${cfg[i + 4]})) endpoint(s)" ;;
        05)
            attr=$((16#${cfg[i + 3]} & 3))
            kind=(control isochronous bulk interrupt)
            dir=OUT
            [ $((16#${cfg[i + 2]} & 0x80)) != 0 ] && dir=IN
            echo "      endpoint 0x${cfg[i + 2]} $dir ${kind[attr]}, max packet $((16#${cfg[i + 5]}${cfg[i + 4]})), interval $((16#${cfg[i + 6]}))" ;;
        esac
        i=$((i + len))
    done
} >"$listing"
grep -q '^FAIL' "$work/desktop" && stop_here "desktop.exe external: a check failed" "$work/desktop"
[ "$desktop_status" = 0 ] || stop_here "desktop.exe external: exit status $desktop_status" "$work/desktop"
grep -q 'enumeration through the service' "$work/desktop" && grep -q '      endpoint' "$listing" ||
    stop_here "desktop.exe external: no enumeration" "$work/desktop"
say "desktop.exe (the desktop's USB stack on the driver's control device) enumerated it through the service:"
show "$listing"
grep -E '^PASS.*(plugged|record|enumeration|descriptor)' "$work/desktop" | sed 's/^PASS reference client: /        checked: /'

bulk=$(grep '^PASS.*bulk:' "$work/desktop" | sed 's/^PASS reference client: bulk: //')
iso=$(grep '^PASS.*isochronous' "$work/desktop" | sed 's/^PASS reference client: //')
[ -n "$bulk" ] && [ -n "$iso" ] && [ "${read_bytes:-0}" -gt 1048576 ] && [ "${written:-0}" -gt 1048576 ] || stop_here "desktop.exe moved no data" "$work/desktop"
say "desktop.exe moved data through the service and the client's device: bulk $bulk"
echo "        $iso"
echo "        driver: $read_bytes bytes of requests went from the desktop to the service, $written bytes of replies came back"

wl_wine sc stop "$WL_SERVICE" >>"$noise"
line=$(wl_wait_state "$WL_SERVICE" STOPPED 30) || stop_here "not STOPPED within 30 s ($line)"
case $line in
*" exit=0") ;;
*) stop_here "stopped with an error: $line" ;;
esac
line=$(wd_ctl wait 15000 unplugs=1 unplugs_completed=1 handles=0 pending_reads=0 pending_writes=0 pending_unplugs=0) ||
    stop_here "the driver after the stop: $line"
unplug=$(wd_ctl unplugs)
[[ $unplug == "unplug 0 "*" record=$(printf '%02x' $port) 00 00 00 completed" ]] ||
    stop_here "the driver's unplug records: $unplug"
wait "$client_pid"
status=$?
[ "$status" = 0 ] && grep -qxF "<- the service closed the connection" "$work/client2" ||
    stop_here "the reference client did not end cleanly (exit status $status)" "$work/client2"
say "stopped with Wine's sc: STOPPED, exit code 0; the service unplugged the device from port $port and closed the client's connection"
echo "        driver: $unplug; no service handle, no request left"
tail -n 2 "$work/client2" | sed 's/^/        /'

out=$(wl_wine "$winexe" uninstall) || stop_here "nxrservice.exe uninstall failed"
[ "$out" = "Service removed successfully" ] || stop_here "nxrservice.exe uninstall printed: $out"
wl_until 60 wl_service_gone "$WL_SERVICE" ||
    stop_here "uninstalled, but the service control manager still knows $WL_SERVICE 60 s later"
say "\"$winexe\" uninstall: \"$out\"; $WL_SERVICE is gone"

wl_prefix_down  # wineserver -k, then waits for it
unset WINEPREFIX
# prefix_processes: how many processes of the driver's prefix run.
prefix_processes() { grep -lzx "WINEPREFIX=$driver_prefix" /proc/[0-9]*/environ 2>/dev/null | wc -l; }
prefix_empty() { [ "$(prefix_processes)" = 0 ]; }
wl_until 30 prefix_empty
left=$(prefix_processes)
[ "$left" = 0 ] || stop_here "after wineserver -k, $left process(es) of ${driver_prefix#"$root"/} are still there"
say "wineserver -k: the prefix's programs, the driver's winedevice and its wineserver ended (no process of ${driver_prefix#"$root"/} left)"

# --- the whole road on the Linux stand-in, with a driver to plug into -------------------------
timeout 120 "$host_demo" >"$work/host_demo" 2>&1
status=$?
[ "$status" = 0 ] || stop_here "host demo (build/host/tools/host_demo): exit status $status" "$work/host_demo"
say "host demo (build/host/tools/host_demo): the service, a scripted driver and the desktop's USB stack in one process on the stand-in"
show "$work/host_demo"
echo "demo: OK - under Wine nxrservice.exe installed, ran, imported the client's device, stopped and uninstalled itself; with the test driver under Wine a device over TLS and a plain one were plugged in, used and unplugged; on the stand-in the device went all the way to the desktop and back"
