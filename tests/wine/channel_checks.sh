#!/usr/bin/env bash
# The secure channel on the real platform: Wine's Schannel and certificate stores, with
# tests/wine/channel_check.cpp as the service's side and `openssl s_server -Verify 1 -rev` as
# the client program's (the TLS server, asking for the desktop's certificate, sending every
# line back reversed). Certificates come from scripts/make_test_certificates.sh. Checks: the
# desktop's PFX imported into LocalMachine\My the way Wine's Schannel can use it, the service
# certificate found (or not found, or without its key), the handshake with both certificates,
# the client's chain facts and the verdict for an issuer pin and a certificate pin, what was
# negotiated, data both ways byte for byte, the client's close_notify as a clean end, a
# client from another CA refused with an alert (access_denied where Schannel makes one, else a
# close_notify) and nothing else, a client that offers only AES-CBC or only static RSA refused,
# and a certificate of the pinned CA for Client Authentication only refused by an issuer pin and
# accepted by one whose eku= names that usage.
#
# Use: tests/wine/channel_checks.sh [BUILD_DIR]   (default: build/mingw64)
# Prints PASS or FAIL with a reason for each check; exits non-zero when any check failed.
# The prefix is build/wine-prefix-channel; Wine's messages go to build/logs/wine-channel.noise.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# A network of its own, so that the port below is this run's alone.
if [ -z "${NXR_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    NXR_OWN_NETNS=1 exec unshare -n bash "${BASH_SOURCE[0]}" "$@"
fi
port=4433
if [ "${NXR_OWN_NETNS:-}" = 1 ] && ip link set lo up; then
    :
else
    port=$((20000 + RANDOM % 20000))
fi
# shellcheck source=../../scripts/wine_lib.sh
source "$root/scripts/wine_lib.sh"

build=$(cd "${1:-$root/build/mingw64}" && pwd) || exit 2
tool=$build/tests/channel_check.exe
prefix=${NXR_WINE_PREFIX:-$root/build/wine-prefix-channel}
noise=$root/build/logs/wine-channel$(wl_log_suffix "$tool").noise
work=$(mktemp -d)
server_pid=

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
    fi
}
finish() {
    stop_server
    wl_prefix_down
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

[ -f "$tool" ] || { echo "FAIL setup: $tool is missing (build the mingw64 preset)"; exit 1; }
command -v openssl >/dev/null || { echo "FAIL setup: no openssl tool (scripts/setup.sh installs it)"; exit 1; }

rm -f "$noise"
wl_prefix_up "$prefix" "$noise" || { echo "FAIL prefix: could not initialise $prefix (see $noise)"; exit 1; }

# The desktop's set, and a client of another CA.
bash "$root/scripts/make_test_certificates.sh" "$work/pki" >/dev/null 2>&1 &&
    bash "$root/scripts/make_test_certificates.sh" "$work/other" stranger-desktop.example.test \
        stranger.example.test >/dev/null 2>&1 ||
    { echo "FAIL setup: make_test_certificates.sh"; exit 1; }
desktop_sha1=$(sed -n 's/^ServiceCertificate=//p' "$work/pki/pins.txt")
client_pin=$(sed -n 's/^ClientCertificates: \(sha256=.*\)/\1/p' "$work/pki/pins.txt")
issuer_pin=$(sed -n 's/^ClientCertificates: \(issuer-sha256=.*\)/\1/p' "$work/pki/pins.txt")
sha256_of() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
sha1_of() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
openssl x509 -in "$work/pki/ca.pem" -outform der -out "$work/pki/ca.der"
windows() { printf 'Z:%s' "$1"; }

# --- the desktop's certificate in LocalMachine\My, its key where Schannel reads it ---------
# The imports change the stores before they print, and are not run again; lookup only reads, and
# connect prints the lookup's line before it connects: both run once more when they printed
# nothing (wl_test_program).
# The documented command (the user key set's earlier containers forgotten, then this build's
# channel_check.exe import).
out=$(bash "$root/scripts/import_desktop_pfx.sh" --build "$build" "$work/pki/desktop.pfx" 2>&1)
if [ "$(head -n 1 <<<"$out")" = "imported $desktop_sha1" ] && [ "$(tail -n +2 <<<"$out")" = "ServiceCertificate=$desktop_sha1" ]; then
    pass "import: desktop.pfx into LocalMachine\\My by scripts/import_desktop_pfx.sh, its key in a container of its own ($desktop_sha1)"
else
    fail "import" "$(tr '\n' '|' <<<"$out")"
fi
wl_wine "$tool" import-certificate "$(windows "$work/pki/ca.der")" >/dev/null
for c in "found:$desktop_sha1:found" "not found:$(sha1_of "$work/pki/client.pem"):not in the local machine's Personal store" \
    "without its key:$(sha1_of "$work/pki/ca.pem"):without its private key"; do
    IFS=: read -r what sha1 expected <<<"$c"
    out=$(wl_test_program "$tool" lookup "$sha1")
    if [ "$out" = "lookup: $expected" ]; then
        pass "service certificate $what: $expected"
    else
        fail "service certificate $what" "$out"
    fi
done

# run_server CERT KEY: openssl s_server for one connection, its output in $work/server.out.
run_server() {
    stop_server
    timeout 120 openssl s_server -accept "127.0.0.1:$port" -cert "$1" -key "$2" -CAfile "$work/pki/ca.pem" \
        -Verify 1 -rev -naccept 1 -msg </dev/null >"$work/server.out" 2>&1 &
    server_pid=$!
    wl_until 20 wl_port_listening "$port" || fail "s_server" "not listening on $port: $(tail -n 3 "$work/server.out")"
}
# The records the server received after the handshake's Finished, as -msg names them.
received_after_handshake() {
    sed -n '/^<<< .*Finished/,$p' "$work/server.out" | grep '^<<<' | tail -n +2 | grep -v RecordHeader
}

# --- accepted by the issuer pin, then by the certificate pin --------------------------------
client_sha256=$(sha256_of "$work/pki/client.pem")
ca_sha256=$(sha256_of "$work/pki/ca.pem")
for pin in "$issuer_pin" "$client_pin"; do
    run_server "$work/pki/client.pem" "$work/pki/client.key"
    out=$(wl_test_program "$tool" connect "$port" "$desktop_sha1" "$pin")
    status=$?
    wait "$server_pid" 2>/dev/null
    server_pid=
    label="connect, pinned by ${pin%%=*}"
    if [ "$status" = 0 ] && grep -qx 'handshake: open' <<<"$out" && grep -q '^verdict: accepted (pin 0)' <<<"$out"; then
        pass "$label: handshake with both certificates, the client accepted"
    else
        fail "$label" "exit $status; $(tr '\n' ';' <<<"$out")"
        continue
    fi
    [ "$pin" = "$issuer_pin" ] || continue
    if grep -qx "chain 0: sha256=$client_sha256 verified=1 subject=CN=client.example.test" <<<"$out" &&
        grep -qx "chain 1: sha256=$ca_sha256 verified=1 subject=CN=NXR Test CA" <<<"$out"; then
        pass "$label: the chain's facts (the CA in no store of the machine): $(grep -c '^chain' <<<"$out") certificates, signatures verified"
    else
        fail "$label: chain facts" "$(grep '^chain' <<<"$out" | tr '\n' ';')"
    fi
    if grep -q '^Peer certificate: CN = desktop.example.test' "$work/server.out"; then
        pass "$label: the desktop presented its certificate to the client"
    else
        fail "$label: the desktop's certificate" "$(grep -i 'peer cert\|verify' "$work/server.out" | head -n 3 | tr '\n' ';')"
    fi
    negotiated=$(sed -n 's/^negotiated: //p' <<<"$out")
    if [ "$negotiated" = "TLS 1.2, AES-256-GCM" ]; then
        pass "$label: negotiated $negotiated (the server's suite: $(sed -n 's/^Ciphersuite: //p;s/^Shared ciphers.*//' "$work/server.out" | head -n 1))"
    else
        fail "$label: negotiated" "$negotiated"
    fi
    if [ "$(grep -c 'reversed, byte for byte' <<<"$out")" = 2 ]; then
        pass "$label: data both ways byte for byte (a line, then a line of 6000 bytes)"
    else
        fail "$label: data" "$(grep '^echo' <<<"$out" | tr '\n' ';')"
    fi
    if grep -qx "end: the peer's close_notify, a clean end" <<<"$out"; then
        pass "$label: the client's close_notify ends the channel cleanly"
    else
        fail "$label: end" "$(grep '^end' <<<"$out")"
    fi
done

# --- a client of another CA: an alert (access_denied where Schannel makes one) and nothing else
run_server "$work/other/client.pem" "$work/other/client.key"
out=$(wl_test_program "$tool" connect "$port" "$desktop_sha1" "$issuer_pin")
wait "$server_pid" 2>/dev/null
server_pid=
after=$(received_after_handshake)
if grep -qx "handshake: the client's certificate was refused" <<<"$out" && grep -qx 'verdict: not pinned (pin -1)' <<<"$out"; then
    pass "refused: a client of another CA is not pinned"
else
    fail "refused" "$(tr '\n' ';' <<<"$out")"
fi
case "$after" in
"<<< TLS 1.2, Alert [length 0002], fatal access_denied")
    pass "refused: after the handshake the client received access_denied and nothing else" ;;
"<<< TLS 1.2, Alert [length 0002], warning close_notify")
    pass "refused: after the handshake the client received a close_notify and nothing else (this Schannel makes no access_denied)" ;;
*) fail "refused: what the client received" "$(tr '\n' ';' <<<"$after")" ;;
esac

# --- a client that offers only AES-CBC, or only static RSA: refused, at the ClientHello or after
# (the algorithm list names ECDHE and AES, not the mode; which of the two this Schannel does is
# reported)
for c in "AES-CBC:client:ECDHE+AES128+SHA256:ECDHE+AES+SHA1" "static RSA:desktop:AES128-SHA:AES128-GCM-SHA256:AES256-SHA"; do
    IFS=: read -r what who ciphers <<<"$c"
    stop_server
    key=$work/pki/$who.key
    # The only RSA certificate at hand is the desktop's, made for Client Authentication: an issuer
    # pin refuses it by its usage before the suite is looked at, so it is pinned by its own SHA-256.
    pin=$issuer_pin
    [ "$who" = desktop ] && key=$work/pki/desktop.pem && pin="sha256=$(sha256_of "$work/pki/desktop.pem")"
    timeout 120 openssl s_server -accept "127.0.0.1:$port" -cert "$work/pki/$who.pem" -key "$key" \
        -CAfile "$work/pki/ca.pem" -Verify 1 -rev -naccept 1 -msg -cipher "$ciphers" \
        </dev/null >"$work/server.out" 2>&1 &
    server_pid=$!
    wl_until 20 wl_port_listening "$port" || fail "s_server" "not listening on $port"
    out=$(wl_wine "$tool" connect "$port" "$desktop_sha1" "$pin")
    wait "$server_pid" 2>/dev/null
    server_pid=
    suite=$(sed -n 's/^ *Cipher *: //p;s/^Ciphersuite: //p' "$work/server.out" | head -n 1)
    if grep -qx 'handshake: a cipher suite other than ECDHE with AES-GCM was negotiated' <<<"$out"; then
        pass "$what only: negotiated ($suite) and refused after the handshake"
    elif grep -qx 'handshake: the TLS handshake failed' <<<"$out"; then
        pass "$what only: no handshake (no suite in common with what this Schannel offered)"
    else
        fail "$what only" "$(tr '\n' ';' <<<"$out") suite ${suite:-?}"
    fi
done

# An issuer pin means this service's clients: a certificate of the pinned CA made for Client
# Authentication only is refused by the rule it fails, and accepted where the pin names that usage.
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' \
    >"$work/clientauth.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/clientauth.key" \
    -out "$work/clientauth.csr" -subj "/CN=clientauth.example.test" 2>/dev/null &&
    openssl x509 -req -in "$work/clientauth.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" -CAcreateserial \
        -out "$work/clientauth.pem" -days 30 -sha256 -extfile "$work/clientauth.ext" 2>/dev/null ||
    fail "setup" "the Client Authentication certificate"
for c in "$issuer_pin|verdict: not for this service: no Server Authentication usage (pin 0)|handshake: the client's certificate was refused" \
    "$issuer_pin eku=1.3.6.1.5.5.7.3.2|verdict: accepted (pin 0)|handshake: open"; do
    IFS='|' read -r pin verdict handshake <<<"$c"
    run_server "$work/clientauth.pem" "$work/clientauth.key"
    out=$(wl_wine "$tool" connect "$port" "$desktop_sha1" "$pin")
    wait "$server_pid" 2>/dev/null
    server_pid=
    if grep -qx "$handshake" <<<"$out" && grep -qxF "$verdict" <<<"$out"; then
        pass "issuer pin${pin#"$issuer_pin"}, Client Authentication only: ${verdict#verdict: }"
    else
        fail "issuer pin${pin#"$issuer_pin"}, Client Authentication only" "$(tr '\n' ';' <<<"$out")"
    fi
done

# The pinned CA the client does not send: the client program sends its own certificate alone
# (no CA file to build a chain from). Another CA's client, that CA in no store of the machine:
# not pinned; once that CA is in LocalMachine\Root, the issuer pin accepts and the chain ends at it.
run_leaf_only_server() {
    stop_server
    timeout 120 openssl s_server -accept "127.0.0.1:$port" -cert "$work/other/client.pem" -key "$work/other/client.key" \
        -no-CAfile -no-CApath -no-CAstore -verifyCAfile "$work/pki/ca.pem" -Verify 1 -rev -naccept 1 -msg \
        </dev/null >"$work/server.out" 2>&1 &
    server_pid=$!
    wl_until 20 wl_port_listening "$port" || fail "s_server" "not listening on $port: $(tail -n 3 "$work/server.out")"
}
other_ca_sha256=$(sha256_of "$work/other/ca.pem")
openssl x509 -in "$work/other/ca.pem" -outform der -out "$work/other/ca.der"
for stage in "in no store|verdict: not pinned (pin -1)" "in LocalMachine\\Root|verdict: accepted (pin 0)"; do
    IFS='|' read -r where verdict <<<"$stage"
    if [ "$where" != "in no store" ]; then
        out=$(wl_wine "$tool" import-root "$(windows "$work/other/ca.der")")
        [[ $out == "imported "* ]] || fail "import into Root" "$out"
    fi
    run_leaf_only_server
    out=$(wl_wine "$tool" connect "$port" "$desktop_sha1" "issuer-sha256=$other_ca_sha256")
    wait "$server_pid" 2>/dev/null
    server_pid=
    chain=$(grep -c '^chain' <<<"$out")
    if grep -qxF "$verdict" <<<"$out" &&
        { [ "$where" = "in no store" ] || grep -qx "chain 1: sha256=$other_ca_sha256 verified=1 subject=CN=NXR Test CA" <<<"$out"; }; then
        pass "the client's certificate alone, the pinned CA $where: ${verdict#verdict: } ($chain certificates judged)"
    else
        fail "the client's certificate alone, the pinned CA $where" "$(tr '\n' ';' <<<"$out")"
    fi
done

echo "channel-checks: $passed passed, $failed failed$(wl_rerun_note)"
[ "$failed" = 0 ]
