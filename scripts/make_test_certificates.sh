#!/usr/bin/env bash
# Makes a small certificate set for trying the encrypted channel, with openssl:
#   ca.pem, ca.key            a test CA (RSA 2048, 10 years)
#   desktop.pfx, desktop.pem  the desktop's certificate and key (RSA 2048, Client Authentication,
#                             signed by the CA; the PFX for Import-PfxCertificate, password below)
#   client.pem, client.key    a client machine's certificate and key (ECDSA P-256, Server
#                             Authentication: the client is the TLS server on its connection)
#   pins.txt                  what goes into the policy: the desktop's SHA-1 thumbprint
#                             (ServiceCertificate) and the client's and the CA's SHA-256
#                             thumbprints (ClientCertificates: sha256=..., issuer-sha256=...)
# Usage: make_test_certificates.sh DIR [DESKTOP_NAME [CLIENT_NAME]]
# The PFX password is "nxr-test" unless NXR_PFX_PASSWORD is set. For tests and trials only: an
# enterprise deploys certificates from its own CA (see docs/securing.md).
set -euo pipefail

out=${1:?usage: make_test_certificates.sh DIR [DESKTOP_NAME [CLIENT_NAME]]}
desktop_name=${2:-desktop.example.test}
client_name=${3:-client.example.test}
password=${NXR_PFX_PASSWORD:-nxr-test}
days=${NXR_CERT_DAYS:-825}
mkdir -p "$out"
cd "$out"

openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
    -subj "/CN=NXR Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# issue NAME KEYOPTS EKU SAN: NAME.pem and NAME.key signed by the CA.
issue() {
    local name=$1 keyopts=$2 eku=$3 san=$4 ext
    ext=$(mktemp)
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
        "$eku" "$san" >"$ext"
    # shellcheck disable=SC2086
    openssl req -new $keyopts -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$5" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days "$days" \
        -sha256 -extfile "$ext" 2>/dev/null
    rm -f "$name.csr" "$ext"
}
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
issue client "-newkey ec -pkeyopt ec_paramgen_curve:P-256" serverAuth "DNS:$client_name" "$client_name"
rm -f ca.srl

# Triple-DES and a SHA-1 MAC: the PFX form that every Windows release (and Wine) imports;
# OpenSSL 3's default (AES-256, PBKDF2) is refused by Windows before Server 2019.
openssl pkcs12 -export -in desktop.pem -inkey desktop.key -certfile ca.pem -out desktop.pfx \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 \
    -passout "pass:$password" -name "$desktop_name" 2>/dev/null
cat desktop.key >>desktop.pem && rm -f desktop.key

thumbprint() { openssl x509 -in "$1" -noout -fingerprint "-$2" | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
{
    echo "ServiceCertificate=$(thumbprint desktop.pem sha1)"
    echo "ClientCertificates: sha256=$(thumbprint client.pem sha256)"
    echo "ClientCertificates: issuer-sha256=$(thumbprint ca.pem sha256)"
} >pins.txt
cat pins.txt
