/*
 * Reads and writes a little-endian matrix file: a length word, a header of 32-bit words, row and
 * column indices if sparse, then the values. Reading goes through read_layout, which checks that
 * the sections fit in the file, to parse, which decodes at the offsets found there; malformed
 * input gives nullopt. Writing throws FormatError for a matrix the format cannot hold. Dense views
 * and column lists go to io::replace_file as a header followed by body pieces, which avoids a copy
 * where memory already matches the file.
 */
#include "velmor/core/trellan.hpp"

#include "velmor/core/io.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace velmor::trellan {

// The size includes the length word itself, so 6 header words give 28 bytes. The lower limit also
// rejects negative counts before they are widened to unsigned.
std::optional<std::uint64_t> header_size(std::int32_t header_words, std::uint64_t file_size) {
    if (header_words < 6) return std::nullopt;
    const std::uint64_t size = 4 + 4 * static_cast<std::uint64_t>(header_words);
    if (size > file_size) return std::nullopt;
    return size;
}

// words[0] is not examined, and words after the sixth are ignored, though body_offset still counts
// them so that a longer header shifts the body correctly.
std::optional<Layout> layout_from_header(std::span<const std::int32_t> words, std::uint64_t file_size) {
    if (words.size() < 6) return std::nullopt;
    Layout L;
    L.header_words = static_cast<std::int32_t>(words.size());
    L.n = words[1];
    L.rows = words[2];
    L.cols = words[3];
    L.sparse = words[4] != 0;
    L.float64 = words[5] != 0;
    if (L.n < 0 || L.rows < 0 || L.cols < 0) return std::nullopt;
    L.body_offset = 4 + 4 * static_cast<std::uint64_t>(words.size());
    const std::uint64_t n = static_cast<std::uint64_t>(L.n);
    if (!L.sparse) {
        auto cells = checked_mul(static_cast<std::uint64_t>(L.rows), static_cast<std::uint64_t>(L.cols));
        if (!cells || *cells != n) return std::nullopt;
        L.values_offset = L.body_offset;
    } else {
        // With a six-word header and n = 3, row indices start at 28, column indices at 40 and
        // values at 52.
        L.row_index_offset = L.body_offset;
        L.col_index_offset = L.row_index_offset + 4 * n;
        L.values_offset = L.col_index_offset + 4 * n;
    }
    L.end = L.values_offset + n * L.value_width();  // n < 2^31: no wrap-around in 64 bits
    // Only a file that is too short is rejected; extra bytes after the values are accepted.
    if (L.end > file_size) return std::nullopt;
    return L;
}

std::optional<Layout> read_layout(Bytes bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const auto H = load_le<std::int32_t>(bytes, 0);
    auto hsize = header_size(H, bytes.size());
    if (!hsize) return std::nullopt;
    // header_size has already shown that H is at least 6 and that the words lie within the file,
    // so a corrupt length cannot ask for more memory than the file's own size.
    std::vector<std::int32_t> words(static_cast<std::size_t>(H));
    decode_le(bytes, 4, words.size(), words.data());
    return layout_from_header(words, bytes.size());
}

// Fills either dvalues or ivalues, as the header says, and leaves the other empty. With
// check_indices false the sparse indices come back unverified, so the caller must check them
// before using them as subscripts.
std::optional<Matrix> parse(Bytes bytes, bool check_indices) {
    auto L = read_layout(bytes);
    if (!L) return std::nullopt;
    Matrix m;
    m.rows = L->rows;
    m.cols = L->cols;
    m.sparse = L->sparse;
    m.float64 = L->float64;
    const auto n = static_cast<std::size_t>(L->n);
    if (m.sparse) {
        m.row_index.resize(n);
        m.col_index.resize(n);
        decode_le(bytes, static_cast<std::size_t>(L->row_index_offset), n, m.row_index.data());
        decode_le(bytes, static_cast<std::size_t>(L->col_index_offset), n, m.col_index.data());
        if (check_indices && !indices_within(m.row_index, m.col_index, m.rows, m.cols)) return std::nullopt;
    }
    if (m.float64) {
        m.dvalues.resize(n);
        decode_le(bytes, static_cast<std::size_t>(L->values_offset), n, m.dvalues.data());
    } else {
        m.ivalues.resize(n);
        decode_le(bytes, static_cast<std::size_t>(L->values_offset), n, m.ivalues.data());
    }
    return m;
}

// Indices count from 0 and must stay below their extent. With rows = 3, an index of -1 turns into
// 4294967295 and fails the same compare as 3 does. Two empty arrays pass whatever the extents.
bool indices_within(std::span<const std::int32_t> row_index, std::span<const std::int32_t> col_index,
                    std::int32_t rows, std::int32_t cols) {
    if (row_index.size() != col_index.size() || rows < 0 || cols < 0) return false;
    // As unsigned numbers a negative index is at least 2^31, above every extent: one compare
    // covers both bounds. The loop has no early exit so that it vectorises, and it walks both
    // arrays at once, which reads memory faster than two passes.
    const auto row_limit = static_cast<std::uint32_t>(rows);
    const auto col_limit = static_cast<std::uint32_t>(cols);
    const std::int32_t* r = row_index.data();
    const std::int32_t* c = col_index.data();
    std::uint32_t outside = 0;
    for (std::size_t k = 0; k < row_index.size(); ++k) {
        outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(r[k]) >= row_limit) |
                   static_cast<std::uint32_t>(static_cast<std::uint32_t>(c[k]) >= col_limit);
    }
    return outside == 0;
}

// An unreadable file and a malformed one both give nullopt, so the caller cannot tell them apart.
std::optional<Matrix> read(const std::filesystem::path& path, bool check_indices) {
    auto bytes = io::read_regular_file(path.string());
    if (!bytes) return std::nullopt;
    return parse(*bytes, check_indices);
}

std::vector<std::byte> serialize(const Matrix& m) {
    if (m.rows < 0 || m.cols < 0) throw FormatError("matrix extents must not be negative");
    const std::size_t n = m.stored();
    // Only the array chosen by float64 is written below, so values in the other one would be lost
    // without notice.
    if (m.float64 ? !m.ivalues.empty() : !m.dvalues.empty()) {
        throw FormatError("matrix holds values of the other value type");
    }
    // The count is stored in a signed 32-bit header word, so this test must come before the cast
    // that writes it.
    if (n > static_cast<std::size_t>(INT32_MAX)) throw FormatError("too many stored elements for a trellan file");
    if (!m.sparse) {
        if (static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.cols) != n) {
            throw FormatError("a dense matrix stores rows * columns values");
        }
    } else {
        if (m.row_index.size() != n || m.col_index.size() != n) {
            throw FormatError("sparse index arrays and values differ in length");
        }
        if (!indices_within(m.row_index, m.col_index, m.rows, m.cols)) {
            throw FormatError("sparse index outside the matrix extents");
        }
    }
    std::vector<std::byte> out;
    const std::size_t width = m.float64 ? 8 : 4;
    // 28 bytes hold the length word and six header words; a sparse element adds two 4-byte indices
    // to its value.
    out.reserve(28 + n * (width + (m.sparse ? 8 : 0)));
    append_le<std::int32_t>(out, 6);
    // The order has to match the positions that layout_from_header reads: count, rows, columns,
    // sparse flag and float64 flag follow a leading zero.
    for (std::int32_t w : {0, static_cast<std::int32_t>(n), m.rows, m.cols, m.sparse ? 1 : 0, m.float64 ? 1 : 0}) {
        append_le<std::int32_t>(out, w);
    }
    if (m.sparse) {
        append_all_le<std::int32_t>(out, m.row_index);
        append_all_le<std::int32_t>(out, m.col_index);
    }
    if (m.float64) {
        append_all_le<double>(out, m.dvalues);
    } else {
        append_all_le<std::int32_t>(out, m.ivalues);
    }
    return out;
}

namespace {

// The length word and the header of a dense float64 file holding `m`, after checking it.
std::vector<std::byte> dense_header(const DenseView& m, std::uint64_t& n) {
    if (m.rows < 0 || m.cols < 0) throw FormatError("matrix extents must not be negative");
    // Both extents are below 2^31, so the product fits in 64 bits. Callers size the body from n,
    // which is why they build the header first.
    n = static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.cols);
    if (n > static_cast<std::uint64_t>(INT32_MAX)) throw FormatError("too many stored elements for a trellan file");
    std::vector<std::byte> out;
    append_le<std::int32_t>(out, 6);
    for (std::int32_t w : {0, static_cast<std::int32_t>(n), m.rows, m.cols, 0, 1}) append_le<std::int32_t>(out, w);
    return out;
}

// Whether the view's memory already is the file's body: column-major without gaps, in the
// file's byte order.
bool body_in_place(const DenseView& m) {
    if constexpr (std::endian::native != std::endian::little) return false;
    // A stride has no effect along a dimension with at most one element. A 3 by 2 view qualifies
    // with strides 1 and 3, while a column stride of 4 would leave gaps.
    return (m.rows <= 1 || m.row_stride == 1) && (m.cols <= 1 || m.col_stride == m.rows);
}

// Memory for a file body that is written over at once: not cleared first, and backed by huge
// pages where the system offers them (a large fresh buffer otherwise costs a page fault per
// 4 KiB).
class Body {
public:
    explicit Body(std::size_t size) : size_(size), bytes_(std::make_unique_for_overwrite<std::byte[]>(size)) {
#ifdef MADV_HUGEPAGE
        constexpr std::uintptr_t huge = 1 << 21;
        const auto start = reinterpret_cast<std::uintptr_t>(bytes_.get());
        // The start is rounded up and the end down to 2 MiB boundaries, so the advice stays inside
        // the buffer. A 6 MiB buffer starting at 3 MiB gets the range from 4 to 8 MiB; one without
        // a whole aligned block gets none. The result is ignored because the call is only a hint.
        const auto begin = (start + huge - 1) & ~(huge - 1);
        const auto end = (start + size) & ~(huge - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    }
    std::byte* data() { return bytes_.get(); }
    std::span<const std::byte> bytes() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<std::byte[]> bytes_;
};

// Packs the view column by column, whatever its strides; dst needs room for rows * cols doubles.
// Indices are widened before the multiplication so that large offsets do not overflow 32 bits.
void gather(const DenseView& m, std::byte* dst) {
    for (std::int32_t j = 0; j < m.cols; ++j) {
        const double* column = m.data + static_cast<std::ptrdiff_t>(j) * m.col_stride;
        for (std::int32_t i = 0; i < m.rows; ++i, dst += sizeof(double)) {
            double v = column[static_cast<std::ptrdiff_t>(i) * m.row_stride];
            if constexpr (std::endian::native == std::endian::big) v = byteswap_value(v);
            // dst may be unaligned for a double: serialize starts the body at offset 28. Copying
            // bytes avoids that constraint.
            std::memcpy(dst, &v, sizeof(double));
        }
    }
}

}  // namespace

std::vector<std::byte> serialize(const DenseView& m) {
    std::uint64_t n = 0;
    std::vector<std::byte> out = dense_header(m, n);
    const std::size_t at = out.size();
    out.resize(at + n * sizeof(double));
    gather(m, out.data() + at);
    return out;
}

void write(const std::filesystem::path& path, const DenseView& m) {
    std::uint64_t n = 0;
    const std::vector<std::byte> header = dense_header(m, n);
    if (body_in_place(m)) {
        // The body piece points straight at the caller's data, which must therefore stay unchanged
        // until replace_file returns.
        const std::span<const std::byte> pieces[2] = {header, std::as_bytes(std::span(m.data, n))};
        return io::replace_file(path.string(), pieces);
    }
    Body body(static_cast<std::size_t>(n * sizeof(double)));
    gather(m, body.data());
    const std::span<const std::byte> pieces[2] = {header, body.bytes()};
    io::replace_file(path.string(), pieces);
}

// A column with null data repeats its constant; otherwise data must hold at least rows values.
void write_columns(const std::filesystem::path& path, std::int32_t rows, std::span<const Column> columns) {
    if (columns.size() > static_cast<std::size_t>(INT32_MAX)) throw FormatError("too many columns for a trellan file");
    DenseView shape;
    shape.rows = rows;
    shape.cols = static_cast<std::int32_t>(columns.size());
    std::uint64_t n = 0;
    // Only the extents of shape are read. This call also rejects negative rows before they are
    // cast to an unsigned length.
    const std::vector<std::byte> header = dense_header(shape, n);
    const auto length = static_cast<std::size_t>(rows);
    if constexpr (std::endian::native == std::endian::big) {
        Body body(static_cast<std::size_t>(n * sizeof(double)));
        std::byte* dst = body.data();
        for (const Column& c : columns) {
            for (std::size_t i = 0; i < length; ++i, dst += sizeof(double)) {
                const double v = byteswap_value(c.data ? c.data[i] : c.constant);
                std::memcpy(dst, &v, sizeof(double));
            }
        }
        const std::span<const std::byte> pieces[2] = {header, body.bytes()};
        return io::replace_file(path.string(), pieces);
    }
    // A constant column is written from blocks of this many values.
    constexpr std::size_t kBlock = 8192;
    // The pieces point into these blocks, so blocks must outlive the write. When the outer vector
    // grows it moves the inner ones, which keep their heap buffers, so earlier pieces stay valid.
    std::vector<std::vector<double>> blocks;
    std::vector<std::span<const std::byte>> pieces{header};
    for (const Column& c : columns) {
        if (c.data) {
            pieces.push_back(std::as_bytes(std::span(c.data, length)));
            continue;
        }
        const auto& block = blocks.emplace_back(std::min(length, kBlock), c.constant);
        // One block serves the whole column: 20000 rows become pieces of 8192, 8192 and 3616
        // values over the same memory. With zero rows the block is empty, but the loop never
        // starts.
        for (std::size_t done = 0; done < length; done += block.size()) {
            pieces.push_back(std::as_bytes(std::span(block.data(), std::min(block.size(), length - done))));
        }
    }
    io::replace_file(path.string(), pieces);
}

void write(const std::filesystem::path& path, const Matrix& m) { io::replace_file(path.string(), serialize(m)); }

}  // namespace velmor::trellan
