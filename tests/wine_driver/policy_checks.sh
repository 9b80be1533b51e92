#!/usr/bin/env bash
# The administrator's policy under Wine, against the test virtual host-controller driver: the
# service installed and started as in e2e_checks.sh, the policy written with Wine's `reg add`
# to HKLM\SOFTWARE\Policies\NXR\UsbRedirect (REG_MULTI_SZ, entries separated by \0) and read
# back, then:
#   DeviceRules: a device with a HID interface is never imported nor plugged in, a memory
#     stick is plugged in and used by desktop.exe; devices whose descriptors present a keyboard
#     interface or another vendor than they declared are unplugged at that reply, which the
#     desktop never gets; each refusal is one line of the service's log; rules with an entry
#     that does not parse refuse every device, and the log says why, once;
#   AllowedClients without loopback: nxr-client on 127.0.0.1 is closed without a device-list
#     request, while nxr-client in a network namespace of its own, behind a veth pair on the
#     allowed network, is served and its device used.
#
# Use: tests/wine_driver/policy_checks.sh [BUILD_DIR]   (default: build/mingw64; build/mingw32:
# the 32-bit service against the same 64-bit driver)
# Runs itself in a private network namespace (unshare -n). The prefix is build/wine-policy;
# Wine's own messages go to build/wine-policy.noise (wine-policy-32.noise for a 32-bit
# service). Needs the host build's nxr-client and python3. One PASS or FAIL line per check; the
# last line counts them; exit status 0 when none failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/setup_driver.sh"
# shellcheck source=tests/wine_driver/checks_lib.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/checks_lib.sh"
wc_private_network "$0" "$@"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || { echo "FAIL setup: no build directory ${1:-build/mingw64}"; exit 2; }
exe=$build/nxrservice.exe
prefix=$root/build/wine-policy
noise=$prefix$(wl_log_suffix "$exe").noise
folder_win='C:\nxr policy'
log_file="$prefix/drive_c/nxr policy/$WL_LOG_NAME"
client=$root/build/host/nxr-client
policy_key='HKLM\SOFTWARE\Policies\NXR\UsbRedirect'

name=wine-policy-checks
wc_loopback_up "$name"

remove_policy() { wl_wine reg delete "$policy_key" /f >>"$noise" 2>&1; }
finish() {
    wc_client_network_down
    remove_policy
    remove_service >/dev/null 2>&1
    wl_prefix_down
}
trap finish EXIT
trap 'exit 130' INT TERM

give_up() {
    summary "$name"
    echo "(stopped early: $1)"
    exit 1
}

# read_policy VALUE: the strings of the REG_MULTI_SZ value, one per line, as the registry holds
# them (reg export writes its bytes in hex; decoded here), or nothing.
read_policy() {
    local file=$WINEPREFIX/drive_c/nxr-policy-export.reg
    rm -f "$file"
    wl_wine reg export "$policy_key" 'C:\nxr-policy-export.reg' >>"$noise" 2>&1 || return 1
    python3 - "$file" "$1" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
text = re.sub(r"\\\r?\n\s*", "", text)  # continuation lines
match = re.search(r'^"%s"=hex\(7\):([0-9a-f,]*)' % re.escape(sys.argv[2]), text, re.M | re.I)
if not match:
    sys.exit(1)
data = bytes(int(b, 16) for b in match.group(1).split(",") if b).decode("utf-16-le")
for entry in data.split("\0"):
    if entry:
        print(entry)
PY
}

# set_policy VALUE ENTRY...: writes the entries with reg add (joined by \0, as reg takes a
# REG_MULTI_SZ) and reads them back; a check.
set_policy() {
    local value=$1 data="" entry got want
    shift
    for entry in "$@"; do data+=${data:+\\0}$entry; done
    want=$(printf '%s\n' "$@")
    if ! wl_wine reg add "$policy_key" /v "$value" /t REG_MULTI_SZ /d "$data" /f >>"$noise"; then
        fail "reg add $value" "reg failed (see $noise)"
        return 1
    fi
    got=$(read_policy "$value")
    if [ "$got" = "$want" ]; then
        pass "reg add /t REG_MULTI_SZ wrote $value as $# strings, read back the same: $(tr '\n' '|' <<<"$got")"
    else
        fail "reg add $value" "read back $(tr '\n' '|' <<<"$got"), not $(tr '\n' '|' <<<"$want")"
        return 1
    fi
}

# log_lines_since N PATTERN: the log's lines after its first N that match PATTERN (grep -E).
log_lines_since() { tail -n +$(($1 + 1)) "$log_file" 2>/dev/null | tr -d '\r' | grep -E -- "$2"; }
log_length() { [ -f "$log_file" ] && wc -l <"$log_file" | tr -d ' ' || echo 0; }

# --- the driver and the service ---------------------------------------------------------
[ -f "$exe" ] || { echo "FAIL setup: $exe is missing (build the mingw64 preset)"; exit 1; }
[ -x "$client" ] || { echo "FAIL setup: $client is missing (build the host preset)"; exit 1; }
command -v python3 >/dev/null || { echo "FAIL setup: python3 is missing (scripts/setup.sh installs it)"; exit 1; }
wc_traced_prefix_with_driver
wc_install_service "$exe" "$folder_win" || give_up "service not running"

# --- device rules --------------------------------------------------------------------------
set_policy DeviceRules "deny class=03 # HID: keyboards, mice, buttons" "deny class=09 # hubs" \
    "deny class=e0 # wireless controllers" || give_up "no policy"
before=$(log_length)
run_desktop policy-devices
run_desktop policy-lying
# The log holds a client's refusals throttled: the first line of its interval (6-1's, the first
# refusal of this run), the rest counted, each count written once its interval is over; the
# events below name every refused device. A bus identifier is matched with no digit on either
# side (the date has "2026-1").
refusals=$(log_lines_since "$before" '[Rr]efus')
count_bus() { grep -cE "(^|[^0-9])$1([^0-9]|$)" <<<"$refusals"; }
if [ "$(count_bus 6-1)" = 1 ] && [ "$(count_bus 6-2)" = 0 ] && [ "$(count_bus 6-3)" -le 1 ] &&
    [ "$(count_bus 6-4)" -le 1 ] && [ "$(count_bus 6-8)" -le 1 ]; then
    pass "the log: one line for the client's first refused device (6-1), the others of its interval counted, none for 6-2: $(tr '\n' '|' <<<"$refusals")"
else
    fail "refusals in the log" "expected one line for 6-1, at most one each for 6-3, 6-4 and 6-8, none for 6-2; the log has: $(log_lines_since "$before" . | tail -n 20 | tr '\n' '|')"
fi
# The same as events: each an insert of its own, at its level.
# event_seen LEVEL INSERT: 0 when the service wrote an event with that insert at that level. A
# bus identifier is the client's text: quoted in its insert, and the trace escapes the quotes
# ('\"6-2\"').
event_seen() { grep -qF "$1:eventlog:ReportEventW L\"$2\"" "$noise"; }
# events_missing: the expected inserts not traced (yet); 0 when none is missing.
events_missing() {
    missing=""
    for expected in "trace|device 00/00/00, interfaces 08/06/50" "trace|the client ended" 'trace|\"6-2\"' \
        "warn|at the device list" "warn|at a descriptor reply (type 2)" 'warn|\"6-1\"' 'warn|\"6-3\"' \
        'warn|\"6-4\"' 'warn|\"6-8\"'; do
        event_seen "${expected%%|*}" "${expected#*|}" || missing+=" [${expected}]"
    done
    [ -z "$missing" ]
}
if wl_until 20 events_missing; then
    pass "the events as Wine traces them: the memory stick 6-2 plugged in and unplugged (the client ended); 6-1, 6-3, 6-4 and 6-8 refused (at the device list, at a descriptor reply), at warning level"
else
    fail "events" "not traced:$missing (see $noise)"
fi
# An entry that does not parse: every device is refused (fail closed), and the log says why once
# for this value, however many devices meet it.
# (The count is taken before the value is written: the service applies a change at once, and
# reads the unusable value then.)
before=$(log_length)
set_policy DeviceRules "allow class=08 # storage only" "deny clas=03" || give_up "no policy"
if ! { wd_ctl reset >/dev/null && wd_ctl set port=9 >/dev/null; }; then
    fail "unusable rules" "the driver could not be reset"
else
    outcomes=""
    for device in 5 6; do
        client_out=$(mktemp)
        timeout 30 "$client" --bus-id "6-$device" --bus 6 --device "$device" --interface 08/06/50 >"$client_out" 2>&1
        status=$?
        if [ "$status" = 0 ] && grep -q "<- device-list request  ->" "$client_out" &&
            ! grep -q "<- import request" "$client_out" && grep -qxF "<- the service closed the connection" "$client_out"; then
            outcomes+=" 6-$device refused;"
        else
            outcomes+=" 6-$device: exit status $status: $(tr '\n' ';' <"$client_out" | tail -c 300)"
        fi
        rm -f "$client_out"
    done
    plug_ins=$(wd_ctl get plug_ins)
    if [ "$outcomes" = " 6-5 refused; 6-6 refused;" ] && [ "$plug_ins" = 0 ]; then
        pass "DeviceRules with an entry that does not parse: a memory stick its first rule allows is listed, never imported (twice)"
    else
        fail "unusable rules" "plug-ins ${plug_ins:-?};$outcomes"
    fi
    # The value's line (the word "value" before its name), never throttled; the devices'
    # refusals are the same client's as above (throttled in the log), and each is an event.
    unusable=$(log_lines_since "$before" 'value DeviceRules')
    refusals=$(log_lines_since "$before" '[Rr]efus.*6-[56]')
    unusable_events() { event_seen err "DeviceRules" && event_seen warn '\"6-5\"' && event_seen warn '\"6-6\"'; }
    if [ "$(grep -c . <<<"$unusable")" = 1 ] && grep -q 'entry 2' <<<"$unusable" && grep -q 'position' <<<"$unusable" &&
        [ "$(grep -c . <<<"$refusals")" -le 2 ] && wl_until 20 unusable_events; then
        pass "one log line for the unusable value, naming the entry and the position ($unusable); an error event for it, a warning event for each device refused"
    else
        fail "unusable rules in the log" "$(log_lines_since "$before" . | tail -n 10 | tr '\n' '|')"
    fi
fi
remove_policy

# --- a change of the policy under a live device ------------------------------------------------
# The device is plugged in under rules that allow it; the desktop program then runs reg add
# itself (deny class=ff), and the service must unplug it without a restart.
set_policy DeviceRules "deny class=03 # HID: keyboards, mice, buttons" || give_up "no policy"
before=$(log_length)
run_desktop policy-live
changed=$(log_lines_since "$before" 'refused after a policy change')
if [ "$(grep -c . <<<"$changed")" = 1 ] && grep -qE '(^|[^0-9])6-7([^0-9]|$)' <<<"$changed" &&
    grep -qF 'rule 1 "deny class=ff # vendor-specific"' <<<"$changed"; then
    pass "one log line for the device refused after the change: $changed"
else
    fail "policy change in the log" "$(log_lines_since "$before" . | tail -n 10 | tr '\n' '|')"
fi
policy_change_events() { event_seen warn "after a policy change" && event_seen trace "refused" && event_seen trace '\"6-7\"'; }
if wl_until 20 policy_change_events; then
    pass "the events as Wine traces them: the device refused after a policy change, and unplugged as refused"
else
    fail "policy change events" "not traced (see $noise)"
fi
remove_policy

# --- allowed clients ---------------------------------------------------------------------------
# The client's network: its own namespace behind a veth pair, 10.78.0.2, the service's side
# 10.78.0.1. AllowedClients holds that network alone: loopback is left out.
set_policy AllowedClients "10.78.0.0/24" || give_up "no policy"
if ! { wd_ctl reset >/dev/null && wd_ctl set port=10 >/dev/null; }; then
    fail "allowed clients" "the driver could not be reset"
else
    client_out=$(mktemp)
    before=$(log_length)
    timeout 30 "$client" --bus-id 7-1 --bus 7 --device 1 >"$client_out" 2>&1
    status=$?
    plug_ins=$(wd_ctl get plug_ins)
    # Closed before a device-list request: the client says it was refused and exits 3.
    if [ "$status" = 3 ] && grep -qxF "error: the service closed the connection before asking for a device list: it refused this client; the desktop's event 2000 names the reason" "$client_out" &&
        ! grep -q "device-list request  ->" "$client_out" && grep -q "; 0 bytes received," "$client_out" &&
        [ "$plug_ins" = 0 ]; then
        pass "a client on loopback, outside AllowedClients: closed without a device-list request ($(tail -n 1 "$client_out"))"
    else
        fail "loopback client" "exit status $status, plug-ins ${plug_ins:-?}: $(tr '\n' ';' <"$client_out" | tail -c 600)"
    fi
    refused=$(log_lines_since "$before" '[Rr]efus.*127\.0\.0\.1|127\.0\.0\.1.*[Rr]efus')
    if [ "$(grep -c . <<<"$refused")" = 1 ]; then
        pass "one log line for the refused client: $refused"
    else
        fail "refused client in the log" "$(log_lines_since "$before" . | tail -n 10 | tr '\n' '|')"
    fi
    rm -f "$client_out"
fi

if ! wc_client_network nxr-pol-s nxr-pol-c 10.78.0; then
    fail "allowed client" "$wc_network_failure"
elif ! { wd_ctl reset >/dev/null && wd_ctl set port=11 >/dev/null; }; then
    fail "allowed client" "the driver could not be reset"
else
    client_out=$(mktemp)
    # nsenter becomes the client itself (a function run in the background would not), so
    # that the interruption below reaches it.
    nsenter -t "$wc_network_holder" -n timeout 120 "$client" --host 10.78.0.1 --bus-id 7-2 --bus 7 --device 2 \
        >"$client_out" 2>&1 &
    client_pid=$!
    run_desktop external 7 2 1234 5678
    kill -INT "$client_pid" 2>/dev/null
    wait "$client_pid"
    status=$?
    if [ "$status" = 0 ] && grep -q "<- device-list request  ->" "$client_out"; then
        pass "a client from 10.78.0.2, inside AllowedClients, is served: listed, imported, used; it ends with exit 0"
    else
        fail "allowed client" "exit status $status: $(tr '\n' ';' <"$client_out" | tail -c 600)"
    fi
    run_desktop external-left 11
    rm -f "$client_out"
fi
wc_client_network_down
remove_policy

# --- the end -------------------------------------------------------------------------------------
wc_stop_service_and_check_driver

summary "$name"
[ "$failed" = 0 ]
