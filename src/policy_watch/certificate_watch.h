// The end of the desktop's certificate announced while TLS is required: a
// warning (certificate_expiring) when its validity ends within
// kCertificateWarningSeconds, at the first check and again each
// kCertificateWarningRepeatSeconds; an error (certificate_unusable) once when
// it has expired or cannot be used (left the store, lost its key), again only
// after it was usable in between or another certificate is named. Each event
// has its log line. The time is the wall clock's (log/utc_time.h), which a
// test can move; the service checks from its wait loop every
// kCertificateCheckMs.
#pragma once

#include "admission/channel_standing.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

constexpr int64_t kCertificateWarningRepeatSeconds = 86400;
constexpr DWORD kCertificateCheckMs = 1000;

class CertificateWatch {
public:
    // Reads the policy and the store now and writes what is due.
    void check();
    // The same with a standing read at `now` (seconds since 1970).
    void check(const ChannelStanding& standing, int64_t now);

private:
    bool warned_ = false;  // the warning was written for warned_for_
    Sha1Thumbprint warned_for_{};
    int64_t last_warning_ = 0;
    std::string error_said_;  // what the error was written for (certificate and why); empty: none
};

// Why the certificate cannot be used, as event 5004 says it ("it expired on
// ...", "not in the local machine's Personal store", ...); empty while usable.
std::string certificate_unusable_reason(const ChannelStanding& standing);
