/*
 * Escapes client text byte by byte into a string, with or without surrounding quotes; each escape
 * is a backslash, an x and two lowercase hex digits.
 */
#include "log/client_text.h"

#include <cstdio>

namespace {

void append_escaped(const char* text, size_t length, std::string* out) {
    // Stops at length or at the first NUL; a newline becomes the four characters \x0a, so the
    // output never holds a line break.
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == '%' || byte == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", (unsigned)byte);
            *out += escaped;
        } else {
            *out += static_cast<char>(byte);
        }
    }
}

}  // namespace

std::string quoted_client_text(const char* text, size_t length) {
    std::string quoted = "\"";
    append_escaped(text, length, &quoted);
    quoted += '"';
    return quoted;
}

std::string quoted_client_text(const std::string& text) { return quoted_client_text(text.data(), text.size()); }

std::string escaped_client_text(const std::string& text) {
    std::string escaped;
    append_escaped(text.data(), text.size(), &escaped);
    return escaped;
}
