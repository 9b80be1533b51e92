#!/usr/bin/env bash
# Runs the Windows build of the service under Wine's service control manager, as a real
# service, and checks what can be seen from outside: the command line, start, the USB/IP
# conversation on port 9527 (announcement, device list, import, malformed announcements; the
# client is tests/wine/usbip_probe.cpp), the log beside the executable and its rotation on the
# connected event, interrogation, stop and removal.
#
# Use: tests/wine/service_checks.sh [BUILD_DIR]   (default: build/mingw64; build/mingw32 for the
# 32-bit build, which runs in the same 64-bit prefix)
# Prints PASS or FAIL with a reason for each check; exits non-zero when any check failed.
# The prefix is build/wine-prefix; Wine's own messages go to build/logs/wine-checks.noise
# (wine-checks-32.noise for a 32-bit build).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The checks run in a network namespace of their own, whose loopback interface also carries
# the address below: the service must be reachable through an address other than 127.0.0.1.
# Where no namespace can be made, the checks run where they are and that one check is skipped.
own_address=10.213.0.1
if [ -z "${NXR_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    NXR_OWN_NETNS=1 exec unshare -n bash "${BASH_SOURCE[0]}" "$@"
fi
if [ "${NXR_OWN_NETNS:-}" = 1 ] && ip link set lo up && ip addr add "$own_address/32" dev lo 2>/dev/null; then
    :
else
    own_address=
fi
# shellcheck source=../../scripts/wine_lib.sh
source "$root/scripts/wine_lib.sh"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || exit 2
exe=$build/nxrservice.exe
WL_SVCCTL=$build/tests/svcctl.exe
WL_PROBE=$build/tests/usbip_probe.exe
# NXR_WINE_PREFIX: another prefix (and noise file beside it), for a run beside the usual one.
prefix=${NXR_WINE_PREFIX:-$root/build/wine-prefix}
noise=${NXR_WINE_PREFIX:+$NXR_WINE_PREFIX.noise}
noise=${noise:-$root/build/logs/wine-checks$(wl_log_suffix "$exe").noise}
work=$(mktemp -d)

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

# Ends the run early when a check that the later ones depend on has failed.
give_up() {
    echo "wine-checks: $passed passed, $failed failed$(wl_rerun_note) (stopped early: $1)"
    exit 1
}

for f in "$exe" "$WL_SVCCTL" "$WL_PROBE"; do
    [ -f "$f" ] || { echo "FAIL setup: $f is missing (build the mingw64 preset)"; exit 1; }
done

rm -f "$noise"
# Wine keeps no event log: the events the service writes are read from its trace in the noise file.
export WL_WINEDEBUG=-all,+eventlog
if wl_prefix_up "$prefix" "$noise"; then
    pass "prefix: $prefix is ready and its wineserver stays up"
else
    fail "prefix" "could not initialise $prefix (see $noise)"
    give_up "no Wine prefix"
fi

# --- a. --help and any unknown argument print the list of commands, byte for byte, and exit 0;
# --version prints the version the build carries. These only print and change nothing: a run
# that ended at once having printed nothing runs once more (wl_run_test_program) ---------------
printf '%s\n' "Use: nxrservice COMMAND" \
    "  install          installs the service NXRUsbRdrSvc and its event source (as an administrator)" \
    "  uninstall        removes the stopped service and its event source (as an administrator)" \
    "  status [--json]  what the running service holds now; --json: one JSON document for scripts" \
    "  --help           this list" \
    "  --version        the version of this program" >"$work/usage.expected"
for argument in --help anything INSTALLX "-h" "un install" "status --json"; do
    wl_run_test_program 60 "$exe" "$argument" >"$work/usage.out"
    status=$?
    if [ "$status" != 0 ]; then
        fail "usage [$argument]" "exit status $status, expected 0"
    elif ! cmp -s "$work/usage.out" "$work/usage.expected"; then
        fail "usage [$argument]" "output differs: $(od -An -c "$work/usage.out" | tr -s " \n" " " | head -c 300)"
    else
        pass "usage [$argument]: exactly the list of commands ($(wc -c <"$work/usage.expected") bytes, 6 lines, LF only), exit 0"
    fi
done
version=$(sed -n 's/^NXR_VERSION:STRING=//p' "$build/CMakeCache.txt")
wl_run_test_program 60 "$exe" --version >"$work/version.out"
status=$?
if [ "$status" = 0 ] && [ -n "$version" ] && [ "$(cat "$work/version.out")" = "nxrservice $version" ] &&
    [ "$(wc -l <"$work/version.out")" = 1 ]; then
    pass "--version: \"nxrservice $version\", the build's NXR_VERSION, exit 0"
else
    fail "--version" "exit $status, printed: $(od -An -c "$work/version.out" | tr -s " \n" " " | head -c 200) (NXR_VERSION ${version:-unknown})"
fi

# --- b. no argument, not started by the SCM: nothing printed, exit 0 ----------------------
wl_run_test_program 60 "$exe" >"$work/noarg.out"
status=$?
if [ "$status" != 0 ]; then
    fail "no argument" "exit status $status, expected 0"
elif [ -s "$work/noarg.out" ]; then
    fail "no argument" "printed $(wc -c <"$work/noarg.out") bytes, expected none"
else
    pass "no argument from the console: prints nothing, exit 0"
fi

# --- c. registered and started as a service ------------------------------------------------
wl_service_remove "$WL_SERVICE" || { fail "clean slate" "could not remove an old $WL_SERVICE"; give_up "old service"; }
folder="$(wl_drive_c)/nxr test"
rm -rf "$folder"
mkdir -p "$folder" && cp "$exe" "$folder/nxrservice.exe"
log=$folder/$WL_LOG_NAME
winpath='C:\nxr test\nxrservice.exe'

wl_service_create "$WL_SERVICE" "$winpath"
config=$(wl_svcctl config "$WL_SERVICE")
case $config in
*"path=[\"$winpath\"]"*) pass "registered: $WL_SERVICE runs \"$winpath\"" ;;
*)
    fail "register" "sc create did not record the quoted path: $config"
    give_up "service not registered"
    ;;
esac

# The port must be free, or the connection checks below would talk to someone else.
if wl_tcp_refused 127.0.0.1 "$WL_PORT" && [ "$(wl_svcctl bind "$WL_PORT")" = "bound $WL_PORT" ]; then
    pass "port $WL_PORT is free before the start"
else
    fail "port before start" "127.0.0.1:$WL_PORT is in use by another program (a host test still running?)"
    give_up "port $WL_PORT busy"
fi

wl_wine sc start "$WL_SERVICE" >>"$noise"
if status_line=$(wl_wait_state "$WL_SERVICE" RUNNING 30); then
    pass "started: $status_line"
else
    fail "start" "not RUNNING within 30 s: $status_line"
    give_up "service not running"
fi
# RUNNING is reported before the listener starts.
if wl_until 60 wl_port_listening "$WL_PORT"; then
    pass "port $WL_PORT listens"
else
    fail "listening" "nothing listens on port $WL_PORT within 60 s of RUNNING"
    give_up "port $WL_PORT not listening"
fi
if line=$(wl_service_bitness "$exe"); then pass "$line"; else fail "bitness" "$line"; fi

# --- d. the USB/IP conversation on port 9527 -------------------------------------------------
# usbip_probe plays the client on one connection per run; its reading steps print
# "STEP bytes=HEX end=HOW after=Nms" (see tests/wine/usbip_probe.cpp).
list_request=0111800500000000
import_request=0111800300000000

# probe_line OUTPUT N: the Nth line of a probe's output.
probe_line() { sed -n "${2}p" <<<"$1"; }

# A device-list request and nothing after it while the client does not answer.
# announced_and_asked LABEL BUSID: PASS or FAIL; 0 when the request came.
announced_and_asked() {
    local label=$1 bus_id=$2 out first second
    out=$(wl_probe "announce:$bus_id" recv:8:10000 idle:1500)
    first=$(probe_line "$out" 1)
    second=$(probe_line "$out" 2)
    case "$first|$second" in
    "recv:8:10000 bytes=$list_request end=count "*"|idle:1500 bytes= end=quiet "*)
        pass "$label: announcing $bus_id brings the device-list request (01 11 80 05 00 00 00 00) and nothing more while unanswered"
        return 0
        ;;
    esac
    fail "$label" "announcing $bus_id, expected $list_request then quiet, got: $(tr '\n' ';' <<<"$out")"
    return 1
}

announced_and_asked "announcement" 1-1

# A connection from the Linux host itself, not from a Wine program: the service reads what it
# sends (a header with code 0x0005, not an announcement) and closes the connection.
if timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "\x01\x11\x00\x05\x00\x00\x00\x00" >&3
    cat <&3 >/dev/null' _ "$WL_PORT" 2>/dev/null; then
    pass "a connection from the host: accepted on port $WL_PORT, its bad header read, closed by the service"
else
    fail "connection from the host" "not accepted, or not closed within 10 s after a header with code 0x0005"
fi

# The same through the namespace's own address: the service listens on every interface.
if [ -z "$own_address" ]; then
    echo "SKIP connection through a non-loopback address: no network namespace can be made here"
elif timeout 10 bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "\x01\x11\x00\x05\x00\x00\x00\x00" >&3
    cat <&3 >/dev/null' _ "$own_address" "$WL_PORT" 2>/dev/null; then
    pass "a connection through $own_address (not loopback): accepted on port $WL_PORT, read, closed by the service"
else
    fail "connection through $own_address" "not accepted, or not closed within 10 s: the port listens on loopback only?"
fi

# Listed: the import request, the bare header, and nothing more. Imported: with no virtual
# host-controller driver to plug the device into, the service ends the device's session and
# closes the connection.
out=$(wl_probe announce:1-1 recv:8:10000 list:1-1 recv:8:10000 idle:1500 import:1-1 idle:30000)
case "$(probe_line "$out" 1)|$(probe_line "$out" 2)|$(probe_line "$out" 3)" in
"recv:8:10000 bytes=$list_request end=count "*"|recv:8:10000 bytes=$import_request end=count "*"|idle:1500 bytes= end=quiet "*)
    pass "device list naming 1-1: the import request follows (01 11 80 03 00 00 00 00, the bare header), nothing more"
    ;;
*) fail "device list" "expected $list_request, $import_request, then quiet; got: $(tr '\n' ';' <<<"$out")" ;;
esac
line=$(probe_line "$out" 4)
case $line in
"idle:30000 bytes= end=eof "*) pass "import reply for 1-1 with no driver to plug into: the service closes the connection (after ${line##* after=})" ;;
*) fail "import reply" "expected the connection closed by the service within 30 s, got: ${line:-$(tr '\n' ';' <<<"$out")}" ;;
esac
# The missing driver is said: one log line and one event (5005, traced by Wine) for the streak
# of failed plug-ins, and `nxrservice status` names it while it lasts.
missing_driver="no virtual host-controller driver: the lookup found no driver interface (error "
out=$(wl_probe announce:1-2 recv:8:10000 list:1-2 recv:8:10000 import:1-2 idle:30000)
driver_said() {
    [ "$(grep -cF "$missing_driver" "$log")" = 1 ] &&
        [ "$(grep -cF 'err:eventlog:ReportEventW L"the lookup found no driver interface"' "$noise")" = 1 ]
}
if [ "$(probe_line "$out" 3 | cut -d' ' -f1-3)" = "idle:30000 bytes= end=eof" ] && wl_until 10 driver_said; then
    pass "no driver, two plug-ins: one log line \"${missing_driver}...\", one event 5005 (the lookup found no driver interface)"
else
    fail "missing driver said" "$(grep -cF "$missing_driver" "$log") log lines, $(grep -cF 'ReportEventW L"the lookup found no driver interface"' "$noise") events; probe: $(tr '\n' ';' <<<"$out")"
fi
status_text=$(timeout 60 "$WL_WINE" "$exe" status </dev/null 2>>"$noise")
status_json=$(timeout 60 "$WL_WINE" "$exe" status --json </dev/null 2>>"$noise")
if grep -qF "$missing_driver" <<<"$status_text" &&
    grep -qF '"driver":{"missing":true,"step":"lookup","error":' <<<"$status_json"; then
    pass "nxrservice status: $(grep -F 'no virtual host-controller driver' <<<"$status_text" | cut -c1-100)...; --json: driver missing, step lookup"
else
    fail "status without a driver" "$(tr '\n' '|' <<<"$status_text") / $(grep -o '"driver":{[^}]*}' <<<"$status_json")"
fi

# Malformed announcements: no request goes out on them, and the next client is served.
# what | steps of the malformed client. The service answers nothing and closes a connection
# whose announcement it could not read.
malformed_cases=(
    "code 0x0005 instead of 0x000A|hex:0111000500000000 recv:8:30000"
    "version 0x0110|hex:0110000a00000000 recv:8:30000"
    "status 1|hex:0111000a00000001 recv:8:30000"
    "a short header, then closed|hex:01110a close"
)
for case_line in "${malformed_cases[@]}"; do
    what=${case_line%%|*}
    read -ra steps <<<"${case_line#*|}"
    out=$(wl_probe "${steps[@]}")
    case $out in
    "" | *" bytes= end=eof "* | *" bytes= end=reset "*) ;;
    *)
        fail "malformed announcement [$what]" "expected the connection closed unanswered, got: $(tr '\n' ';' <<<"$out")"
        continue
        ;;
    esac
    announced_and_asked "after a malformed announcement [$what]" 2-1
done

# --- d2. clients that stall, and many that come and go ------------------------------------------
# now_ms: the clock in milliseconds, for the bounds below.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# after_ms LINE: the N of a probe line's "after=Nms".
after_ms() { local a=${1##* after=}; echo "${a%ms}"; }
# has_line FILE TEXT: FILE has a line starting with TEXT.
has_line() { grep -q "^$2" "$1" 2>/dev/null; }
# wait_line FILE TEXT SECONDS: waits until FILE has a line starting with TEXT.
wait_line() { wl_until "$3" has_line "$1" "$2"; }

# A connection that says nothing holds the one accept thread only until the announcement's
# deadline (5 s from the accept); the service then closes it and serves the next client.
if { exec 8<>"/dev/tcp/127.0.0.1/$WL_PORT"; } 2>/dev/null; then
    # The second client comes once the service has accepted the idle connection, which from
    # then on holds the accept thread in the intake.
    wl_until 60 wl_all_accepted "$WL_PORT" || fail "idle connection" "not accepted by the service within 60 s"
    out=$(wl_probe announce:4-1 recv:8:15000)
    line=$(probe_line "$out" 1)
    case $line in
    "recv:8:15000 bytes=$list_request end=count "*)
        if [ "$(after_ms "$line")" -le 7000 ]; then
            pass "an idle connection holds a second client back no longer than the 5 s announcement deadline (asked after $(after_ms "$line") ms)"
        else
            fail "idle connection" "the second client was asked only after $(after_ms "$line") ms"
        fi
        ;;
    *) fail "idle connection" "the second client was not asked for its list within 15 s: $(tr '
' ';' <<<"$out")" ;;
    esac
    # Closed before the second client was accepted: its end is already there to read.
    if timeout 30 cat <&8 >/dev/null 2>&1; then
        pass "the idle connection was closed by the service at its deadline"
    else
        fail "idle connection" "still open well past its deadline"
    fi
    exec 8<&-
else
    fail "idle connection" "could not connect to port $WL_PORT"
fi

# A device whose client never answers the device-list request is replaced at once: its
# worker ends on the stop, and the new announcement gets its request within 3 s.
wl_wine_raw "$WL_PROBE" announce:5-1 recv:8:10000 idle:20000 >"$work/silent.out" &
silent_probe=$!
if wait_line "$work/silent.out" "recv:8:10000 bytes=$list_request" 60; then
    started=$(now_ms)
    out=$(wl_probe announce:5-1 recv:8:10000)
    took=$(($(now_ms) - started))
    line=$(probe_line "$out" 1)
    case $line in
    "recv:8:10000 bytes=$list_request end=count "*)
        if [ "$(after_ms "$line")" -le 3000 ]; then
            pass "replacing the device of a client that never answers: the new announcement is asked for its list after $(after_ms "$line") ms ($took ms with the probe's start)"
        else
            fail "replacement of a silent client's device" "asked only after $(after_ms "$line") ms"
        fi
        ;;
    *) fail "replacement of a silent client's device" "no device-list request: $(tr '
' ';' <<<"$out")" ;;
    esac
    wait "$silent_probe"
    line=$(probe_line "$(cat "$work/silent.out")" 2)
    case $line in
    "idle:20000 bytes= end=eof "* | "idle:20000 bytes= end=reset "*) pass "the replaced device's silent client had its connection closed (after $(after_ms "$line") ms)" ;;
    *) fail "replaced silent client" "expected its connection closed, got: $line" ;;
    esac
else
    # What the probe said by its end (its steps take 30 s at most), to tell a late
    # start from a request that never came.
    wait "$silent_probe"
    fail "replacement of a silent client's device" "the first client was not asked within 60 s; by its end the probe said: $(tr '
' ';' <"$work/silent.out")"
fi

# Many clients with new bus identifiers, each session ending (the device is not listed): the
# finished devices leave the registry, so the service's handles, descriptors and threads come
# back to where they were. Counted from Windows (the system's handle table) and from Linux
# (/proc/PID/fd and /proc/PID/task of the process that runs nxrservice.exe in this prefix).
service_linux_pid() {
    local p
    for p in /proc/[0-9]*; do
        tr '\0' '\n' <"$p/cmdline" 2>/dev/null | grep -q 'nxrservice\.exe' || continue
        tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        echo "${p#/proc/}"
        return 0
    done
    return 1
}
# one_session BUSID: announces BUSID, answers its device-list request with an empty list and
# waits until the service has closed the connection.
one_session() {
    exec 9<>"/dev/tcp/127.0.0.1/$WL_PORT" || return 1
    { printf '\x01\x11\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01'; head -c 12 /dev/zero; printf '%s' "$1"
      head -c $((44 - ${#1})) /dev/zero; } >&9
    local asked
    asked=$(timeout 30 head -c 8 <&9 | od -An -tx1 | tr -d ' \n')
    printf '\x01\x11\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00' >&9
    timeout 30 cat <&9 >/dev/null
    local closed=$?
    exec 9<&-
    [ "$asked" = "$list_request" ] && [ "$closed" = 0 ]
}
# reap: an announcement of no device. Its intake removes every device whose worker has ended
# and creates none, and the service closes the connection once the intake is over: 0 when it
# did. A device whose worker is still ending after its connection was closed stays until the
# first intake after its end.
reap() {
    exec 9<>"/dev/tcp/127.0.0.1/$WL_PORT" || return 1
    printf '\x01\x11\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x00' >&9
    timeout 30 cat <&9 >/dev/null
    local closed=$?
    exec 9<&-
    return "$closed"
}
# counts: "HANDLES DESCRIPTORS THREADS" of the service's process ($pid); fails when the handles
# cannot be counted.
counts() {
    local handles
    handles=$(wl_svcctl handles "$WL_SERVICE" | sed -n 's/.*handles=\([0-9]*\).*/\1/p')
    [ -n "$handles" ] && [ "$handles" -gt 0 ] || return 1
    echo "$handles $(ls "/proc/$pid/fd" | wc -l) $(ls "/proc/$pid/task" | wc -l)"
}
# quiet_counts: the counts once nothing of the sessions before is left: each sample is taken
# after a reap, so that a device whose worker has ended is gone, and a worker still ending shows
# in the counts; quiet is the same counts in 5 samples in a row, 3 s or more from the first to
# the last. Fails when the service is not quiet within 120 s.
quiet_counts() {
    local deadline=$((SECONDS + 120)) current previous="" same=0 since=$SECONDS
    while [ "$SECONDS" -lt "$deadline" ]; do
        reap || return 1
        if ! current=$(counts); then
            previous="" same=0
        elif [ "$current" = "$previous" ]; then
            same=$((same + 1))
        else
            previous=$current same=1 since=$SECONDS
        fi
        if [ "$same" -ge 5 ] && [ $((SECONDS - since)) -ge 3 ]; then
            echo "$current"
            return 0
        fi
        sleep 0.5
    done
    return 1
}
# back_to QUIET: samples as quiet_counts does (the last in $last_counts) until they are QUIET
# again: 0. 2 when one of them falls below QUIET's (QUIET was taken while something was still
# ending), 1 when they are not back within 120 s: something the sessions made stays.
kLazyHandles=3
back_to() {
    local deadline=$((SECONDS + 120)) i
    local -a now quiet
    read -ra quiet <<<"$1"
    while :; do
        reap || return 1
        last_counts=$(counts) || last_counts="? ? ?"
        read -ra now <<<"$last_counts"
        # The descriptors and threads exactly; the handles within kLazyHandles of QUIET. A lock of
        # the MinGW runtime makes its wait event the first time two threads meet on it, and keeps
        # it: a lock of the service's first met during the sessions adds one handle once, at no
        # fixed moment (seen: 49 -> 50 in one run, 50 -> 50 in the next). What a session leaves
        # behind shows 300 times over.
        [ "${now[1]}" = "${quiet[1]}" ] && [ "${now[2]}" = "${quiet[2]}" ] && [[ ${now[0]} =~ ^[0-9]+$ ]] &&
            [ "${now[0]}" -ge "${quiet[0]}" ] && [ "${now[0]}" -le $((quiet[0] + kLazyHandles)) ] && return 0
        for i in 0 1 2; do
            [[ ${now[i]} =~ ^[0-9]+$ ]] && [ "${now[i]}" -lt "${quiet[i]}" ] && return 2
        done
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}
if pid=$(service_linux_pid) && one_session 7-0; then
    sessions_failed=0 took=0 started=$SECONDS
    # A second round when the first showed its quiet counts were not quiet after all.
    for _ in 1 2; do
        last_counts="? ? ?"
        if ! quiet=$(quiet_counts); then
            status=3
            break
        fi
        started=$SECONDS
        sessions_failed=0
        for i in $(seq 1 300); do one_session "7-$i" || sessions_failed=$((sessions_failed + 1)); done
        took=$((SECONDS - started))
        started=$SECONDS
        back_to "$quiet"
        status=$?
        [ "$status" = 2 ] || break
    done
    read -r handles_before fds_before threads_before <<<"${quiet:-? ? ?}"
    read -r handles_after fds_after threads_after <<<"$last_counts"
    shown="handles $handles_before -> $handles_after, descriptors $fds_before -> $fds_after, threads $threads_before -> $threads_after"
    if [ "$sessions_failed" != 0 ]; then
        fail "300 bus identifiers" "$sessions_failed sessions were not asked for their list or not closed"
    elif [ "$status" = 0 ]; then
        pass "300 connections with new bus identifiers (in $took s): $shown, back $((SECONDS - started)) s after the last"
    elif [ "$status" = 3 ]; then
        fail "300 bus identifiers" "the service's counts did not hold still within 120 s, before the sessions"
    elif [ "$status" = 2 ]; then
        fail "300 bus identifiers" "$shown: below the counts taken as quiet before the sessions, in both rounds"
    else
        fail "300 bus identifiers" "$shown: not back within 120 s of the last session"
    fi
else
    fail "300 bus identifiers" "the service's process was not found, or a first session failed"
fi

# --- e. the log beside the executable -------------------------------------------------------
if [ -f "$log" ]; then
    pass "log: $WL_LOG_NAME exists beside the executable ($(wl_size "$log") bytes)"
else
    fail "log" "no $WL_LOG_NAME in $folder: $(ls "$folder" | tr '\n' ' ')"
fi

# --- f. interrogation ------------------------------------------------------------------------
# Only state and controls: Wine answers with the configured service type, not the reported one.
for how in interrogate query; do
    line=$(wl_svcctl "$how" "$WL_SERVICE")
    case $line in
    "state=RUNNING(0x4) controls=0x85 "*) pass "$how: RUNNING, controls accepted 0x85 (stop, shutdown, session change)" ;;
    *) fail "$how" "expected RUNNING with controls 0x85, got: $line" ;;
    esac
done
line=$(wl_svcctl control "$WL_SERVICE" 2)
case $line in
*"error 1052"*) pass "pause is refused with ERROR_INVALID_SERVICE_CONTROL (not among the controls accepted)" ;;
*) fail "pause" "expected error 1052, got: $line" ;;
esac

# --- g. the connected event reopens the log, rotating it only when past 1 MiB --------------
# Each case grows the log to SIZE bytes, delivers the connected event and then the
# disconnected one: the service handles its events one at a time, so once the second is taken
# the reopen caused by the first has finished.
grow_log() {
    local want=$1 have
    have=$(wl_size "$log") || have=0
    [ "$have" -lt "$want" ] && head -c $((want - have)) /dev/zero | tr '\0' 'x' >>"$log"
    [ "$(wl_size "$log")" = "$want" ]
}

# size  expect
rotation_cases=(
    "1048576 kept"     # exactly 1 MiB: not past the limit
    "1048577 rotated"  # one byte past: moved to .1, a fresh log opened
    "1048600 rotated"  # again: the new .1 replaces the old one
)
for case_line in "${rotation_cases[@]}"; do
    read -r size expect <<<"$case_line"
    before_rotated=$(wl_size "$log.1")
    if ! grow_log "$size"; then
        fail "rotation at $size" "could not grow the log to $size bytes"
        continue
    fi
    if ! out=$(wl_svcctl deliver "$WL_CONNECTED_EVENT" 10) ||
        ! out2=$(wl_svcctl deliver "$WL_DISCONNECTED_EVENT" 10); then
        fail "rotation at $size" "events not taken by the service: $out ${out2:-}"
        continue
    fi
    now=$(wl_size "$log") || now=missing
    rotated=$(wl_size "$log.1") || rotated=missing
    if [ "$expect" = kept ]; then
        if [ "$now" = "$size" ] && [ "$rotated" = "${before_rotated:-missing}" ]; then
            pass "log of $size bytes kept on the connected event (not past 1 MiB)"
        else
            fail "rotation at $size" "expected no rotation, log=$now .1=$rotated"
        fi
    else
        if [ "$rotated" = "$size" ] && [ "$now" != missing ] && [ "$now" -lt 4096 ]; then
            pass "log of $size bytes rotated to $WL_LOG_NAME.1 on the connected event; new log $now bytes"
        else
            fail "rotation at $size" "expected .1 of $size bytes and a small log, log=$now .1=$rotated"
        fi
    fi
done

out=$(wl_svcctl deliver "$WL_DISCONNECTED_EVENT" 10)
line=$(wl_svcctl query "$WL_SERVICE")
case "$out|$line" in
"delivered $WL_DISCONNECTED_EVENT|state=RUNNING(0x4) controls=0x85 "*) pass "disconnected event taken; service still RUNNING" ;;
*) fail "disconnected event" "$out / $line" ;;
esac
announced_and_asked "after the events" 3-1

# === Squatting: the port and the status pipe are the service's alone ==================
# Another program on the desktop (tests/wine/squatter.cpp) cannot bind the service's port beside
# it, on any address, with SO_REUSEADDR or without. `nxrservice status` believes only a status
# pipe that the service's own process serves: a pipe name the other program made while the
# service was stopped gets nothing asked and nothing printed; the service starts and serves
# devices all the same, and its status comes back within seconds of that program's leaving the
# name. The service is stopped and started again here, and left running for the stop below.
WL_SQUATTER=$build/tests/squatter.exe
squat_pipe='\\.\pipe\NXRUsbRdrSvc.status'
squat_leave=NXR_SQUATTER_LEAVE
# run_status: `nxrservice status`; sets status_rc, status_out (standard output) and status_said
# (its own line on standard error, where Wine's messages go as well).
run_status() {
    timeout 60 "$WL_WINE" "$exe" status </dev/null >"$work/status.out" 2>"$work/status.err"
    status_rc=$?
    status_out=$(cat "$work/status.out")
    status_said=$(grep -a '^nxrservice status: ' "$work/status.err")
    grep -av '^nxrservice status: ' "$work/status.err" >>"$WL_NOISE"
}
status_answers() { run_status; [ "$status_rc" = 0 ]; }

if [ ! -f "$WL_SQUATTER" ]; then
    fail "squatting" "$WL_SQUATTER is missing (build the mingw64 preset)"
else
    for address in 127.0.0.1 $own_address; do
        for reuse in "" reuse; do
            what="another program binding $address:$WL_PORT${reuse:+ with SO_REUSEADDR} beside the service"
            line=$(wl_run_test_program 60 "$WL_SQUATTER" bind "$address" "$WL_PORT" $reuse)
            case $line in
            "bind failed: error 10013" | "bind failed: error 10048") pass "squatting: $what is refused (${line#bind failed: })" ;;
            *) fail "squatting: $what" "expected its bind refused, got: $line" ;;
            esac
        done
    done

    run_status
    if [ "$status_rc" = 0 ] && [[ $status_out == "NXR USB Redirect: "* ]]; then
        pass "status: the service's own pipe is believed and answers: $(head -n 1 <<<"$status_out")"
    else
        fail "status from the service" "exit $status_rc; said: ${status_said:-nothing}; printed: $(head -c 200 <<<"$status_out")"
    fi

    wl_wine sc stop "$WL_SERVICE" >>"$WL_NOISE"
    wl_wait_state "$WL_SERVICE" STOPPED 30 >/dev/null || fail "squatting: stop" "$WL_SERVICE not STOPPED within 30 s"
    timeout 300 "$WL_WINE" "$WL_SQUATTER" pipe "$squat_pipe" "$squat_leave" </dev/null >"$work/squatter.out" 2>>"$WL_NOISE" &
    squatter=$!
    if wait_line "$work/squatter.out" "made pid=" 60; then
        squatter_pid=$(sed -n 's/^made pid=//p' "$work/squatter.out")
        run_status
        expected="nxrservice status: the service is not running, yet process $squatter_pid serves its status pipe: its answer is not shown"
        if [ "$status_rc" = 1 ] && [ "$status_said" = "$expected" ] && [ -z "$status_out" ]; then
            pass "status with the service stopped and its pipe's name taken: exit 1, names process $squatter_pid, prints nothing of it"
        else
            fail "status against a squatter, service stopped" "exit $status_rc; said: ${status_said:-nothing}; printed: $(head -c 200 <<<"$status_out")"
        fi

        wl_wine sc start "$WL_SERVICE" >>"$WL_NOISE"
        if wl_wait_state "$WL_SERVICE" RUNNING 30 >/dev/null && wl_until 60 wl_port_listening "$WL_PORT"; then
            pass "squatting: the service starts and listens while another program holds its status pipe's name"
        else
            fail "squatting: start" "not RUNNING and listening within 90 s while the pipe's name was taken"
        fi
        run_status
        case "$status_rc|$status_said|$status_out" in
        "4|nxrservice status: the status pipe is served by process $squatter_pid, not by the service (process "*"): its answer is not shown|")
            pass "status against the squatter's pipe, service running: exit 4, ${status_said#nxrservice status: }"
            ;;
        *) fail "status against a squatter, service running" "exit $status_rc; said: ${status_said:-nothing}; printed: $(head -c 200 <<<"$status_out")" ;;
        esac
        grep -q '^asked' "$work/squatter.out" && fail "squatting: the impostor" "was asked: $(tr '\n' ';' <"$work/squatter.out")"
        announced_and_asked "devices served while the status pipe's name is taken" 9-1

        wl_svcctl signal "$squat_leave" >>"$WL_NOISE"
        wait "$squatter"
        left_at=$(now_ms)
        if wl_until 20 status_answers; then
            pass "the status pipe is the service's again $(($(now_ms) - left_at)) ms after the other program left its name (exit 0)"
        else
            fail "squatting: pipe taken back" "no answer within 20 s of the name's release; last: exit $status_rc, ${status_said:-nothing}"
        fi
        made=$(grep -F "status pipe $squat_pipe cannot be made (error " "$log" | grep -cF ", another program holds the name)")
        back=$(grep -cF "status pipe $squat_pipe is made now" "$log")
        if [ "$made" = 1 ] && [ "$back" = 1 ]; then
            pass "log: one line when the pipe's name was taken, one when it was made again"
        else
            fail "squatting: log" "$made lines of the name taken, $back of the pipe made again (expected 1 and 1)"
        fi
    else
        fail "squatting: the status pipe's name" "the squatter could not make it: $(tr '\n' ';' <"$work/squatter.out")"
        wl_svcctl signal "$squat_leave" >>"$WL_NOISE"
        wait "$squatter"
        wl_wine sc start "$WL_SERVICE" >>"$WL_NOISE"
        wl_wait_state "$WL_SERVICE" RUNNING 30 >/dev/null && wl_until 60 wl_port_listening "$WL_PORT"
    fi
fi
# ===== The intake under a crowd (tools/intake_bench) ===========================================
# Connections that say nothing, from many client addresses, keep the intake full; a well-behaved
# client from another address is still served: the connection that has waited longest makes room
# for it. tools/intake_bench is the crowd and the client (a Wine program: its connections come
# from 127.x.y.z addresses of this namespace's loopback, through Wine's Windows Sockets); each
# line is the median and spread (min..max) over the runs of the client's wait for its device-list
# request, from its connect.
WL_BENCH=$build/tools/intake_bench.exe
# what | the bench's arguments
crowd_cases=(
    "64 silent connections from 16 addresses|crowd 64 4"
    "a flood of 1,000 silent connections from 250 addresses at 400/s|flood 1000 250 400"
)
if [ ! -f "$WL_BENCH" ]; then
    fail "crowd" "$WL_BENCH is missing (build the mingw64 preset)"
else
    for case_line in "${crowd_cases[@]}"; do
        what=${case_line%%|*}
        read -ra bench_args <<<"${case_line#*|}"
        out=$(timeout 300 "$WL_WINE" "$WL_BENCH" --port "$WL_PORT" --runs 5 --bound-ms 5000 "${bench_args[@]}" \
            </dev/null 2>"$work/bench.err" | tr -d '\r')
        status=${PIPESTATUS[0]}
        if [ "$status" = 0 ]; then
            pass "a client behind $what is served within 5 s; $out"
        else
            fail "crowd [$what]" "exit status $status: $(tr '\n' ';' <<<"$out") $(grep '^run ' "$work/bench.err" | tr '\n' ';')"
        fi
    done
fi
# The service is still at work for others: the crowds' connections are all gone.
announced_and_asked "after the crowds" 8-1
# ===== end of the intake under a crowd ===========================================================

# --- h. stop: STOPPED, exit code 0, port released; then deleted ----------------------------
# A client that connected and says nothing holds the accept thread in the announcement intake;
# the stop still ends, and the service closes that connection.
# Two more announced devices whose clients never answer the device-list request: their
# workers end on the stop as well, so STOPPED comes within a few seconds.
wl_wine_raw "$WL_PROBE" announce:6-1 recv:8:10000 idle:30000 >"$work/silent1.out" &
silent1=$!
wl_wine_raw "$WL_PROBE" announce:6-2 recv:8:10000 idle:30000 >"$work/silent2.out" &
silent2=$!
wait_line "$work/silent1.out" "recv:8:10000 bytes=$list_request" 60 &&
    wait_line "$work/silent2.out" "recv:8:10000 bytes=$list_request" 60 ||
    fail "silent clients" "not both asked for their lists: $(cat "$work/silent1.out" "$work/silent2.out" | tr '\n' ';')"
silent_open=false
{ exec 7<>"/dev/tcp/127.0.0.1/$WL_PORT"; } 2>/dev/null && silent_open=true
# The stop comes once the service has accepted that connection: its intake holds the accept
# thread.
$silent_open && ! wl_until 60 wl_all_accepted "$WL_PORT" &&
    fail "silent client" "its connection was not accepted by the service within 60 s"
stop_started=$(now_ms)
wl_wine sc stop "$WL_SERVICE" >>"$noise"
if line=$(wl_wait_state "$WL_SERVICE" STOPPED 30); then
    took=$(($(now_ms) - stop_started))
    case $line in
    *" exit=0")
        if [ "$took" -le 5000 ]; then
            pass "stopped within $took ms, with two silent clients in their device-list exchange and one in the announcement intake: $line"
        else
            fail "stop" "STOPPED only after $took ms with silent clients"
        fi
        ;;
    *) fail "stop" "STOPPED with a non-zero exit code: $line" ;;
    esac
else
    fail "stop" "not STOPPED within 30 s (silent clients were connected): $line"
fi
wait "$silent1" "$silent2"
if ! $silent_open; then
    fail "silent client" "could not connect to port $WL_PORT before the stop"
elif timeout 30 cat <&7 >/dev/null 2>&1; then
    pass "the silent client's connection was closed by the stopping service"
else
    fail "silent client" "its connection was not closed within 30 s of the stop"
fi
$silent_open && exec 7<&-
if wl_tcp_refused 127.0.0.1 "$WL_PORT"; then
    pass "port $WL_PORT refuses connections after the stop"
else
    fail "port after stop" "127.0.0.1:$WL_PORT still accepts connections"
fi
line=$(wl_svcctl bind "$WL_PORT")
[ "$line" = "bound $WL_PORT" ] && pass "port $WL_PORT can be bound again" || fail "port after stop" "$line"
line=$(wl_svcctl interrogate "$WL_SERVICE")
case $line in
*"error 1062"*) pass "interrogating the stopped service fails with ERROR_SERVICE_NOT_ACTIVE" ;;
*) fail "interrogate after stop" "expected error 1062, got: $line" ;;
esac

if wl_service_remove "$WL_SERVICE"; then
    pass "deleted: $WL_SERVICE is gone from the service control manager"
else
    fail "delete" "$WL_SERVICE still exists"
fi

echo "wine-checks: $passed passed, $failed failed$(wl_rerun_note)"
[ "$failed" = 0 ]
