/*
 * Works out the display order of summary columns from their names and one numeric key per column.
 * The name's suffix picks the group, and the key sorts only within the quantile and cdf groups;
 * the fixed names fill set places around them, and remaining columns follow in input order.
 */
#include "velmor/core/collect/columns.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace velmor::collect {

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}

// Increasing by key, NaN keys last: a strict weak order even with NaN.
bool key_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace

ColumnGroup column_group(const std::string& name) {
    if (ends_with(name, "quant")) return ColumnGroup::Quantile;
    if (ends_with(name, "cdf")) return ColumnGroup::Cdf;
    return ColumnGroup::Other;
}

std::string column_key_text(const std::string& name) {
    switch (column_group(name)) {
        // The 5 and the 3 below are the lengths of the suffixes quant and cdf, so 0.5quant gives
        // 0.5.
        case ColumnGroup::Quantile: return name.substr(0, name.size() - 5);
        case ColumnGroup::Cdf: return name.substr(0, name.size() - 3);
        default: return name;
    }
}

std::vector<std::size_t> summary_column_order(const std::vector<std::string>& names, std::span<const double> keys) {
    if (keys.size() != names.size()) throw std::invalid_argument("one key per column name");
    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < names.size(); ++i) first.emplace(names[i], i);

    auto group = [&](ColumnGroup g) {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (column_group(names[i]) == g) idx.push_back(i);
        }
        // The stable sort leaves columns with equal keys, or with NaN keys, in input order.
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
        return idx;
    };

    std::vector<std::size_t> ordered;  // positions in `names` of the ordered columns
    auto single = [&](const char* name) {
        auto it = first.find(name);
        if (it != first.end()) ordered.push_back(it->second);
    };
    single("ID");
    single("mean");
    single("sd");
    for (auto i : group(ColumnGroup::Quantile)) ordered.push_back(i);
    single("mode");
    for (auto i : group(ColumnGroup::Cdf)) ordered.push_back(i);
    single("kld");

    std::unordered_set<std::string> taken;
    for (auto i : ordered) taken.insert(names[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Matching by name rather than position means that a second column called mean is left
        // out, not appended here.
        if (!taken.count(names[i])) ordered.push_back(i);
    }
    // Repeated names all resolve to their first position, so two columns both named a at 3 and 4
    // yield 3 twice.
    for (auto& i : ordered) i = first.at(names[i]);
    return ordered;
}

}  // namespace velmor::collect
