/*
 * Decodes an optimiser trace and a list of link numbers from byte images, scales a covariance
 * matrix to correlations, and tests whether bytes look like text. The two parsers read their
 * counts first, reject negative ones, and pass a running offset through decode_at, which moves it
 * past each array. The other two functions are independent of them.
 */
#include "velmor/core/diagnostics/misc_files.hpp"

#include <cmath>

namespace velmor::diagnostics {

namespace {

// `count` values at `offset`, or nothing when they do not fit in the image.
template <typename T>
bool decode_at(Bytes bytes, std::uint64_t& offset, std::uint64_t count, std::vector<T>& out) {
    auto size = checked_mul(count, sizeof(T));
    // The size is checked before the resize, so a count larger than the image cannot trigger a big
    // allocation. On failure offset and out stay unchanged.
    if (!size || offset > bytes.size() || *size > bytes.size() - offset) return false;
    out.resize(static_cast<std::size_t>(count));
    if (count > 0) decode_le(bytes, static_cast<std::size_t>(offset), out.size(), out.data());
    offset += *size;
    return true;
}

}  // namespace

std::optional<OptTrace> parse_opt_trace(Bytes bytes) {
    if (bytes.size() < 8) return std::nullopt;
    OptTrace t;
    t.nt = load_le<std::int32_t>(bytes, 0);
    t.niter = load_le<std::int32_t>(bytes, 4);
    if (t.nt < 0 || t.niter < 0) return std::nullopt;
    std::uint64_t offset = 8;
    const auto niter = static_cast<std::uint64_t>(t.niter);
    const auto cells = niter * static_cast<std::uint64_t>(t.nt);  // both below 2^31
    if (!decode_at(bytes, offset, niter, t.nfunc) || !decode_at(bytes, offset, niter, t.f) ||
        !decode_at(bytes, offset, cells, t.theta)) {
        return std::nullopt;
    }
    return t;
}

std::optional<std::vector<double>> parse_link_numbers(Bytes bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const auto m = load_le<std::int32_t>(bytes, 0);
    if (m < 0) return std::nullopt;
    std::vector<double> link;
    std::uint64_t offset = 4;
    if (!decode_at(bytes, offset, static_cast<std::uint64_t>(m), link)) return std::nullopt;
    for (double& v : link) {
        if (!std::isnan(v)) v += 1.0;
    }
    return link;
}

std::vector<double> correlation_from_covariance(std::span<const double> cov, std::size_t n) {
    std::vector<double> scale(n);
    // Covariance 4,2,2,9 gives scales 1/2 and 1/3, hence an off-diagonal correlation of 1/3. The
    // diagonal is set to exactly 1.0, free of rounding.
    for (std::size_t a = 0; a < n; ++a) scale[a] = 1.0 / std::sqrt(cov[a * n + a]);
    std::vector<double> cor(n * n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) cor[a * n + b] = a == b ? 1.0 : scale[a] * cov[a * n + b] * scale[b];
    }
    return cor;
}

bool looks_like_text(Bytes head) {
    for (std::byte raw : head) {
        const auto c = std::to_integer<unsigned>(raw);
        // Zero bytes count as text, as do tab, line feed, carriage return and printable ASCII. An
        // empty head is text too.
        if (c == 0 || c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126)) continue;
        return false;
    }
    return true;
}

}  // namespace velmor::diagnostics
