// The words for each value of an enumeration, as one table per enumeration
// and one lookup for all of them.
#pragma once

#include <cstddef>
#include <utility>

template <typename Value>
using TextRow = std::pair<Value, const char*>;

// The text of `value` in `table`; "?" for a value the table does not have.
template <typename Value, size_t N>
const char* text_in(const TextRow<Value> (&table)[N], Value value) {
    for (const TextRow<Value>& row : table)
        if (row.first == value) return row.second;
    return "?";
}
