/*
 * Builds undirected graphs from text, from index pairs and from ready adjacency arrays. The first
 * two results are compared as zero-based, sorted neighbour lists in which an edge appears at both
 * ends; the third builder is tested only for what it accepts and refuses. Bad input must raise
 * GraphError, and for text the message must also name the fault. Graphs then go through
 * connected_components, checked against a hand-worked answer and against a plain union-find on
 * random graphs.
 */
#include "velmor/core/sections/graph.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velmor::sections;

namespace {

// Node i owns the neighbours from offsets[i] up to, not including, offsets[i + 1], so offsets
// needs n + 1 entries. For the path 1-2-3 with node 4 isolated, offsets {0, 1, 3, 4, 4} and
// neighbours {1, 0, 2, 1} give {1}, {0, 2}, {1}, {}.
std::vector<std::vector<std::int32_t>> lists(const Graph& g) {
    std::vector<std::vector<std::int32_t>> out(static_cast<std::size_t>(g.n));
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (auto k = g.offsets[i]; k < g.offsets[i + 1]; ++k) out[i].push_back(g.neighbours[static_cast<std::size_t>(k)]);
    }
    return out;
}

TEST(GraphText, ReadsRecordsInAnyOrder) {
    // Path 1-2-3, node 4 isolated; records out of order and neighbours unsorted.
    Graph g = parse_graph_text("4\n3 1 2\n1 1 2\n2 2 3 1\n4 0\n");
    EXPECT_EQ(g.n, 4);
    EXPECT_EQ(lists(g), (std::vector<std::vector<std::int32_t>>{{1}, {0, 2}, {1}, {}}));
    // An edge is counted once, although the neighbour array holds it twice: four entries make two
    // edges.
    EXPECT_EQ(g.edges(), 2);
    EXPECT_EQ(graph_text(g), "4\n1 1 2\n2 2 1 3\n3 1 2\n4 0\n");
    EXPECT_EQ(lists(parse_graph_text(graph_text(g))), lists(g));
    EXPECT_EQ(parse_graph_text("0").n, 0);
}

struct BadCase {
    const char* text;
    const char* message;
};

class GraphTextErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(GraphTextErrors, NameTheFault) {
    try {
        parse_graph_text(GetParam().text);
        FAIL() << "accepted: " << GetParam().text;
    } catch (const GraphError& e) {
        // Only a part of the message has to match, so a case may give just the words that tell its
        // fault from the others.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphTextErrors,
    ::testing::Values(BadCase{"", "no node count"},
                      BadCase{"x", "'x' is not an integer"},
                      BadCase{"-1", "invalid node count -1"},
                      BadCase{"2\n1 1 2\n2 0\n", "line 2: the graph is not symmetric: node 1 lists 2, but node 2 does not list 1"},
                      BadCase{"2\n1 1 2\n", "announced"},
                      BadCase{"2\n1 0\n1 0\n", "line 3: node 1 has a second record"},
                      BadCase{"2\n1 0\n3 0\n", "node number 3 outside 1..2"},
                      BadCase{"2\n1 1 1\n2 0\n", "node 1 lists itself"},
                      BadCase{"3\n1 2 2 2\n2 1 1\n3 0\n", "node 1 lists a neighbour twice"},
                      BadCase{"2\n1 1 5\n2 0\n", "neighbour 5 outside 1..2"},
                      BadCase{"2\n1 1 2\n2 3 1\n", "invalid neighbour count 3"},
                      BadCase{"3\n1 2 2 3\n2 1 1\n3 1", "ends inside its list"},
                      BadCase{"1\n1 0\n7\n", "line 3: unexpected content"},
                      BadCase{"2\n1 1.5\n2 0\n", "'1.5' is not an integer"},
                      BadCase{"2147483647 1 0", "2147483647 nodes announced"}));

TEST(GraphPattern, SymmetricPatternOnly) {
    const std::int64_t r[] = {0, 1, 1, 2, 0, 0};
    const std::int64_t c[] = {1, 0, 2, 1, 0, 1};  // a diagonal entry and a repeat
    // The entry (0, 0) and the second (0, 1) leave no trace in the lists, and node 3, which no
    // pair mentions, still gets an empty one.
    Graph g = graph_from_pattern(4, r, c);
    EXPECT_EQ(lists(g), (std::vector<std::vector<std::int32_t>>{{1}, {0, 2}, {1}, {}}));

    const std::int64_t r2[] = {0};
    const std::int64_t c2[] = {2};
    EXPECT_THROW(graph_from_pattern(3, r2, c2), GraphError);
    const std::int64_t r3[] = {5};
    // The pair (5, 5) lies on the diagonal, yet it must throw: the range check may not be skipped
    // for entries that are dropped anyway.
    EXPECT_THROW(graph_from_pattern(3, r3, r3), GraphError);
}

TEST(GraphAdjacency, ChecksWhatItIsHanded) {
    EXPECT_NO_THROW(graph_from_adjacency(2, {0, 1, 2}, {1, 0}));
    EXPECT_THROW(graph_from_adjacency(2, {0, 1, 1}, {1}), GraphError);       // one end only
    EXPECT_THROW(graph_from_adjacency(2, {0, 2, 2}, {1, 1}), GraphError);    // repeat
    EXPECT_THROW(graph_from_adjacency(2, {0, 1, 3}, {1, 0}), GraphError);    // offsets past the end
    EXPECT_THROW(graph_from_adjacency(1, {0, 1}, {0}), GraphError);          // self-loop
}

TEST(Components, IsolatedNodesAndOrder) {
    // Components {1,4}, {2}, {3,5,6}, {7} (1-based), edges 4-1, 3-6, 6-5.
    Graph g = parse_graph_text("7\n1 1 4\n2 0\n3 1 6\n4 1 1\n5 1 6\n6 2 3 5\n7 0\n");
    Components c = connected_components(g);
    EXPECT_EQ(c.count, 4);
    // Labels follow the smallest node of each component. Component k holds nodes[offsets[k]] up to
    // nodes[offsets[k + 1]], ascending: k = 2 spans positions 3 to 5, which are nodes 2, 4 and 5.
    EXPECT_EQ(c.label, (std::vector<std::int32_t>{0, 1, 2, 0, 2, 2, 3}));
    EXPECT_EQ(c.offsets, (std::vector<std::int64_t>{0, 2, 3, 6, 7}));
    EXPECT_EQ(c.nodes, (std::vector<std::int32_t>{0, 3, 1, 2, 4, 5, 6}));
    EXPECT_EQ(connected_components(Graph{}).count, 0);
}

TEST(Components, AgreeWithUnionFindOnRandomGraphs) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        const std::int32_t n = 1 + static_cast<std::int32_t>(rng() % 200);
        std::vector<std::int64_t> r, c;
        std::vector<std::int32_t> parent(static_cast<std::size_t>(n));
        for (std::int32_t i = 0; i < n; ++i) parent[static_cast<std::size_t>(i)] = i;
        auto find = [&](std::int32_t x) {
            while (parent[static_cast<std::size_t>(x)] != x) x = parent[static_cast<std::size_t>(x)];
            return x;
        };
        // With n / 2 edges at least half of the nodes' components remain, so the graphs do not
        // collapse into one.
        for (std::int32_t e = 0; e < n / 2; ++e) {
            const std::int32_t a = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
            const std::int32_t b = static_cast<std::int32_t>(rng() % static_cast<unsigned>(n));
            // Both directions are needed, since a one-sided pair is refused. When a equals b this
            // adds diagonal entries, and the union below links a root to itself, which changes
            // nothing.
            r.push_back(a), c.push_back(b), r.push_back(b), c.push_back(a);
            parent[static_cast<std::size_t>(find(a))] = find(b);
        }
        Components comp = connected_components(graph_from_pattern(n, r, c));
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = 0; j < n; ++j) {
                // Comparing pairs of nodes makes the test independent of how either side numbers
                // its components.
                EXPECT_EQ(comp.label[static_cast<std::size_t>(i)] == comp.label[static_cast<std::size_t>(j)], find(i) == find(j));
            }
        }
    }
}

}  // namespace
