// Readers of the data files that Model.ini names: trellan matrices used as tables of columns
// or as matrices, graph files (through the graph reader of the section writers) and id-name
// lists.
//
// Every reader takes the bytes (or text) of one file and a description `what` of it for the
// messages ("the response file '<path>'"); the `read_` forms read the file first. A file that
// does not fit its format throws InputError. Counts come from the trellan header, which is
// checked against the file's size before anything is allocated; counts in text files are
// checked against the number of tokens present.
#pragma once

#include "velmor/core/bytes.hpp"
#include "velmor/core/engine_io/model_ini.hpp"
#include "velmor/core/sections/graph.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::engine_io {

// A dense matrix of reals (int32 files converted), column-major.
struct Table {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> values;

    double at(std::int64_t row, std::int64_t col) const {
        return values[static_cast<std::size_t>(col * rows + row)];
    }
};

// A dense trellan matrix of exactly `columns` columns (any number when `columns` < 0).
// Sparse storage is refused: these files are tables.
Table parse_table(Bytes bytes, std::int64_t columns, const std::string& what);
Table read_table(const std::filesystem::path& path, std::int64_t columns, const std::string& what);

// A matrix in either storage, as its stored entries. Dense storage keeps the non-zero values
// only; sparse storage keeps every entry (repeated positions are summed by the user).
struct MatrixEntries {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::int32_t> row;
    std::vector<std::int32_t> col;
    std::vector<double> value;
};

MatrixEntries parse_matrix(Bytes bytes, const std::string& what);
MatrixEntries read_matrix(const std::filesystem::path& path, const std::string& what);

// A position stored as a real in an index column: a whole number in [0, limit). Throws
// InputError naming `what` and the row otherwise.
std::int64_t index_value(double value, std::int64_t limit, const std::string& what, std::int64_t row);

// The graph file of a graph model (the text form of velmor/core/sections/graph.hpp).
sections::Graph read_graph(const std::filesystem::path& path, const std::string& what);

// The id-names file: one name per line, each spelled as a text value of Model.ini.
std::vector<std::string> parse_id_names(std::string_view text, const std::string& what);
std::vector<std::string> read_id_names(const std::filesystem::path& path, const std::string& what);

}  // namespace velmor::engine_io
