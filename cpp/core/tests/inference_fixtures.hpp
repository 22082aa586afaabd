// Small model builders and dense reference computations for the inference tests.
#pragma once

#include "velmor/core/inference/model.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <vector>

namespace inference_fixtures {

using velmor::inference::SparseMatrix;

// Deterministic pseudo-random numbers (a 64-bit linear congruential generator).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double((state_ >> 11)) + 0.5) / 9007199254740992.0;
    }
    double normal() {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    int poisson(double mean) {  // inversion; fine for the small means used here
        double p = std::exp(-mean), cdf = p, u = uniform();
        int k = 0;
        while (u > cdf && k < 10000) {
            ++k;
            p *= mean / k;
            cdf += p;
        }
        return k;
    }

private:
    std::uint64_t state_;
};

inline SparseMatrix sparse(const Eigen::MatrixXd& m) { return m.sparseView(0.0, 0.0); }

// The latent map of fixed-effect columns followed by one block indexed per row.
inline SparseMatrix design(const Eigen::MatrixXd& X, const std::vector<int>& index, int block_size) {
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(X.rows(), X.cols() + block_size);
    Z.leftCols(X.cols()) = X;
    for (Eigen::Index i = 0; i < X.rows() && block_size > 0; ++i) Z(i, X.cols() + index[static_cast<std::size_t>(i)]) = 1.0;
    return sparse(Z);
}

// Exact posterior of x ~ N(mu, Q^-1), y ~ N(offset + H x, diag(noise)^-1), and log p(y).
struct GaussianPosterior {
    Eigen::VectorXd mean;
    Eigen::MatrixXd cov;
    double log_marginal;
};

inline GaussianPosterior gaussian_posterior(const Eigen::MatrixXd& Q, const Eigen::VectorXd& mu, const Eigen::MatrixXd& H,
                                            const Eigen::VectorXd& offset, const Eigen::VectorXd& noise,
                                            const Eigen::VectorXd& y) {
    GaussianPosterior out;
    const Eigen::MatrixXd P = Q + H.transpose() * noise.asDiagonal() * H;
    out.cov = P.inverse();
    out.mean = out.cov * (Q * mu + H.transpose() * noise.asDiagonal() * (y - offset));
    const Eigen::MatrixXd S = H * Q.inverse() * H.transpose() + Eigen::MatrixXd(noise.cwiseInverse().asDiagonal());
    const Eigen::VectorXd r = y - offset - H * mu;
    Eigen::LLT<Eigen::MatrixXd> llt(S);
    const double logdet = 2.0 * Eigen::MatrixXd(llt.matrixL()).diagonal().array().log().sum();
    out.log_marginal = -0.5 * double(y.size()) * std::log(2 * M_PI) - 0.5 * logdet - 0.5 * r.dot(llt.solve(r));
    return out;
}

// First-order random-walk structure on 1..n.
inline Eigen::MatrixXd rw1_structure(int n) {
    Eigen::MatrixXd R = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i + 1 < n; ++i) {
        R(i, i) += 1;
        R(i + 1, i + 1) += 1;
        R(i, i + 1) -= 1;
        R(i + 1, i) -= 1;
    }
    return R;
}

// y = mu + f + noise: a flat intercept and one block of `model` over as many nodes as y has
// values, one response per node, the default priors.
inline velmor::inference::Problem series_problem(const Eigen::VectorXd& y, velmor::inference::BlockModel model) {
    const auto n = static_cast<int>(y.size());
    velmor::inference::Problem p;
    p.fixed = {{"(Intercept)", 0, 0.0}};
    velmor::inference::RandomBlock b;
    b.model = model;
    b.n = n;
    p.blocks = {b};
    std::vector<int> node(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) node[static_cast<std::size_t>(t)] = t;
    p.Z = design(Eigen::MatrixXd::Ones(n, 1), node, n);
    p.observations.y = y;
    return p;
}

// An orthonormal basis of the vectors orthogonal to the rows of C.
inline Eigen::MatrixXd null_basis(const Eigen::MatrixXd& C) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(C, Eigen::ComputeFullV);
    return svd.matrixV().rightCols(C.cols() - C.rows());
}

}  // namespace inference_fixtures
