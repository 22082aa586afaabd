/*
 * Reads dense row-major matrices as graphs and derives a Laplacian, connected components, nodes
 * without links and constraint rows of ones over components. The search in row_components yields
 * sorted node lists; bym_constraints runs it itself, while component_constraints takes such lists
 * from its caller. Nothing is kept between calls.
 */
#include "velmor/core/priors/graph.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmor::priors {

// The adjacency's diagonal is ignored and each degree is summed from its own row. Two nodes joined
// by weight 2 give the rows (2, -2) and (-2, 2).
std::vector<double> laplacian(const double* adjacency, std::size_t n) {
    std::vector<double> q(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        double degree = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double w = i == j ? 0.0 : adjacency[i * n + j];
            degree += w;
            q[i * n + j] = 0.0 - w;  // +0.0 where there is no edge
        }
        q[i * n + i] = degree;
    }
    return q;
}

// Scans row by row and skips the diagonal, whose values laplacian does not use either.
std::optional<std::pair<std::size_t, std::size_t>> first_weight_not_finite(const double* adjacency, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && !std::isfinite(adjacency[i * n + j])) return std::pair{i, j};
    return std::nullopt;
}

// Depth-first search from each row not yet seen, in increasing order, so components are ordered by
// their smallest node. Links are followed from row to column only: the lists are the connected
// components when the nonzero pattern is symmetric.
std::vector<std::vector<std::int64_t>> row_components(const double* matrix, std::size_t rows, std::size_t cols) {
    // Neighbour lists in CSR form, from one pass over the matrix.
    std::vector<std::size_t> start(rows + 1, 0);
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j)
            if (j != i && std::fabs(matrix[i * cols + j]) > 0.0) next.push_back(j);
        start[i + 1] = next.size();
    }
    std::vector<char> seen(rows, 0);
    std::vector<std::vector<std::int64_t>> comps;
    std::vector<std::size_t> stack;
    for (std::size_t s = 0; s < rows; ++s) {
        if (seen[s]) continue;
        seen[s] = 1;
        stack.assign(1, s);
        std::vector<std::int64_t> nodes{static_cast<std::int64_t>(s)};
        while (!stack.empty()) {
            const std::size_t u = stack.back();
            stack.pop_back();
            for (std::size_t k = start[u]; k < start[u + 1]; ++k) {
                const std::size_t v = next[k];
                // With more columns than rows, an entry can name a node without a row; seen and
                // start would then be read out of range.
                if (v >= rows)
                    throw Error(Error::Kind::Index, "entry (" + std::to_string(u) + ", " + std::to_string(v) +
                                         ") leads to a node beyond the " + std::to_string(rows) + " rows");
                if (seen[v]) continue;
                // Marked when pushed, not when popped, so a node linked from several others is
                // listed once.
                seen[v] = 1;
                stack.push_back(v);
                nodes.push_back(static_cast<std::int64_t>(v));
            }
        }
        std::sort(nodes.begin(), nodes.end());
        comps.push_back(std::move(nodes));
    }
    return comps;
}

// Sizes 3, 1 and 2 with n = 6 give, when adjusted, two rows and rankdef 2, the single node's
// column staying zero; otherwise one row of six ones and rankdef 1 + 1 = 2. Node numbers index A
// unchecked and must lie below n.
ComponentConstraints component_constraints(const std::vector<std::vector<std::int64_t>>& components, std::size_t n,
                                           bool adjusted) {
    ComponentConstraints c;
    for (const auto& comp : components) {
        c.sizes.push_back(static_cast<std::int64_t>(comp.size()));
        if (comp.size() == 1) ++c.singletons;
        if (comp.size() >= 2) ++c.larger;
    }
    if (adjusted) {
        c.rows = static_cast<std::size_t>(c.larger);
        c.A.assign(c.rows * n, 0.0);
        std::size_t row = 0;
        for (const auto& comp : components) {
            if (comp.size() <= 1) continue;
            for (std::int64_t j : comp) c.A[row * n + static_cast<std::size_t>(j)] = 1.0;
            ++row;
        }
        c.rankdef = c.larger;
    } else {
        c.rows = 1;
        c.A.assign(n, 1.0);
        c.rankdef = c.singletons + 1;
    }
    return c;
}

std::vector<std::int64_t> isolated_nodes(const double* matrix, std::size_t n) {
    std::vector<char> linked(n, 0);
    // An entry marks both its row and its column, so one triangle is enough. A nonzero diagonal
    // entry alone also keeps a node off the list.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (std::fabs(matrix[i * n + j]) > 0.0 || (i == j && matrix[i * n + j] != 0.0)) linked[i] = linked[j] = 1;
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (!linked[i]) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

BymConstraints bym_constraints(const double* matrix, std::size_t n) {
    BymConstraints c;
    c.islands = isolated_nodes(matrix, n);
    std::vector<char> island(n, 0);
    for (std::int64_t i : c.islands) island[static_cast<std::size_t>(i)] = 1;
    for (std::size_t i = 0; i < n; ++i)
        if (!island[i]) c.kept.push_back(static_cast<std::int64_t>(i));
    std::vector<std::vector<std::int64_t>> rows;
    // A node with only a diagonal entry is kept, yet forms a component of one and gets no row.
    for (auto& comp : row_components(matrix, n, n))
        if (comp.size() >= 2) rows.push_back(std::move(comp));
    c.rows = rows.size();
    c.A.assign(c.rows * n, 0.0);
    for (std::size_t r = 0; r < c.rows; ++r)
        for (std::int64_t j : rows[r]) c.A[r * n + static_cast<std::size_t>(j)] = 1.0;
    return c;
}

}  // namespace velmor::priors
