# What the scripts of Wine checks against the test driver share (e2e_checks.sh,
# policy_checks.sh): their counts and lines, the service under Wine's SCM, and desktop.exe's
# checks counted as their own. Sourced after setup_driver.sh; the script sets $noise, the file
# Wine's own messages go to.

# wc_private_network SCRIPT ARGS...: runs the script again in a private network namespace
# (unshare -n; ip from iproute2 brings its loopback up), so port 9527 is its own; returns
# only when there is none, after saying so.
wc_private_network() {
    if [ -z "${NXR_WD_NETNS:-}" ]; then
        if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
            # The loopback is brought up inside, where a failure can be reported as a check.
            exec unshare -n env NXR_WD_NETNS=1 bash "$@"
        fi
        echo "note: no private network namespace (needs root, unshare and ip from iproute2): port 9527 must be free"
    fi
}

passed=0
failed=0
wc_start_time=$SECONDS
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
# summary NAME: the time taken and the counts, last, with the programs run once more for having
# printed nothing at first (wl_rerun_note).
summary() {
    echo "took $((SECONDS - wc_start_time)) s"
    echo "$1: $passed passed, $failed failed$(wl_rerun_note)"
}

# The service's state as Wine's sc prints it: RUNNING, STOPPED, ... or nothing.
service_state() { wl_wine sc query "$WL_SERVICE" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
service_in_state() { [ "$(service_state)" = "$1" ]; }
# wait_service_state STATE SECONDS: 0 once the service is in STATE, 1 when SECONDS pass first.
wait_service_state() { wl_until "$2" service_in_state "$1"; }
# Stops and deletes a service left by an earlier run (it is registered for automatic start).
remove_service() {
    [ -n "$(service_state)" ] || return 0
    wl_wine sc stop "$WL_SERVICE" >>"$noise"
    wait_service_state STOPPED 60
    wl_wine sc delete "$WL_SERVICE" >>"$noise"
    wl_until 60 service_in_state ""
}

# wc_install_service EXE FOLDER: copies EXE to the Windows folder FOLDER (C:\...) of the prefix
# as nxrservice.exe, installs it with its own command and starts it with Wine's sc; one check
# each, and the bitness of its process. Non-zero when the service does not run.
wc_install_service() {
    local exe=$1 folder_win=$2 dir out line
    dir="$WINEPREFIX/drive_c/${folder_win#C:\\}"
    rm -rf "$dir" && mkdir -p "$dir" && cp "$exe" "$dir/nxrservice.exe"
    out=$(wl_wine "$folder_win\\nxrservice.exe" install)
    if [ -n "$(service_state)" ]; then
        pass "nxrservice install: $(head -n 1 <<<"$out")"
    else
        fail "install" "the service is not registered after: $out"
        return 1
    fi
    wl_wine sc start "$WL_SERVICE" >>"$noise"
    if wait_service_state RUNNING 60; then
        pass "the service runs under Wine's SCM"
    else
        fail "start" "state $(service_state) after 60 s"
        return 1
    fi
    # RUNNING is reported before the listener starts; the clients below connect once.
    if ! wl_until 60 wl_port_listening "$WL_PORT"; then
        fail "listening" "nothing listens on port $WL_PORT within 60 s of RUNNING"
        return 1
    fi
    if line=$(wl_service_bitness "$exe"); then pass "$line"; else fail "bitness" "$line"; fi
}

# run_desktop SCENARIO: desktop.exe's lines as they are, counted; a run that ends badly
# without saying why is a failure of its own.
run_desktop() {
    local scenario=$* out status line
    out=$(wd_desktop "$@")
    status=$?
    while IFS= read -r line; do
        case $line in
        PASS*) echo "$line"; passed=$((passed + 1)) ;;
        FAIL*) echo "$line"; failed=$((failed + 1)) ;;
        info*) echo "  $line" ;;
        esac
    done <<<"$out"
    if [ "$status" != 0 ] && ! grep -q '^FAIL' <<<"$out"; then
        fail "desktop $scenario" "exit status $status with no failed check (crashed or timed out?)"
    fi
}

# wc_traced_prefix_with_driver: builds tests/wine_driver, makes $prefix ready with Wine's trace
# of the Event Log in $noise, removes an old service and the policy (the script's remove_policy),
# and loads the test driver; a check each where it can fail, and the script's give_up when
# nothing can follow. Wine keeps no event log: it traces the inserts of each event the service
# writes ("trace:eventlog:ReportEventW L\"...\"", warn: for warnings, err: for errors).
wc_traced_prefix_with_driver() {
    local line
    if ! wd_build; then
        fail "build" "see build/logs/wine-driver-build.log"
        give_up "nothing to run"
    fi
    rm -f "$noise"
    export WL_WINEDEBUG=-all,+eventlog
    wl_prefix_up "$prefix" "$noise" || { fail "prefix" "could not initialise $prefix (see $noise)"; give_up "no prefix"; }
    remove_service || { fail "clean slate" "an old $WL_SERVICE cannot be removed"; give_up "old service"; }
    remove_policy
    if line=$(wd_load_driver); then
        pass "$line"
    else
        fail "driver" "$line"
        give_up "no driver"
    fi
}

# wc_stop_service_and_check_driver: stops the service with Wine's sc, then checks that it
# stopped and that the driver holds no request and no service handle; one check each.
wc_stop_service_and_check_driver() {
    local line
    wl_wine sc stop "$WL_SERVICE" >>"$noise"
    if wait_service_state STOPPED 60; then
        pass "the service stops"
    else
        fail "stop" "state $(service_state)"
    fi
    line=$(wd_ctl state)
    case $line in
    "handles=0 control_handles=1 pending_reads=0 pending_writes=0 pending_unplugs=0 pending_takes=0 "*)
        pass "the driver holds no request and no service handle at the end" ;;
    *) fail "driver at the end" "$line" ;;
    esac
}

# wc_loopback_up NAME: brings up the private namespace's loopback; on failure says so and ends
# the script with the counts of NAME.
wc_loopback_up() {
    local why
    if [ -n "${NXR_WD_NETNS:-}" ] && ! why=$(ip link set lo up 2>&1); then
        fail "setup" "the private network namespace's loopback cannot be brought up (ip link set lo up: ${why:-failed})"
        summary "$1"
        exit 1
    fi
}

# wc_client_network SERVICE_LINK CLIENT_LINK NET: a network namespace of its own for a client,
# behind a veth pair: NET.1/24 on the service's side (this namespace), NET.2/24 on the
# client's, for example NET=10.77.0. wc_in_client_network COMMAND... runs a command there (a
# client to be signalled is started with nsenter -t "$wc_network_holder" -n directly, which
# becomes it). Non-zero, with the reason in $wc_network_failure, when it cannot be set up;
# wc_client_network_down ends it either way.
wc_network_holder=
wc_network_link=
wc_client_network() {
    local service_link=$1 client_link=$2 net=$3
    wc_network_failure=
    if [ -z "${NXR_WD_NETNS:-}" ]; then
        wc_network_failure="needs the private network namespace (root, unshare, ip, nsenter)"
        return 1
    fi
    if ! ip link add "$service_link" type veth peer name "$client_link" 2>>"$noise"; then
        wc_network_failure="no veth pair could be created"
        return 1
    fi
    wc_network_link=$service_link
    unshare -n sleep 600 &
    wc_network_holder=$!
    # The holder's namespace exists once it has left ours: moved before then, the link would
    # stay here.
    if ! wl_until 30 wc_holder_in_own_network; then
        wc_network_failure="the client's namespace holder did not start within 30 s"
        return 1
    fi
    if ! { ip link set "$client_link" netns "$wc_network_holder" && ip addr add "$net.1/24" dev "$service_link" &&
        ip link set "$service_link" up && wc_in_client_network ip link set lo up &&
        wc_in_client_network ip addr add "$net.2/24" dev "$client_link" &&
        wc_in_client_network ip link set "$client_link" up; }; then
        wc_network_failure="the client's namespace could not be set up"
        return 1
    fi
}
wc_in_client_network() { nsenter -t "$wc_network_holder" -n "$@"; }
# wc_holder_in_own_network: the holder runs in a network namespace other than this shell's.
wc_holder_in_own_network() {
    local theirs
    theirs=$(readlink "/proc/$wc_network_holder/ns/net" 2>/dev/null) && [ -n "$theirs" ] &&
        [ "$theirs" != "$(readlink /proc/$$/ns/net)" ]
}
wc_client_network_down() {
    if [ -n "$wc_network_holder" ]; then
        kill "$wc_network_holder" 2>/dev/null
        wait "$wc_network_holder" 2>/dev/null
    fi
    [ -n "$wc_network_link" ] && ip link del "$wc_network_link" 2>/dev/null
    wc_network_holder=
    wc_network_link=
    return 0
}
