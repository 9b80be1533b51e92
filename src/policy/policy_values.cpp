#include "policy/policy_values.h"

std::string printable_text(const std::string& text, size_t max_chars) {
    std::string shown;
    for (size_t i = 0; i < text.size() && i < max_chars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        shown += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    if (text.size() > max_chars) shown += "...";
    return shown;
}
