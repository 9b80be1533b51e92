#!/usr/bin/env bash
# Builds the test virtual host-controller driver and its programs, and loads the driver into a
# Wine prefix the way the service expects to find it: the .sys in system32\drivers, a kernel
# service NxrTestDriver started by Wine's SCM (winedevice), and the SetupAPI device
# ROOT\NXRUSBREDIRECT\0000 with its interface linked.
#
# Use: tests/wine_driver/setup_driver.sh [PREFIX]    (default: build/wine-driver)
#   Run by hand it leaves the prefix's wineserver running with the driver loaded (end it with
#   `WINEPREFIX=PREFIX wineserver -k`). Run it inside a private network namespace
#   (`unshare -n`) when the service is to listen on 9527 beside other runs.
# Sourced, it defines the wd_* functions for tests/wine_driver/e2e_checks.sh.
#
# Wine's own messages go to PREFIX.noise. One line per step; exit status 0 when the driver is
# loaded and the service's own lookup finds and opens it.

wd_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WD_BUILD=${WD_BUILD:-$wd_root/build/wine-driver-mingw64}
WD_DRIVER_NAME=NxrTestDriver
WD_SYS_NAME=nxr_test_driver.sys
# shellcheck source=scripts/wine_lib.sh source-path=SCRIPTDIR/../..
source "$wd_root/scripts/wine_lib.sh"

# wd_build: configures (once) and builds tests/wine_driver with the mingw64 toolchain.
wd_build() {
    local log=$wd_root/build/logs/wine-driver-build.log
    mkdir -p "$wd_root/build/logs"
    if [ ! -f "$WD_BUILD/build.ninja" ]; then
        cmake -S "$wd_root/tests/wine_driver" -B "$WD_BUILD" -G Ninja \
            --toolchain "$wd_root/cmake/mingw64.cmake" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || {
            tail -n 20 "$log"
            return 1
        }
    fi
    cmake --build "$WD_BUILD" >>"$log" 2>&1 || {
        grep -E 'error|warning' "$log" | head -n 30
        return 1
    }
}

# wd_ctl ARGS...: driverctl.exe. Its commands that read, or set what is the same when set twice,
# run as wl_test_program (once more when they printed nothing: every failure of theirs says why);
# push and take add or remove a PDU and do not.
wd_ctl() {
    case ${1:-} in
    push | push-failure | take) wl_wine "$WD_BUILD/driverctl.exe" "$@" ;;
    *) wl_test_program "$WD_BUILD/driverctl.exe" "$@" ;;
    esac
}
# wd_desktop SCENARIO: desktop.exe, with a longer bound (scenarios wait for the service's own
# time-outs). Every scenario prints its first check before it changes the driver, the service
# or a client's state, so one that printed nothing is run once more (wl_run_test_program).
wd_desktop() {
    wl_run_test_program 180 "$WD_BUILD/desktop.exe" "$@" | tr -d '\r'
    return "${PIPESTATUS[0]}"
}

# wd_answers: the driver's control device answers.
wd_answers() { wd_ctl get handles >/dev/null 2>&1; }

# wd_load_driver: copies the .sys, registers the device and starts the driver in $WINEPREFIX
# (whose wineserver must be up, see wl_prefix_up). Prints one line; 0 when the control device
# answers and the service's lookup finds and opens the driver.
wd_load_driver() {
    local drivers out
    drivers=$WINEPREFIX/drive_c/windows/system32/drivers
    if ! mkdir -p "$drivers" || ! cp "$WD_BUILD/$WD_SYS_NAME" "$drivers/$WD_SYS_NAME"; then
        echo "driver: cannot copy $WD_SYS_NAME into $drivers"
        return 1
    fi
    # Registered by a 32-bit sc.exe (Debian's `wine` with wine32 installed), the driver is marked
    # WOW64 and would be loaded into a 32-bit winedevice, where it cannot start: registered anew.
    if wl_wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$WD_DRIVER_NAME" /v WOW64 |
        grep -q WOW64; then
        wl_wine sc delete "$WD_DRIVER_NAME" >>"$WL_NOISE"
    fi
    if ! wl_wine sc query "$WD_DRIVER_NAME" | grep -q SERVICE_NAME; then
        wl_wine sc create "$WD_DRIVER_NAME" type= kernel \
            binPath= "C:\\windows\\system32\\drivers\\$WD_SYS_NAME" >>"$WL_NOISE"
    fi
    # "add" keeps a device that is there, "check" only looks: both may run once more.
    out=$(wl_test_program "$WD_BUILD/register_device.exe" add) || {
        echo "driver: registration failed: $out"
        return 1
    }
    wl_wine sc start "$WD_DRIVER_NAME" >>"$WL_NOISE"
    if ! wl_until 60 wd_answers; then
        echo "driver: the control device does not answer within 60 s of sc start: $(wd_ctl get handles 2>&1) (see $WL_NOISE)"
        return 1
    fi
    out=$(wl_test_program "$WD_BUILD/register_device.exe" check) || {
        echo "driver: loaded, but the service's lookup fails: $out"
        return 1
    }
    echo "driver: $WD_DRIVER_NAME running; $out"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -uo pipefail
    prefix=${1:-$wd_root/build/wine-driver}
    wd_build || { echo "FAIL build (see build/logs/wine-driver-build.log)"; exit 1; }
    echo "built: $WD_BUILD/$WD_SYS_NAME, register_device.exe, driverctl.exe, desktop.exe"
    wl_prefix_up "$prefix" "$prefix.noise" || { echo "FAIL prefix $prefix (see $prefix.noise)"; exit 1; }
    wd_load_driver || { wl_prefix_down; exit 1; }
    echo "the wineserver of $prefix stays up; end it with: WINEPREFIX=$prefix wineserver -k"
fi
