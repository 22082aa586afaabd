// The engine's data-file readers on arbitrary bytes: the first byte picks the reader (graph
// files are read by the section writers' graph parser, fuzzed on its own). A file
// either reads into structures that agree with their own counts or is refused with
// InputError; no count from the file is trusted before it is checked.
#include "velmor/core/engine_io/data_files.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::engine_io;
    if (size == 0) return 0;
    const velmor::Bytes bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const Table t = parse_table(bytes, -1, "f");
            if (static_cast<std::uint64_t>(t.rows) * static_cast<std::uint64_t>(t.cols) != t.values.size()) std::abort();
            break;
        }
        case 1: {
            const MatrixEntries m = parse_matrix(bytes, "f");
            if (m.row.size() != m.value.size() || m.col.size() != m.value.size()) std::abort();
            for (std::size_t k = 0; k < m.value.size(); ++k)
                if (m.row[k] < 0 || m.row[k] >= m.rows || m.col[k] < 0 || m.col[k] >= m.cols) std::abort();
            break;
        }
        default:
            parse_id_names(text, "f");
        }
    } catch (const InputError&) {
    }
    return 0;
}
