#!/usr/bin/env bash
# The data path over TLS under Wine, against the test virtual host-controller driver: Wine's
# Schannel and certificate stores on the service's side, nxr-client (the host build, OpenSSL)
# on the client's. The service installed and started as in e2e_checks.sh; the desktop's PFX
# imported with scripts/import_desktop_pfx.sh (tests/wine/channel_check.exe) the way Wine's
# Schannel can use it; the policy (RequireEncryption, ServiceCertificate, ClientCertificates)
# written with Wine's `reg add`.
# Certificates from scripts/make_test_certificates.sh (the desktop's set, and another CA's),
# and an expired client certificate made here with `openssl ca`. Checks:
#   a plain client straddling RequireEncryption 1 (its op_common header before the reg add, the
#     rest once the change was applied): closed before any device, nothing sent to it, nothing
#     plugged in, "... after a policy change";
#   a plain device live when TLS becomes required: unplugged after the policy change;
#   a plain client refused under RequireEncryption: nothing plugged in, "no TLS handshake";
#   the whole data path over TLS, with a pin of the desktop's certificate and once with
#     --tls-ca/--tls-service-name through a relay that shows the TLS records: enumeration, bulk
#     and isochronous transfers byte-exact (desktop.exe external), nxr-client's summary, the
#     device's channel in `nxrservice status` and `--json`, the events 3000 and 3001 with the
#     certificate; nxr-client interrupted ends TLS with a close_notify, answered, and the
#     device is unplugged cleanly ("the client ended");
#   a wrong pin, a client of another CA, an expired client certificate, a certificate of the
#     pinned CA for Client Authentication only, a peer with no certificate: each refused before
#     any data (no plug-in), each with its reason;
#   garbage instead of a ServerHello (closed at its first record header) and a stall in the
#     middle of the handshake (closed at the 5 s deadline), while a TLS client is served;
#   the channel in `nxrservice status` and `--json` (RequireEncryption, the desktop's
#     certificate, the pins) and in event 1000 of the service started again with TLS required;
#   ServiceCertificate absent, then naming no certificate of the store: every client refused
#     (event 5000 naming the value), never served plain.
# Events: Wine keeps no event log; with WINEDEBUG=+eventlog it traces each insert of each event
# to the noise file, at the event's level (trace:, warn:, err:), which is read here.
#
# Use: tests/wine_driver/tls_checks.sh [BUILD_DIR]   (default: build/mingw64; build/mingw32:
# the 32-bit service against the same 64-bit driver)
# Runs itself in a private network namespace (unshare -n). The prefix is build/wine-driver-tls;
# Wine's own messages go to build/wine-driver-tls.noise (wine-driver-tls-32.noise for a 32-bit
# service). Needs the host build's nxr-client, build/mingw64/tests/channel_check.exe, openssl
# and python3. One PASS or FAIL line per check; the last line counts them; exit status 0 when none
# failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine_driver/setup_driver.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/setup_driver.sh"
# shellcheck source=tests/wine_driver/checks_lib.sh source-path=SCRIPTDIR/../..
source "$root/tests/wine_driver/checks_lib.sh"
wc_private_network "$0" "$@"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || { echo "FAIL setup: no build directory ${1:-build/mingw64}"; exit 2; }
exe=$build/nxrservice.exe
# The desktop's PFX is imported by the 64-bit channel_check.exe whatever the service's bitness:
# its import serves the 32-bit service too, while a 32-bit import in a prefix where 64-bit ones
# were made leaves a key that Wine's Schannel cannot sign with ("Public key signing has failed").
channel_check=$root/build/mingw64/tests/channel_check.exe
prefix=$root/build/wine-driver-tls
noise=$prefix$(wl_log_suffix "$exe").noise
folder_win='C:\nxr tls'
client=$root/build/host/nxr-client
peer=$root/tests/wine_driver/tls_peer.py
policy_key='HKLM\SOFTWARE\Policies\NXR\UsbRedirect'
work=$(mktemp -d)
name=wine-driver-tls
# A client's wait on the service: its handshake, announcement and import all bounded by 5 s or
# 30 s; this bounds the program itself.
client_bound=120

wc_loopback_up "$name"

remove_policy() { wl_wine reg delete "$policy_key" /f >>"$noise" 2>&1; }
finish() {
    remove_policy
    remove_service >/dev/null 2>&1
    wl_prefix_down
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

give_up() {
    summary "$name"
    echo "(stopped early: $1)"
    exit 1
}

for needed in "$exe" "$channel_check"; do
    [ -f "$needed" ] || { echo "FAIL setup: $needed is missing (build the mingw64 and $(basename "$build") presets)"; exit 1; }
done
[ -x "$client" ] || { echo "FAIL setup: $client is missing (build the host preset)"; exit 1; }
for tool in python3 openssl; do
    command -v "$tool" >/dev/null || { echo "FAIL setup: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

# --- certificates -----------------------------------------------------------------------------
# The desktop's set, a client of another CA, and a client of the desktop's CA whose validity
# ended in 2021.
pki=$work/pki
other=$work/other
make_expired() {
    local dir=$work/expired-ca
    mkdir -p "$dir" && : >"$dir/index.txt" && echo 01 >"$dir/serial" || return 1
    cat >"$dir/ca.cnf" <<EOF
[ ca ]
default_ca = test
[ test ]
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = any
x509_extensions = leaf
[ any ]
commonName = supplied
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:expired.example.test
EOF
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/expired.key" \
        -out "$dir/expired.csr" -subj /CN=expired.example.test 2>/dev/null &&
        openssl ca -batch -config "$dir/ca.cnf" -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -in "$dir/expired.csr" \
            -out "$work/expired.pem" -startdate 20200101000000Z -enddate 20210101000000Z -notext >/dev/null 2>&1
}
if bash "$root/scripts/make_test_certificates.sh" "$pki" >/dev/null 2>&1 &&
    bash "$root/scripts/make_test_certificates.sh" "$other" stranger-desktop.example.test stranger.example.test \
        >/dev/null 2>&1 && make_expired; then
    pass "certificates: the desktop's set and another CA's (make_test_certificates.sh), a client certificate that expired on $(openssl x509 -in "$work/expired.pem" -noout -enddate | sed 's/notAfter=//')"
else
    fail "certificates" "make_test_certificates.sh or openssl ca failed"
    give_up "no certificates"
fi
sha256_of() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
sha1_of() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
desktop_sha1=$(sed -n 's/^ServiceCertificate=//p' "$pki/pins.txt")
desktop_sha256=$(sha256_of "$pki/desktop.pem")
client_sha256=$(sha256_of "$pki/client.pem")
ca_sha256=$(sha256_of "$pki/ca.pem")
stranger_sha256=$(sha256_of "$other/client.pem")
expired_sha256=$(sha256_of "$work/expired.pem")
client_pin="sha256=$client_sha256"
issuer_pin="issuer-sha256=$ca_sha256"
# The chains a client presents: its certificate, then its CA's.
cat "$other/client.pem" "$other/ca.pem" >"$work/stranger-chain.pem"
cat "$work/expired.pem" "$pki/ca.pem" >"$work/expired-chain.pem"
# A certificate of the desktop's CA made for Client Authentication only: not a client of this service.
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' \
    >"$work/clientauth.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/clientauth.key" \
    -out "$work/clientauth.csr" -subj /CN=clientauth.example.test 2>/dev/null &&
    openssl x509 -req -in "$work/clientauth.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -out "$work/clientauth.pem" -days 30 -sha256 -extfile "$work/clientauth.ext" 2>/dev/null ||
    fail "certificates" "the Client Authentication certificate"
cat "$work/clientauth.pem" "$pki/ca.pem" >"$work/clientauth-chain.pem"
clientauth_sha256=$(sha256_of "$work/clientauth.pem")
tls_client=(--tls-cert "$pki/client.pem" --tls-key "$pki/client.key" --tls-service-sha256 "$desktop_sha256")

# --- the driver, the desktop's certificate, the service ---------------------------------------
wc_traced_prefix_with_driver
out=$(bash "$root/scripts/import_desktop_pfx.sh" --build "$(dirname "$(dirname "$channel_check")")" "$pki/desktop.pfx" 2>&1)
if [ "$(head -n 1 <<<"$out")" = "imported $desktop_sha1" ]; then
    pass "desktop.pfx imported into LocalMachine\\My by scripts/import_desktop_pfx.sh with the $(wl_pe_bits "$channel_check")-bit channel_check.exe, its key where Wine's Schannel reads it ($desktop_sha1)"
else
    fail "import" "$(tr '\n' '|' <<<"$out")"
    give_up "no desktop certificate"
fi
wc_install_service "$exe" "$folder_win" || give_up "service not running"

# --- helpers ------------------------------------------------------------------------------------
# reg_value NAME TYPE DATA: writes one policy value; a check only when it fails.
reg_value() {
    wl_wine reg add "$policy_key" /v "$1" /t "$2" /d "$3" /f >>"$noise" 2>&1 ||
        { fail "reg add $1" "reg failed (see $noise)"; return 1; }
}
reg_delete() { wl_wine reg delete "$policy_key" /v "$1" /f >>"$noise" 2>&1; }
# event_count LEVEL INSERT: how many inserts traced at LEVEL (trace, warn, err) are INSERT (a
# quote in it is \" as Wine's trace writes it), or start with it when INSERT ends with "*".
event_count() {
    local insert=$2
    if [[ $insert == *'*' ]]; then
        grep -cF "$1:eventlog:ReportEventW L\"${insert%\*}" "$noise"
    else
        grep -cF "$1:eventlog:ReportEventW L\"$insert\"" "$noise"
    fi
}
# events_reach LEVEL INSERT COUNT: at least COUNT such inserts traced.
events_reach() { [ "$(event_count "$1" "$2")" -ge "$3" ]; }
# reset_driver PORT: records cleared; the next plug-in gets PORT.
reset_driver() { wd_ctl reset >/dev/null && wd_ctl set "port=$1" >/dev/null; }
plug_ins() { wd_ctl get plug_ins; }
# A status query only reads: it may run once more when it printed nothing (wl_test_program).
service_status() { wl_test_program "$folder_win\\nxrservice.exe" status "$@"; }
one_line() { tr '\n' '|' <"$1" | tail -c "${2:-600}"; }
# peer_port FILE: the local port tls_peer.py reported.
peer_port() { sed -n 's/^local port //p' "$1" | head -n 1; }
file_has() { grep -q -- "$2" "$1" 2>/dev/null; }
# closed_after FILE: the seconds tls_peer.py waited for the close, or nothing.
closed_after() { sed -n 's/^closed after \([0-9.]*\) s$/\1/p' "$1"; }
# in_range VALUE LOW HIGH: LOW <= VALUE < HIGH (decimals).
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v < hi) }'; }
tls_subject='\"CN=client.example.test\"'
connection_insert="$tls_subject, sha256=$client_sha256"

# The three values written, RequireEncryption last (below): until it is 1 the others are not read.
if ! { reg_value ServiceCertificate REG_SZ "$desktop_sha1" && reg_value ClientCertificates REG_MULTI_SZ "$client_pin"; }; then
    give_up "no policy"
fi

# --- a plain client straddling the change: half its announcement before, the rest after -----------
# Its connection admitted plain; the service reading its announcement when RequireEncryption
# becomes 1 and the change has been applied (event 5001: no live device, so its inserts are
# "0" and "0"); the rest then comes within the announcement's 5 s. Judged again before any
# device is imported: closed with nothing sent to it, nothing plugged in, event 2000.
# service_read_all PEER_PORT: the service's end of the connection from PEER_PORT holds nothing
# unread (its receive queue in /proc/net/tcp).
service_read_all() {
    local local_hex remote_hex _sl local_address remote state queues _rest
    local_hex=$(printf '%04X' "$WL_PORT")
    remote_hex=$(printf '%04X' "$1")
    while read -r _sl local_address remote state queues _rest; do
        if [ "$state" = 01 ] && [ "${local_address##*:}" = "$local_hex" ] && [ "${remote##*:}" = "$remote_hex" ]; then
            [ "$((16#${queues#*:}))" = 0 ]
            return
        fi
    done </proc/net/tcp
    return 1
}
# applied_count: the inserts "0" traced, two for each event 5001 while no device is live.
applied_count() { event_count trace 0; }
if ! reset_driver 19; then
    fail "straddling plain client" "the driver could not be reset"
else
    straddle_out=$work/straddle.out
    go=$work/straddle.go
    before=$(event_count warn "a plain connection while TLS is required after a policy change")
    applied_before=$(applied_count)
    timeout 60 python3 "$peer" straddle "$WL_PORT" "$go" >"$straddle_out" 2>&1 &
    straddle_pid=$!
    if wl_until 20 file_has "$straddle_out" '^header sent' &&
        wl_until 20 service_read_all "$(peer_port "$straddle_out")"; then
        reg_value RequireEncryption REG_DWORD 1
        wl_until 20 events_reach trace 0 $((applied_before + 2)) ||
            fail "straddling plain client" "no event 5001 after reg add (see $noise)"
    else
        fail "straddling plain client" "the service did not read the header: $(one_line "$straddle_out")"
    fi
    touch "$go"
    wait "$straddle_pid"
    address="127.0.0.1:$(peer_port "$straddle_out")"
    go_after=$(sed -n 's/^go after \([0-9.]*\) s$/\1/p' "$straddle_out")
    if in_range "$go_after" 0 5 && file_has "$straddle_out" '^rest sent' && file_has "$straddle_out" '^received 0 bytes' &&
        in_range "$(closed_after "$straddle_out")" 0 4.5 && [ "$(plug_ins)" = 0 ] &&
        wl_until 20 events_reach warn "a plain connection while TLS is required after a policy change" $((before + 1)) &&
        events_reach warn "$address" 1; then
        pass "a plain client straddling RequireEncryption 1 (the rest of its announcement $go_after s after its header, the change applied between): closed after $(closed_after "$straddle_out") s with nothing sent to it, nothing plugged in; event 2000 for $address \"a plain connection while TLS is required after a policy change\""
    else
        fail "straddling plain client" "plug-ins $(plug_ins); events $(event_count warn "a plain connection while TLS is required after a policy change"): $(one_line "$straddle_out")"
    fi
    # Plain again for the checks below, once applied.
    applied_before=$(applied_count)
    reg_delete RequireEncryption
    wl_until 20 events_reach trace 0 $((applied_before + 2)) || fail "RequireEncryption removed" "no event 5001 (see $noise)"
fi

# --- a plain device live when TLS becomes required ------------------------------------------------
if ! reset_driver 12; then
    fail "plain device, policy change" "the driver could not be reset"
else
    client_out=$work/plain-live.out
    timeout "$client_bound" "$client" --bus-id 4-1 --bus 4 --device 1 >"$client_out" 2>&1 &
    client_pid=$!
    run_desktop external 4 1 1234 5678
    changes_before=$(event_count warn "after a policy change")
    reg_value RequireEncryption REG_DWORD 1
    changed=$SECONDS
    # The change applies to live devices within a second; the bound is wide for a loaded machine.
    unplugged=$(wd_ctl wait 20000 unplugs=1)
    took=$((SECONDS - changed))
    wait "$client_pid"
    status=$?
    if [ -n "$unplugged" ] && [ "$status" = 0 ] && grep -qxF "<- the service closed the connection" "$client_out" &&
        grep -q '; plain$' "$client_out"; then
        pass "TLS required under a live plain device: unplugged within $took s of reg add, the client's connection closed ($(tail -n 1 "$client_out"))"
    else
        fail "plain device, policy change" "after $took s: ${unplugged:-no unplug}; client exit $status: $(one_line "$client_out")"
    fi
    run_desktop external-left 12
    policy_change_events() {
        events_reach warn "after a policy change" $((changes_before + 1)) &&
            events_reach warn "a plain connection while TLS is required" 1 && events_reach trace "refused" 1
    }
    if wl_until 20 policy_change_events; then
        pass "events: 4000 \"after a policy change\", \"a plain connection while TLS is required\"; 3001 \"refused\""
    else
        fail "policy change events" "$(grep -E 'eventlog' "$noise" | tail -n 12 | tr '\n' '|')"
    fi
fi

# --- a plain client under RequireEncryption -------------------------------------------------------
if ! reset_driver 13; then
    fail "plain client refused" "the driver could not be reset"
else
    client_out=$work/plain.out
    before=$(event_count warn "no TLS handshake")
    timeout "$client_bound" "$client" --bus-id 4-2 --bus 4 --device 2 >"$client_out" 2>&1
    status=$?
    # What the plain client reads is the service's ClientHello: a record header 16 03 ..., where a
    # request belongs, and nothing else; it says so and exits 3 (refused).
    if [ "$status" = 3 ] && grep -qxF "error: the service requires TLS: use --tls-cert and --tls-key" "$client_out" &&
        ! grep -q "^<- device-list request" "$client_out" && [ "$(plug_ins)" = 0 ]; then
        pass "a plain client under RequireEncryption: it gets the service's ClientHello (16 03: \"the service requires TLS\", exit 3), no device-list request, nothing plugged in"
    else
        fail "plain client refused" "exit $status, plug-ins $(plug_ins): $(one_line "$client_out")"
    fi
    if wl_until 20 events_reach warn "no TLS handshake" $((before + 1)); then
        pass "event 2000 for it: \"no TLS handshake\""
    else
        fail "plain client event" "no warn insert \"no TLS handshake\" (see $noise)"
    fi
fi

# --- the whole data path over TLS ----------------------------------------------------------------
# tls_device PORT BUS DEVICE WHAT NXR_CLIENT_OPTIONS...: nxr-client's device over TLS plugged in,
# used by desktop.exe, shown by status, then nxr-client interrupted and the device unplugged.
tls_device() {
    local port=$1 bus=$2 dev=$3 what=$4 client_out status text json plugged_before ended_before
    shift 4
    if ! reset_driver "$port"; then
        fail "$what" "the driver could not be reset"
        return 1
    fi
    client_out=$work/tls-$port.out
    plugged_before=$(event_count trace "$connection_insert")
    ended_before=$(event_count trace "the client ended")
    timeout "$client_bound" "$client" --bus-id "$bus-$dev" --bus "$bus" --device "$dev" --vendor abcd --product 0123 \
        --tls-cert "$pki/client.pem" --tls-key "$pki/client.key" "$@" >"$client_out" 2>&1 &
    client_pid=$!
    run_desktop external "$bus" "$dev" abcd 0123
    text=$(service_status)
    json=$(service_status --json)
    if grep -q "^\"$bus-$dev\" from 127\.0\.0\.1:[0-9]*: abcd:0123, " <<<"$text" &&
        grep -qxF "    TLS 1.2, AES-256-GCM, client \"CN=client.example.test\", sha256=$client_sha256" <<<"$text"; then
        pass "$what: nxrservice status shows the device's channel: $(grep -F '    TLS' <<<"$text" | sed 's/^ *//')"
    else
        fail "$what: status" "$(tr '\n' '|' <<<"$text")"
    fi
    if grep -qF "\"bus_id\":\"$bus-$dev\"" <<<"$json" &&
        grep -qF "\"channel\":{\"protocol\":\"TLS 1.2\",\"cipher\":\"AES-256-GCM\",\"client_subject\":\"CN=client.example.test\",\"client_sha256\":\"$client_sha256\"}" <<<"$json"; then
        pass "$what: nxrservice status --json: channel protocol, cipher, client_subject, client_sha256"
    else
        fail "$what: status --json" "$json"
    fi
    if wl_until 20 events_reach trace "$connection_insert" $((plugged_before + 1)); then
        pass "$what: event 3000 ends with the client's certificate: $connection_insert"
    else
        fail "$what: event 3000" "no trace insert $connection_insert (see $noise)"
    fi
    kill -INT "$client_pid" 2>/dev/null
    wait "$client_pid"
    status=$?
    if [ "$status" = 0 ] && grep -q "^secured: TLS 1.2, .*, service CN=desktop.example.test, sha256=$desktop_sha256$" "$client_out" &&
        grep -q "^summary: interrupted by the user; .*; TLS 1.2, .*, service CN=desktop.example.test, sha256=$desktop_sha256$" \
            "$client_out"; then
        pass "$what: nxr-client interrupted, exit 0: $(tail -n 1 "$client_out")"
    else
        fail "$what: nxr-client" "exit $status: $(one_line "$client_out")"
    fi
    run_desktop external-left "$port"
    if wl_until 20 events_reach trace "the client ended" $((ended_before + 1)) &&
        events_reach trace "$connection_insert" $((plugged_before + 2)); then
        pass "$what: event 3001 \"the client ended\", with the client's certificate"
    else
        fail "$what: event 3001" "not traced (see $noise)"
    fi
}

tls_device 14 5 1 "TLS, the desktop pinned by its SHA-256" --tls-service-sha256 "$desktop_sha256"

# The same through a relay that shows the TLS records each way: nxr-client interrupted sends an
# alert (its close_notify: TLS 1.2 shows an alert's type, not its contents), and the service
# answers with its own.
records_out=$work/records.out
records_port=9600
timeout 300 python3 "$peer" records "$records_port" "$WL_PORT" >"$records_out" 2>&1 &
records_pid=$!
if ! wl_until 20 file_has "$records_out" '^listening'; then
    fail "record relay" "not listening: $(one_line "$records_out")"
else
    tls_device 15 5 2 "TLS, the desktop's CA and name" --port "$records_port" --tls-ca "$pki/ca.pem" \
        --tls-service-name desktop.example.test
    wl_until 30 file_has "$records_out" '^service> end'
    # The records after the last application data the client sent.
    after=$(awk '/^client> 23 / { n = NR } { line[NR] = $0 } END { for (i = n + 1; i <= NR; i++) print line[i] }' \
        "$records_out" | grep -E '^(client|service)> (21 |end)')
    first_client=$(grep -m 1 '^client> ' <<<"$after")
    if [[ $first_client == "client> 21 "* ]] && grep -q '^service> 21 ' <<<"$after" &&
        grep -q '^client> end' <<<"$after"; then
        pass "close_notify: the interrupted client's last record is an alert, then its end; the service answers with an alert ($(tr '\n' ',' <<<"$after"))"
    else
        fail "close_notify" "the records at the end: $(tail -n 8 "$records_out" | tr '\n' '|')"
    fi
fi
kill "$records_pid" 2>/dev/null
wait "$records_pid" 2>/dev/null

# --- clients that are not accepted ---------------------------------------------------------------
# refused_client WHAT PINS REASON CERT KEY: with ClientCertificates=PINS, nxr-client presenting
# CERT (and its chain) is refused: the channel closed, nothing plugged in, event 2000 with REASON;
# the client says it was refused (with the service's alert, if it sent one) and exits 3.
refused_client() {
    local what=$1 pins=$2 reason=$3 cert=$4 key=$5 client_out status before
    reg_value ClientCertificates REG_MULTI_SZ "$pins" || return 1
    reset_driver 16 || { fail "$what" "the driver could not be reset"; return 1; }
    client_out=$work/refused.out
    before=$(event_count warn "$reason")
    timeout "$client_bound" "$client" --bus-id 6-1 --bus 6 --device 1 --tls-cert "$cert" --tls-key "$key" \
        --tls-service-sha256 "$desktop_sha256" >"$client_out" 2>&1
    status=$?
    if [ "$status" = 3 ] && grep -q "^error: the service .*; the desktop's event 2000 names the reason$" "$client_out" &&
        ! grep -q "^<- device-list request" "$client_out" && grep -q '; 0 bytes received,' "$client_out" &&
        [ "$(plug_ins)" = 0 ] && wl_until 20 events_reach warn "$reason" $((before + 1)); then
        pass "$what: refused before any data (no device-list request, nothing plugged in); event 2000 \"${reason%\*}...\" (client: exit $status, $(grep -m 1 '^error' "$client_out"))"
    else
        fail "$what" "exit $status, plug-ins $(plug_ins); events $(event_count warn "$reason"): $(one_line "$client_out")"
    fi
}
refused_client "a wrong pin" "sha256=$stranger_sha256" \
    "the certificate is not accepted (not pinned): sha256=$client_sha256, subject $tls_subject" \
    "$pki/client.pem" "$pki/client.key"
refused_client "a client of another CA" "$issuer_pin" \
    "the certificate is not accepted (not pinned): sha256=$stranger_sha256, subject \\\"CN=stranger.example.test\\\"" \
    "$work/stranger-chain.pem" "$other/client.key"
refused_client "an expired client certificate" "$issuer_pin" \
    "the certificate is not accepted (not valid now): sha256=$expired_sha256, subject \\\"CN=expired.example.test\\\"" \
    "$work/expired-chain.pem" "$work/expired.key"
refused_client "a certificate of the pinned CA for Client Authentication only" "$issuer_pin" \
    "the certificate is not accepted (not for this service: no Server Authentication usage): sha256=$clientauth_sha256, subject \\\"CN=clientauth.example.test\\\"" \
    "$work/clientauth-chain.pem" "$work/clientauth.key"

# A peer with no certificate: a TLS server on anonymous suites alone, which the service's
# ClientHello does not offer; the handshake fails before any certificate is judged.
if reset_driver 16; then
    peer_out=$work/no-certificate.out
    before=$(event_count warn "the TLS handshake failed")
    timeout 60 python3 "$peer" no-certificate "$WL_PORT" >"$peer_out" 2>&1
    address="127.0.0.1:$(peer_port "$peer_out")"
    if file_has "$peer_out" '^closed after' && [ "$(plug_ins)" = 0 ] &&
        wl_until 20 events_reach warn "the TLS handshake failed" $((before + 1)) && events_reach warn "$address" 1; then
        pass "a peer with no certificate (anonymous suites only): closed, nothing plugged in; event 2000 for $address \"the TLS handshake failed\" ($(grep '^handshake' "$peer_out"))"
    else
        fail "no certificate" "plug-ins $(plug_ins): $(one_line "$peer_out")"
    fi
else
    fail "no certificate" "the driver could not be reset"
fi
reg_value ClientCertificates REG_MULTI_SZ "$client_pin"

# --- garbage and a stall in the handshake, while a TLS client is served ---------------------------
if ! reset_driver 17; then
    fail "stall" "the driver could not be reset"
else
    stall_out=$work/stall.out
    garbage_out=$work/garbage.out
    client_out=$work/beside.out
    before=$(event_count warn "no TLS handshake")
    timeout 60 python3 "$peer" stall "$WL_PORT" >"$stall_out" 2>&1 &
    stall_pid=$!
    wl_until 20 file_has "$stall_out" '^hello' || fail "stall" "no ClientHello: $(one_line "$stall_out")"
    timeout 60 python3 "$peer" garbage "$WL_PORT" >"$garbage_out" 2>&1 &
    garbage_pid=$!
    timeout "$client_bound" "$client" --bus-id 7-1 --bus 7 --device 1 "${tls_client[@]}" >"$client_out" 2>&1 &
    client_pid=$!
    # The TLS client's device plugged in while the stalled peer still waits for its close.
    wd_ctl wait 20000 plug_ins=1 >/dev/null
    plugged=$(plug_ins)
    stall_open=yes
    file_has "$stall_out" '^closed' && stall_open=no
    wait "$garbage_pid"
    wait "$stall_pid"
    stalled=$(closed_after "$stall_out")
    garbage=$(closed_after "$garbage_out")
    if [ "$plugged" = 1 ] && [ "$stall_open" = yes ]; then
        pass "a TLS client is served while a peer stalls in its handshake: its device plugged in, the stalled connection still open"
    else
        fail "served beside a stall" "plug-ins $plugged, stall still open: $stall_open: $(one_line "$client_out" 300)"
    fi
    if in_range "$stalled" 4.5 12 && file_has "$stall_out" 'record type 22'; then
        pass "a stall after the ClientHello: closed after $stalled s (the handshake's deadline is 5 s)"
    else
        fail "stall" "$(one_line "$stall_out")"
    fi
    if in_range "$garbage" 0 4.5 && file_has "$garbage_out" 'record type 22'; then
        pass "an HTTP request instead of a ServerHello: closed after $garbage s, at its first record header, before the deadline"
    else
        fail "garbage" "$(one_line "$garbage_out")"
    fi
    stall_address="127.0.0.1:$(peer_port "$stall_out")"
    garbage_address="127.0.0.1:$(peer_port "$garbage_out")"
    garbage_events() {
        events_reach warn "no TLS handshake" $((before + 2)) && events_reach warn "$stall_address" 1 &&
            events_reach warn "$garbage_address" 1
    }
    if wl_until 20 garbage_events; then
        pass "event 2000 \"no TLS handshake\" for each: $stall_address, $garbage_address"
    else
        fail "stall and garbage events" "$(event_count warn "no TLS handshake") \"no TLS handshake\", $before before"
    fi
    kill -INT "$client_pid" 2>/dev/null
    wait "$client_pid"
    run_desktop external-left 17
fi

# --- the channel as administrators see it ------------------------------------------------------------
# With TLS required: `nxrservice status` and `--json` name RequireEncryption, the desktop's
# certificate (subject, SHA-1 and SHA-256, valid until, found with its key) and the pins; the
# service started again under that policy says the same in event 1000's inserts.
reg_value ClientCertificates REG_MULTI_SZ "$client_pin"
desktop_until=$(date -u -d "$(openssl x509 -in "$pki/desktop.pem" -noout -enddate | sed 's/notAfter=//')" '+%Y-%m-%d %H:%M:%S UTC')
certificate_words="sha1=$desktop_sha1, \"CN=desktop.example.test\", sha256=$desktop_sha256, valid until $desktop_until, found with its private key"
text=$(service_status)
json=$(service_status --json)
if grep -qxF "policy: RequireEncryption 1 (TLS on every connection)" <<<"$text" &&
    grep -qxF "    ServiceCertificate $certificate_words" <<<"$text" &&
    grep -qxF "    ClientCertificates 1 certificate pin, 0 issuer pins" <<<"$text" &&
    ! grep -qF "the desktop's certificate" <<<"$text"; then
    pass "nxrservice status with TLS required: RequireEncryption 1, ServiceCertificate $certificate_words, 1 pin"
else
    fail "status with TLS required" "$(tr '\n' '|' <<<"$text")"
fi
if grep -qF '"require_encryption":{"state":"set","value":1,"problem":null}' <<<"$json" &&
    grep -qF "\"sha1\":\"$desktop_sha1\",\"lookup\":\"found\",\"subject\":\"CN=desktop.example.test\",\"sha256\":\"$desktop_sha256\"" <<<"$json" &&
    grep -qF "\"valid_until\":\"$(date -u -d "${desktop_until% UTC}" '+%Y-%m-%dT%H:%M:%SZ')\",\"condition\":\"usable\"" <<<"$json" &&
    grep -qF '"client_certificates":{"state":"set","certificate_pins":1,"issuer_pins":0,"problem":null}' <<<"$json"; then
    pass "nxrservice status --json with TLS required: require_encryption 1, service_certificate found and usable, client_certificates 1"
else
    fail "status --json with TLS required" "$json"
fi
wl_wine sc stop "$WL_SERVICE" >>"$noise"
wait_service_state STOPPED 60 || fail "restart" "not STOPPED within 60 s"
started_before=$(event_count trace "1 (TLS on every connection)")
wl_wine sc start "$WL_SERVICE" >>"$noise"
if wait_service_state RUNNING 60 && wl_until 60 wl_port_listening "$WL_PORT"; then
    started_events() {
        events_reach trace "1 (TLS on every connection)" $((started_before + 1)) &&
            events_reach trace "${certificate_words//\"/\\\"}" 1 &&
            events_reach trace "1 certificate pin, 0 issuer pins" 1 &&
            events_reach trace "not set (16, the default)" 1
    }
    if wl_until 20 started_events; then
        pass "restarted with TLS required: event 1000 names RequireEncryption 1, the desktop's certificate and the pin"
    else
        fail "event 1000 with TLS required" "$(grep -F 'trace:eventlog' "$noise" | tail -n 8 | tr '\n' '|')"
    fi
else
    fail "restart" "the service does not run again"
    give_up "service not running"
fi

# --- no usable ServiceCertificate --------------------------------------------------------------------
# unusable_certificate WHAT PROBLEM CHANGE...: with RequireEncryption=1, once the command CHANGE
# has made ServiceCertificate unusable, a TLS client and a plain one are both refused; event
# 5000 names the value and PROBLEM (written at the change: the service reads it at once).
unusable_certificate() {
    local what=$1 problem=$2 tls_out=$work/unusable-tls.out plain_out=$work/unusable-plain.out tls_status plain_status
    local refusals_before unusable_before
    shift 2
    refusals_before=$(event_count warn "$refusal")
    unusable_before=$(event_count err "$problem")
    "$@"
    reset_driver 18 || { fail "$what" "the driver could not be reset"; return 1; }
    timeout "$client_bound" "$client" --bus-id 8-1 --bus 8 --device 1 "${tls_client[@]}" >"$tls_out" 2>&1
    tls_status=$?
    timeout "$client_bound" "$client" --bus-id 8-2 --bus 8 --device 2 >"$plain_out" 2>&1
    plain_status=$?
    # Each client is closed before a device-list request: refused (exit 3).
    if [ "$tls_status" = 3 ] && grep -q '; TLS not established$' "$tls_out" && [ "$plain_status" = 3 ] &&
        grep -q '; 0 bytes received,' "$plain_out" && ! grep -q "^<- device-list request" "$plain_out" &&
        [ "$(plug_ins)" = 0 ]; then
        pass "$what: a TLS client and a plain one refused (exit 3), nothing plugged in, nothing sent to the plain one"
    else
        fail "$what" "TLS client exit $tls_status: $(one_line "$tls_out" 300) / plain client exit $plain_status: $(one_line "$plain_out" 300)"
    fi
    unusable_events() {
        events_reach warn "$refusal" $((refusals_before + 2)) &&
            events_reach err "ServiceCertificate" 1 && events_reach err "$problem" $((unusable_before + 1))
    }
    if wl_until 20 unusable_events; then
        pass "$what: event 2000 \"$refusal\" for each client; event 5000 \"ServiceCertificate\", \"$problem\""
    else
        fail "$what: events" "$(grep -E 'eventlog.*ServiceCertificate|err:eventlog' "$noise" | tail -n 6 | tr '\n' '|')"
    fi
}
refusal="ServiceCertificate cannot be used: TLS is required, nothing is served plain"
unusable_certificate "ServiceCertificate absent" "it is missing while RequireEncryption is 1" \
    reg_delete ServiceCertificate
# The client's certificate: never in the desktop's store.
unusable_certificate "ServiceCertificate naming no certificate of LocalMachine\\My" \
    "the certificate is not in the local machine's Personal store" \
    reg_value ServiceCertificate REG_SZ "$(sha1_of "$pki/client.pem")"
remove_policy

# --- the end -------------------------------------------------------------------------------------
wc_stop_service_and_check_driver

summary "$name"
[ "$failed" = 0 ]
