// How the log lines, the events and the status show text that a client chose
// (a bus identifier, a certificate's subject): as data, in double quotes, so
// that nothing a client sends can read as another field, end a line or expand
// in an event viewer. Every byte outside printable ASCII, the quote, '%' and
// '\' is written as \xNN.
#pragma once

#include <cstddef>
#include <string>

// The quoted text of the first `length` bytes of `text`, up to its first NUL.
std::string quoted_client_text(const char* text, size_t length);
std::string quoted_client_text(const std::string& text);
// The same escaped text without the quotes, for a place that delimits it
// itself (a JSON string).
std::string escaped_client_text(const std::string& text);
