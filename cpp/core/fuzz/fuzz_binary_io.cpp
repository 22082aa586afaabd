// Any byte string, read the ways the collection module reads engine files: as a float64
// vector file whose values are decoded as a record vector and a vector of vectors, and as a
// trellan file walked header first with every block checked against the file size.
#include "velmor/core/collect/binary_io.hpp"
#include "velmor/core/trellan.hpp"

#include <cstdlib>

namespace {

void check_vector_layouts(std::span<const double> v) {
    namespace bio = velmor::binary_io;
    if (auto r = bio::decode_records(v)) {
        if (r->width == 0 || r->values.size() != r->rows * r->width) std::abort();
        if (r->rows * (r->width + 1) != v.size()) std::abort();
        auto again = bio::decode_records(bio::encode_records(r->values, r->width));
        if (!again || again->values.size() != r->values.size()) std::abort();
    }
    if (auto segs = bio::decode_vector_list(v)) {
        std::uint64_t used = 0;
        for (const auto& s : *segs) {
            if (s.offset != used + 1 || s.offset + 2 * s.points > v.size()) std::abort();
            used = s.offset + 2 * s.points;
        }
        if (used != v.size()) std::abort();
    }
    auto split = bio::split_vector_list_lenient(v);
    for (const auto& s : split.segments) {
        if (s.offset + 2 * s.points > v.size()) std::abort();
    }
}

// The trellan walk of the collection module: length word, header, then each block, every
// size checked before the block is taken.
void walk_trellan(velmor::Bytes bytes) {
    if (bytes.size() < 4) return;
    const auto H = velmor::load_le<std::int32_t>(bytes, 0);
    auto hsize = velmor::trellan::header_size(H, bytes.size());
    if (!hsize) return;
    std::vector<std::int32_t> words(static_cast<std::size_t>(H));
    velmor::decode_le(bytes, 4, words.size(), words.data());
    auto L = velmor::trellan::layout_from_header(words, bytes.size());
    if (!L) return;
    if (L->end > bytes.size() || L->values_offset < *hsize) std::abort();
    const auto n = static_cast<std::uint64_t>(L->n);
    if (L->values_offset + n * L->value_width() != L->end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data), size);
    if (auto values = velmor::f64vector::parse(bytes)) check_vector_layouts(*values);
    // The same bytes taken as values directly (a plain file of any whole number of values).
    std::vector<double> raw(size / 8);
    if (!raw.empty()) velmor::decode_le(bytes, 0, raw.size(), raw.data());
    check_vector_layouts(raw);
    walk_trellan(bytes);
    return 0;
}
