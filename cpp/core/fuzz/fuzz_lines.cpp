// Any byte string reads as lines that lie inside it, never more of them than it can hold,
// and bytes that read completely encode back to the same prefix.
#include "velmor/core/utils/lines_file.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmor::utils::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
    const auto r = velmor::utils::read_lines(bytes);
    if (r.lines.size() > size / 4 + 1) std::abort();
    std::vector<std::string_view> texts;
    for (const auto& line : r.lines) {
        if (line.data() < bytes.data() || line.data() + line.size() > bytes.data() + bytes.size()) std::abort();
        texts.emplace_back(reinterpret_cast<const char*>(line.data()), line.size());
    }
    const auto again = velmor::utils::encode_lines(texts);
    const auto back = velmor::utils::read_lines(again);
    if (back.truncated_field || back.lines.size() != texts.size()) std::abort();
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (back.lines[k].size() != texts[k].size()) std::abort();
        if (!texts[k].empty() && std::memcmp(back.lines[k].data(), texts[k].data(), texts[k].size()) != 0) std::abort();
    }
    return 0;
}
