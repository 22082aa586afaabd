// Any byte string reads as a float64 vector of the size its form implies, or not at all.
#include "velmor/core/f64vector.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
    auto v = velmor::f64vector::parse(bytes);
    if (!v) {
        if (size % 8 == 0) std::abort();  // every multiple of 8 fits the plain form
        return 0;
    }
    if (v->size() != size / 8) std::abort();  // both forms hold floor(size / 8) values
    return 0;
}
