#include "cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmor::inference {

PatternCholesky::PatternCholesky(const SparseMatrix& lower) : n_(lower.rows()) {
    llt_.analyzePattern(lower);
    perm_ = llt_.permutationP().indices();
}

bool PatternCholesky::factorize(const SparseMatrix& lower) {
    inverse_.clear();
    llt_.factorize(lower);
    return llt_.info() == Eigen::Success;
}

double PatternCholesky::log_determinant() const {
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    double sum = 0.0;
    for (Eigen::Index j = 0; j < n_; ++j) sum += std::log(L.valuePtr()[L.outerIndexPtr()[j]]);
    return 2.0 * sum;
}

Eigen::VectorXd PatternCholesky::solve(const Eigen::VectorXd& b) const { return llt_.solve(b); }

Eigen::MatrixXd PatternCholesky::solve(const Eigen::MatrixXd& b) const { return llt_.solve(b); }

std::vector<double> selected_inverse(const SparseMatrix& L) {
    const Eigen::Index n = L.cols();
    const int* Lp = L.outerIndexPtr();
    const int* Li = L.innerIndexPtr();
    const double* Lx = L.valuePtr();
    std::vector<double> inverse(static_cast<std::size_t>(Lp[n]), 0.0);
    std::vector<double> acc;
    // Columns from last to first: column i needs only entries of columns after it, and the
    // rows below the diagonal of column i lie in the pattern of each other's columns.
    for (Eigen::Index i = n - 1; i >= 0; --i) {
        const int p0 = Lp[i];
        const int m = Lp[i + 1] - p0 - 1;
        acc.assign(static_cast<std::size_t>(m), 0.0);
        for (int k = 1; k <= m; ++k) {
            const int rk = Li[p0 + k];
            const double lk = Lx[p0 + k];
            int q = Lp[rk];
            for (int t = k; t <= m; ++t) {
                const int rt = Li[p0 + t];
                while (Li[q] < rt) ++q;
                const double s = inverse[static_cast<std::size_t>(q)];
                acc[static_cast<std::size_t>(k - 1)] += Lx[p0 + t] * s;
                if (t != k) acc[static_cast<std::size_t>(t - 1)] += lk * s;
            }
        }
        const double lii = Lx[p0];
        double diag_sum = 0.0;
        for (int k = 1; k <= m; ++k) {
            const double s = -acc[static_cast<std::size_t>(k - 1)] / lii;
            inverse[static_cast<std::size_t>(p0 + k)] = s;
            diag_sum += Lx[p0 + k] * s;
        }
        inverse[static_cast<std::size_t>(p0)] = (1.0 / lii - diag_sum) / lii;
    }
    return inverse;
}

void PatternCholesky::compute_selected_inverse() { inverse_ = selected_inverse(llt_.matrixL().nestedExpression()); }

Eigen::Index PatternCholesky::inverse_position(Eigen::Index i, Eigen::Index j) const {
    if (i < 0 || i >= n_ || j < 0 || j >= n_) return -1;
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    const int a = perm_[i], b = perm_[j];
    const int col = std::min(a, b), row = std::max(a, b);
    const int* begin = L.innerIndexPtr() + L.outerIndexPtr()[col];
    const int* end = L.innerIndexPtr() + L.outerIndexPtr()[col + 1];
    const int* it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return it - L.innerIndexPtr();
}

double PatternCholesky::inverse_diagonal(Eigen::Index i) const {
    const SparseMatrix& L = llt_.matrixL().nestedExpression();
    return inverse_[static_cast<std::size_t>(L.outerIndexPtr()[perm_[i]])];
}

namespace {

// The strictly lower pattern of the LDL' factor of a matrix whose lower triangle (in the order of
// elimination) is `lower`: the rows of each column, in increasing order. Row i of the factor is
// the set of nodes reached from the columns of row i of the matrix up the elimination tree.
std::vector<std::vector<Eigen::Index>> factor_columns(const SparseMatrix& lower) {
    const Eigen::Index n = lower.rows();
    const SparseMatrix upper = lower.transpose();  // column i: row i of the lower triangle
    std::vector<Eigen::Index> parent(static_cast<std::size_t>(n), -1), ancestor(static_cast<std::size_t>(n), -1);
    for (Eigen::Index i = 0; i < n; ++i)  // the elimination tree (with path compression)
        for (SparseMatrix::InnerIterator it(upper, i); it; ++it)
            for (Eigen::Index r = it.row(); r < i;) {
                const Eigen::Index next = ancestor[static_cast<std::size_t>(r)];
                ancestor[static_cast<std::size_t>(r)] = i;
                if (next < 0) parent[static_cast<std::size_t>(r)] = i;
                r = next < 0 ? i : next;
            }
    std::vector<std::vector<Eigen::Index>> columns(static_cast<std::size_t>(n));
    std::vector<Eigen::Index> mark(static_cast<std::size_t>(n), -1);
    for (Eigen::Index i = 0; i < n; ++i) {
        mark[static_cast<std::size_t>(i)] = i;
        for (SparseMatrix::InnerIterator it(upper, i); it; ++it)
            for (Eigen::Index j = it.row(); j < i && mark[static_cast<std::size_t>(j)] != i; j = parent[static_cast<std::size_t>(j)]) {
                mark[static_cast<std::size_t>(j)] = i;
                columns[static_cast<std::size_t>(j)].push_back(i);
            }
    }
    return columns;
}

// Takahashi's recursions for Z = L^-T D^-1 L^-1 with L unit lower triangular (its diagonal not
// stored) and the pattern of a factor: from the last column to the first, Z(k, i) = -sum_t L(t, i)
// Z(k, t) over the rows t below the diagonal of column i, and Z(i, i) = 1 / d_i - sum_t L(t, i)
// Z(t, i). The diagonal (n values), then the entries below it in L's order.
std::vector<double> unit_selected_inverse(const SparseMatrix& L, const Eigen::VectorXd& d) {
    const Eigen::Index n = L.cols();
    const int* Lp = L.outerIndexPtr();
    const int* Li = L.innerIndexPtr();
    const double* Lx = L.valuePtr();
    std::vector<double> inverse(static_cast<std::size_t>(n + Lp[n]), 0.0);
    double* diagonal = inverse.data();
    double* below = inverse.data() + n;
    std::vector<double> acc;
    for (Eigen::Index i = n - 1; i >= 0; --i) {
        const int p0 = Lp[i];
        const int m = Lp[i + 1] - p0;
        acc.assign(static_cast<std::size_t>(m), 0.0);
        for (int k = 0; k < m; ++k) {
            const int rk = Li[p0 + k];
            const double lk = Lx[p0 + k];
            acc[static_cast<std::size_t>(k)] += lk * diagonal[rk];
            int q = Lp[rk];
            for (int t = k + 1; t < m; ++t) {
                const int rt = Li[p0 + t];
                while (Li[q] < rt) ++q;
                const double s = below[q];
                acc[static_cast<std::size_t>(k)] += Lx[p0 + t] * s;
                acc[static_cast<std::size_t>(t)] += lk * s;
            }
        }
        double diag_sum = 0.0;
        for (int k = 0; k < m; ++k) {
            const double s = -acc[static_cast<std::size_t>(k)];
            below[p0 + k] = s;
            diag_sum += Lx[p0 + k] * s;
        }
        diagonal[i] = 1.0 / d[i] - diag_sum;
    }
    return inverse;
}

// LDL' of the dense symmetric matrix whose lower triangle is A, in place and in its order: the
// multipliers below the diagonal, the pivots in d. Blocks of columns: each block column is
// eliminated within itself, then its update of the columns after it is one product. False at
// the first pivot that is 0 or not finite.
bool dense_ldlt(Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> d) {
    constexpr Eigen::Index kBlock = 32;  // wide enough for the product to run at its speed
    const Eigen::Index s = A.rows();
    Eigen::MatrixXd scaled;  // a block column's multipliers times its pivots
    for (Eigen::Index j0 = 0; j0 < s; j0 += kBlock) {
        const Eigen::Index end = std::min(j0 + kBlock, s);
        for (Eigen::Index c = j0; c < end; ++c) {
            const double pivot = A(c, c);
            if (pivot == 0.0 || !std::isfinite(pivot)) return false;
            d[c] = pivot;
            for (Eigen::Index c2 = c + 1; c2 < end; ++c2)
                A.col(c2).tail(s - c2) -= A.col(c).tail(s - c2) * (A(c2, c) / pivot);
            A.col(c).tail(s - c - 1) /= pivot;
        }
        const Eigen::Index rest = s - end;
        if (rest == 0) continue;
        const auto multipliers = A.block(end, j0, rest, end - j0);
        scaled = multipliers * d.segment(j0, end - j0).asDiagonal();
        A.bottomRightCorner(rest, rest).triangularView<Eigen::Lower>() -= scaled * multipliers.transpose();
    }
    return true;
}

}  // namespace

// The cost model of the choice, in multiply-adds: an update through the sparse factor's index
// lists (a gathered, scattered multiply-add each) takes about four times one of a dense product
// (measured with this build on the factorisations of models that couple small components
// densely). Splitting at column k costs the sparse updates among the leading k columns, the
// solves of the leading block for the s = n - k trailing rows (through their s x k dense
// multipliers), the product of those multipliers in the h leading columns that reach the
// trailing rows (s^2 h / 2) and the dense LDL' of the trailing block (s^3 / 6); the sparse
// factorisation costs the updates of all columns. The choice changes only the order of the
// sums, not what is computed.
Eigen::Index PatternLdlt::dense_block_start(const std::vector<std::vector<Eigen::Index>>& columns) {
    constexpr double kScatteredCost = 4.0;
    const auto n = static_cast<Eigen::Index>(columns.size());
    // Column j's count of rows below the diagonal above row k (a_j), and the sums over the
    // leading columns of a_j (a_j + 1) / 2 and of a_j, kept as k grows: row k of the factor
    // lists the columns whose a_j it raises.
    std::vector<std::vector<Eigen::Index>> rows(static_cast<std::size_t>(n));
    std::vector<Eigen::Index> reach(static_cast<std::size_t>(n) + 1, 0);  // leading columns reaching row k or later
    double total = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const auto& column = columns[static_cast<std::size_t>(j)];
        const double c = static_cast<double>(column.size());
        total += c * (c + 1.0) / 2.0;
        for (const Eigen::Index i : column) rows[static_cast<std::size_t>(i)].push_back(j);
        if (!column.empty()) {  // column j counts for every split k in (j, last row]
            ++reach[static_cast<std::size_t>(j) + 1];
            --reach[static_cast<std::size_t>(column.back()) + 1];
        }
    }
    std::vector<Eigen::Index> above(static_cast<std::size_t>(n), 0);
    double head_updates = 0.0, head_entries = 0.0, best = kScatteredCost * total;
    Eigen::Index best_split = n, reaching = 0;
    for (Eigen::Index k = 0; k < n; ++k) {
        if (k > 0)  // column k - 1 joins the leading block; row k - 1 adds to the columns before it
            for (const Eigen::Index j : rows[static_cast<std::size_t>(k) - 1]) {
                head_updates += static_cast<double>(++above[static_cast<std::size_t>(j)]);
                head_entries += 1.0;
            }
        reaching += reach[static_cast<std::size_t>(k)];
        const double s = static_cast<double>(n - k);
        const double cost = kScatteredCost * (head_updates + s * (head_entries + static_cast<double>(k))) +
                            s * s * static_cast<double>(reaching) / 2.0 + s * s * s / 6.0;
        if (cost < best) {
            best = cost;
            best_split = k;
        }
    }
    return best_split;
}

PatternLdlt::PatternLdlt(const SparseMatrix& lower) : PatternLdlt(lower, dense_block_start(factor_columns(lower))) {}

PatternLdlt::PatternLdlt(const SparseMatrix& lower, Eigen::Index dense_from)
    : n_(lower.rows()), split_(std::clamp<Eigen::Index>(dense_from, 0, lower.rows())), d_(lower.rows()) {
    // The leading block is kept as its upper triangle, which the sparse factorisation reads in
    // place (its lower triangle it would copy into the upper one at every factorisation); each
    // triplet carries the position of its value in `lower`, plus 1, to find where it lands.
    const Eigen::Index s = n_ - split_;
    std::vector<Eigen::Triplet<double>> head;
    for (Eigen::Index j = 0; j < n_; ++j)
        for (Eigen::Index q = lower.outerIndexPtr()[j]; q < lower.outerIndexPtr()[j + 1]; ++q) {
            const Eigen::Index i = lower.innerIndexPtr()[q];
            if (i < j) continue;  // only the lower triangle is read
            if (j >= split_)
                to_tail_.push_back({q, (j - split_) * s + (i - split_)});
            else if (i >= split_)
                to_border_.push_back({q, j * s + (i - split_)});
            else
                head.emplace_back(j, i, static_cast<double>(q + 1));
        }
    head_matrix_.resize(split_, split_);
    head_matrix_.setFromTriplets(head.begin(), head.end());
    head_matrix_.makeCompressed();
    for (Eigen::Index t = 0; t < head_matrix_.nonZeros(); ++t)
        to_head_.push_back({static_cast<Eigen::Index>(head_matrix_.valuePtr()[t]) - 1, t});
    if (split_ > 0) head_.analyzePattern(head_matrix_);
    if (split_ == n_) return;
    border_.resize(s, split_);
    scaled_.resize(s, std::min(split_, kUpdateColumns));
    tail_.resize(s, s);
}

bool PatternLdlt::factorize(const SparseMatrix& lower) {
    inverse_.clear();
    const double* values = lower.valuePtr();
    for (const Destination& e : to_head_) head_matrix_.valuePtr()[e.target] = values[e.source];
    if (split_ > 0) {
        head_.factorize(head_matrix_);
        if (head_.info() != Eigen::Success) return false;
        d_.head(split_) = head_.vectorD();
        if (!d_.head(split_).allFinite()) return false;
    }
    if (split_ == n_) return true;
    border_.setZero();
    for (const Destination& e : to_border_) border_.data()[e.target] = values[e.source];
    tail_.setZero();
    for (const Destination& e : to_tail_) tail_.data()[e.target] = values[e.source];
    if (split_ > 0) {
        // The trailing rows' multipliers L21 = A21 L11^-T D1^-1 and the Schur complement
        // A22 - L21 D1 L21'. A21 L11^-T column by column of L11, each step a whole column of
        // the trailing rows; then the product, a slice of columns at a time (L21 D1 of the slice
        // kept aside while the slice becomes L21).
        const SparseMatrix& L = head_.matrixL().nestedExpression();
        for (Eigen::Index j = 0; j < split_; ++j)
            for (SparseMatrix::InnerIterator it(L, j); it; ++it) border_.col(it.row()) -= it.value() * border_.col(j);
        for (Eigen::Index c = 0; c < split_; c += kUpdateColumns) {
            const Eigen::Index w = std::min(kUpdateColumns, split_ - c);
            auto slice = border_.middleCols(c, w);
            scaled_.leftCols(w) = slice;
            slice *= d_.segment(c, w).cwiseInverse().asDiagonal();
            tail_.triangularView<Eigen::Lower>() -= slice * scaled_.leftCols(w).transpose();
        }
    }
    return dense_ldlt(tail_, d_.tail(n_ - split_));
}

double PatternLdlt::log_abs_determinant() const { return d_.array().abs().log().sum(); }

double PatternLdlt::log_determinant_rounding() const {
    std::vector<double> magnitude(static_cast<std::size_t>(n_));
    for (Eigen::Index k = 0; k < n_; ++k) magnitude[static_cast<std::size_t>(k)] = std::fabs(d_[k]);
    auto add = [&](Eigen::Index row, Eigen::Index column, double l) {
        magnitude[static_cast<std::size_t>(row)] += l * l * std::fabs(d_[column]);
    };
    if (split_ > 0) {
        const SparseMatrix& L = head_.matrixL().nestedExpression();
        for (Eigen::Index j = 0; j < L.cols(); ++j)
            for (SparseMatrix::InnerIterator it(L, j); it; ++it) add(it.row(), j, it.value());
    }
    for (Eigen::Index j = 0; j < split_ && split_ < n_; ++j)
        for (Eigen::Index t = 0; t < n_ - split_; ++t) add(split_ + t, j, border_(t, j));
    for (Eigen::Index j = split_; j < n_; ++j)
        for (Eigen::Index i = j + 1; i < n_; ++i) add(i, j, tail_(i - split_, j - split_));
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double sum = 0.0;
    for (Eigen::Index k = 0; k < n_; ++k) sum += std::pow(eps * magnitude[static_cast<std::size_t>(k)] / std::fabs(d_[k]), 2);
    return std::sqrt(sum);
}

Eigen::VectorXd PatternLdlt::solve(const Eigen::VectorXd& b) const {
    if (split_ == n_) return head_.solve(b);
    const Eigen::Index s = n_ - split_;
    Eigen::VectorXd x = b;
    auto lead = x.head(split_);
    auto trail = x.tail(s);
    if (split_ > 0) {
        head_.matrixL().solveInPlace(lead);
        trail.noalias() -= border_ * lead;
    }
    tail_.triangularView<Eigen::UnitLower>().solveInPlace(trail);
    x.array() /= d_.array();
    tail_.triangularView<Eigen::UnitLower>().transpose().solveInPlace(trail);
    if (split_ > 0) {
        lead.noalias() -= border_.transpose() * trail;
        head_.matrixU().solveInPlace(lead);
    }
    return x;
}

void PatternLdlt::fill_factor() {
    // Column j < split: its rows in the leading block, then every trailing row; column j >=
    // split: every row below it.
    const SparseMatrix* head = split_ > 0 ? &head_.matrixL().nestedExpression() : nullptr;
    const Eigen::Index s = n_ - split_;
    const Eigen::Index head_entries = head ? head->nonZeros() : 0;
    const Eigen::Index entries = head_entries + split_ * s + s * (s - 1) / 2;
    if (entries > std::numeric_limits<int>::max()) throw InferenceError("the factor has too many entries for its index type");
    factor_.resize(n_, n_);
    factor_.resizeNonZeros(entries);
    int* outer = factor_.outerIndexPtr();
    int* inner = factor_.innerIndexPtr();
    double* value = factor_.valuePtr();
    Eigen::Index q = 0;
    for (Eigen::Index j = 0; j < n_; ++j) {
        outer[j] = static_cast<int>(q);
        if (j < split_)
            for (SparseMatrix::InnerIterator it(*head, j); it; ++it, ++q) {
                inner[q] = static_cast<int>(it.row());
                value[q] = it.value();
            }
        for (Eigen::Index i = std::max(split_, j + 1); i < n_; ++i, ++q) {
            inner[q] = static_cast<int>(i);
            value[q] = j < split_ ? border_(i - split_, j) : tail_(i - split_, j - split_);
        }
    }
    outer[n_] = static_cast<int>(q);
}

void PatternLdlt::compute_selected_inverse() {
    if (split_ < n_) fill_factor();
    inverse_ = unit_selected_inverse(factor_pattern(), d_);
}

Eigen::Index PatternLdlt::inverse_position(Eigen::Index i, Eigen::Index j) const {
    if (i < 0 || i >= n_ || j < 0 || j >= n_) return -1;
    if (i == j) return i;
    if (split_ < n_ && factor_.cols() != n_) throw std::logic_error("PatternLdlt::inverse_position before compute_selected_inverse");
    const SparseMatrix& L = factor_pattern();
    const auto col = static_cast<int>(std::min(i, j)), row = static_cast<int>(std::max(i, j));
    const int* begin = L.innerIndexPtr() + L.outerIndexPtr()[col];
    const int* end = L.innerIndexPtr() + L.outerIndexPtr()[col + 1];
    const int* it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return n_ + (it - L.innerIndexPtr());
}

}  // namespace velmor::inference
