/*
 * Turns the desktop certificate's standing into log lines and events while TLS is required and its
 * thumbprint is usable. An expiring certificate is warned about once, then again after
 * kCertificateWarningRepeatSeconds or at once for another thumbprint. An unusable one is reported
 * once for each pair of thumbprint and reason. The no-argument check reads the standing at the
 * current wall clock. The other takes a given standing and time and keeps its memory in the
 * members from call to call, with no lock.
 */
#include "policy_watch/certificate_watch.h"

#include "log/event_log.h"
#include "log/log.h"
#include "log/utc_time.h"

namespace {

std::string sha1_text(const ChannelStanding& standing) {
    return thumbprint_hex(standing.thumbprint.data(), standing.thumbprint.size());
}

std::string subject_text(const ChannelStanding& standing) {
    if (!standing.certificate.in_store) return "(not in the store)";
    return "\"" + printable_text(standing.certificate.subject, 256) + "\"";
}

}  // namespace

std::string certificate_unusable_reason(const ChannelStanding& standing) {
    const ServiceCertificateFacts& c = standing.certificate;
    switch (standing.condition) {
    case CertificateCondition::usable:
    // An expiring certificate can still be used, so it has no reason to refuse.
    case CertificateCondition::expiring: return std::string();
    case CertificateCondition::expired: return "it expired on " + utc_time_text(c.not_after, false);
    case CertificateCondition::not_yet_valid: return "it is not valid before " + utc_time_text(c.not_before, false);
    case CertificateCondition::unusable: return service_certificate_lookup_text(c.lookup);
    }
    return std::string();
}

void CertificateWatch::check() {
    const int64_t now = wall_clock_now();
    check(read_channel_standing(now), now);
}

void CertificateWatch::check(const ChannelStanding& standing, int64_t now) {
    // The watch runs only when RequireEncryption reads usable and is 1 and ServiceCertificate is
    // usable. Problems with those values themselves are noted by the policy reader.
    const bool watched = standing.require_encryption == PolicyState::usable && standing.required &&
                         standing.service_certificate == PolicyState::usable;
    if (!watched || standing.condition == CertificateCondition::usable) {
        // Both memories are reset, so any later problem is reported at once.
        warned_ = false;
        error_said_.clear();
        return;
    }
    const std::string sha1 = sha1_text(standing);
    if (standing.condition == CertificateCondition::expiring) {
        // Clearing it means that if the certificate later becomes unusable, that is reported even
        // for a reason given before.
        error_said_.clear();
        // Again a day after the last, and at once for another certificate or a clock set back.
        const bool due = !warned_ || warned_for_ != standing.thumbprint || now < last_warning_ ||
                         now - last_warning_ >= kCertificateWarningRepeatSeconds;
        if (!due) return;
        warned_ = true;
        warned_for_ = standing.thumbprint;
        last_warning_ = now;
        const std::string until = utc_time_text(standing.certificate.not_after, false);
        // Whole days, rounded down: 200000 seconds left shows as 2.
        const std::string days = std::to_string(standing.seconds_left / 86400);
        log_report("ERR", "certificate_watch", __LINE__,
                   "the desktop's certificate sha1=%s expires on %s, in %s days: then every client is refused\n",
                   sha1.c_str(), until.c_str(), days.c_str());
        report_event(EventId::certificate_expiring, {sha1, subject_text(standing), until, days});
        return;
    }
    // The expiry warning is reset, so a return to expiring warns at once rather than after the
    // repeat interval.
    warned_ = false;
    const std::string reason = certificate_unusable_reason(standing);
    // The NUL keeps the thumbprint apart from the reason in the comparison with the last report.
    const std::string said = sha1 + '\0' + reason;
    if (said == error_said_) return;
    error_said_ = said;
    log_report("ERR", "certificate_watch", __LINE__,
               "the desktop's certificate sha1=%s cannot be used, every client is refused: %s\n", sha1.c_str(),
               reason.c_str());
    report_event(EventId::certificate_unusable, {sha1, subject_text(standing), reason});
}
