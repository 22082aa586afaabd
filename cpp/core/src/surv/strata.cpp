#include "velmor/core/surv/strata.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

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

// An unsigned key that orders as the levels do: NaN (every NaN) after everything, 0.0 and -0.0
// the same.
template <typename T>
std::uint64_t order_key(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return ~std::uint64_t{0};
        const double d = v == 0.0 ? 0.0 : static_cast<double>(v);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
    } else {
        return v;
    }
}

// The level whose key is `key`: 0.0 for both zeros, a quiet NaN for every NaN.
template <typename T>
T level_of(std::uint64_t key) {
    if constexpr (std::is_floating_point_v<T>) {
        if (key == ~std::uint64_t{0}) return std::numeric_limits<T>::quiet_NaN();
        const std::uint64_t bits = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return static_cast<T>(d);
    } else {
        return static_cast<T>(std::is_signed_v<T> ? key ^ (std::uint64_t{1} << 63) : key);
    }
}

// Many levels: sort (key, position) pairs once, a byte at a time from the lowest (a stable
// radix sort: linear in the number of values, and positions stay in order among equal keys),
// and number the runs. Bytes that every key shares take no pass.
#pragma pack(push, 4)
template <typename Position>
struct SortEntry {
    std::uint64_t key;  // the level's key; its number once numbered
    Position position;
};
#pragma pack(pop)

// Position: an unsigned type that holds every position (32 bits where they fit, so that each
// pass moves 12 bytes per value instead of 16).
template <typename T, typename Position>
StrataCoding<T> code_by_sorting(std::span<const T> values) {
    using Entry = SortEntry<Position>;
    constexpr int kDigitBits = 8, kBuckets = 1 << kDigitBits;
    const std::size_t n = values.size();
    std::vector<Entry> sorted(n), spare(n);

    // One stable counting pass per byte of `field` that the entries do not all share.
    auto sort_by = [&](auto field, int digits, std::vector<std::array<std::size_t, kBuckets>>& counts) {
        for (int d = 0; d < digits; ++d) {
            auto& count = counts[d];
            if (std::any_of(count.begin(), count.end(), [n](std::size_t c) { return c == n; })) continue;
            std::size_t offset = 0;
            for (auto& c : count) offset += std::exchange(c, offset);
            const int shift = kDigitBits * d;
            for (const Entry& e : sorted) spare[count[(field(e) >> shift) & (kBuckets - 1)]++] = e;
            sorted.swap(spare);
        }
    };

    std::vector<std::array<std::size_t, kBuckets>> counts((64 + kDigitBits - 1) / kDigitBits);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = order_key(values[i]);
        sorted[i] = {key, static_cast<Position>(i)};
        for (std::size_t d = 0; d < counts.size(); ++d) ++counts[d][(key >> (kDigitBits * d)) & (kBuckets - 1)];
    }
    sort_by([](const Entry& e) { return e.key; }, static_cast<int>(counts.size()), counts);

    StrataCoding<T> out;
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t key = sorted[k].key;
        if (k == 0 || key != previous) out.levels.push_back(level_of<T>(key));
        previous = key;
        sorted[k].key = out.levels.size();
    }

    // Back into record order by a second radix sort on the positions: the numbers are then
    // written in one sweep instead of scattered over the whole result.
    int position_digits = 0;
    while (position_digits * kDigitBits < 64 && (n - 1) >> (position_digits * kDigitBits) != 0) ++position_digits;
    std::vector<std::array<std::size_t, kBuckets>> position_counts(static_cast<std::size_t>(position_digits));
    for (auto& c : position_counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        for (int d = 0; d < position_digits; ++d) ++position_counts[d][(i >> (kDigitBits * d)) & (kBuckets - 1)];
    }
    sort_by([](const Entry& e) { return static_cast<std::uint64_t>(e.position); }, position_digits, position_counts);
    out.codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::int64_t>(sorted[i].key);
    return out;
}

template <typename T>
StrataCoding<T> code_by_sorting(std::span<const T> values) {
    if (values.size() <= std::numeric_limits<std::uint32_t>::max()) return code_by_sorting<T, std::uint32_t>(values);
    return code_by_sorting<T, std::size_t>(values);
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
