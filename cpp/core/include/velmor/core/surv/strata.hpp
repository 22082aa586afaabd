// Coding of strata and grouping of observations by subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmor::surv {

// The sorted distinct values of a column and, per entry, the number of its level from 1.
template <typename T>
struct StrataCoding {
    std::vector<T> levels;
    std::vector<std::int64_t> codes;
};

// Levels sort ascending; for floating point values all NaN form one level, the last, and
// 0.0 and -0.0 are one level.
StrataCoding<double> code_strata(std::span<const double> values);
StrataCoding<std::int64_t> code_strata(std::span<const std::int64_t> values);
StrataCoding<std::uint64_t> code_strata(std::span<const std::uint64_t> values);

// Observations grouped by subject number, in record order within each subject. Subjects are
// numbered 1, 2, ...: only entries holding a whole number of at least 1 take part. NaN entries
// are ignored.
struct SubjectGroups {
    double last = 0.0;                  // the largest subject number, truncated; 0 when none
    std::vector<double> subjects;       // the subjects that have observations, ascending
    std::vector<std::size_t> offsets;   // subjects.size() + 1 offsets into `members`
    std::vector<std::size_t> members;   // observation positions
};

SubjectGroups group_by_subject(std::span<const double> subject);

}  // namespace velmor::surv
