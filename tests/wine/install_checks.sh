#!/usr/bin/env bash
# Checks the "install" and "uninstall" commands of the Windows build under Wine, in a private
# prefix: what they print (byte for byte), their exit status, the service entry they write to
# the registry, and what they do with a service that exists already, runs, or is gone.
# The executable lies in a folder whose path has a space in it.
#
# Use: tests/wine/install_checks.sh [BUILD_DIR]   (default: build/mingw64; build/mingw32 for the
# 32-bit build, which runs in the same 64-bit prefix)
# Prints PASS or FAIL with a reason for each check; exits non-zero when any check failed.
# The prefix is build/wine-install-prefix (NXR_INSTALL_PREFIX: another one); Wine's own
# messages go to build/logs/wine-install.noise (wine-install-32.noise for a 32-bit build).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/wine_lib.sh
source "$root/scripts/wine_lib.sh"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || exit 2
exe=$build/nxrservice.exe
WL_SVCCTL=$build/tests/svcctl.exe
event_messages=$build/tests/event_messages.exe
# shellcheck source=event_source_checks.sh
source "$root/tests/wine/event_source_checks.sh"
prefix=${NXR_INSTALL_PREFIX:-$root/build/wine-install-prefix}
noise=$root/build/logs/wine-install$(wl_log_suffix "$exe").noise
work=$(mktemp -d)
key='HKLM\System\CurrentControlSet\Services\NXRUsbRdrSvc'
winfolder='C:\Program Files\NXR Redirect'
winexe="$winfolder\\nxrservice.exe"

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

finish() {
    wl_service_remove "$WL_SERVICE" >/dev/null 2>&1
    wl_prefix_down
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

give_up() {
    echo "install-checks: $passed passed, $failed failed$(wl_rerun_note) (stopped early: $1)"
    exit 1
}

for f in "$exe" "$WL_SVCCTL" "$event_messages"; do
    [ -f "$f" ] || { echo "FAIL setup: $f is missing (build the mingw64 preset)"; exit 1; }
done

# shown TEXT: the text with its line ends visible, for a message.
shown() { printf '%s' "$1" | od -An -c | tr -s ' \n' ' ' | head -c 200; }

# run_command LABEL EXPECTED WINDOWS_EXE ARGS...: runs the command, checks that it printed
# exactly EXPECTED and exited 0. One PASS or FAIL line; 0 when it passed.
run_command() {
    local label=$1 expected=$2 status
    shift 2
    wl_wine_raw "$@" >"$work/out"
    status=$?
    printf '%s' "$expected" >"$work/expected"
    if [ "$status" != 0 ]; then
        fail "$label" "exit status $status, expected 0 (printed: $(shown "$(cat "$work/out")"))"
        return 1
    fi
    if ! cmp -s "$work/out" "$work/expected"; then
        fail "$label" "printed [$(shown "$(cat "$work/out")")], expected [$(shown "$expected")]"
        return 1
    fi
    pass "$label: prints exactly \"${expected%$'\n'}\\n\", exit 0"
}

# The service's key as "reg query" lists it (values only); fails when the key is missing.
registry_entry() { wl_wine reg query "$key" | grep -E '^ +[^ ]'; }

# registry_value NAME: the value's data as "TYPE DATA".
registry_value() {
    wl_wine reg query "$key" /v "$1" | sed -nE "s/^ +$1 +(REG_[A-Z_]+) +(.*)$/\\1 \\2/p" | head -n 1
}

# key_gone: the service's key is not in the registry.
key_gone() { ! wl_wine reg query "$key" >/dev/null; }
# wait_key_gone SECONDS: 0 once the service's key has left the registry.
wait_key_gone() { wl_until "$1" key_gone; }

rm -f "$noise"
if wl_prefix_up "$prefix" "$noise"; then
    pass "prefix: $prefix is ready"
else
    fail "prefix" "could not initialise $prefix (see $noise)"
    give_up "no Wine prefix"
fi
wl_service_remove "$WL_SERVICE" || { fail "clean slate" "could not remove an old $WL_SERVICE"; give_up "old service"; }

folder="$(wl_drive_c)/Program Files/NXR Redirect"
other="$(wl_drive_c)/nxr other"
rm -rf "$folder" "$other"
mkdir -p "$folder" "$other" && cp "$exe" "$folder/nxrservice.exe" && cp "$exe" "$other/nxrservice.exe" ||
    give_up "could not copy nxrservice.exe into the prefix"

# --- install: the output, then the entry in the registry -------------------------------------
run_command "install from \"$winexe\"" $'Service installed successfully\n' "$winexe" install ||
    give_up "the service was not installed"

# value  expected "TYPE DATA"
expected_values=(
    "DisplayName|REG_SZ NXR USB Redirect"
    "Type|REG_DWORD 0x10"
    "Start|REG_DWORD 0x2"
    "ErrorControl|REG_DWORD 0x0"
    "ImagePath|REG_SZ \"$winexe\""
    "Description|REG_SZ NXR USB Redirect Service"
)
for line in "${expected_values[@]}"; do
    name=${line%%|*}
    want=${line#*|}
    got=$(registry_value "$name")
    if [ "$got" = "$want" ]; then
        pass "registry $name: $want"
    else
        fail "registry $name" "expected [$want], found [${got:-nothing}]"
    fi
done
registry_entry >"$work/entry.before" && grep -q ImagePath "$work/entry.before" ||
    fail "registry" "reg query $key listed no ImagePath"
check_event_source "install" "$winexe" "$event_messages"

# --- install again, from another folder: refused, and the entry stays as it was -------------
run_command "install again (from C:\\nxr other)" $'Service already exists\n' 'C:\nxr other\nxrservice.exe' install
registry_entry >"$work/entry.after"
if cmp -s "$work/entry.before" "$work/entry.after"; then
    pass "install again changes nothing: the registry entry (ImagePath included) is as before"
else
    fail "install again" "the entry changed: $(diff "$work/entry.before" "$work/entry.after" | tr '\n' ';')"
fi

# --- a running service is not uninstalled ------------------------------------------------------
wl_wine sc start "$WL_SERVICE" >>"$noise"
if line=$(wl_wait_state "$WL_SERVICE" RUNNING 30); then
    pass "started with Wine's sc: $line"
else
    fail "start" "not RUNNING within 30 s: $line"
    give_up "service not running"
fi
run_command "uninstall while running" $'Service is still running\n' "$winexe" uninstall
line=$(wl_svcctl query "$WL_SERVICE")
if [[ $line == state=RUNNING* ]] && registry_entry >"$work/entry.running" &&
    cmp -s "$work/entry.before" "$work/entry.running"; then
    pass "uninstall while running deletes nothing: still RUNNING, registry entry unchanged"
else
    fail "uninstall while running" "service: $line; registry: $(tr '\n' ';' <"$work/entry.running")"
fi

wl_wine sc stop "$WL_SERVICE" >>"$noise"
if line=$(wl_wait_state "$WL_SERVICE" STOPPED 30); then
    pass "stopped with Wine's sc: $line"
else
    fail "stop" "not STOPPED within 30 s: $line"
    give_up "service still running"
fi

# --- uninstall, then uninstall again ---------------------------------------------------------
run_command "uninstall after the stop" $'Service removed successfully\n' "$winexe" uninstall
if wait_key_gone 60 && wl_until 60 wl_service_gone "$WL_SERVICE"; then
    pass "uninstalled: the service control manager and the registry no longer know $WL_SERVICE"
else
    fail "uninstall" "$WL_SERVICE still there: $(wl_svcctl query "$WL_SERVICE")"
fi
check_event_source_gone "uninstall" "$event_messages"
run_command "uninstall again" $'OpenService failed\n' "$winexe" uninstall

# --- the command is matched in any case, and extra arguments are ignored ----------------------
for arguments in "Install" "INSTALL" "install extra"; do
    read -ra words <<<"$arguments"
    run_command "[$arguments]" $'Service installed successfully\n' "$winexe" "${words[@]}" || continue
    got=$(registry_value ImagePath)
    if [ "$got" = "REG_SZ \"$winexe\"" ]; then
        pass "[$arguments] registered the service: ImagePath $got"
    else
        fail "[$arguments]" "ImagePath [${got:-nothing}]"
    fi
    run_command "uninstall after [$arguments]" $'Service removed successfully\n' "$winexe" uninstall
    { wait_key_gone 60 && wl_until 60 wl_service_gone "$WL_SERVICE"; } ||
        fail "uninstall after [$arguments]" "the registry entry or the service stayed"
done

echo "install-checks: $passed passed, $failed failed$(wl_rerun_note)"
[ "$failed" = 0 ]
