/*
 * Decodes two binary file images into PostoptFile and PreoptFile, and mirrors the off-diagonal
 * entries of a sparse index pattern. Both parsers move a Cursor through the header, the index
 * lists and the constraints, then through one block of numbers per configuration. The counts in
 * the header fix how long the later arrays are, so the fields have to be read in file order.
 * Offsets found in the file are added to the means during parsing, and normalise_log_posteriors
 * runs once the configurations have been collected. A required field that does not fit gives
 * nullopt, whereas the trailing predictor payload of a preopt block may be missing.
 */
#include "velmor/core/diagnostics/configs.hpp"

#include <algorithm>

namespace velmor::diagnostics {

namespace {

// Reads consecutive little-endian fields from [pos, limit) of a file image. A read that does
// not fit fails without moving; every size is formed with checked arithmetic first.
class Cursor {
public:
    Cursor(Bytes bytes, std::uint64_t pos, std::uint64_t limit) : bytes_(bytes), pos_(pos), limit_(limit) {}

    std::uint64_t pos() const { return pos_; }

    bool int32(std::int32_t& out) {
        if (!fits(4)) return false;
        out = load_le<std::int32_t>(bytes_, static_cast<std::size_t>(pos_));
        pos_ += 4;
        return true;
    }
    bool float64(double& out) {
        if (!fits(8)) return false;
        out = load_le<double>(bytes_, static_cast<std::size_t>(pos_));
        pos_ += 8;
        return true;
    }
    // `count` values (none for count <= 0).
    template <typename T>
    bool values(std::int64_t count, std::vector<T>& out) {
        // Clearing first means that a zero count or a failed read leaves no values from an earlier
        // call, so one vector can be passed in again for the next block.
        out.clear();
        if (count <= 0) return true;
        auto size = checked_mul(static_cast<std::uint64_t>(count), sizeof(T));
        if (!size || !fits(*size)) return false;
        out.resize(static_cast<std::size_t>(count));
        decode_le(bytes_, static_cast<std::size_t>(pos_), out.size(), out.data());
        pos_ += *size;
        return true;
    }

private:
    // Testing pos_ against limit_ first keeps the subtraction from wrapping. Comparing with the
    // room left, rather than forming pos_ + size, keeps a huge size from wrapping past the limit.
    bool fits(std::uint64_t size) const { return pos_ <= limit_ && size <= limit_ - pos_; }

    Bytes bytes_;
    std::uint64_t pos_;
    std::uint64_t limit_;
};

// Matches Cursor::values, which reads nothing for a count of zero or less, so a size computed with
// it agrees with the bytes the reads consume.
std::int64_t positive(std::int32_t count) { return count > 0 ? count : 0; }

// nc > 0: A (nc rows of n values) and e. A negative n with constraints cannot be arranged.
bool read_constraints(Cursor& in, std::int32_t n, std::int32_t nc, std::optional<Constraints>& out) {
    if (nc <= 0) {
        out.reset();
        return true;
    }
    if (n < 0) return false;
    Constraints c;
    c.nc = nc;
    // The product is formed in 64 bits because two 32-bit counts can exceed 32 bits. out is
    // assigned only after both arrays have been read, so a failure leaves it as it was.
    if (!in.values(static_cast<std::int64_t>(n) * nc, c.A) || !in.values<double>(nc, c.e)) return false;
    out = std::move(c);
    return true;
}

// offsets must be at least as long as values. The callers get this by reading both with the same
// count.
void add_offsets(std::vector<double>& values, const std::vector<double>& offsets) {
    for (std::size_t k = 0; k < values.size(); ++k) values[k] += offsets[k];
}

}  // namespace

// Keeps the entries in their given order and appends a swapped copy of each off-diagonal one.
// Entries (0,0), (1,0), (1,1) give rows 0,1,1,0 and cols 0,0,1,1, with off_diagonal_ holding just
// position 1. If the spans differ in length, the surplus of the longer one is ignored.
SymmetricPattern::SymmetricPattern(std::span<const std::int32_t> rows, std::span<const std::int32_t> cols) {
    const std::size_t nz = std::min(rows.size(), cols.size());
    for (std::size_t k = 0; k < nz; ++k) {
        if (rows[k] != cols[k]) off_diagonal_.push_back(k);
    }
    rows_.reserve(nz + off_diagonal_.size());
    cols_.reserve(nz + off_diagonal_.size());
    rows_.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(nz));
    cols_.assign(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(nz));
    for (std::size_t k : off_diagonal_) {
        rows_.push_back(cols[k]);
        cols_.push_back(rows[k]);
    }
}

// Lines values up with the pattern by repeating the off-diagonal ones in the order the constructor
// appended them: 4,-1,4 for the example there becomes 4,-1,4,-1. The input must follow the
// original entry order. A recorded position beyond the input yields 0.0 instead of an out-of-range
// read.
std::vector<double> SymmetricPattern::expand(std::span<const double> values) const {
    std::vector<double> out;
    out.reserve(values.size() + off_diagonal_.size());
    out.assign(values.begin(), values.end());
    for (std::size_t k : off_diagonal_) out.push_back(k < values.size() ? values[k] : 0.0);
    return out;
}

std::optional<PostoptFile> parse_postopt(Bytes bytes) {
    Cursor in(bytes, 0, bytes.size());
    PostoptFile f;
    std::int32_t nc = 0;
    if (!in.int32(f.n) || !in.int32(f.nz) || !in.int32(f.ntheta)) return std::nullopt;
    if (!in.values(f.nz, f.i) || !in.values(f.nz, f.j)) return std::nullopt;
    if (!in.int32(f.nconfig) || !in.int32(nc)) return std::nullopt;
    if (!read_constraints(in, f.n, nc, f.constraints)) return std::nullopt;

    if (f.nconfig > 0) {
        // Blocks are back to back and all of one size: the whole run must be in the file
        // before a single block is decoded.
        const std::uint64_t n = static_cast<std::uint64_t>(positive(f.n));
        // Counts the 8-byte values of one block: two log posteriors, theta, five arrays of length
        // n (offsets included) and two of length nz. With n=3, ntheta=2 and nz=4 that is 2+2+15+8
        // = 27 values, or 216 bytes. A new array in the read below must be added here too.
        const std::uint64_t words = 2 + static_cast<std::uint64_t>(positive(f.ntheta)) + 5 * n +
                                    2 * static_cast<std::uint64_t>(positive(f.nz));
        // words * 8 stays near 2^37 even with the largest 32-bit counts, so only the product with
        // nconfig needs the overflow check.
        auto total = checked_mul(words * 8, static_cast<std::uint64_t>(f.nconfig));
        if (!total || *total > bytes.size() - in.pos()) return std::nullopt;
        // The size test above also bounds this reservation: a block takes at least 16 bytes, so
        // nconfig cannot exceed what the file could hold.
        f.configs.reserve(static_cast<std::size_t>(f.nconfig));
        std::vector<double> offsets;
        for (std::int32_t k = 0; k < f.nconfig; ++k) {
            PostoptConfig c;
            if (!in.float64(c.log_posterior) || !in.float64(c.log_posterior_orig) ||
                !in.values(f.ntheta, c.theta) || !in.values(f.n, c.mean) || !in.values(f.n, c.improved_mean) ||
                !in.values(f.n, c.skewness) || !in.values(f.n, offsets) || !in.values(f.nz, c.Q) ||
                !in.values(f.nz, c.Qinv) || !in.values(f.n, c.Qprior_diag)) {
                return std::nullopt;
            }
            // The offsets are not kept in the result; both means leave here with them already
            // added.
            add_offsets(c.mean, offsets);
            add_offsets(c.improved_mean, offsets);
            f.configs.push_back(std::move(c));
        }
    }
    f.max_log_posterior = normalise_log_posteriors(f.configs);
    return f;
}

namespace {

// (mean, variance) rows for predictor elements [first, first + rows), or nothing when the
// payload is shorter than that.
std::optional<std::vector<double>> predictor_rows(const std::vector<double>& mean, const std::vector<double>& var,
                                                  std::int64_t first, std::int64_t rows) {
    std::vector<double> out;
    if (rows <= 0) return out;
    // Checking mean alone is enough because the caller reads mean and var with the same count.
    if (static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(rows) > mean.size()) return std::nullopt;
    out.reserve(2 * static_cast<std::size_t>(rows));
    for (std::int64_t k = first; k < first + rows; ++k) {
        out.push_back(mean[static_cast<std::size_t>(k)]);
        out.push_back(var[static_cast<std::size_t>(k)]);
    }
    return out;
}

// The optional payload at the cursor; any shortfall leaves what was built so far.
void read_payload(Cursor& in, const PreoptFile& f, PreoptConfig& c) {
    double flag = 0;
    // Unlike the cpo and gcpo flags, this one must equal 1.0 exactly. A block that ends before the
    // flag is treated as having no payload.
    if (!in.float64(flag) || flag != 1.0) return;
    std::vector<double> mean, var;
    if (!in.values(f.mnpred, mean) || !in.values(f.mnpred, var)) return;
    add_offsets(mean, f.offsets);
    // The payload holds mpred elements followed by npred elements. With mpred=2, npred=3 and
    // mnpred=5, apredictor takes elements 0-1 and predictor takes 2-4, each stored as mean,
    // variance pairs. With mnpred=4 the first part is still kept and predictor stays empty.
    std::int64_t off = 0;
    if (f.mpred > 0) {
        auto rows = predictor_rows(mean, var, 0, f.mpred);
        if (!rows) return;
        c.apredictor = std::move(*rows);
        off = f.mpred;
    }
    if (auto rows = predictor_rows(mean, var, off, f.npred)) c.predictor = std::move(*rows);
}

}  // namespace

std::optional<PreoptFile> parse_preopt(Bytes bytes) {
    const std::uint64_t file_end = bytes.size();
    Cursor in(bytes, 0, file_end);
    PreoptFile f;
    std::int32_t lite = 0, nc = 0;
    for (std::int32_t* field : {&lite, &f.mpred, &f.npred, &f.mnpred, &f.Npred, &f.n, &f.nz, &f.prior_nz, &f.ntheta}) {
        if (!in.int32(*field)) return std::nullopt;
    }
    f.lite = lite != 0;
    if (!in.values(f.nz, f.i) || !in.values(f.nz, f.j) || !in.values(f.prior_nz, f.iprior) ||
        !in.values(f.prior_nz, f.jprior)) {
        return std::nullopt;
    }
    if (!in.int32(f.nconfig) || !in.int32(nc)) return std::nullopt;
    if (!read_constraints(in, f.n, nc, f.constraints)) return std::nullopt;
    if (!in.values(f.mnpred, f.offsets)) return std::nullopt;

    const std::uint64_t start = in.pos();
    // Blocks have optional parts, so their spacing comes from dividing the remaining bytes evenly,
    // not from where the previous block's reads ended. With 1000 bytes and 4 configurations the
    // stride is 250, and block 2 starts 500 bytes after start. The nconfig test also avoids a
    // division by zero.
    const std::uint64_t stride = f.nconfig > 0 ? (file_end - start) / static_cast<std::uint64_t>(f.nconfig) : 0;
    const std::int64_t moments = 3 * positive(f.Npred);
    for (std::int32_t k = 0; k < f.nconfig; ++k) {
        const std::uint64_t block = start + static_cast<std::uint64_t>(k) * stride;
        const std::uint64_t limit = k + 1 < f.nconfig ? std::min(file_end, block + 2 * stride) : file_end;
        Cursor b(bytes, block, limit);
        PreoptConfig c;
        double flag_cpo = 0, flag_gcpo = 0;
        if (!b.float64(c.log_posterior) || !b.float64(c.log_posterior_orig) || !b.values(f.ntheta, c.theta) ||
            !b.values(f.n, c.mean) || !b.values(f.n, c.improved_mean) || !b.values(f.nz, c.Q) ||
            !b.values(f.nz, c.Qinv) || !b.values(f.prior_nz, c.Qprior) || !b.float64(flag_cpo) ||
            !b.float64(flag_gcpo)) {
            return std::nullopt;
        }
        // NaN and non-positive flags mean absent.
        if (flag_cpo > 0 && !b.values(moments, c.cpo_moments)) return std::nullopt;
        if (flag_gcpo > 0 && !b.values(moments, c.gcpo_moments)) return std::nullopt;
        // Must follow the moment reads, since an absent moment array takes no bytes and the
        // payload flag comes directly after whatever is present. A short payload does not reject
        // the file.
        read_payload(b, f, c);
        f.configs.push_back(std::move(c));
    }
    f.max_log_posterior = normalise_log_posteriors(f.configs);
    return f;
}

}  // namespace velmor::diagnostics
