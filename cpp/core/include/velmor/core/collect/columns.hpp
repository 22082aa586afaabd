// The column order of a summary table: ID, mean, sd, the quantile columns by increasing
// probability, mode, the cdf columns by increasing point, kld, then every other column.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace velmor::collect {

// Whether a column name belongs to the quantile ("...quant") or cdf ("...cdf") group, and
// the text whose number orders it within the group.
enum class ColumnGroup { Other, Quantile, Cdf };
ColumnGroup column_group(const std::string& name);
std::string column_key_text(const std::string& name);  // the name without its group suffix

// The new order of `names`: for each column of the result, the position of the first
// occurrence of its name in `names`. `keys[i]` is the number of names[i] within its group
// (ignored for Other; NaN when the text is no number). Each group is sorted stably by key,
// NaN keys after every number. ID, mean, sd, mode and kld appear once each when present;
// the group and other names keep every occurrence.
std::vector<std::size_t> summary_column_order(const std::vector<std::string>& names, std::span<const double> keys);

}  // namespace velmor::collect
