// The TLS record layer's framing, as the secure channel checks it before it
// hands bytes to the platform: a 5-byte header (content type, version, length)
// and at most 2^14 + 2048 bytes after it. Plain functions, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsLargestRecordBody = 16384 + 2048;  // the largest ciphertext TLS 1.2 allows
constexpr size_t kTlsLargestRecord = kTlsRecordHeader + kTlsLargestRecordBody;

constexpr uint8_t kTlsAlert = 21;
constexpr uint8_t kTlsHandshake = 22;

enum class RecordCheck {
    whole,      // a whole record is there: *record_length bytes
    need_more,  // a header or a record is not complete yet
    not_tls,    // content type or version that TLS does not have
    too_long    // a length past the largest record
};

// The record at the front of `data`. A peer that sends other bytes than TLS
// records, or a length no record has, is told at its header, before anything
// waits for bytes that will never make a record.
RecordCheck check_record(const uint8_t* data, size_t length, size_t* record_length);
