#include "velmor/core/random/index.hpp"

#include "velmor/core/error.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::random {

namespace {

template <typename T>
std::vector<T> distinct_sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Integers beyond this cannot be held exactly by a double; such ids are refused by the caller's
// conversion rather than silently wrapped.
constexpr double kLargestInteger = 9.0e15;

std::int64_t rint64(double x) {
    if (!(std::fabs(x) <= kLargestInteger)) throw Error(Error::Kind::Overflow, "value too large to use as an index");
    return static_cast<std::int64_t>(std::nearbyint(x));
}

}  // namespace

ValueIndex<double> index_covariate(std::span<const double> covariate) {
    ValueIndex<double> out;
    out.locations = distinct_sorted(std::vector<double>(covariate.begin(), covariate.end()));
    out.positions.resize(covariate.size());
    for (std::size_t i = 0; i < covariate.size(); ++i) {
        auto it = std::lower_bound(out.locations.begin(), out.locations.end(), covariate[i]);
        out.positions[i] = (it != out.locations.end() && *it == covariate[i]) ? it - out.locations.begin() : -1;
    }
    return out;
}

ValueIndex<double> index_values(std::span<const double> values, std::optional<std::span<const double>> ids,
                                std::size_t rows) {
    ValueIndex<double> out;
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    out.locations = distinct_sorted(std::move(finite));
    const auto& loc = out.locations;
    const std::size_t K = loc.size();
    if (!ids) {
        out.positions.assign(rows, -1);
        for (std::size_t i = 0; i < std::min(K, rows); ++i) out.positions[i] = static_cast<std::int64_t>(i);
        return out;
    }
    out.positions.assign(ids->size(), -1);
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const double val = (*ids)[i];
        if (!std::isfinite(val)) continue;
        std::size_t pos = std::lower_bound(loc.begin(), loc.end(), val) - loc.begin();
        if (pos >= K) continue;
        if (pos > 0 && std::fabs(loc[pos - 1] - val) < std::fabs(loc[pos] - val)) --pos;
        if (std::fabs(loc[pos] - val) < 1e-10) out.positions[i] = static_cast<std::int64_t>(pos);
    }
    return out;
}

ValueIndex<std::int64_t> index_ids(std::span<const double> ids) {
    ValueIndex<std::int64_t> out;
    std::vector<std::int64_t> rounded(ids.size());
    std::vector<std::int64_t> valid;
    valid.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!std::isfinite(ids[i])) continue;
        rounded[i] = rint64(ids[i]);
        valid.push_back(rounded[i]);
    }
    out.locations = distinct_sorted(std::move(valid));
    out.positions.assign(ids.size(), -1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!std::isfinite(ids[i])) continue;
        auto it = std::lower_bound(out.locations.begin(), out.locations.end(), rounded[i]);
        out.positions[i] = it - out.locations.begin();
    }
    return out;
}

std::optional<NumberProblem> round_numbers(std::span<const double> numbers, std::optional<std::int64_t> largest,
                                           std::vector<std::int64_t>& out) {
    out.assign(numbers.size(), 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const double x = numbers[i];
        if (!std::isfinite(x)) return NumberProblem{i, x};
        const double r = std::nearbyint(x);
        if (r < 1.0 || (largest && r > static_cast<double>(*largest)) || r > kLargestInteger) return NumberProblem{i, x};
        out[i] = static_cast<std::int64_t>(r);
    }
    return std::nullopt;
}

void shift_into_blocks(std::span<std::int64_t> positions, std::span<const std::int64_t> replicate,
                       std::span<const std::int64_t> group, std::int64_t block, std::int64_t ngroup) {
    if (!replicate.empty() && replicate.size() != positions.size())
        throw Error(Error::Kind::Value, "replicate numbers differ in length from the positions");
    if (!group.empty() && group.size() != positions.size())
        throw Error(Error::Kind::Value, "group numbers differ in length from the positions");
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0) continue;
        std::int64_t shift = 0;
        if (!replicate.empty() && replicate[i] >= 1) shift += (replicate[i] - 1) * block * ngroup;
        if (!group.empty() && group[i] >= 1) shift += (group[i] - 1) * block;
        positions[i] += shift;
    }
}

}  // namespace velmor::random
