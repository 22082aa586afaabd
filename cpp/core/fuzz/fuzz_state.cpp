// Any byte string reads as a state record whose value blocks fit inside it.
#include "velmor/core/utils/lines_file.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmor::utils::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
    const auto s = velmor::utils::read_state(bytes);
    std::size_t values = 0;
    if (s.theta) values += s.theta->size();
    if (s.x) values += s.x->size();
    if (values * 8 > size) std::abort();
    if (!s.truncated_field && size < 20) std::abort();
    return 0;
}
