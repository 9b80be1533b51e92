#include "channel/tls_records.h"

RecordCheck check_record(const uint8_t* data, size_t length, size_t* record_length) {
    *record_length = 0;
    // Judge what is there of the header as soon as it arrives.
    if (length >= 1 && (data[0] < 20 || data[0] > 23)) return RecordCheck::not_tls;
    if (length >= 2 && data[1] != 3) return RecordCheck::not_tls;
    if (length >= 3 && (data[2] < 1 || data[2] > 4)) return RecordCheck::not_tls;  // TLS 1.0 to 1.3
    if (length < kTlsRecordHeader) return RecordCheck::need_more;
    size_t body = ((size_t)data[3] << 8) | data[4];
    if (body > kTlsLargestRecordBody) return RecordCheck::too_long;
    if (length < kTlsRecordHeader + body) return RecordCheck::need_more;
    *record_length = kTlsRecordHeader + body;
    return RecordCheck::whole;
}
