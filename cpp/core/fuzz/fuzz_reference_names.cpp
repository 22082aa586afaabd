// Any bytes, read as the lines of a Model.ini, give only bare file names, components with a
// type, and never more components or fixed-effect names than there are lines. Read as a stream
// of bytes, they give the same whether they come in one piece or in two.
#include "velmor/core/sections/reference_names.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using velmor::sections::ReferenceNames;

void check_names(const ReferenceNames& r) {
    using velmor::sections::is_bare_file_name;
    for (const auto& [key, name] : r.data) {
        if (!is_bare_file_name(name)) std::abort();
    }
    if (r.offset && !is_bare_file_name(*r.offset)) std::abort();
    for (const auto& name : r.fixed) {
        if (!is_bare_file_name(name)) std::abort();
    }
    for (const auto& component : r.random) {
        bool typed = false;
        for (const auto& [key, name] : component.entries) {
            if (key == "type") {
                typed = !name.empty();
            } else if (!is_bare_file_name(name)) {
                std::abort();
            }
        }
        if (!typed) std::abort();
    }
}

bool same(const ReferenceNames& a, const ReferenceNames& b) {
    if (a.data != b.data || a.offset != b.offset || a.fixed != b.fixed || a.random.size() != b.random.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.random.size(); ++k) {
        if (a.random[k].name != b.random[k].name || a.random[k].entries != b.random[k].entries) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto r = velmor::sections::read_reference_names(lines);
    if (r.fixed.size() > lines.size() || r.random.size() > lines.size()) std::abort();
    check_names(r);

    velmor::sections::ReferenceNamesStream whole, cut;
    whole.feed(text);
    const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
    cut.feed(text.substr(0, at));
    cut.feed(text.substr(at));
    const auto streamed = whole.finish();
    check_names(streamed);
    if (!same(streamed, cut.finish())) std::abort();
    return 0;
}
