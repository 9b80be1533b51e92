#!/usr/bin/env bash
# Checks the Windows Installer package of a Windows build under Wine's msiexec, in a private
# prefix: its tables (msiinfo, from Linux), a silent logged installation over a service that
# the "install" command registered elsewhere, the service entry setting by setting, the
# failure-actions custom action, the service at work, the "install" command against the
# package's service, the same package again, an upgrade to a higher version (built here with
# the version overridden), a refused downgrade, and the removal.
#
# Use: tests/wine/msi_checks.sh [BUILD_DIR]   (default: build/mingw64; build/mingw32 for the
# 32-bit build and its x86 package, which install into the same 64-bit prefix)
# Builds the package of BUILD_DIR (target msi) and, in BUILD_DIR-next, the same sources with the
# patch number one higher. Needs the host build's reference client (build/host/nxr-client).
# Prints PASS or FAIL with a reason for each check; exits non-zero when any check failed.
# The prefix is build/wine-msi-prefix; Wine's own messages go to build/logs/wine-msi.noise
# (wine-msi-32.noise for a 32-bit build), msiexec's logs to build/logs/msi[-32]-*.log.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Port 9527 of a network namespace of our own, where one can be made.
if [ -z "${NXR_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    NXR_OWN_NETNS=1 exec unshare -n bash "${BASH_SOURCE[0]}" "$@"
fi
[ "${NXR_OWN_NETNS:-}" = 1 ] && ip link set lo up
# shellcheck source=../../scripts/wine_lib.sh
source "$root/scripts/wine_lib.sh"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || exit 2
exe=$build/nxrservice.exe
WL_SVCCTL=$build/tests/svcctl.exe
fileversion=$build/tests/fileversion.exe
event_messages=$build/tests/event_messages.exe
# shellcheck source=event_source_checks.sh
source "$root/tests/wine/event_source_checks.sh"
client=$root/build/host/nxr-client
suffix=$(wl_log_suffix "$exe")
noise=$root/build/logs/wine-msi$suffix.noise
logs=$root/build/logs
prefix=$root/build/wine-msi-prefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
give_up() {
    echo "msi-checks: $passed passed, $failed failed$(wl_rerun_note) (stopped early: $1)"
    exit 1
}

for f in "$exe" "$WL_SVCCTL" "$fileversion" "$event_messages" "$client"; do
    [ -f "$f" ] || { echo "FAIL setup: $f is missing (build the mingw and host presets)"; exit 1; }
done
command -v msiinfo >/dev/null || { echo "FAIL setup: msiinfo is missing (msitools)"; exit 1; }

if [ "$(wl_pe_bits "$exe")" = 64 ]; then
    arch=x64 folder_id=ProgramFiles64Folder program_files='Program Files'
else
    arch=x86 folder_id=ProgramFilesFolder program_files='Program Files (x86)'
fi

# --- the packages: this build's, and one a patch higher --------------------------------------
version=$(sed -n 's/^NXR_VERSION:STRING=//p' "$build/CMakeCache.txt")
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || give_up "no version in $build/CMakeCache.txt"
next_version=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))
next_build=$build-next
start=$SECONDS
if ! cmake --build "$build" --target msi >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log"
    give_up "the package of $build was not built"
fi
if ! { cmake -S "$root" -B "$next_build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DNXR_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNXR_VERSION="$next_version" &&
    cmake --build "$next_build" --target msi; } >"$work/build-next.log" 2>&1; then
    tail -n 20 "$work/build-next.log"
    give_up "the package of version $next_version was not built"
fi
package=$build/nxrservice-$version-$arch.msi
next_package=$next_build/nxrservice-$next_version-$arch.msi
pass "packages built: $(basename "$package") ($(wl_size "$package") bytes), $(basename "$next_package") ($(wl_size "$next_package") bytes) in $((SECONDS - start)) s"

# --- their tables, from Linux ------------------------------------------------------------------
# table PACKAGE TABLE: its rows (msiinfo export without the three header lines).
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
property() { table "$1" Property | sed -n "s/^$2\t//p"; }
tab=$'\t'
for p in "$package" "$next_package"; do
    name=$(basename "$p")
    # Name, display name, own process, automatic start, error control ignore, no group, no
    # dependencies, the local system account (no account name), no password, no arguments,
    # the component of nxrservice.exe, the description.
    want="NXRUsbRdrSvc${tab}NXRUsbRdrSvc${tab}NXR USB Redirect${tab}16${tab}2${tab}0${tab}${tab}${tab}${tab}${tab}${tab}Service${tab}NXR USB Redirect Service"
    got=$(table "$p" ServiceInstall)
    [ "$got" = "$want" ] && pass "$name ServiceInstall: the settings of the install command" ||
        fail "$name ServiceInstall" "[${got//$tab/|}]"
    # 171: start at installation (1), stop (2 | 0x20) and delete (8 | 0x80) at installation and
    # removal, waiting for each.
    want="NXRUsbRdrSvc${tab}NXRUsbRdrSvc${tab}171${tab}${tab}1${tab}Service"
    got=$(table "$p" ServiceControl)
    [ "$got" = "$want" ] && pass "$name ServiceControl: started on installation, stopped and deleted on both" ||
        fail "$name ServiceControl" "[${got//$tab/|}]"
    got=$(table "$p" Directory | grep '^INSTALLFOLDER')
    [ "$got" = "INSTALLFOLDER${tab}$folder_id${tab}NXR" ] && pass "$name Directory: NXR under $folder_id" ||
        fail "$name Directory" "[${got//$tab/|}]"
    # 3122: an executable named by a property (50), deferred (1024), not impersonated (2048).
    got=$(table "$p" CustomAction | grep '^SetRecoveryActions')
    [ "$got" = "SetRecoveryActions${tab}3122${tab}NXRRECOVERY${tab}NXRUsbRdrSvc${tab}" ] &&
        pass "$name CustomAction: SetRecoveryActions, type 3122 (deferred, no impersonation)" ||
        fail "$name CustomAction" "[${got//$tab/|}]"
    # The installed version is removed right after InstallValidate, before anything of this one
    # is installed: removed later, it would delete the service this one registered. Wine runs
    # the removal at once wherever it stands, so only the table shows this.
    sequence() { table "$p" InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
    validate=$(sequence InstallValidate) remove=$(sequence RemoveExistingProducts) initialize=$(sequence InstallInitialize)
    [ -n "$remove" ] && [ "$remove" -gt "$validate" ] && [ "$remove" -lt "$initialize" ] &&
        pass "$name RemoveExistingProducts at $remove, between InstallValidate ($validate) and InstallInitialize ($initialize)" ||
        fail "$name RemoveExistingProducts" "at [$remove]; InstallValidate $validate, InstallInitialize $initialize"
    got=$(msiinfo suminfo "$p" | sed -n 's/^Template: //p')
    want=$([ $arch = x64 ] && echo 'x64;1033' || echo 'Intel;1033')
    [ "$got" = "$want" ] && pass "$name platform: $got" || fail "$name platform" "[$got], expected [$want]"
done
upgrade_base=$(property "$package" UpgradeCode) upgrade_next=$(property "$next_package" UpgradeCode)
product_base=$(property "$package" ProductCode) product_next=$(property "$next_package" ProductCode)
version_base=$(property "$package" ProductVersion) version_next=$(property "$next_package" ProductVersion)
[ -n "$upgrade_base" ] && [ "$upgrade_base" = "$upgrade_next" ] &&
    pass "UpgradeCode the same in both versions: $upgrade_base" ||
    fail "UpgradeCode" "[$upgrade_base] and [$upgrade_next]"
[ "$product_base" != "$product_next" ] && pass "ProductCode differs between the versions" ||
    fail "ProductCode" "both [$product_base]"
[ "$version_base" = "$version" ] && [ "$version_next" = "$next_version" ] &&
    pass "ProductVersion: $version and $next_version" ||
    fail "ProductVersion" "[$version_base] and [$version_next]"

# --- the prefix, clean ------------------------------------------------------------------------
rm -f "$noise"
wl_prefix_up "$prefix" "$noise" || give_up "could not initialise $prefix (see $noise)"
# winpath PATH: the Linux path as Wine sees it (drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# msiexec LOGNAME ARGS...: Wine's msiexec with a verbose log in build/logs/msi[-32]-LOGNAME.log;
# its exit status.
msiexec() {
    local name=$1
    shift
    msi_log=$logs/msi$suffix-$name.log
    rm -f "$msi_log"
    timeout 300 "$WL_WINE" msiexec "$@" /qn /l*v "$(winpath "$msi_log")" </dev/null >>"$noise" 2>&1
}

# Either version installed (by an earlier run, or this one): removed.
remove_products() {
    local p
    for p in "$next_package" "$package"; do
        timeout 300 "$WL_WINE" msiexec /x "$(winpath "$p")" /qn </dev/null >>"$noise" 2>&1
    done
}
finish() {
    remove_products
    wl_service_remove "$WL_SERVICE" >/dev/null 2>&1
    wl_prefix_down
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

remove_products
wl_service_remove "$WL_SERVICE" || give_up "could not remove an old $WL_SERVICE"
installed="$(wl_drive_c)/$program_files/NXR"
command_folder="$(wl_drive_c)/nxr command"
rm -rf "$installed" "$command_folder"
winexe="C:\\$program_files\\NXR\\nxrservice.exe"

# config_line: the service entry (svcctl config), or the error.
config_line() { wl_svcctl config "$WL_SERVICE"; }
# Wine's msiexec registers the path without the quotes that Windows Installer puts around it.
expected_config() {
    printf '%s' "type=0x10 start=0x2 error=0x0 path=[$1] display=[NXR USB Redirect] account=[LocalSystem] group=[] tag=0 dependencies=[] description=[NXR USB Redirect Service]"
}
# check_entry LABEL: the package's entry, setting by setting.
check_entry() {
    local got want_quoted want_bare
    got=$(config_line)
    want_quoted=$(expected_config "\"$winexe\"")
    want_bare=$(expected_config "$winexe")
    if [ "$got" = "$want_quoted" ] || [ "$got" = "$want_bare" ]; then
        pass "$1: the service entry is $got"
    else
        fail "$1" "service entry [$got], expected [$want_quoted] (or the path without quotes)"
    fi
}
# count_entries: how many services run an nxrservice.exe, and how many products of ours the
# system lists (both registry views).
count_entries() {
    local services products
    services=$(wl_wine reg query 'HKLM\System\CurrentControlSet\Services' /s | grep -ci 'ImagePath .*nxrservice\.exe')
    products=$({
        wl_wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s
        wl_wine reg query 'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' /s
    } | grep -c 'DisplayName .*NXR USB Redirect')
    echo "$services service(s), $products product(s)"
}
# check_version LABEL VERSION: the installed executable's version resource.
check_version() {
    local out
    out=$(wl_test_program "$fileversion" "$winexe")  # only reads: may run once more
    local want
    want=$(printf '%s\n' "fixed=$2.0" "product=$2.0" "FileVersion=$2" "ProductVersion=$2" \
        "ProductName=NXR USB Redirect" "FileDescription=NXR USB Redirect Service" "CompanyName=NXR" \
        "OriginalFilename=nxrservice.exe")
    if [ "$(printf '%s\n' "$out" | head -n 8)" = "$want" ] && grep -q '^LegalCopyright=Copyright (C) [0-9]* NXR$' <<<"$out"; then
        pass "$1: the version resource of $winexe says $2 ($(grep LegalCopyright <<<"$out"))"
    else
        fail "$1" "version resource: $(tr '\n' ';' <<<"$out")"
    fi
}
# check_running LABEL: RUNNING, with the bitness its executable is built for, and listening
# (RUNNING is reported before the listener starts).
check_running() {
    local line
    if line=$(wl_wait_state "$WL_SERVICE" RUNNING 60) && bits=$(wl_service_bitness "$exe") &&
        wl_until 60 wl_port_listening "$WL_PORT"; then
        pass "$1: $line; $bits; port $WL_PORT listens"
    else
        fail "$1" "$line ${bits:-}; port $WL_PORT: $(wl_port_listening "$WL_PORT" && echo listens || echo not listening)"
    fi
}
# recovery_ran: the failure-actions action ran (in the script that InstallFinalize executes)
# and ended with success.
recovery_ran() {
    sed -n '/Action start [0-9:]*: InstallFinalize\./,$p' "$msi_log" |
        grep -E '^Action ended [0-9:]+: SetRecoveryActions\. Return value 1\.$' >/dev/null
}

# command_install: "nxrservice.exe install" from C:\nxr command, and the service started.
mkdir -p "$command_folder" && cp "$exe" "$command_folder/nxrservice.exe" || give_up "could not copy nxrservice.exe"
command_install() {
    local out
    out=$(wl_wine 'C:\nxr command\nxrservice.exe' install)
    wl_wine sc start "$WL_SERVICE" >>"$noise"
    if [ "$out" = "Service installed successfully" ] && wl_wait_state "$WL_SERVICE" RUNNING 30 >/dev/null; then
        pass "$1: \"C:\\nxr command\\nxrservice.exe install\" registered the service, started"
    else
        fail "$1: install command" "[$out]; $(wl_svcctl query "$WL_SERVICE")"
    fi
}

# --- a package whose failure-actions step fails is rolled back ----------------------------------
# The same source with the step naming a service that does not exist, so nxrrecovery fails.
sed 's/ExeCommand="NXRUsbRdrSvc"/ExeCommand="NXRNoSuchService"/' "$root/packaging/nxrservice.wxs" >"$work/failing.wxs"
guid() { cat /proc/sys/kernel/random/uuid; }
(cd "$build" && wixl -a $arch -D Version="$version" -D Arch=$arch -D ProductCode="$(guid)" -D ServiceGuid="$(guid)" \
    -D RecoveryGuid="$(guid)" -o "$work/failing.msi" "$work/failing.wxs") >>"$noise" 2>&1 ||
    give_up "the failing package was not built"
command_install "before a failing package"
msiexec failing /i "$(winpath "$work/failing.msi")"
status=$?
# ERROR_INSTALL_FAILURE (1603) on Windows; Wine's msiexec ends with ERROR_FUNCTION_FAILED
# (1627). A Unix exit status keeps the low 8 bits of either.
if [ "$status" = $((1603 % 256)) ] || [ "$status" = $((1627 % 256)) ]; then
    pass "a failing failure-actions step fails the installation: exit $status"
else
    fail "failing package" "exit status $status (log: $msi_log)"
fi
sed -n '/Action start [0-9:]*: InstallFinalize\./,$p' "$msi_log" |
    grep -E '^Action ended [0-9:]+: SetRecoveryActions\. Return value [^1]' >/dev/null &&
    pass "the log shows SetRecoveryActions failing" ||
    fail "failing package" "no failure of SetRecoveryActions in $msi_log"
counts=$(count_entries)
config=$(config_line)
# Rolled back: nothing installed, no product registered, no entry running a missing file. The
# command's entry, stopped and deleted before the package's step failed, is not brought back
# by Wine.
if [ ! -e "$installed/nxrservice.exe" ] && [ ! -e "$installed/nxrrecovery.exe" ] && [[ $counts == *" 0 product(s)" ]] &&
    [[ $config != *"NXR\\nxrservice.exe"* ]]; then
    pass "rolled back: no file installed, $counts, entry: $config"
else
    fail "rollback" "files: $(ls "$installed" 2>&1 | tr '\n' ' '); $counts; $config"
fi
wl_service_remove "$WL_SERVICE" || give_up "could not remove $WL_SERVICE"

# --- a service that the install command registered, then the package over it ---------------
command_install "before the package"

msiexec install /i "$(winpath "$package")"
status=$?
[ "$status" = 0 ] && pass "msiexec /i $(basename "$package") /qn: exit 0" ||
    fail "install" "exit status $status (log: $msi_log)"
if cmp -s "$exe" "$installed/nxrservice.exe" && cmp -s "$build/nxrrecovery.exe" "$installed/nxrrecovery.exe"; then
    pass "installed: $winexe and nxrrecovery.exe beside it"
else
    fail "installed files" "$(ls -la "$installed" 2>&1 | tr '\n' ';')"
fi
check_entry "the package's entry replaced the command's"
counts=$(count_entries)
[ "$counts" = "1 service(s), 1 product(s)" ] && pass "one entry: $counts" || fail "one entry" "$counts"
recovery_ran && pass "SetRecoveryActions ended with success (\"Return value 1.\" in the log)" ||
    fail "SetRecoveryActions" "no success line in $msi_log: $(grep SetRecoveryActions "$msi_log" | tr '\n' ';')"
check_running "started by the package"
check_version "installed" "$version"
check_event_source "the package" "$winexe" "$event_messages"
if timeout 30 "$client" --host 127.0.0.1 --port "$WL_PORT" --bus-id 1-1 >"$work/client.out" 2>&1; [ -s "$work/client.out" ] &&
    grep -q '^<- device-list request  -> device list: 1 device' "$work/client.out"; then
    pass "port $WL_PORT answers: the reference client's $(grep -m1 'device-list request' "$work/client.out")"
else
    fail "port $WL_PORT" "reference client: $(tr '\n' ';' <"$work/client.out" | tail -c 400)"
fi

# The install command beside the package's service changes nothing.
before=$(config_line)
out=$(wl_wine "$winexe" install)
[ "$out" = "Service already exists" ] && [ "$(config_line)" = "$before" ] &&
    pass "\"$winexe install\" afterwards: \"$out\", the entry unchanged" ||
    fail "install command afterwards" "[$out]; $(config_line)"

# --- the same package again: nothing changes ----------------------------------------------------
msiexec again /i "$(winpath "$package")"
status=$?
[ "$status" = 0 ] && pass "the same package again: exit 0" || fail "same package again" "exit status $status"
check_entry "the same package again"
counts=$(count_entries)
[ "$counts" = "1 service(s), 1 product(s)" ] && pass "still one entry: $counts" || fail "one entry" "$counts"
check_running "the same package again"

# --- upgrade to the higher version ----------------------------------------------------------
msiexec upgrade /i "$(winpath "$next_package")"
status=$?
[ "$status" = 0 ] && pass "msiexec /i $(basename "$next_package") /qn (upgrade): exit 0" ||
    fail "upgrade" "exit status $status (log: $msi_log)"
check_version "upgraded" "$next_version"
check_entry "upgraded"
counts=$(count_entries)
[ "$counts" = "1 service(s), 1 product(s)" ] && pass "one entry after the upgrade: $counts" || fail "one entry" "$counts"
recovery_ran && pass "upgrade: SetRecoveryActions ended with success" || fail "upgrade: SetRecoveryActions" "see $msi_log"
check_running "upgraded"

# --- the lower version afterwards: refused, nothing changes ------------------------------------
before=$(config_line)
msiexec downgrade /i "$(winpath "$package")"
status=$?
# Refused by the launch condition: ERROR_INSTALL_FAILURE (1603), of which a Unix exit status
# keeps the low 8 bits (67). Wine's msiexec leaves the condition's message out of the log
# (Windows Installer writes it there); the log shows the newer product found and the launch
# conditions failing, and the message is checked in the package's table.
message='A newer version of NXR USB Redirect is already installed; this package is older and was not installed.'
if [ "$status" = $((1603 % 256)) ] && grep -q '^Property(S): WIX_DOWNGRADE_DETECTED = {' "$msi_log" &&
    grep -qE '^Action ended [0-9:]+: LaunchConditions\. Return value [^1]' "$msi_log" &&
    [ "$(table "$package" LaunchCondition)" = "NOT WIX_DOWNGRADE_DETECTED${tab}$message" ]; then
    pass "the lower version afterwards: refused (exit 1603, as 67), the launch condition says \"$message\""
else
    fail "downgrade" "exit status $status; $(grep -E 'LaunchConditions|DOWNGRADE' "$msi_log" | tr '\n' ';')"
fi
check_version "after the refused downgrade" "$next_version"
[ "$(config_line)" = "$before" ] && pass "after the refused downgrade: the entry unchanged" ||
    fail "after the refused downgrade" "$(config_line)"
check_running "after the refused downgrade"

# --- removal ----------------------------------------------------------------------------------
[ -f "$installed/$WL_LOG_NAME" ] || fail "diagnostics log" "the service wrote no $WL_LOG_NAME"
msiexec remove /x "$(winpath "$next_package")"
status=$?
[ "$status" = 0 ] && pass "msiexec /x $(basename "$next_package") /qn: exit 0" ||
    fail "remove" "exit status $status (log: $msi_log)"
# The process may still be ending once the service has reported STOPPED.
wl_service_gone "$WL_SERVICE" && wl_until 60 wl_prefix_process_gone 'nxrservice\.exe' &&
    pass "removed: no nxrservice.exe process left, the service control manager no longer knows $WL_SERVICE" ||
    fail "remove" "$(wl_svcctl query "$WL_SERVICE"); nxrservice.exe process: $(wl_process_bits 'nxrservice\.exe' || echo none)"
if [ ! -e "$installed/nxrservice.exe" ] && [ ! -e "$installed/nxrrecovery.exe" ]; then
    pass "the installed files are gone; left: $(cd "$installed" 2>/dev/null && ls | tr '\n' ' ')"
else
    fail "files after removal" "$(ls "$installed" | tr '\n' ' ')"
fi
wl_tcp_refused 127.0.0.1 "$WL_PORT" && pass "port $WL_PORT released" || fail "port $WL_PORT" "still accepting"
counts=$(count_entries)
[ "$counts" = "0 service(s), 0 product(s)" ] && pass "no entry left: $counts" || fail "entries left" "$counts"
check_event_source_gone "the package's removal" "$event_messages"

echo "msi-checks: $passed passed, $failed failed$(wl_rerun_note)"
[ "$failed" = 0 ]
