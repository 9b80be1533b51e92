#include "channel/channel_credential.h"

#include <cstring>

int ChannelCredential::acquire(PCCERT_CONTEXT certificate, std::shared_ptr<ChannelCredential>* credential,
                               SECURITY_STATUS* status) {
    std::shared_ptr<ChannelCredential> made(new ChannelCredential);
    made->certificate_ = certificate;
    SCHANNEL_CRED settings;
    std::memset(&settings, 0, sizeof settings);
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.cCreds = 1;
    settings.paCred = &made->certificate_;
    // TLS 1.2 alone: what SCHANNEL_CRED can negotiate everywhere (Wine offers
    // nothing newer), and a protocol whose post-handshake messages are only a
    // renegotiation, which the channel refuses.
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // ECDHE key exchange with AES alone: static RSA would let a stranger's
    // handshake cost it nearly nothing while the desktop signs. The list
    // cannot tell GCM from CBC; the channel refuses any suite but ECDHE with
    // AES-GCM once the handshake is over (secure_channel.h).
    static ALG_ID algorithms[] = {CALG_ECDH_EPHEM, CALG_AES_128, CALG_AES_256};
    settings.cSupportedAlgs = (DWORD)(sizeof algorithms / sizeof algorithms[0]);
    settings.palgSupportedAlgs = algorithms;
    // The service judges the peer's certificate itself (its pins), and sends
    // no certificate but its own.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_NO_SERVERNAME_CHECK;
    char package[] = UNISP_NAME_A;
    TimeStamp expiry;
    *status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr,
                                        &made->handle_, &expiry);
    if (*status != SEC_E_OK) return -1;
    made->held_ = true;
    *credential = made;
    return 0;
}

ChannelCredential::~ChannelCredential() {
    if (held_) FreeCredentialsHandle(&handle_);
    if (certificate_ != nullptr) CertFreeCertificateContext(certificate_);
}
