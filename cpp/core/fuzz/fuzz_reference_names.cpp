// Any bytes, read as the lines of a Model.ini, give only bare file names, components with a
// type, and never more components or fixed-effect names than there are lines.
#include "velmor/core/sections/reference_names.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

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
    using velmor::sections::is_bare_file_name;
    if (r.fixed.size() > lines.size() || r.random.size() > lines.size()) std::abort();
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
    return 0;
}
