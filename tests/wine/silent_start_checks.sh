#!/usr/bin/env bash
# The Wine checks' one run more of a Windows program that ended at once having printed nothing
# (wl_run_test_program in scripts/wine_lib.sh), with no Wine: the loader is bash, and the
# "Windows programs" are copies of one shell script that fails or passes as its last argument
# says, counting its starts. Checks that such a program runs once more, through the helpers the
# scripts of checks call (desktop.exe, svcctl.exe, driverctl.exe, a program named by its Windows
# path), that the summary line names it, and that a program that printed anything (on either
# stream), succeeded, or ran out of time is not run again, nor a command that acts before it
# prints.
#
# Use: tests/wine/silent_start_checks.sh   (ctest runs it on the host: wine_silent_start)
# One PASS or FAIL line per check; exit status 0 when none failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The fake program: its last argument is its key, unique to each case below, by which its
# starts are counted.
#   silent-once*    ends with status 1, printing nothing, at its first start; passes after
#   silent-always   ends with status 1, printing nothing, every time
#   fails-printing* prints a failed check and ends with status 1
#   fails-on-stderr says something on standard error only and ends with status 1
#   silent-success  prints nothing and ends with status 0
#   hangs           prints nothing and outlives its bound
cat >"$work/fake_program" <<'PROGRAM'
key=${!#}
echo "$key" >>"$FAKE_STARTS"
starts=$(grep -cxF -- "$key" "$FAKE_STARTS")
case $key in
silent-once*) [ "$starts" = 1 ] && exit 1; printf 'PASS %s: started %s times\r\n' "$key" "$starts"; exit 0 ;;
silent-always) exit 1 ;;
fails-printing*) echo "FAIL $key: a check failed"; exit 1 ;;
fails-on-stderr) echo "err: $key said so" >&2; exit 1 ;;
silent-success) exit 0 ;;
hangs) sleep 10; exit 1 ;;
esac
echo "fake_program: no behaviour $key" >&2
exit 3
PROGRAM
mkdir -p "$work/build" || exit 1
for name in desktop svcctl driverctl; do cp "$work/fake_program" "$work/build/$name.exe" || exit 1; done
# A program named by its Windows path: found as this file name in the folder the checks run in.
cp "$work/fake_program" "$work/C:\\nxr\\nxrservice.exe" || exit 1
export FAKE_STARTS=$work/starts
: >"$FAKE_STARTS"

export WL_WINE=bash WD_BUILD=$work/build
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/setup_driver.sh"
# shellcheck source=tests/wine_driver/checks_lib.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/checks_lib.sh"
WL_SVCCTL=$work/build/svcctl.exe
WL_NOISE=$work/noise
: >"$WL_NOISE"
cd "$work" || exit 1

checks_passed=0
checks_failed=0
check() {
    if [ "$2" = "$3" ]; then
        echo "PASS $1"
        checks_passed=$((checks_passed + 1))
    else
        echo "FAIL $1: got [$2], expected [$3]"
        checks_failed=$((checks_failed + 1))
    fi
}
starts() { grep -cxF -- "$1" "$FAKE_STARTS"; }

# --- through run_desktop, as the driver checks call it ---------------------------------------
# scenario | desktop lines shown | PASS lines counted | FAIL lines counted | starts
desktop_cases=(
    "silent-once|PASS silent-once: started 2 times|1|0|2"
    "silent-always|FAIL desktop silent-always: exit status 1 with no failed check (crashed or timed out?)|0|1|2"
    "fails-printing|FAIL fails-printing: a check failed|0|1|1"
    "fails-on-stderr|FAIL desktop fails-on-stderr: exit status 1 with no failed check (crashed or timed out?)|0|1|1"
    "silent-success||0|0|1"
)
for case_line in "${desktop_cases[@]}"; do
    IFS='|' read -r scenario shown want_passed want_failed want_starts <<<"$case_line"
    passed=0 failed=0
    run_desktop "$scenario" >"$work/shown"
    got="$(cat "$work/shown")|$passed|$failed"
    check "run_desktop $scenario: lines, counts" "$got" "$shown|$want_passed|$want_failed"
    check "run_desktop $scenario: started $want_starts times" "$(starts "$scenario")" "$want_starts"
done
check "the failing run's standard error is kept in the noise file" \
    "$(grep -c '^err: fails-on-stderr said so$' "$WL_NOISE")" 1
check "the noise file says which program printed nothing, how it ended, and that it ran once more" \
    "$(grep -c '^wl_rerun: desktop silent-once ended with exit status 1 after [0-9]* ms, having printed nothing; run once more$' \
        "$WL_NOISE")" 1

# --- the other programs' helpers: the commands that may run again, and those that act before ----
# they print and may not
# command | status | output | starts
helper_cases=(
    "wl_svcctl query silent-once-a|0|PASS silent-once-a: started 2 times|2"
    "wl_svcctl wait silent-once-b|0|PASS silent-once-b: started 2 times|2"
    "wl_svcctl deliver silent-once-c|1||1"
    "wd_ctl get silent-once-d|0|PASS silent-once-d: started 2 times|2"
    "wd_ctl push silent-once-e|1||1"
    "wl_test_program C:\\nxr\\nxrservice.exe status silent-once-f|0|PASS silent-once-f: started 2 times|2"
    "wl_run_test_program 1 build/desktop.exe hangs|124||1"
)
for case_line in "${helper_cases[@]}"; do
    IFS='|' read -r command want_status want_out want_starts <<<"$case_line"
    read -ra words <<<"$command"
    out=$("${words[@]}")
    status=$?
    check "$command: status, output" "$status|$out" "$want_status|$want_out"
    check "$command: started $want_starts times" "$(starts "${words[-1]}")" "$want_starts"
done

# --- the summary line --------------------------------------------------------------------------
passed=1 failed=2
check "the summary line names each program run once more, in order" "$(summary wine-driver-e2e | tail -n 1)" \
    "wine-driver-e2e: 1 passed, 2 failed; run again, having printed nothing at first: desktop silent-once, desktop silent-always, svcctl query, svcctl wait, driverctl get, nxrservice status"
: >"$WL_NOISE"
run_desktop external 4 2 silent-once-g >/dev/null
run_desktop external 4 3 silent-once-h >/dev/null
check "a program and command run once more twice are named once, with how often" "$(wl_rerun_note)" \
    "; run again, having printed nothing at first: desktop external (2 times)"
: >"$WL_NOISE"
run_desktop fails-printing-again >/dev/null
check "no note when nothing ran once more" "$(wl_rerun_note)" ""

echo "silent-start-checks: $checks_passed passed, $checks_failed failed"
[ "$checks_failed" = 0 ]
