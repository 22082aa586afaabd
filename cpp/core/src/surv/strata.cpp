#include "velmor/core/surv/strata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace velmor::surv {

namespace {

// Orders NaN after every number, as the array library sorts.
template <typename T>
bool before(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
    }
    return a < b;
}

// The bits that identify a level: every NaN is one level, and so are 0.0 and -0.0.
template <typename T>
std::uint64_t level_key(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return 0x7ff8000000000000ull;
        if (v == 0.0) return 0;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Distinct keys numbered in order of first appearance (open addressing, linear probing).
class FirstSeen {
public:
    FirstSeen() { rehash(1024); }

    // The number of `key`, adding it when new.
    std::size_t number(std::uint64_t key) {
        std::size_t slot = mix(key) & mask_;
        while (used_[slot]) {
            if (keys_[slot] == key) return numbers_[slot];
            slot = (slot + 1) & mask_;
        }
        if (2 * (count_ + 1) > keys_.size()) {
            rehash(keys_.size() * 2);
            return number(key);
        }
        used_[slot] = 1;
        keys_[slot] = key;
        numbers_[slot] = count_;
        return count_++;
    }

private:
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::size_t> numbers = std::move(numbers_);
        std::vector<unsigned char> used = std::move(used_);
        keys_.assign(capacity, 0);
        numbers_.assign(capacity, 0);
        used_.assign(capacity, 0);
        mask_ = capacity - 1;
        for (std::size_t i = 0; i < used.size(); ++i) {
            if (!used[i]) continue;
            std::size_t slot = mix(keys[i]) & mask_;
            while (used_[slot]) slot = (slot + 1) & mask_;
            used_[slot] = 1;
            keys_[slot] = keys[i];
            numbers_[slot] = numbers[i];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> numbers_;
    std::vector<unsigned char> used_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

template <typename T>
bool same_level(T a, T b) {
    return level_key(a) == level_key(b);
}

// Many levels: sort (value, position) pairs once and number the runs.
template <typename T>
StrataCoding<T> code_by_sorting(std::span<const T> values) {
    StrataCoding<T> out;
    std::vector<std::pair<T, std::size_t>> pairs(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) pairs[i] = {values[i], i};
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    out.codes.resize(values.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (k == 0 || !same_level(pairs[k - 1].first, pairs[k].first)) out.levels.push_back(pairs[k].first);
        out.codes[pairs[k].second] = static_cast<std::int64_t>(out.levels.size());
    }
    return out;
}

// Few levels: one pass numbers the distinct values as they appear, and sorting only those
// turns the numbers into level ranks. Falls back to sorting everything when the levels turn
// out to be many.
template <typename T>
StrataCoding<T> code(std::span<const T> values) {
    const std::size_t many = std::max<std::size_t>(4096, values.size() / 16);
    StrataCoding<T> out;
    FirstSeen seen;
    std::vector<T> distinct;
    out.codes.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t k = seen.number(level_key(values[i]));
        if (k == distinct.size()) {
            if (k == many) return code_by_sorting(values);
            distinct.push_back(values[i]);
        }
        out.codes[i] = static_cast<std::int64_t>(k);
    }
    std::vector<std::size_t> order(distinct.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(distinct[a], distinct[b]); });
    std::vector<std::int64_t> rank(distinct.size());
    out.levels.resize(distinct.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = static_cast<std::int64_t>(r) + 1;
        out.levels[r] = distinct[order[r]];
    }
    for (auto& c : out.codes) c = rank[static_cast<std::size_t>(c)];
    return out;
}

template <typename T>
StrataCoding<T> code_levels(std::span<const T> values) {
    StrataCoding<T> out = code(values);
    if constexpr (std::is_floating_point_v<T>) {
        for (T& level : out.levels) {
            if (level == T(0)) level = T(0);  // one zero level, shown without a sign
        }
    }
    return out;
}

}  // namespace

StrataCoding<double> code_strata(std::span<const double> values) { return code_levels(values); }
StrataCoding<std::int64_t> code_strata(std::span<const std::int64_t> values) { return code_levels(values); }
StrataCoding<std::uint64_t> code_strata(std::span<const std::uint64_t> values) { return code_levels(values); }

SubjectGroups group_by_subject(std::span<const double> subject) {
    SubjectGroups out;
    bool seen = false;
    double largest = 0.0;
    for (double s : subject) {
        if (std::isnan(s)) continue;
        if (!seen || s > largest) largest = s;
        seen = true;
    }
    out.last = seen ? std::trunc(largest) : 0.0;

    for (std::size_t i = 0; i < subject.size(); ++i) {
        const double s = subject[i];
        if (s >= 1.0 && s == std::trunc(s) && s <= out.last) out.members.push_back(i);
    }
    std::stable_sort(out.members.begin(), out.members.end(),
                     [&](std::size_t a, std::size_t b) { return subject[a] < subject[b]; });
    out.offsets.push_back(0);
    for (std::size_t k = 0; k < out.members.size(); ++k) {
        const double s = subject[out.members[k]];
        if (out.subjects.empty() || out.subjects.back() != s) {
            if (!out.subjects.empty()) out.offsets.push_back(k);
            out.subjects.push_back(s);
        }
    }
    if (!out.subjects.empty()) out.offsets.push_back(out.members.size());
    return out;
}

}  // namespace velmor::surv
