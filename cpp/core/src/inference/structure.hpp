// The prior of one random block: its structure matrix, constraints and the parts of its
// log-density that do not depend on the precision.
#pragma once

#include "velmor/core/inference/model.hpp"

#include <optional>
#include <vector>

namespace velmor::inference {

// Connected components of a graph given by the off-diagonal pattern of `adjacency`, as a
// component number per node (numbered in order of their first node) and their count.
struct Components {
    std::vector<int> of_node;
    int count = 0;
};
Components connected_components(const SparseMatrix& adjacency);

// A basis of the null space of a block's structure (one replicate), as far as the model tells
// it, one column each: the constant of rw1 and rw2, the linear trend of an open rw2, the
// indicator of each connected component of two or more nodes of besag, the rows of a generic
// block's extra constraints over one replicate; none for iid.
SparseMatrix null_space_basis(const RandomBlock& block);

// The unscaled structure R of a block (one replicate) and its rank deficiency.
SparseMatrix structure_matrix(const RandomBlock& block, int* rank_deficiency);

// A block's prior with precision tau, on its n * replicates positions x:
//
//   log pi(x | tau, C x = e) = power log tau - tau/2 x' R x + constant + tau/2 e_quad
//
// where R already carries the raised diagonal and `constant` holds the normalising terms that
// do not depend on tau. With jitter delta the density is that of N(0, (tau (R + delta I))^-1)
// conditioned on C x = e (the power (N - k) / 2 for k constraints over N values), which tends
// to the intrinsic density as delta -> 0 when the constraints span the null space of R.
// `intrinsic` gives the intrinsic prior without the raised diagonal where the fit can use it:
// there the directions of the null space that no constraint removes add neither a power of tau
// nor a 2 pi term.
struct BlockPrior {
    int n = 0, replicates = 1;
    SparseMatrix R;      // n x n, symmetric, raised diagonal included
    double jitter = 0;   // the raised diagonal
    int rank_deficiency = 0;  // per replicate, of the structure before the jitter
    SparseMatrix C;      // constraints over the whole block (n * replicates columns): first
                         // rows_per_replicate rows for each replicate in turn, then rows over all
    int rows_per_replicate = 0;
    Eigen::VectorXd e;
    double power = 0;
    double constant = 0;
    double e_quad = 0;   // e' (C R_blk^-1 C')^-1 e, R_blk = I (x) R
    double logdet_cc = 0;  // log |C C'|
    double scale = 1;    // factor applied by scale_model (1 otherwise; per component for besag: the first)
    // The prior without the raised diagonal, for rw1, rw2 and besag with the default raised
    // diagonal whose constraints are rows of every replicate inside the null space of R, and for
    // generic without a diagonal whose extra constraints span that null space: the
    // intrinsic density, N(0, (tau R)^+) on the range of R and the flat density 1 along the
    // directions of the null space that no constraint removes,
    //
    //   log pi(x | tau, C x = e) = power log tau - tau/2 x' R x + constant (R without the raised diagonal).
    //
    // Its precision is singular along the null space: the fit adds tau pin_j at node pinned_j
    // (one node per constrained direction of the null space), which makes it regular but along
    // the directions `unpinned` that vanish at those nodes, and takes the pins off again exactly;
    // the likelihood must identify the free and the unpinned directions.
    struct Intrinsic {
        SparseMatrix free;        // orthonormal columns (one replicate)
        SparseMatrix unpinned;    // as many columns (one replicate)
        std::vector<int> pinned;  // nodes of one replicate
        std::vector<double> pin;  // the precision of each pinned node under R on its range
        // A free direction that the likelihood does not identify gets the raised diagonal as its
        // prior, and a pin of its own: at free_pinned_j (one node per free direction, where the
        // directions the pins above leave are far from singular) with the precision free_pin_j.
        std::vector<int> free_pinned;
        std::vector<double> free_pin;
        // Whether the free directions can take that prior one at a time: disjoint columns that
        // meet no pin (a graph's isolated nodes and unconstrained components). Otherwise the free
        // directions of a replicate take it together.
        bool separate = false;
        double constant = 0;
        double power = 0;  // (n - rank deficiency) / 2 per replicate
    };
    std::optional<Intrinsic> intrinsic;
    // An orthonormal basis of the null space of R (one replicate) for rw1, rw2 and besag; no
    // columns for other blocks. x' R x is summed with that part of x taken off first, so that
    // the precision does not multiply the rounding of a large null-space part of x.
    SparseMatrix null;
    // R of one replicate before scale_model and the raised diagonal, and the square root of each
    // node's scale factor (empty when not scaled): R = diag(root_scale) structure diag(root_scale)
    // but for the rounding of its scaled entries, which leaves the rows of a walk or a graph
    // summing to some eps times their diagonal in place of 0. x' R x sums that rounding times
    // x'x, far above x' R x itself for smooth x; with the unscaled structure it stays rounding of
    // x' R x.
    SparseMatrix structure;
    Eigen::VectorXd root_scale;
    // The difference operator D of a walk, structure = D' D (no rows for other blocks): x' R x as
    // the sum of the squared differences, rounding of each of them, where y' (structure y) sums
    // the rounding of structure y, some eps times |y|, times y: far above x' R x for a smooth
    // large x.
    SparseMatrix root;
    // diag(R^+) of one replicate, R as the prior holds it without its raised diagonal (scaled
    // with scale_model), where the null space of R is known; empty otherwise.
    Eigen::VectorXd variance;
    // The part of each node of one replicate, 0 .. parts - 1: the connected components of a
    // graph whose constraint rows, pins and free directions each lie in one, which the fit
    // eliminates each after its own nodes as it does replicates; empty for one part.
    std::vector<int> part;
    int parts = 1;
};

BlockPrior build_block_prior(const RandomBlock& block, const std::string& where);

// The median marginal variance of one replicate of a block with precision 1 (its structure R
// as the prior holds it), with the directions of its null space removed: the size of the
// block's values in the units of the linear predictor. 1 when it cannot be computed.
double typical_variance(const RandomBlock& block, const BlockPrior& prior);

}  // namespace velmor::inference
