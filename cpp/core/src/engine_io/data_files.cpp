#include "velmor/core/engine_io/data_files.hpp"

#include "velmor/core/trellan.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace velmor::engine_io {

namespace {

[[noreturn]] void bad(const std::string& what, const std::string& why) { throw InputError(what + ": " + why); }

std::vector<std::byte> file_bytes(const std::filesystem::path& path, const std::string& what) {
    auto bytes = read_file_bytes(path);
    if (!bytes) throw InputError(what + " cannot be read");
    return std::move(*bytes);
}

std::string_view as_text(const std::vector<std::byte>& bytes) {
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

Graph parse_graph(std::string_view text, const std::string& what) {
    std::vector<std::int64_t> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size()) break;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, v);
        if (ec != std::errc() || ptr != text.data() + i)
            bad(what, "'" + std::string(text.substr(start, i - start)) + "' is not an integer");
        tokens.push_back(v);
    }
    if (tokens.empty()) bad(what, "the graph file is empty");
    const std::int64_t n = tokens[0];
    // Every node takes at least two tokens (its number and its neighbour count).
    if (n < 1 || n > static_cast<std::int64_t>((tokens.size() - 1) / 2))
        bad(what, "the node count " + std::to_string(n) + " does not fit the file");
    Graph g;
    g.n = n;
    g.neighbours.resize(static_cast<std::size_t>(n));
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    std::size_t t = 1;
    for (std::int64_t node = 0; node < n; ++node) {
        if (t + 2 > tokens.size()) bad(what, "the file ends before node " + std::to_string(node + 1) + " of " + std::to_string(n));
        const std::int64_t id = tokens[t];
        const std::int64_t k = tokens[t + 1];
        t += 2;
        if (id < 1 || id > n) bad(what, "node number " + std::to_string(id) + " is outside 1.." + std::to_string(n));
        if (seen[static_cast<std::size_t>(id - 1)]) bad(what, "node " + std::to_string(id) + " is listed twice");
        seen[static_cast<std::size_t>(id - 1)] = true;
        if (k < 0 || k > static_cast<std::int64_t>(tokens.size() - t))
            bad(what, "node " + std::to_string(id) + " has the neighbour count " + std::to_string(k) +
                          ", which does not fit the file");
        auto& nb = g.neighbours[static_cast<std::size_t>(id - 1)];
        nb.reserve(static_cast<std::size_t>(k));
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t other = tokens[t++];
            if (other < 1 || other > n)
                bad(what, "node " + std::to_string(id) + " has the neighbour " + std::to_string(other) + " outside 1.." +
                              std::to_string(n));
            if (other == id) bad(what, "node " + std::to_string(id) + " is its own neighbour");
            nb.push_back(static_cast<std::int32_t>(other - 1));
        }
        std::sort(nb.begin(), nb.end());
        if (std::adjacent_find(nb.begin(), nb.end()) != nb.end())
            bad(what, "node " + std::to_string(id) + " lists a neighbour twice");
    }
    if (t != tokens.size()) bad(what, "tokens follow the last node");
    for (std::int64_t a = 0; a < n; ++a)
        for (std::int32_t b : g.neighbours[static_cast<std::size_t>(a)]) {
            const auto& back = g.neighbours[static_cast<std::size_t>(b)];
            if (!std::binary_search(back.begin(), back.end(), static_cast<std::int32_t>(a)))
                bad(what, "the edge " + std::to_string(a + 1) + "-" + std::to_string(b + 1) + " is listed from one end only");
        }
    return g;
}

Graph read_graph(const std::filesystem::path& path, const std::string& what) {
    return parse_graph(as_text(file_bytes(path, what)), what);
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
        pos = end + 1;
        ++line;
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
