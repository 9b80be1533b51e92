#include "log/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuotedCase {
    std::string raw;
    const char* shown;
};

// Whatever a client chose reads as one quoted field: no byte of it can close the
// quote, start a line, pose as a placeholder of an event text or escape the escape.
TEST(ClientTextTest, QuotesAndEscapesEverythingThatCouldReadAsAnotherField) {
    const QuotedCase cases[] = {
        {"1-1", "\"1-1\""},
        {"", "\"\""},
        {"1-1 from client 10.9.9.9:1", "\"1-1 from client 10.9.9.9:1\""},
        {"a\"b", "\"a\\x22b\""},
        {"%%1 %s", "\"\\x25\\x251 \\x25s\""},
        {"back\\slash", "\"back\\x5cslash\""},
        {"line\r\nnext\t", "\"line\\x0d\\x0anext\\x09\""},
        {"\x7f\x80\xff", "\"\\x7f\\x80\\xff\""},
        {std::string("cut\0after", 9), "\"cut\""},
    };
    for (const QuotedCase& c : cases) EXPECT_EQ(quoted_client_text(c.raw), c.shown) << c.shown;
}

TEST(ClientTextTest, ReadsNoFurtherThanTheRecordWithoutANul) {
    const char record[4] = {'1', '-', '1', '2'};  // a full field with no terminator
    EXPECT_EQ(quoted_client_text(record, sizeof record), "\"1-12\"");
    EXPECT_EQ(quoted_client_text(record, 2), "\"1-\"");
}

}  // namespace
