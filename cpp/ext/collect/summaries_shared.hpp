// What the summary collectors share: first lines of text files, summary matrices assembled in
// one pass from the arrays the block readers return, element labels and marginal dictionaries.
#pragma once

#include "collect.hpp"

#include "velmor/core/summaries/counts.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmor::ext::collect {

void register_summaries_fixed(pykit::Module& mod);
void register_summaries_random(pykit::Module& mod);
void register_summaries_lincomb(pykit::Module& mod);
void register_summaries_predictor(pykit::Module& mod);
void register_summaries_hyperpar(pykit::Module& mod);

// The first line of the text file `base`/`file` (through _read_lines), or `fallback` when the
// file is missing or has no line.
py::object first_line(const pykit::Args& a, py::handle base, const char* file, const char* fallback);

// The number of values of an array-like (its `size`).
py::ssize_t value_count(py::handle array);

// A summary matrix under construction: column blocks (2-D arrays, or 1-D arrays as one
// column) with their names, copied into one new row-major float64 matrix, in its final column
// order, by assemble().
class SummaryColumns {
public:
    // `rows`: the number of elements every block must have.
    explicit SummaryColumns(py::ssize_t rows) : rows_(rows) {}

    void add(py::handle block, py::list names);
    void add(py::handle block, const char* name);
    // The label of each of the block's columns followed by `suffix` (str() of a label that is
    // not text).
    void add_labelled(py::handle block, py::handle labels, const char* suffix);

    py::ssize_t rows() const { return rows_; }
    // (matrix, names) in the summary-table column order of the module's
    // _ensure_quant_mode_columns. A block whose rows differ from the others raises ValueError.
    py::tuple assemble(const pykit::Args& a) const;

private:
    py::ssize_t rows_;
    std::vector<py::object> blocks_;
    py::list names_;
};

// The quantile, mode and cdf columns of the block directory `dir`, and its kld column when
// `with_kld`, each when its reader gives a result (read for columns.rows() elements).
void add_block_files(const pykit::Args& a, SummaryColumns& columns, py::handle dir, bool with_kld);

// The columns of a block whose summary.dat gave `triples` (n_rows x 3): ID, mean and sd, then
// those of add_block_files with kld.
SummaryColumns triple_columns(const pykit::Args& a, py::handle dir, py::object triples);

// "index.1", ..., "index.<count>".
py::list index_labels(std::int64_t count);

// The marginal densities of a block directory, keld_interpret_vector_list(keld_read_binary_file(
// "marginal-densities.dat")) through the module, and whether the matrices are new ones that
// nothing else holds (the decoder is velmor.binary_io's own).
struct Densities {
    py::object list;
    bool fresh = false;
};
Densities read_densities(const pykit::Args& a, py::handle dir);

// {label[k]: _to_xy_df(densities.list[k])}: a label that repeats keeps its first position and
// the later density. Built last by every collector: one data frame per element.
py::dict marginal_tables(const pykit::Args& a, const Densities& densities, py::handle labels);

// The block size record of `dir` through the module's _collect_size, and its value under a key
// as a C++ integer (`missing` when absent; a value beyond int64 saturates).
py::object size_record(const pykit::Args& a, py::handle dir);
std::int64_t size_field(py::handle record, const char* key, std::int64_t missing);

// pd.DataFrame(values, columns=..., index=...) (index None: the default labels).
py::object data_frame(const pykit::Args& a, py::handle values, py::handle columns, py::handle index);

// A summary that could not become a data frame.
py::dict fallback_table(py::handle values, py::handle rownames, py::handle colnames);

// The element count of an "N" file's first line as the interpreter's float() reads it; nothing
// when the file is unreadable or its text is no number (an ordinary error in either step).
std::optional<double> count_text(const pykit::Args& a, py::handle path);

// Refuses a count that no engine can have written (RuntimeError naming the file); a count that
// is no whole number is 0, a negative count is left to the caller.
std::int64_t accepted_count(velmor::summaries::CountOutcome count, py::handle path);

}  // namespace velmor::ext::collect
