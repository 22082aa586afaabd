// Any byte string: the last lines begin inside it, right after a line ending (or at its start),
// and asking for more lines never begins them later.
#include "velmor/core/engine_io/log_tail.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t previous = size;
    for (std::size_t k = 1; k <= 8; ++k) {
        const std::size_t start = velmor::engine_io::last_lines_start(text, k);
        if (start > previous) std::abort();
        if (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') std::abort();
        if (start > 0 && start < size && text[start - 1] == '\r' && text[start] == '\n') std::abort();
        previous = start;
    }
    return 0;
}
