# Helpers for running the Windows build under Wine; sourced by the scripts of Wine checks
# (tests/wine/*.sh, tests/wine_driver/*.sh), scripts/demo.sh and scripts/test.sh.
#
# Every Wine call goes through wl_wine: bounded in time, Wine's own messages (stderr) kept in
# $WL_NOISE instead of the output, carriage returns of console programs removed.

WL_SERVICE=NXRUsbRdrSvc
WL_PORT=9527
WL_CONNECTED_EVENT='Global\NXR_EVENT_LUME_CONNECTED'
WL_DISCONNECTED_EVENT='Global\NXR_EVENT_LUME_DISCONNECTED'
WL_LOG_NAME=diradeverev_service.log
WL_SERVER_UP=0

# The loader every Wine call here goes through: the 64-bit one. With wine32 installed beside
# wine64, Debian's `wine` starts the 32-bit loader, and a built-in program named without a path
# (sc, reg, wineboot) then runs as a 32-bit one from syswow64: sc.exe run so marks the services
# it creates WOW64, and Wine's SCM loads such a kernel driver into a 32-bit winedevice, where a
# 64-bit driver cannot start. A program named by its path runs with its own bitness under
# either loader, so the 32-bit service needs no loader of its own.
wl_find_loader() {
    local candidate
    for candidate in "$(command -v wine64 2>/dev/null)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64 \
        /opt/wine-stable/bin/wine64; do
        [ -n "$candidate" ] && [ -x "$candidate" ] && { printf '%s' "$candidate"; return 0; }
    done
    # One loader for both bitnesses (Wine's new WoW64 mode), or no 64-bit loader at all.
    printf wine
}
WL_WINE=${WL_WINE:-$(wl_find_loader)}

# wl_has_wine32: 0 when Wine can run 32-bit programs beside 64-bit ones (its 32-bit DLLs are
# installed: wine32 on Debian).
wl_has_wine32() {
    local dir
    for dir in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows \
        /usr/lib32/wine/i386-windows /opt/wine-stable/lib/wine/i386-windows; do
        [ -f "$dir/kernel32.dll" ] && return 0
    done
    return 1
}

# wl_pe_bits FILE: 32 or 64, the bitness of the Windows program FILE (the machine of its PE
# header: i386 or x86_64); fails for anything else.
wl_pe_bits() {
    local header signature machine
    header=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') && [ -n "$header" ] || return 1
    signature=$(od -An -tx1 -j"$header" -N4 "$1" 2>/dev/null | tr -d ' ')
    machine=$(od -An -tx1 -j$((header + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')
    [ "$signature" = 50450000 ] || return 1
    case $machine in
    4c01) echo 32 ;;
    6486) echo 64 ;;
    *) return 1 ;;
    esac
}

# wl_log_suffix FILE: "-32" for a 32-bit program, nothing otherwise: the logs of a check run
# against the 32-bit build are kept beside those of the 64-bit one.
wl_log_suffix() { [ "$(wl_pe_bits "$1")" = 32 ] && printf -- -32; return 0; }

# wl_process_bits PATTERN: 32 or 64, the bitness of a running process of $WINEPREFIX whose
# command line matches PATTERN: the ELF class of the Wine loader it runs in. Fails when none runs.
wl_process_bits() {
    local pid class
    for pid in $(pgrep -f -- "$1"); do
        grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null || continue
        class=$(od -An -tu1 -j4 -N1 "/proc/$pid/exe" 2>/dev/null | tr -d ' ')
        case $class in
        1) echo 32; return 0 ;;
        2) echo 64; return 0 ;;
        esac
    done
    return 1
}

# wl_service_bitness EXE: prints the bitness the running service's process has (nxrservice.exe
# of $WINEPREFIX) and the one EXE is built for; 0 when they agree.
wl_service_bitness() {
    local built running
    built=$(wl_pe_bits "$1") || { echo "$1 is not an i386 or x86_64 Windows program"; return 1; }
    running=$(wl_process_bits 'nxrservice\.exe') || { echo "no nxrservice.exe process of this prefix"; return 1; }
    echo "the service runs as a $running-bit process; nxrservice.exe is built $built-bit"
    [ "$running" = "$built" ]
}

# wl_prefix_up PREFIX NOISEFILE
# Makes PREFIX a ready Wine prefix and keeps its wineserver alive until wl_prefix_down:
# services.exe and the services it starts end with the last ordinary process otherwise.
# A first try that fails (a new prefix's wineboot on a loaded machine has been seen to) is
# written to the noise file with the step that failed, ended, and tried once more; a prefix
# that was new at the first try is made afresh.
wl_prefix_up() {
    export WINEPREFIX=$1
    WL_NOISE=$2
    export WINEDEBUG=${WL_WINEDEBUG:--all}  # a check may ask for a channel of its own
    # No Mono or Gecko installers: nothing here needs them, and they would ask.
    export WINEDLLOVERRIDES='mscoree,mshtml='
    export WINEARCH=win64
    mkdir -p "$WINEPREFIX" "$(dirname "$WL_NOISE")" || return 1
    : >>"$WL_NOISE"
    local new=0
    [ -f "$WINEPREFIX/system.reg" ] || new=1
    wl_prefix_try && return 0
    echo "wl_prefix_up: $WL_PREFIX_FAILED failed; trying once more" >>"$WL_NOISE"
    WL_SERVER_UP=1
    wl_prefix_down
    if [ "$new" = 1 ]; then
        rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX" || return 1
    fi
    wl_prefix_try && return 0
    echo "wl_prefix_up: $WL_PREFIX_FAILED failed again" >>"$WL_NOISE"
    return 1
}

# One try of wl_prefix_up's work; on failure the step is named in WL_PREFIX_FAILED.
wl_prefix_try() {
    WL_PREFIX_FAILED=
    # A server left over from an interrupted run of this prefix would not be persistent.
    wineserver -k >>"$WL_NOISE" 2>&1
    timeout 30 wineserver -w >>"$WL_NOISE" 2>&1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        # A new prefix goes on settling after wineboot returns (a service created at once may
        # not be seen for a while): let it finish and its server save the registry and exit.
        timeout 300 "$WL_WINE" wineboot -i </dev/null >>"$WL_NOISE" 2>&1 ||
            { WL_PREFIX_FAILED="wineboot -i (exit $?)"; return 1; }
        timeout 120 wineserver -w >>"$WL_NOISE" 2>&1 ||
            { WL_PREFIX_FAILED="waiting for the new prefix's server (exit $?)"; return 1; }
    fi
    # A prefix made while Wine had no 32-bit half lacks the 32-bit system files, and 32-bit
    # programs fail in it ("could not load kernel32.dll"): once Wine has it, the prefix is
    # updated, which wineboot below does when the prefix's update stamp is gone.
    if wl_has_wine32 && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
        rm -f "$WINEPREFIX/.update-timestamp"
    fi
    wineserver -p >>"$WL_NOISE" 2>&1 || { WL_PREFIX_FAILED="wineserver -p (exit $?)"; return 1; }
    WL_SERVER_UP=1
    timeout 120 "$WL_WINE" wineboot </dev/null >>"$WL_NOISE" 2>&1 ||
        { WL_PREFIX_FAILED="wineboot (exit $?)"; return 1; }
    [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { WL_PREFIX_FAILED="system32 present"; return 1; }
}

# wl_forget_user_keys: removes the key containers earlier imports left in the user's key set
# (Wine's rsaenh keeps them under HKCU\Software\Wine\Crypto\RSA). Wine keeps a PFX's key in
# one default container; beside the keys of earlier imports, a new one has been seen to leave
# the 32-bit Schannel unable to sign with it ("Public key signing has failed").
wl_forget_user_keys() {
    wl_wine reg delete 'HKCU\Software\Wine\Crypto\RSA' /f >/dev/null 2>&1
    return 0
}

# Ends every process of the prefix and its server (waits at most 30 s).
wl_prefix_down() {
    [ "$WL_SERVER_UP" = 1 ] || return 0
    WL_SERVER_UP=0
    wineserver -k >>"$WL_NOISE" 2>&1
    timeout 30 wineserver -w >>"$WL_NOISE" 2>&1
    return 0
}

# wl_until SECONDS COMMAND...: runs COMMAND until it succeeds, a short pause between tries; 1
# when SECONDS have passed first. The bound is the clock's, not a number of tries: one try of a
# Wine program alone may take seconds on a loaded machine.
wl_until() {
    local deadline=$((SECONDS + $1))
    shift
    while :; do
        "$@" && return 0
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# wl_accept_queue PORT: how many connections wait to be accepted by the socket listening on TCP
# PORT in this network namespace (the listening socket's receive queue in /proc/net/tcp); fails
# when nothing listens there.
wl_accept_queue() {
    local hex _sl local_address _remote state queues _rest
    hex=$(printf '%04X' "$1")
    while read -r _sl local_address _remote state queues _rest; do
        [ "$state" = 0A ] && [ "${local_address##*:}" = "$hex" ] || continue
        echo $((16#${queues#*:}))
        return 0
    done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    return 1
}
# wl_port_listening PORT / wl_port_released PORT: whether a socket listens on TCP PORT here.
wl_port_listening() { wl_accept_queue "$1" >/dev/null; }
wl_port_released() { ! wl_port_listening "$1"; }
# wl_all_accepted PORT: a socket listens on PORT and every connection made to it has been
# accepted (none waits in its queue).
wl_all_accepted() { [ "$(wl_accept_queue "$1")" = 0 ]; }

# wl_prefix_process PATTERN: 0 while a process of $WINEPREFIX whose command line matches PATTERN
# runs.
wl_prefix_process() { wl_process_bits "$1" >/dev/null; }
wl_prefix_process_gone() { ! wl_prefix_process "$1"; }

# wl_wine PROGRAM ARGS...: runs it under Wine with a 60 s bound; prints its standard output.
wl_wine() {
    local status
    timeout 60 "$WL_WINE" "$@" </dev/null 2>>"$WL_NOISE" | tr -d '\r'
    status=${PIPESTATUS[0]}
    return "$status"
}

# wl_wine_raw PROGRAM ARGS...: the same, with standard output byte for byte.
wl_wine_raw() { timeout 60 "$WL_WINE" "$@" </dev/null 2>>"$WL_NOISE"; }

# wl_run_test_program SECONDS PROGRAM ARGS...: one of the checks' own Windows programs under
# Wine, bounded by SECONDS; prints its standard output byte for byte, adds its standard error
# (its own and Wine's messages) to $WL_NOISE, and returns its exit status.
# Under load, Wine has been seen to end such a program at once, having printed nothing at all.
# A run that ended with a non-zero status (other than the bound's 124) without a byte on either
# stream is run once more, and a line in $WL_NOISE says so (wl_rerun_note reads it); a run that
# printed anything, or ran out of time, is never run again. Use it only for a program that
# prints before it changes anything anyone else can see, or whose changes are the same when
# made twice: one that printed nothing then did nothing that a second run would not redo.
wl_run_test_program() {
    local seconds=$1 program=$2 out err status started label
    shift 2
    label=${program//\\//}
    label=${label##*/}
    label=${label%.exe}${1:+ $1}
    out=$(mktemp) || return 125
    err=$out.err
    started=${EPOCHREALTIME//[!0-9]/}
    timeout "$seconds" "$WL_WINE" "$program" "$@" </dev/null >"$out" 2>"$err"
    status=$?
    if [ "$status" != 0 ] && [ "$status" != 124 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
        echo "wl_rerun: $label ended with exit status $status after $(((${EPOCHREALTIME//[!0-9]/} - started) / 1000)) ms," \
            "having printed nothing; run once more" >>"$WL_NOISE"
        timeout "$seconds" "$WL_WINE" "$program" "$@" </dev/null >"$out" 2>"$err"
        status=$?
        echo "wl_rerun: $label, run once more, ended with exit status $status" >>"$WL_NOISE"
    fi
    cat "$out"
    [ -s "$err" ] && cat "$err" >>"$WL_NOISE"
    rm -f "$out" "$err"
    return "$status"
}

# wl_test_program PROGRAM ARGS...: wl_run_test_program with wl_wine's bound, carriage returns
# of console programs removed.
wl_test_program() {
    local status
    wl_run_test_program 60 "$@" | tr -d '\r'
    status=${PIPESTATUS[0]}
    return "$status"
}

# wl_rerun_note: "; run again, having printed nothing at first: NAME, ..." naming each program
# (and its first argument) that wl_run_test_program ran once more since $WL_NOISE was made, with
# how often when more than once; nothing when none was. For the last line of a script of checks.
wl_rerun_note() {
    local names
    [ -n "${WL_NOISE:-}" ] || return 0
    names=$(sed -n 's/.*wl_rerun: \(.*\) ended with exit status [0-9]* after [0-9]* ms, having printed nothing; run once more$/\1/p' \
        "$WL_NOISE" 2>/dev/null | awk '!($0 in seen) { order[++n] = $0 } { seen[$0]++ }
            END { for (i = 1; i <= n; i++) printf "%s%s%s", (i > 1 ? ", " : ""), order[i],
                  (seen[order[i]] > 1 ? " (" seen[order[i]] " times)" : "") }')
    [ -n "$names" ] && printf '; run again, having printed nothing at first: %s' "$names"
    return 0
}

# wl_svcctl ARGS...: the helper program of tests/wine (WL_SVCCTL is its path). Its commands that
# only read (query, interrogate, wait, config, handles) or bind a port and let it go run as
# wl_test_program; control, signal and deliver act on the service before their line is printed.
wl_svcctl() {
    case ${1:-} in
    query | interrogate | wait | config | handles | bind) wl_test_program "$WL_SVCCTL" "$@" ;;
    *) wl_wine "$WL_SVCCTL" "$@" ;;
    esac
}

# Drive C: of the prefix, as a host path.
wl_drive_c() { printf '%s/drive_c' "$WINEPREFIX"; }

# wl_service_exists NAME: 0 when the service control manager knows NAME.
wl_service_exists() {
    local out
    out=$(wl_svcctl query "$1")
    case $out in
    state=*) return 0 ;;
    *"error 1060"*) return 1 ;;  # ERROR_SERVICE_DOES_NOT_EXIST
    *) echo "query $1: $out" >>"$WL_NOISE"; return 2 ;;
    esac
}

# wl_service_remove NAME: stops NAME if it runs and deletes it; 0 once it is gone.
wl_service_remove() {
    local name=$1
    wl_service_exists "$name"
    case $? in
    1) return 0 ;;
    2) return 1 ;;
    esac
    if ! wl_svcctl query "$name" | grep -q '^state=STOPPED'; then
        wl_wine sc stop "$name" >>"$WL_NOISE"
        wl_svcctl wait "$name" STOPPED 30 >>"$WL_NOISE" || return 1
    fi
    wl_wine sc delete "$name" >>"$WL_NOISE"
    # Deletion completes once the last handle is closed.
    wl_until 60 wl_service_gone "$name"
}

# wl_service_gone NAME: 0 once the service control manager no longer knows NAME.
wl_service_gone() {
    wl_service_exists "$1"
    [ $? = 1 ]
}

# wl_service_create NAME WINDOWS_PATH: an own-process, demand-start service running the
# executable at WINDOWS_PATH (quoted, so that a path with spaces is one program name).
# Returns once the service control manager shows it (at most 60 s).
wl_service_create() {
    wl_wine sc create "$1" binPath= "\"$2\"" >>"$WL_NOISE"
    wl_until 60 wl_service_exists "$1"
}

# wl_wait_state NAME STATE SECONDS: polls until NAME is in STATE; prints the last status line.
wl_wait_state() { wl_svcctl wait "$1" "$2" "$3"; }

# wl_tcp_served HOST PORT SECONDS: connects and reads until the peer closes.
# 0: accepted and closed by the server; 1: refused; 2: accepted but not closed in time.
wl_tcp_served() {
    timeout "$3" bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1; cat <&3 >/dev/null; exit 0' _ "$1" "$2" 2>/dev/null
    case $? in
    0) return 0 ;;
    1) return 1 ;;
    *) return 2 ;;
    esac
}

# wl_tcp_refused HOST PORT: 0 when nothing accepts connections there.
wl_tcp_refused() {
    ! timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" 2>/dev/null
}

# wl_size FILE: its size in bytes, or nothing when it does not exist.
wl_size() { [ -f "$1" ] && stat -c %s "$1"; }

# wl_probe STEP...: tests/wine/usbip_probe.exe (WL_PROBE is its path), a client of the service.
wl_probe() { wl_wine "$WL_PROBE" "$@"; }
