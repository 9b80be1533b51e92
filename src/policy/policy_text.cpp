/*
 * Splits each non-empty entry into lines, cutting at '\n' only when several_lines is set. Lines
 * that hold nothing are skipped, and every other line goes to the caller's parser. At the first
 * line that fails, it stops with the entry's number counted over non-empty entries only.
 */
#include "policy/policy_text.h"

namespace {

bool holds_nothing(const std::string& entry, size_t at, size_t end, const PolicyTextForm& form) {
    for (; at < end; ++at) {
        const char c = entry[at];
        // A '\r' counts as a blank only in multi-line form; any other character ends the scan, and
        // the range holds nothing only if that character is '#' and comments are allowed.
        if (c == ' ' || c == '\t' || (form.several_lines && c == '\r')) continue;
        return c == '#' && form.comments;
    }
    return true;
}

}  // namespace

bool read_policy_lines(const std::vector<std::string>& entries, const PolicyTextForm& form,
                       const PolicyLineParser& parse_line, size_t* bad_entry, ParseError* error) {
    size_t number = 0;
    for (const std::string& entry : entries) {
        if (entry.empty()) continue;
        ++number;
        for (size_t line = 0; line <= entry.size();) {
            size_t end = form.several_lines ? entry.find('\n', line) : std::string::npos;
            if (end == std::string::npos) end = entry.size();
            // Without comments a line of blanks is the parser's to refuse.
            const bool skip = holds_nothing(entry, line, end, form) && (form.comments || form.several_lines);
            if (!skip && !parse_line(entry, line, end, error)) {
                *bad_entry = number;
                return false;
            }
            line = end + 1;
        }
    }
    return true;
}
