#!/usr/bin/env bash
# The test command. Installs what is missing, builds every preset, then runs:
#   the host tests (plain, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer),
#   the fuzz targets for about 60 s each on the committed corpus (scripts/fuzz.sh),
#   the portable tests of the Windows builds (64-bit, 32-bit) under Wine (when there are any),
#   the service checks: the Windows build under Wine's service control manager,
#   the install checks: its install and uninstall commands under Wine,
#   the end-to-end checks: the service against a test virtual host-controller driver under Wine,
#   the policy checks: the administrator's device rules and allowed clients, set with reg add,
#   against the same driver,
#   the TLS checks: the data path over TLS with the policy requiring it, the clients refused, the
#   stalls and the unusable service certificate, against the same driver,
#   and the last five again with the 32-bit build (against the same 64-bit driver),
#   the package checks: each bitness's Windows Installer package under Wine's msiexec.
# One line per stage; full outputs in build/logs/. Exits non-zero when any stage failed.
# The stages run one after another: the Wine stages bind TCP port 9527.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
# shellcheck source=wine_lib.sh
source scripts/wine_lib.sh

passed=0
failed=0
skipped=0
stage_pass() { echo "PASS $1"; passed=$((passed + 1)); }
stage_fail() { echo "FAIL $1"; failed=$((failed + 1)); }
stage_skip() { echo "SKIP $1"; skipped=$((skipped + 1)); }

trap 'wl_prefix_down' EXIT

echo "== setup"
if bash scripts/setup.sh; then
    stage_pass "setup"
else
    stage_fail "setup: cannot go on without the tools"
echo "stages: $passed passed, $failed failed"
    exit 1
fi
mkdir -p build/logs

echo "== build"
if bash scripts/build.sh; then
    stage_pass "build: all presets"
else
    stage_fail "build: see the lines above"
fi

# failures_that_printed_nothing DIR: the names of the tests of ctest's last run in DIR that
# failed, when every one of them printed nothing at all; fails (printing nothing) otherwise.
failures_that_printed_nothing() {
    local temporary=$1/Testing/Temporary failed silent
    [ -f "$temporary/LastTestsFailed.log" ] && [ -f "$temporary/LastTest.log" ] || return 1
    failed=$(cut -d: -f2- "$temporary/LastTestsFailed.log" | sort)
    silent=$(awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Output:$/{getline; getline; if ($0 == "<end of output>") print name}' \
        "$temporary/LastTest.log" | sort)
    [ -n "$failed" ] && [ -z "$(comm -23 <(echo "$failed") <(echo "$silent"))" ] || return 1
    echo $failed
}

# run_ctest NAME BUILD_DIR [COMMAND PREFIX...]: ctest in BUILD_DIR, output kept in a log, with
# CTEST_JOBS tests at a time (1 unless set; any tests may run beside each other: listeners take
# free ports, and the tests of the whole service on port 9527 each have a network of their own).
run_ctest() {
    local name=$1 dir=$2 jobs=${CTEST_JOBS:-1}
    shift 2
    local log=build/logs/ctest-$name.log start=$SECONDS status summary
    if [ ! -f "$dir/CTestTestfile.cmake" ]; then
        stage_fail "ctest $name: $dir is not built"
        return
    fi
    timeout 2700 "$@" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error </dev/null >"$log" 2>&1
    status=$?
    summary=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)
    # Under Wine a test's process has been seen to end at once, printing nothing, before the
    # test ran (a Windows program that did not start). When every failure is such a one, those
    # tests run once more, and the stage's line names them; a test that printed anything and
    # failed is never run again.
    local unstarted
    if [ "$status" != 0 ] && [ "$status" != 124 ] && [ -n "${CTEST_RERUN_UNSTARTED:-}" ] &&
        unstarted=$(failures_that_printed_nothing "$dir") && [ -n "$unstarted" ]; then
        echo "---- run again, having printed nothing: $unstarted" >>"$log"
        timeout 600 "$@" ctest --test-dir "$dir" --rerun-failed --output-on-failure </dev/null >>"$log" 2>&1
        status=$?
        [ "$status" = 0 ] && summary="$summary; run again, having printed nothing at first, and passed: $unstarted"
    fi
    if [ "$status" = 0 ]; then
        stage_pass "ctest $name: ${summary:-no summary} ($((SECONDS - start)) s)"
    else
        [ "$status" = 124 ] && summary="stopped after 45 min"
        echo "---- last lines of $log"
        tail -n 150 "$log"
        echo "----"
        stage_fail "ctest $name: ${summary:-exit status $status} (full output: $log)"
    fi
}

# Both cores: measured on the 2-core build machine, two tests at a time take 22 s instead of
# 42 s (host), 36 s instead of 55 s (AddressSanitizer) and 121 s instead of 171 s (ThreadSanitizer).
echo "== host tests"
CTEST_JOBS=2 run_ctest host build/host env

echo "== host tests, AddressSanitizer + UndefinedBehaviorSanitizer"
CTEST_JOBS=2 run_ctest host-asan build/host-asan \
    env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== host tests, ThreadSanitizer"
# Without address-space randomisation: ThreadSanitizer's fixed memory layout fails on newer
# kernels' wider mmap randomisation ("unexpected memory mapping").
CTEST_JOBS=2 run_ctest host-tsan build/host-tsan \
    env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R

echo "== fuzz targets, about 60 s each on the committed corpus"
# Builds the fuzz preset itself; works on copies of the corpus under build/fuzz-runs/.
if timeout 1200 bash scripts/fuzz.sh 60 </dev/null >build/logs/fuzz.log 2>&1; then
    stage_pass "fuzz targets: no findings"
    sed 's/^/    /' build/logs/fuzz.log
else
    cat build/logs/fuzz.log
    stage_fail "fuzz targets (full output: build/logs/fuzz.log, findings in build/fuzz-runs/)"
fi

# run_portable PRESET: the portable tests of a Windows build under Wine, in the 64-bit prefix
# (it runs 32-bit programs too).
run_portable() {
    local preset=$1
    if [ -z "$(find "build/$preset" -name portable_tests.exe -print -quit 2>/dev/null)" ]; then
        stage_skip "ctest $preset: no portable tests built"
        return
    fi
    if wl_prefix_up "$root/build/wine-prefix" "$root/build/logs/wine-portable-$preset.noise" </dev/null; then
        CTEST_RERUN_UNSTARTED=1 run_ctest "$preset" "build/$preset" env
    else
        stage_fail "ctest $preset: no Wine prefix (see build/logs/wine-portable-$preset.noise)"
    fi
    wl_prefix_down
}

# run_wine_checks LOG SECONDS SCRIPT BUILD_DIR NAME: one script of Wine checks against the build
# in BUILD_DIR, its output kept in build/logs/LOG.log; the stage's line ends with its count.
run_wine_checks() {
    local log=build/logs/$1.log seconds=$2 script=$3 build=$4 name=$5 start=$SECONDS
    if timeout "$seconds" bash "$script" "$build" </dev/null >"$log" 2>&1; then
        stage_pass "$name: $(tail -n 1 "$log") ($((SECONDS - start)) s)"
    else
        grep '^FAIL' "$log" | head -n 40
        tail -n 3 "$log"
        stage_fail "$name (full output: $log)"
    fi
}

echo "== portable tests, Windows builds under Wine (64-bit, 32-bit)"
run_portable mingw64
run_portable mingw32

echo "== service checks, Windows build under Wine's service control manager"
run_wine_checks wine-service-checks 900 tests/wine/service_checks.sh build/mingw64 "wine service checks"

echo "== install checks, the install and uninstall commands under Wine"
run_wine_checks wine-install-checks 600 tests/wine/install_checks.sh build/mingw64 "wine install checks"

echo "== the service against the test driver under Wine, end to end"
run_wine_checks wine-driver-e2e 900 tests/wine_driver/e2e_checks.sh build/mingw64 "wine driver end to end"

echo "== the administrator's policy under Wine, against the test driver"
run_wine_checks wine-policy-checks 600 tests/wine_driver/policy_checks.sh build/mingw64 "wine policy checks"

echo "== TLS by policy under Wine, against the test driver"
run_wine_checks wine-driver-tls 600 tests/wine_driver/tls_checks.sh build/mingw64 "wine TLS checks"

echo "== the 32-bit build under Wine: service checks, install checks, end to end, policy and TLS against the 64-bit driver"
run_wine_checks wine-service-checks-32 900 tests/wine/service_checks.sh build/mingw32 "wine service checks, 32-bit"
run_wine_checks wine-install-checks-32 600 tests/wine/install_checks.sh build/mingw32 "wine install checks, 32-bit"
run_wine_checks wine-driver-e2e-32 900 tests/wine_driver/e2e_checks.sh build/mingw32 "wine driver end to end, 32-bit service"
run_wine_checks wine-policy-checks-32 600 tests/wine_driver/policy_checks.sh build/mingw32 "wine policy checks, 32-bit service"
run_wine_checks wine-driver-tls-32 600 tests/wine_driver/tls_checks.sh build/mingw32 "wine TLS checks, 32-bit service"

echo "== the secure channel on Wine's Schannel and certificate stores (64-bit, 32-bit)"
run_wine_checks wine-channel-checks 600 tests/wine/channel_checks.sh build/mingw64 "wine channel checks"
run_wine_checks wine-channel-checks-32 600 tests/wine/channel_checks.sh build/mingw32 "wine channel checks, 32-bit"

echo "== package checks, the Windows Installer packages under Wine's msiexec (64-bit, 32-bit)"
run_wine_checks wine-msi-checks 900 tests/wine/msi_checks.sh build/mingw64 "wine package checks"
run_wine_checks wine-msi-checks-32 900 tests/wine/msi_checks.sh build/mingw32 "wine package checks, 32-bit"

echo "stages: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
