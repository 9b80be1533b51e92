// The secure channel on the real platform (Wine's Schannel and certificate
// stores), for tests/wine/channel_checks.sh:
//   channel_check import PFX PASSWORD
//       imports the desktop's certificate into LocalMachine\My as Wine's
//       Schannel can use it: its key re-imported into a key container of its
//       own in the user's key set, the certificate's key-provider property
//       naming it; prints "imported <sha1>"
//   channel_check import-certificate DER
//       adds a certificate without its key to LocalMachine\My
//   channel_check lookup SHA1
//       prints what find_service_certificate says
//   channel_check connect PORT SHA1 PIN [PIN...]
//       connects to 127.0.0.1:PORT as the service does and runs the channel
//       with the certificate SHA1 against the pins ("sha256=..." or
//       "issuer-sha256=..."): prints the verdict, the chain facts and what was
//       negotiated; when accepted, sends a line and a long line and expects
//       them back reversed (openssl s_server -rev), then CLOSE, and expects the
//       peer's clean end.
// Exits 0 when the command did what it says, 1 otherwise.
#include "channel/peer_certificate.h"
#include "channel/secure_channel.h"
#include "channel/service_certificate.h"
#include "platform/win32.h"
#include "policy/certificate_policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends the whole file to bytes in 4096-byte chunks. An unopenable file or an empty one both
// return false. A read error partway through only ends the loop, and whatever was read so far is
// kept.
bool read_file(const char* path, std::vector<BYTE>* bytes) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    BYTE chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    std::fclose(f);
    return !bytes->empty();
}

// Prints the step with GetLastError as eight hex digits and returns 1, so callers can write
// `return failed(...)`. It has to run straight after the failing call, before any other call can
// replace the last error.
int failed(const char* step) {
    std::printf("failed: %s (error 0x%08lx)\n", step, (unsigned long)GetLastError());
    return 1;
}

// Reads the context's 20-byte SHA-1 hash property and formats it with thumbprint_hex, or gives "?"
// when the property can't be read. The same text names the key container and appears in the
// "imported" lines.
std::string sha1_hex(PCCERT_CONTEXT certificate) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "?";
    return thumbprint_hex(hash, size);
}

// Widens each char to one wchar_t of the same value. ASCII passes through unchanged, but multibyte
// UTF-8 is not decoded.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// CERT_STORE_ADD_REPLACE_EXISTING makes a repeated import overwrite the earlier copy and its
// properties instead of failing. The store is closed whether or not the add succeeded.
int add_to_machine_store(PCCERT_CONTEXT certificate, const wchar_t* store = L"My") {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
    if (my == nullptr) return failed("CertOpenStore LocalMachine");
    BOOL added = CertAddCertificateContextToStore(my, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(my, 0);
    return added ? 0 : failed("CertAddCertificateContextToStore");
}

int import_pfx(const char* path, const char* password) {
    std::vector<BYTE> bytes;
    if (!read_file(path, &bytes)) return failed("reading the PFX");
    CRYPT_DATA_BLOB pfx{(DWORD)bytes.size(), bytes.data()};
    std::wstring secret = wide(password);
    // CRYPT_EXPORTABLE is required because the key is exported as a PRIVATEKEYBLOB further down.
    // CRYPT_USER_KEYSET places it in the user's key set.
    HCERTSTORE imported = PFXImportCertStore(&pfx, secret.c_str(), CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
    if (imported == nullptr) return failed("PFXImportCertStore");
    // The certificate that came with the key.
    PCCERT_CONTEXT certificate = nullptr;
    // A size query with a null buffer succeeds only when the key-provider property exists.
    // Breaking out leaves the enumeration's reference held, so the code keeps a duplicate and
    // frees the enumeration's own reference. That lets the store close while the certificate stays
    // usable.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(imported, c)) != nullptr;) {
        DWORD size = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            certificate = CertDuplicateCertificateContext(c);
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(imported, 0);
    if (certificate == nullptr) return failed("a certificate with its key in the PFX");
    // result stays 1 unless every step succeeds. The handles start at zero so that the cleanup at
    // the end releases only what was actually acquired.
    int result = 1;
    HCRYPTPROV source = 0, own = 0;
    HCRYPTKEY key = 0, copy = 0;
    DWORD key_kind = 0;
    BOOL free_source = FALSE;
    std::vector<BYTE> blob;
    DWORD length = 0;
    // Wine keeps every imported key in one default container: the key moves to
    // a container named after its certificate.
    std::string container = "nxr-" + sha1_hex(certificate);
    // Because the name comes from the certificate's hash, a second import of the same certificate
    // lands in the same container.
    std::wstring container_w = wide(container);
    // free_source reports whether this caller must release the provider, and the cleanup respects
    // it.
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &source, &key_kind, &free_source)) {
        failed("CryptAcquireCertificatePrivateKey");
    } else if (!CryptGetUserKey(source, key_kind, &key) && !CryptGetUserKey(source, AT_KEYEXCHANGE, &key) &&
               !CryptGetUserKey(source, AT_SIGNATURE, &key)) {
        // The kind of key reported may not be the one it was stored as.
        failed("CryptGetUserKey");
    } else if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length) ||
               (blob.resize(length), !CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &length))) {
        // Export is a size query followed by the real call. The comma expression resizes blob
        // between the two so the second call has room.
        failed("CryptExportKey");
    } else if (!CryptAcquireContextW(&own, container_w.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET) &&
               !CryptAcquireContextW(&own, container_w.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        // CRYPT_NEWKEYSET fails when an earlier run already made the container, so the second call
        // opens the existing one instead.
        failed("CryptAcquireContextW of the certificate's own container");
    } else {
        // The private-key blob begins with a BLOBHEADER. Its algorithm is rewritten in place
        // before import, whatever kind of key the export produced.
        BLOBHEADER* header = reinterpret_cast<BLOBHEADER*>(blob.data());
        header->aiKeyAlg = CALG_RSA_KEYX;  // the key exchange key, as Schannel asks for it
        // With flags 0, the copy in the new container is imported as not exportable.
        if (!CryptImportKey(own, blob.data(), length, 0, 0, &copy)) {
            failed("CryptImportKey");
        } else {
            // The property names the new container, the enhanced RSA provider and AT_KEYEXCHANGE,
            // matching the relabelled key. It is set on this context before the add so the machine
            // store's copy carries it.
            CRYPT_KEY_PROV_INFO info;
            std::memset(&info, 0, sizeof info);
            info.pwszContainerName = &container_w[0];
            info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = AT_KEYEXCHANGE;
            if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
                failed("CertSetCertificateContextProperty");
            } else if (add_to_machine_store(certificate) == 0) {
                std::printf("imported %s\n", sha1_hex(certificate).c_str());
                result = 0;
            }
        }
    }
    if (copy) CryptDestroyKey(copy);
    if (key) CryptDestroyKey(key);
    if (own) CryptReleaseContext(own, 0);
    if (source && free_source) CryptReleaseContext(source, 0);
    // The blob held the private key and is zeroed before the vector releases it.
    SecureZeroMemory(blob.data(), blob.size());
    CertFreeCertificateContext(certificate);
    return result;
}

// The certificate is DER only. main picks the store: "My" for import-certificate, "Root" for
// import-root.
int import_certificate(const char* path, const wchar_t* store) {
    std::vector<BYTE> der;
    if (!read_file(path, &der)) return failed("reading the certificate");
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    if (certificate == nullptr) return failed("CertCreateCertificateContext");
    int result = add_to_machine_store(certificate, store);
    if (result == 0) std::printf("imported %s without a key\n", sha1_hex(certificate).c_str());
    CertFreeCertificateContext(certificate);
    return result;
}

// ParseError's details are discarded, and only one failure line is printed.
bool parse_sha1(const char* text, Sha1Thumbprint* thumbprint) {
    ParseError error;
    if (parse_service_thumbprint(text, thumbprint, &error)) return true;
    std::printf("failed: %s is no SHA-1 thumbprint\n", text);
    return false;
}

// Returns 0 for every lookup outcome, found or not. Only a thumbprint that fails to parse gives 1.
int lookup(const char* text) {
    Sha1Thumbprint thumbprint;
    if (!parse_sha1(text, &thumbprint)) return 1;
    PCCERT_CONTEXT found = nullptr;
    ServiceCertificateLookup result = find_service_certificate(thumbprint, &found);
    std::printf("lookup: %s\n", service_certificate_lookup_text(result));
    if (found != nullptr) CertFreeCertificateContext(found);
    return 0;
}

// ---- a connection ---------------------------------------------------------------------
struct Connection {
    // The socket only carries bytes. The channel produces and consumes all the TLS records, and
    // the destructor closes the socket.
    SOCKET socket = INVALID_SOCKET;
    SecureChannel channel;

    ~Connection() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
    // Drains the channel's pending output, at most 65536 bytes per send because send takes an int.
    // channel.sent consumes what went out, so the next pending_output call returns the remainder.
    // Returns false when send fails or the peer has closed.
    bool send_pending() {
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        while (length > 0) {
            int n = send(socket, reinterpret_cast<const char*>(out), (int)std::min<size_t>(length, 65536), 0);
            if (n <= 0) return false;
            channel.sent((size_t)n);
            out = channel.pending_output(&length);
        }
        return true;
    }
    // One receive into the channel and the steps it allows; false at the
    // connection's end or failure.
    bool receive() {
        size_t room = 0;
        uint8_t* space = channel.receive_space(&room);
        // When the channel offers no receive space, it can take no more input, and this is treated
        // as the connection's end.
        if (space == nullptr || room == 0) return false;
        // The 20-second SO_RCVTIMEO set in connect_and_check bounds this call. A timeout returns a
        // non-positive value, which ends the calling loop instead of hanging.
        int n = recv(socket, reinterpret_cast<char*>(space), (int)std::min<size_t>(room, 65536), 0);
        if (n <= 0) return false;
        channel.received((size_t)n);
        // Whatever process produces, such as handshake replies or alerts, is sent out right away.
        channel.process();
        return send_pending();
    }
};

// argv[3] is the service thumbprint. Each argument from argv[4] on may add pins to the same
// vector. The certificate must be found and a credential acquired before Winsock is started.
int connect_and_check(int argc, char** argv) {
    Sha1Thumbprint thumbprint;
    if (!parse_sha1(argv[3], &thumbprint)) return 1;
    std::vector<CertificatePin> pins;
    for (int i = 4; i < argc; ++i) {
        ParseError error;
        if (!parse_certificate_pins(argv[i], &pins, &error)) {
            std::printf("failed: %s is no pin\n", argv[i]);
            return 1;
        }
    }
    PCCERT_CONTEXT certificate = nullptr;
    ServiceCertificateLookup found = find_service_certificate(thumbprint, &certificate);
    std::printf("lookup: %s\n", service_certificate_lookup_text(found));
    if (found != ServiceCertificateLookup::found) return 1;
    std::shared_ptr<ChannelCredential> credential;
    SECURITY_STATUS status = SEC_E_OK;
    if (ChannelCredential::acquire(certificate, &credential, &status) != 0) {
        std::printf("failed: AcquireCredentialsHandleA 0x%08lx\n", (unsigned long)status);
        return 1;
    }

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return failed("WSAStartup");
    int result = 1;
    {
        // The block scope destroys the Connection, closing its socket, before the final
        // WSACleanup.
        Connection c;
        c.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons((u_short)std::atoi(argv[2]));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        DWORD timeout_ms = 20000;
        setsockopt(c.socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
        if (c.socket == INVALID_SOCKET ||
            connect(c.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            WSACleanup();
            return failed("connect");
        }
        // start begins the handshake. Its first flight must be sent before the receive loop, which
        // otherwise would wait for a peer that has heard nothing.
        if (c.channel.start(credential, pins) != 0 || !c.send_pending()) {
            std::printf("handshake: failed at the start\n");
        } else {
            // Stops once the state leaves handshaking, whether open or failed, or when receive
            // fails.
            while (c.channel.state() == ChannelState::handshaking && c.receive()) {
            }
            c.send_pending();  // a refusal's close_notify
            const PeerCertificate& peer = c.channel.peer();
            std::printf("handshake: %s\n", c.channel.state() == ChannelState::open
                                               ? "open"
                                               : channel_failure_text(c.channel.failure()));
            // A verdict is printed only when the peer's certificate was judged, so a handshake
            // that fails earlier prints no verdict or chain.
            if (peer.judged) {
                std::printf("verdict: %s (pin %d)\n",
                            peer.decision.verdict == CertificateVerdict::accepted
                                ? "accepted"
                                : certificate_verdict_text(peer.decision.verdict),
                            peer.decision.pin);
                for (size_t i = 0; i < peer.chain.size(); ++i)
                    std::printf("chain %u: sha256=%s verified=%d subject=%s\n", (unsigned)i,
                                thumbprint_hex(peer.chain[i].sha256.data(), 32).c_str(),
                                peer.chain[i].signature_verified ? 1 : 0, peer.chain[i].subject.c_str());
            }
            if (c.channel.state() == ChannelState::open) {
                // A mode ("-GCM") comes only from SECPKG_ATTR_CIPHER_INFO; without
                // it, SECPKG_ATTR_CONNECTION_INFO answered.
                std::printf("negotiated: %s\n", c.channel.description().text().c_str());
                // Exit 0 needs an open channel; the echo and the clean end below can still set it
                // back to 1.
                result = 0;
            }
        }
        if (result == 0) {
            // Data both ways: each line comes back reversed.
            std::string long_line;
            // Cycles through the alphabet: i=0 gives 'a', i=25 gives 'z', i=27 gives 'b'.
            for (int i = 0; i < 6000; ++i) long_line += (char)('a' + i % 26);
            for (const std::string& line : {std::string("ping-from-the-desktop"), long_line}) {
                std::string sent = line + "\n";
                c.channel.write_plaintext(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
                std::string back;
                // Flushes output, then drains decrypted plaintext. It receives only when nothing
                // is buffered, and stops at the first newline or when receive fails.
                while (c.send_pending() && back.find('\n') == std::string::npos) {
                    uint8_t chunk[65536];
                    size_t n = c.channel.read_plaintext(chunk, sizeof chunk);
                    back.append(reinterpret_cast<char*>(chunk), n);
                    if (n == 0 && !c.receive()) break;
                }
                // The peer reverses the line without its newline and then adds one, so "ping"
                // should come back as "gnip\n".
                std::string expected(line.rbegin(), line.rend());
                bool same = back == expected + "\n";
                std::printf("echo %u bytes: %s\n", (unsigned)line.size(), same ? "reversed, byte for byte" : "WRONG");
                if (!same) result = 1;
            }
            const char close_line[] = "CLOSE\n";
            // sizeof minus 1 leaves out the terminating NUL, so exactly the 6 bytes of "CLOSE\n"
            // are written.
            c.channel.write_plaintext(reinterpret_cast<const uint8_t*>(close_line), sizeof close_line - 1);
            c.send_pending();
            // Waits for the state to leave open. Only ended, meaning the peer's close_notify
            // arrived, counts as success.
            while (c.channel.state() == ChannelState::open && c.receive()) {
            }
            std::printf("end: %s\n", c.channel.state() == ChannelState::ended
                                         ? "the peer's close_notify, a clean end"
                                         : channel_failure_text(c.channel.failure()));
            if (c.channel.state() != ChannelState::ended) result = 1;
        }
    }
    WSACleanup();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered stdout makes each line appear as soon as it is printed, even if the process stops
    // early.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 4 && std::strcmp(argv[1], "import") == 0) return import_pfx(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "import-certificate") == 0) return import_certificate(argv[2], L"My");
    if (argc == 3 && std::strcmp(argv[1], "import-root") == 0) return import_certificate(argv[2], L"Root");
    if (argc == 3 && std::strcmp(argv[1], "lookup") == 0) return lookup(argv[2]);
    // Every command needs its exact argument count except connect, which needs at least one pin.
    // Anything else gets the usage text and exit 2.
    if (argc >= 5 && std::strcmp(argv[1], "connect") == 0) return connect_and_check(argc, argv);
    std::printf("Use: channel_check import PFX PASSWORD | import-certificate DER | import-root DER | lookup SHA1 |"
                " connect PORT SHA1 PIN...\n");
    return 2;
}
