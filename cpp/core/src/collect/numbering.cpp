/*
 * Formats integers zero-padded to at least three characters, counts upwards directly in text, and
 * truncates doubles to integers. Callers get the length first, then have exactly that many
 * characters written, with no terminator.
 */
#include "velmor/core/collect/numbering.hpp"

#include <cmath>

namespace velmor::collect {

namespace {

// The magnitude in unsigned arithmetic: -INT64_MIN does not fit in int64.
std::uint64_t magnitude(std::int64_t value) {
    return value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
}

std::size_t digit_count(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// The digits of `value`, zero-padded on the left, ending just before `end`, back to `begin`.
void write_digits(std::uint64_t value, char* begin, char* end) {
    while (end != begin) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::size_t zero_padded_length(std::int64_t value) {
    const std::size_t sign = value < 0 ? 1 : 0;
    const std::size_t digits = digit_count(magnitude(value));
    // The sign counts towards the width of three, so -5 becomes -05 and -50 stays as it is.
    return sign + digits < 3 ? 3 : sign + digits;
}

std::size_t zero_padded_length(std::uint64_t value) {
    const std::size_t digits = digit_count(value);
    return digits < 3 ? 3 : digits;
}

void write_zero_padded(std::int64_t value, char* out) {
    const std::size_t length = zero_padded_length(value);
    char* begin = out;
    if (value < 0) *begin++ = '-';
    write_digits(magnitude(value), begin, out + length);
}

void write_zero_padded(std::uint64_t value, char* out) { write_digits(value, out, out + zero_padded_length(value)); }

CountingText::CountingText(std::string_view prefix) : text_(prefix), digits_begin_(prefix.size()) { text_ += "001"; }

// Trailing nines turn to zeros until a digit can take the carry, as in 019 to 020. The scan stops
// at digits_begin_, so digits that end the prefix are never changed.
void CountingText::advance() {
    std::size_t i = text_.size();
    while (i > digits_begin_ && text_[i - 1] == '9') text_[--i] = '0';
    if (i == digits_begin_) {
        text_.insert(digits_begin_, 1, '1');  // 999 -> 1000: every digit carried
    } else {
        ++text_[i - 1];
    }
}

std::optional<std::int64_t> truncated(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double t = std::trunc(value);
    // [-2^63, 2^63): every double in it converts exactly.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    // Truncation is towards zero, so -2.7 gives -2; the range check above keeps this cast defined.
    return static_cast<std::int64_t>(t);
}

}  // namespace velmor::collect
