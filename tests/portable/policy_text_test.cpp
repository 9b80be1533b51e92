// The reader of the policy's list values: how strings are cut into lines, which
// lines it skips, and where it says parsing stopped.
#include "policy/policy_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads `entries` with a parser that takes every line not starting with "bad"
// and records the lines it was given.
struct Reading {
    bool ok;
    size_t bad_entry;
    size_t position;
    std::vector<std::string> lines;
};

Reading read(const std::vector<std::string>& entries, bool several_lines, bool comments) {
    PolicyTextForm form;
    form.several_lines = several_lines;
    form.comments = comments;
    Reading reading{false, 0, 0, {}};
    ParseError error;
    const PolicyLineParser parser = [&reading](const std::string& entry, size_t begin, size_t end, ParseError* e) {
        const std::string line = entry.substr(begin, end - begin);
        reading.lines.push_back(line);
        if (line.compare(0, 3, "bad") != 0) return true;
        e->position = begin;
        e->reason = "bad";
        return false;
    };
    reading.ok = read_policy_lines(entries, form, parser, &reading.bad_entry, &error);
    reading.position = error.position;
    return reading;
}

}  // namespace

TEST(PolicyText, LinesCommentsAndWhereParsingStopped) {
    struct Case {
        std::vector<std::string> entries;
        bool several_lines, comments;
        bool ok;
        size_t bad_entry, position;
        std::vector<std::string> lines;  // what the parser was given
    };
    const Case cases[] = {
        // Empty strings are skipped and not counted.
        {{"", "a", "", "bad"}, false, false, false, 2, 0, {"a", "bad"}},
        // Without comments every string is the parser's, blanks and '#' included.
        {{"  ", "# x"}, false, false, true, 0, 0, {"  ", "# x"}},
        // With comments, blanks and a comment alone hold nothing; '\n' is no line end.
        {{" \t", "  # x", "a # y", "a\nb"}, false, true, true, 0, 0, {"a # y", "a\nb"}},
        {{"\r"}, false, true, true, 0, 0, {"\r"}},
        // Several lines: '\r' before '\n' is a blank, the position is within the string.
        {{"a\r\n\r\n# c\n\nbad\n"}, true, true, false, 1, 10, {"a\r", "bad"}},
        {{"a\n", "b\nbad"}, true, true, false, 2, 2, {"a", "b", "bad"}},
        {{"\n\n"}, true, true, true, 0, 0, {}},
    };
    for (const Case& c : cases) {
        const Reading r = read(c.entries, c.several_lines, c.comments);
        SCOPED_TRACE(testing::PrintToString(c.entries));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.lines, c.lines);
        if (!c.ok) {
            EXPECT_EQ(r.bad_entry, c.bad_entry);
            EXPECT_EQ(r.position, c.position);
        }
    }
}
