// Undirected graphs of the latent models on a graph: the text file form, graphs from the
// sparsity pattern of a symmetric matrix, and connected components.
//
// The text form: whitespace-separated integers, the node count n, then one record per node
// "i k j_1 ... j_k" (node number, neighbour count, neighbours), node numbers from 1 to n, every
// node exactly once, every edge listed from both ends, no node its own neighbour.
#pragma once

#include "velmor/core/error.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::sections {

class GraphError : public Error {
public:
    explicit GraphError(const std::string& what) : Error(Kind::Value, what) {}
};

// Adjacency in compressed form, nodes 0-based: the neighbours of node i are
// neighbours[offsets[i] .. offsets[i + 1]), in increasing order, without repeats or i itself.
struct Graph {
    std::int32_t n = 0;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> neighbours;

    std::int64_t edges() const { return static_cast<std::int64_t>(neighbours.size()) / 2; }
};

// Reads the text form. Throws GraphError naming the line and the fault for anything that is not
// such a graph. Every count is checked against the tokens present before it sizes anything.
Graph parse_graph_text(std::string_view text);

// The graph whose edges are the off-diagonal positions (rows[k], cols[k]) of an n x n matrix,
// 0-based; repeated positions count once, diagonal positions are ignored. Throws GraphError for
// an index outside 0 .. n-1 or a pattern that is not symmetric.
Graph graph_from_pattern(std::int32_t n, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols);

// Checks a compressed adjacency handed in from outside; throws GraphError when it is not a graph
// in the form above (offsets not increasing, neighbours out of range, unsorted, a self-loop or
// an edge listed from one end only).
Graph graph_from_adjacency(std::int32_t n, std::vector<std::int64_t> offsets, std::vector<std::int32_t> neighbours);

// The text form, nodes numbered from 1, neighbours increasing, one line per node.
std::string graph_text(const Graph& g);

// Connected components in O(n + edges): components numbered from 0 in the order of their
// smallest node; `nodes` lists the nodes of component c in increasing order at
// nodes[offsets[c] .. offsets[c + 1]).
struct Components {
    std::int32_t count = 0;
    std::vector<std::int32_t> label;  // component of each node
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> nodes;
};

Components connected_components(const Graph& g);

}  // namespace velmor::sections
