// Element numbers as the row names of the collectors write them: the decimal digits of a whole
// number, zero-padded to three characters, a minus sign counting toward the width
// (1 -> "001", 1000 -> "1000", -5 -> "-05"), the interpreter's format(k, "03d").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::collect {

// The number of characters of the text of `value` (3 to 20).
std::size_t zero_padded_length(std::int64_t value);
std::size_t zero_padded_length(std::uint64_t value);

// Writes the text of `value` to the zero_padded_length(value) characters at `out`.
void write_zero_padded(std::int64_t value, char* out);
void write_zero_padded(std::uint64_t value, char* out);

// prefix + the text of k for k = 1, 2, 3, ... in turn, each made from the last by counting up in
// its digits: no division per text, which matters when a collector names 10^6 rows.
class CountingText {
public:
    explicit CountingText(std::string_view prefix);
    // prefix + the text of the current number (1 at first).
    std::string_view text() const { return text_; }
    // Moves on to the next number.
    void advance();

private:
    std::string text_;
    std::size_t digits_begin_;
};

// A float's value truncated toward zero, when it is finite and the result fits in int64 (so that
// the text above is the interpreter's int(x) formatted); nothing otherwise.
std::optional<std::int64_t> truncated(double value);

}  // namespace velmor::collect
