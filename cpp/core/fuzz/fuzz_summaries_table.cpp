// Column blocks of arbitrary shape placed into a summary matrix: a block that fits is copied
// within both buffers, one that does not raises ShapeError.
#include "velmor/core/summaries/table.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velmor::summaries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::int64_t rows = data[0] % 17;
    const std::int64_t out_cols = data[1] % 9;
    const std::int64_t first_col = static_cast<std::int64_t>(data[2] % 11) - 1;
    const std::int64_t block_rows = data[3] % 2 ? rows : data[3] % 19;
    const std::int64_t block_cols = data[4] % 7;
    const bool transposed = data[5] % 2;
    const auto cells = matrix_cells(rows, out_cols);
    if (!cells) std::abort();
    std::vector<double> out(*cells, -1.0);
    // The block lies in the fuzzer's values, row-major or transposed; it must fit them.
    std::vector<double> source(static_cast<std::size_t>(block_rows * block_cols) + 1, 0.0);
    std::memcpy(source.data(), data + 6, std::min(size - 6, source.size() * sizeof(double)));
    const std::int64_t rs = transposed ? 1 : block_cols, cs = transposed ? block_rows : 1;
    const StridedBlock block{reinterpret_cast<const std::byte*>(source.data()), block_rows, block_cols,
                             rs * static_cast<std::int64_t>(sizeof(double)), cs * static_cast<std::int64_t>(sizeof(double))};
    try {
        if (out_cols <= 0) return 0;
        place_columns(out, out_cols, first_col, block);
        if (block_rows != rows || first_col < 0 || first_col + block_cols > out_cols) std::abort();
    } catch (const ShapeError&) {
        if (block_rows == rows && first_col >= 0 && first_col + block_cols <= out_cols) std::abort();
    }
    return 0;
}
