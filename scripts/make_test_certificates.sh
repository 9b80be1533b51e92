#!/usr/bin/env bash
# Makes a small certificate set for trying the encrypted channel, with openssl:
#   ca.pem, ca.key            a test CA (RSA 2048, 10 years)
#   desktop.pfx, desktop.pem  the desktop's certificate and key (RSA 2048, Client Authentication,
#                             signed by the CA; the PFX for Import-PfxCertificate, or for
#                             scripts/import_desktop_pfx.sh under Wine; password below)
#   client.pem, client.key    a client machine's certificate and key (ECDSA P-256, Server
#                             Authentication: the client is the TLS server on its connection)
#   client-chain.pem          client.pem, then ca.pem: what the client presents
#                             (nxr-client --tls-cert), so that a service that pins the CA
#                             (issuer-sha256=) can build the chain to it
#   pins.txt                  what goes into the policy: the desktop's SHA-1 thumbprint
#                             (ServiceCertificate) and the client's and the CA's SHA-256
#                             thumbprints (ClientCertificates: sha256=..., issuer-sha256=...);
#                             and what the client pins: the desktop's SHA-256
#                             (nxr-client: --tls-service-sha256 ...)
# Every file that holds a private key (ca.key, desktop.pem, desktop.pfx, client.key) is readable
# by its owner alone (mode 0600); the certificates and pins.txt by everyone (0644).
#
# Usage: make_test_certificates.sh DIR [DESKTOP_NAME [CLIENT_NAME]]
#        make_test_certificates.sh DIR --client NAME [CLIENT_NAME]
# The first form makes the whole set afresh (a new CA). The second issues another client
# certificate, or renews one, from the CA already in DIR (ca.pem, ca.key): NAME.pem, NAME.key and
# NAME-chain.pem, with CLIENT_NAME (default NAME.example.test) as its DNS name; the CA, the
# desktop's files and pins.txt stay as they are, and NAME's pin lines are printed. The CA's pin
# (issuer-sha256=) accepts every client it issued; a sha256= pin names one certificate, and a
# renewed one needs its new pin.
# The PFX password is "nxr-test" unless NXR_PFX_PASSWORD is set. For tests and trials only: an
# enterprise deploys certificates from its own CA (see docs/securing.md).
set -euo pipefail

usage="usage: make_test_certificates.sh DIR [DESKTOP_NAME [CLIENT_NAME]]
       make_test_certificates.sh DIR --client NAME [CLIENT_NAME]"
out=${1:-}
if [ -z "$out" ] || [ "$out" = -h ] || [ "$out" = --help ]; then
    echo "$usage" >&2
    exit 2
fi
password=${NXR_PFX_PASSWORD:-nxr-test}
days=${NXR_CERT_DAYS:-825}

mode=set
if [ "${2:-}" = --client ]; then
    mode=client
    client_file=${3:-}
    # A plain file name, and none of the set's own files.
    if ! [[ $client_file =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || [ "$client_file" = ca ] ||
        [ "$client_file" = desktop ] || [[ $client_file == *-chain ]]; then
        echo "make_test_certificates.sh: --client takes a file name of letters, digits, '.', '_' and '-' (not ca, desktop or *-chain), not '$client_file'" >&2
        echo "$usage" >&2
        exit 2
    fi
    client_name=${4:-$client_file.example.test}
    [ $# -le 4 ] || { echo "$usage" >&2; exit 2; }
    for file in ca.pem ca.key; do
        [ -f "$out/$file" ] || {
            echo "make_test_certificates.sh: $out/$file is missing: --client issues from the CA of a set made before" >&2
            exit 1
        }
    done
else
    desktop_name=${2:-desktop.example.test}
    client_name=${3:-client.example.test}
    [ $# -le 3 ] || { echo "$usage" >&2; exit 2; }
fi
mkdir -p "$out"
cd "$out"
# Everything written from here is its owner's alone; the public files are opened up at the end.
umask 077

thumbprint() { openssl x509 -in "$1" -noout -fingerprint "-$2" | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }

# issue NAME KEYOPTS EKU SAN CN: NAME.pem and NAME.key signed by the CA (a random serial number).
issue() {
    local name=$1 keyopts=$2 eku=$3 san=$4 ext
    ext=$(mktemp)
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
        "$eku" "$san" >"$ext"
    # shellcheck disable=SC2086
    openssl req -new $keyopts -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$5" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -out "$name.pem" -days "$days" \
        -sha256 -extfile "$ext" 2>/dev/null
    rm -f "$name.csr" "$ext"
}

# issue_client NAME CLIENT_NAME: a client machine's certificate, its key and its chain file.
issue_client() {
    issue "$1" "-newkey ec -pkeyopt ec_paramgen_curve:P-256" serverAuth "DNS:$2" "$2"
    cat "$1.pem" ca.pem >"$1-chain.pem"
    chmod 600 "$1.key"
    chmod 644 "$1.pem" "$1-chain.pem"
}

if [ "$mode" = client ]; then
    if [ "$(openssl x509 -in ca.pem -noout -pubkey 2>/dev/null)" != "$(openssl pkey -in ca.key -pubout 2>/dev/null)" ]; then
        echo "make_test_certificates.sh: $out/ca.key is not the key of $out/ca.pem" >&2
        exit 1
    fi
    issue_client "$client_file" "$client_name"
    echo "ClientCertificates: sha256=$(thumbprint "$client_file.pem" sha256)"
    echo "ClientCertificates: issuer-sha256=$(thumbprint ca.pem sha256)"
    exit 0
fi

openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
    -subj "/CN=NXR Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# The desktop's RSA key is drawn again while one of its private parts is shorter than its full
# length (a leading zero byte, about one key in sixty): Wine's Schannel has been seen to fail
# such a key now and then ("GnuTLS error: The scanning of a large integer has failed").
full_length_rsa_key() {
    local minimums="256 128 128 128 128 128"  # d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
    openssl rsa -in "$1" -traditional 2>/dev/null | openssl asn1parse 2>/dev/null | awk -v minimums="$minimums" '
        /INTEGER/ { integer++; if (integer >= 4 && integer <= 9) { split(minimums, m, " ");
            sub(/.*l= */, ""); sub(/ .*/, ""); if ($0 + 0 < m[integer - 3]) short = 1 } }
        END { exit (integer == 9 && !short) ? 0 : 1 }'
}
for attempt in 1 2 3 4 5 6 7 8; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out desktop.rsa 2>/dev/null
    full_length_rsa_key desktop.rsa && break
done
issue desktop "-key desktop.rsa" clientAuth "DNS:$desktop_name" "$desktop_name"
[ -s desktop.key ] || cp desktop.rsa desktop.key
rm -f desktop.rsa
issue_client client "$client_name"

# Triple-DES and a SHA-1 MAC: the PFX form that every Windows release (and Wine) imports;
# OpenSSL 3's default (AES-256, PBKDF2) is refused by Windows before Server 2019.
openssl pkcs12 -export -in desktop.pem -inkey desktop.key -certfile ca.pem -out desktop.pfx \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 \
    -passout "pass:$password" -name "$desktop_name" 2>/dev/null
cat desktop.key >>desktop.pem && rm -f desktop.key

{
    echo "ServiceCertificate=$(thumbprint desktop.pem sha1)"
    echo "ClientCertificates: sha256=$(thumbprint client.pem sha256)"
    echo "ClientCertificates: issuer-sha256=$(thumbprint ca.pem sha256)"
    echo "nxr-client: --tls-service-sha256 $(thumbprint desktop.pem sha256)"
} >pins.txt
# Files written before by an older run keep their modes: set them all.
chmod 600 ca.key desktop.pem desktop.pfx client.key
chmod 644 ca.pem pins.txt
cat pins.txt
