// Every value the writers encode reads back as the same value: texts, list items, reals,
// integers and booleans, on their own and inside a written section parsed again.
#include "velmor/core/engine_io/model_ini.hpp"
#include "velmor/core/sections/ini.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velmor;

// Unlike assert, this still stops the run when NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// Compares bits, so that 0.0 and -0.0 count as different, which == would miss. NaNs are the
// exception: any NaN matches any other, whatever its payload.
bool same_real(double a, double b) {
    if (std::isnan(a)) return std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The one section "!s!" with `value` under the key "k", as the reader sees it.
engine_io::Section written(const std::string& value) {
    auto ini = engine_io::parse_model_ini(sections::header_line("s") + sections::key_line("k", value) + "\n");
    // This also guards front() below, which needs a section to exist.
    check(ini.sections.size() == 1);
    return ini.sections.front();
}

void text_round_trip(std::string_view text) {
    if (!sections::is_valid_utf8(text)) return;
    const std::string value = sections::encode_text(text);
    check(sections::decode_text(value) == std::string(text));
    check(written(value).text("k") == std::string(text));
    // A lone encoded item must decode as a list of exactly one, whatever characters the text
    // holds.
    const auto item = sections::decode_list(sections::encode_item(text));
    check(item && item->size() == 1 && item->front() == text);
}

void items_round_trip(std::string_view data) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The <= keeps a last empty piece: "a" followed by a zero byte gives "a" and "", and empty
    // data gives one empty item.
    while (start <= data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string_view::npos) end = data.size();
        items.emplace_back(data.substr(start, end - start));
        // One piece that is not valid UTF-8 drops the whole input.
        if (!sections::is_valid_utf8(items.back())) return;
        start = end + 1;
    }
    check(sections::decode_list(sections::encode_items(items)) == items);
}

void reals_round_trip(std::string_view data) {
    // Bytes left over after the last whole value are ignored, so 20 bytes give 2 values. They are
    // copied out because the input need not be aligned for double.
    std::vector<double> xs(data.size() / sizeof(double));
    if (!xs.empty()) std::memcpy(xs.data(), data.data(), xs.size() * sizeof(double));
    const auto read = written(sections::format_reals(xs)).reals("k");
    // An empty vector must read back as an empty list, not as a missing one.
    check(read && read->size() == xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        check(same_real((*read)[i], xs[i]));
        // Each value is also encoded alone, outside any list or section.
        auto one = sections::decode_real(sections::format_real(xs[i]));
        check(one && same_real(*one, xs[i]));
    }
}

void integers_round_trip(std::string_view data) {
    std::vector<std::int64_t> xs(data.size() / sizeof(std::int64_t));
    if (!xs.empty()) std::memcpy(xs.data(), data.data(), xs.size() * sizeof(std::int64_t));
    const auto items = sections::decode_list(sections::format_integers(xs));
    check(items && items->size() == xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        check(sections::decode_integer((*items)[i]) == xs[i]);
        check(written(sections::format_integer(xs[i])).integer("k") == xs[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte picks the kind of value, and the rest is its data.
    switch (data[0] % 5) {
        case 0: text_round_trip(rest); break;
        case 1: items_round_trip(rest); break;
        case 2: reals_round_trip(rest); break;
        case 3: integers_round_trip(rest); break;
        default: {
            // Only bytes with remainder 4 get here, and the quotient gives the boolean: 4 / 5 = 0
            // is false, 9 / 5 = 1 is true.
            const bool b = (data[0] / 5) % 2;
            check(sections::decode_boolean(sections::format_bool(b)) == b);
            check(written(sections::format_bool(b)).boolean("k") == b);
        }
    }
    return 0;
}
