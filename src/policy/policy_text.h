// How the administrator's list values are read before each parser sees them:
// a REG_MULTI_SZ's strings (empty ones skipped), each cut into lines where its
// value takes several, lines of blanks or a '#' comment alone skipped where its
// value takes comments, and where parsing stopped when a line does not parse.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Where and why parsing stopped: `position` counts characters from the start
// of the entry (0 = its first character).
struct ParseError {
    size_t position = 0;
    const char* reason = "";
};

struct PolicyTextForm {
    // An entry may hold several lines, each ended by '\n' (a '\r' before it is
    // a blank); otherwise the whole entry is one line.
    bool several_lines = false;
    // '#' begins a comment: a line of blanks and a comment holds nothing. The
    // parser itself takes a comment after what a line holds.
    bool comments = false;
};

// Reads one line, [begin, end) of `entry`, that holds something. False with
// *error set (its position within the entry) when it does not parse.
using PolicyLineParser = std::function<bool(const std::string& entry, size_t begin, size_t end, ParseError* error)>;

// Every line of every non-empty entry, in order, through `parse_line`. False
// at the first line that does not parse, with *bad_entry the entry's number
// (1 = the first non-empty string) and *error from the parser.
bool read_policy_lines(const std::vector<std::string>& entries, const PolicyTextForm& form,
                       const PolicyLineParser& parse_line, size_t* bad_entry, ParseError* error);
