// Columns of arbitrary lengths and strides gathered into a summary matrix: columns that fit are
// copied within both buffers, a column of another length raises ShapeError.
#include "velmor/core/summaries/table.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velmor::summaries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::int64_t rows = data[0] % 17;
    const std::size_t ncols = 1 + data[1] % 8;
    if (size < 2 + 2 * ncols) return 0;
    const auto cells = matrix_cells(rows, static_cast<std::int64_t>(ncols));
    if (!cells) std::abort();
    // Each column lies in its own buffer, with a stride of 1 to 4 values, forwards or backwards.
    std::vector<std::vector<double>> buffers;
    std::vector<ColumnSource> columns;
    bool fits = true;
    for (std::size_t c = 0; c < ncols; ++c) {
        const std::uint8_t spec = data[2 + 2 * c], len = data[3 + 2 * c];
        const std::int64_t col_rows = len % 2 ? rows : len % 19;
        const std::int64_t step = 1 + spec % 4;
        fits = fits && col_rows == rows;
        buffers.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(col_rows * step, 1)), 0.5);
        const std::size_t rest = size - (2 + 2 * ncols);
        std::memcpy(buffers.back().data(), data + 2 + 2 * ncols, std::min(rest, buffers.back().size() * sizeof(double)));
        const bool backwards = spec & 0x80;
        const auto* first = reinterpret_cast<const std::byte*>(buffers.back().data());
        const std::int64_t stride = step * static_cast<std::int64_t>(sizeof(double));
        if (backwards && col_rows > 0) first += (col_rows - 1) * stride;
        columns.push_back({first, col_rows, backwards ? -stride : stride});
    }
    std::vector<double> out(*cells);
    try {
        gather_columns(out, columns);
        if (!fits) std::abort();
    } catch (const ShapeError&) {
        if (fits) std::abort();
    }
    return 0;
}
