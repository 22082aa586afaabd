/*
 * Loads tables, sparse matrix entries, graphs and id names from files and reports bad content as
 * InputError, prefixed with the caller's description. The read_ functions load the whole file
 * through file_bytes and hand it to a parser. Tables and matrices share parse_trellan and
 * value_at, which hides whether the file stored doubles or integers. index_value is a separate
 * check for positions held as doubles.
 */
#include "velmor/core/engine_io/data_files.hpp"

#include "velmor/core/trellan.hpp"

#include <cmath>

namespace velmor::engine_io {

namespace {

[[noreturn]] void bad(const std::string& what, const std::string& why) { throw InputError(what + ": " + why); }

std::vector<std::byte> file_bytes(const std::filesystem::path& path, const std::string& what) {
    auto bytes = io::read_regular_file(path.string());
    if (!bytes) throw InputError(what + " cannot be read");
    return std::move(*bytes);
}

std::string_view as_text(const std::vector<std::byte>& bytes) {
    // The view borrows the vector's memory. Passing a temporary from file_bytes works because it
    // lives until the end of the full expression, which covers the parsing call; storing the view
    // would leave it dangling.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

trellan::Matrix parse_trellan(Bytes bytes, const std::string& what) {
    auto m = trellan::parse(bytes, /*check_indices=*/true);
    if (!m) bad(what, "not a trellan matrix file");
    return std::move(*m);
}

double value_at(const trellan::Matrix& m, std::size_t k) {
    return m.float64 ? m.dvalues[k] : static_cast<double>(m.ivalues[k]);
}

}  // namespace

Table parse_table(Bytes bytes, std::int64_t columns, const std::string& what) {
    trellan::Matrix m = parse_trellan(bytes, what);
    if (m.sparse) bad(what, "a table is stored dense, not sparse");
    // A negative columns accepts any width.
    if (columns >= 0 && m.cols != columns)
        bad(what, "has " + std::to_string(m.cols) + " columns; expected " + std::to_string(columns));
    Table t;
    t.rows = m.rows;
    t.cols = m.cols;
    t.values.resize(m.stored());
    for (std::size_t k = 0; k < t.values.size(); ++k) t.values[k] = value_at(m, k);
    return t;
}

Table read_table(const std::filesystem::path& path, std::int64_t columns, const std::string& what) {
    return parse_table(file_bytes(path, what), columns, what);
}

MatrixEntries parse_matrix(Bytes bytes, const std::string& what) {
    trellan::Matrix m = parse_trellan(bytes, what);
    MatrixEntries out;
    out.rows = m.rows;
    out.cols = m.cols;
    if (m.sparse) {
        out.row = std::move(m.row_index);
        out.col = std::move(m.col_index);
        out.value.resize(m.stored());
        for (std::size_t k = 0; k < out.value.size(); ++k) out.value[k] = value_at(m, k);
        return out;
    }
    // Dense values are stored column by column: with 3 rows, k=4 is row 1, column 1. Zeros are
    // dropped here, whereas the sparse branch keeps its entries as stored. NaN does not equal
    // zero, so it is kept.
    for (std::size_t k = 0; k < m.stored(); ++k) {
        const double v = value_at(m, k);
        if (v == 0.0) continue;
        out.row.push_back(static_cast<std::int32_t>(k % static_cast<std::size_t>(m.rows)));
        out.col.push_back(static_cast<std::int32_t>(k / static_cast<std::size_t>(m.rows)));
        out.value.push_back(v);
    }
    return out;
}

MatrixEntries read_matrix(const std::filesystem::path& path, const std::string& what) {
    return parse_matrix(file_bytes(path, what), what);
}

std::int64_t index_value(double value, std::int64_t limit, const std::string& what, std::int64_t row) {
    // Compare as doubles first: a NaN or huge value must not reach the integer conversion.
    if (!(value >= 0 && value < static_cast<double>(limit)) || value != std::floor(value))
        bad(what, "row " + std::to_string(row) + " holds the position " + std::to_string(value) +
                      "; expected a whole number from 0 to " + std::to_string(limit - 1));
    return static_cast<std::int64_t>(value);
}

// --- graph ------------------------------------------------------------------------------------

sections::Graph read_graph(const std::filesystem::path& path, const std::string& what) {
    try {
        return sections::parse_graph_text(as_text(file_bytes(path, what)));
    } catch (const sections::GraphError& e) {
        // Rethrows the parse error under the caller's description. bad never returns, so no return
        // value is needed on this path.
        bad(what, e.what());
    }
}

// --- id names ---------------------------------------------------------------------------------

std::vector<std::string> parse_id_names(std::string_view text, const std::string& what) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    std::int64_t line = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        // Moving past the newline means a final one adds no extra name: both a\nb and a\nb\n give
        // two names. An empty line in between is still passed to decode_text, so it is not
        // silently skipped and later names cannot shift.
        pos = end + 1;
        ++line;
        // Only one carriage return is removed, which handles CRLF line ends.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        auto name = decode_text(raw);
        if (!name) bad(what, "line " + std::to_string(line) + " is not a text value");
        names.push_back(std::move(*name));
    }
    return names;
}

std::vector<std::string> read_id_names(const std::filesystem::path& path, const std::string& what) {
    return parse_id_names(as_text(file_bytes(path, what)), what);
}

}  // namespace velmor::engine_io
