/*
 * Builds undirected graphs in compressed adjacency form, where node i's neighbours lie between
 * offsets[i] and offsets[i + 1], and finds their connected components. Text and index pairs are
 * checked, turned into directed 0-based pairs and sorted into lists by one shared builder;
 * ready-made adjacency arrays skip the builder and have their lists checked instead. All three
 * routes end in the same symmetry test, which needs sorted lists and so must come last. Bad input
 * raises GraphError. Text and the messages about nodes count from 1, the arrays from 0.
 */
#include "velmor/core/sections/graph.hpp"

#include <charconv>
#include <limits>

namespace velmor::sections {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text is a view into the string being parsed, so a token is valid only while that string
// lives.
struct Token {
    std::string_view text;
    std::int64_t line;
};

// Splits the text into tokens with their line numbers; the list is what bounds every count.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::int64_t line = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Newline is tested before the general blank test, which would also accept it and leave
        // the line uncounted. The token loop below stops at a blank without consuming it, so a
        // newline that ends a token is still counted here.
        if (text[pos] == '\n') {
            ++line;
            ++pos;
        } else if (is_blank(text[pos])) {
            ++pos;
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && !is_blank(text[pos])) ++pos;
            tokens.push_back({text.substr(start, pos - start), line});
        }
    }
    return tokens;
}

[[noreturn]] void fail(std::int64_t line, const std::string& what) {
    throw GraphError("graph file, line " + std::to_string(line) + ": " + what);
}

// The whole token must be a number that fits 64 bits: trailing characters, as in 12x or 3.5, leave
// r.ptr short of the end, and overflow sets r.ec.
std::int64_t to_integer(const Token& t) {
    std::int64_t v = 0;
    const char* first = t.text.data();
    const char* last = first + t.text.size();
    // from_chars reads a minus sign but not a plus, so a leading plus is stepped over first. A
    // lone plus then leaves an empty range and is refused.
    if (first != last && *first == '+') ++first;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || first == last) {
        // Only the first 40 characters are quoted, so a huge token cannot swell the message.
        const std::string shown(t.text.substr(0, 40));
        fail(t.line, "'" + shown + "' is not an integer");
    }
    return v;
}

// Builds the compressed form from directed pairs (a -> b) of nodes known to be in range, sorted
// by two counting passes so that the whole build stays linear; repeats are dropped.
Graph from_pairs(std::int32_t n, const std::vector<std::int32_t>& from, const std::vector<std::int32_t>& to) {
    const std::size_t m = from.size();
    const auto un = static_cast<std::size_t>(n);
    // Pass 1: order by target, pass 2 (stable): by source; each source's targets end up sorted.
    std::vector<std::int64_t> count(un + 1, 0);
    // Counting one slot up makes the running sum leave each target's first position in
    // count[target]. For n = 3 and targets 2, 0, 2 the sums are 0, 1, 1, 3, and by_target becomes
    // 1, 0, 2.
    for (std::size_t k = 0; k < m; ++k) ++count[static_cast<std::size_t>(to[k]) + 1];
    for (std::size_t i = 0; i < un; ++i) count[i + 1] += count[i];
    std::vector<std::size_t> by_target(m);
    for (std::size_t k = 0; k < m; ++k) by_target[static_cast<std::size_t>(count[static_cast<std::size_t>(to[k])]++)] = k;

    Graph g;
    g.n = n;
    g.offsets.assign(un + 1, 0);
    for (std::size_t k = 0; k < m; ++k) ++g.offsets[static_cast<std::size_t>(from[k]) + 1];
    for (std::size_t i = 0; i < un; ++i) g.offsets[i + 1] += g.offsets[i];
    // A copy serves as the write cursors, because the offsets themselves are still needed below as
    // the bounds of each list.
    std::vector<std::int64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    std::vector<std::int32_t> sorted(m);
    // Pairs arrive in increasing target order, so each source's slice fills up already sorted.
    for (std::size_t k : by_target) sorted[static_cast<std::size_t>(fill[static_cast<std::size_t>(from[k])]++)] = to[k];

    // Drop repeats within each list.
    g.neighbours.reserve(m);
    // The new offsets go to a separate array, since the loop still reads the old ones to find each
    // unreduced list.
    std::vector<std::int64_t> offsets(un + 1, 0);
    for (std::size_t i = 0; i < un; ++i) {
        const auto b = static_cast<std::size_t>(g.offsets[i]);
        const auto e = static_cast<std::size_t>(g.offsets[i + 1]);
        for (std::size_t k = b; k < e; ++k) {
            // The test k == b keeps the first entry of a list from being compared with the last of
            // the previous node's list: if nodes 0 and 1 both list only 2, both entries must stay.
            if (k == b || sorted[k] != sorted[k - 1]) g.neighbours.push_back(sorted[k]);
        }
        offsets[i + 1] = static_cast<std::int64_t>(g.neighbours.size());
    }
    g.offsets = std::move(offsets);
    return g;
}

// The first (node, neighbour) pair listed from one end only, or (-1, -1) when the adjacency is
// symmetric. The transpose of sorted lists, built node by node, is sorted too, so comparing
// the two arrays is linear.
std::pair<std::int32_t, std::int32_t> asymmetry(const Graph& g) {
    const auto un = static_cast<std::size_t>(g.n);
    std::vector<std::int64_t> offsets(un + 1, 0);
    for (auto j : g.neighbours) ++offsets[static_cast<std::size_t>(j) + 1];
    for (std::size_t i = 0; i < un; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
    std::vector<std::int32_t> transposed(g.neighbours.size());
    for (std::size_t i = 0; i < un; ++i) {
        for (auto k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
            const auto j = static_cast<std::size_t>(g.neighbours[static_cast<std::size_t>(k)]);
            transposed[static_cast<std::size_t>(fill[j]++)] = static_cast<std::int32_t>(i);
        }
    }
    for (std::size_t i = 0; i < un; ++i) {
        auto a = g.offsets[i], ae = g.offsets[i + 1];
        auto b = offsets[i], be = offsets[i + 1];
        // Walk both sorted lists; the first element found in only one of them is the fault.
        while (a < ae || b < be) {
            // An exhausted list yields the largest int32, which no node index reaches because n
            // itself is at most that value. The loop runs only while one side has entries, so
            // equal values are always two real ones.
            const std::int32_t x = a < ae ? g.neighbours[static_cast<std::size_t>(a)] : std::numeric_limits<std::int32_t>::max();
            const std::int32_t y = b < be ? transposed[static_cast<std::size_t>(b)] : std::numeric_limits<std::int32_t>::max();
            if (x == y) {
                ++a, ++b;
            } else if (x < y) {
                // With two nodes where only node 0 lists 1, x is 1 and y is the end marker, giving
                // (0, 1). In both returns the node that does the listing comes first.
                return {static_cast<std::int32_t>(i), x};  // i lists x, x does not list i
            } else {
                return {y, static_cast<std::int32_t>(i)};  // y lists i, i does not list y
            }
        }
    }
    return {-1, -1};
}

}  // namespace

// Expects the node count, then for each node its number, its neighbour count and its neighbours.
// Records may come in any order, and line breaks matter only for error messages.
Graph parse_graph_text(std::string_view text) {
    const auto tokens = tokenize(text);
    if (tokens.empty()) throw GraphError("graph file: no node count");
    const std::int64_t n = to_integer(tokens[0]);
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) fail(tokens[0].line, "invalid node count " + std::to_string(n));
    // Each node takes at least two tokens; check before sizing anything by n.
    if (static_cast<std::uint64_t>(n) > (tokens.size() - 1) / 2) {
        // For example, 3 nodes with 6 tokens in all fail here, as the 5 tokens after the count
        // make at most 2 records.
        throw GraphError("graph file: " + std::to_string(n) + " nodes announced, but the file ends before their records");
    }
    const auto un = static_cast<std::size_t>(n);
    // Holds -1 until a node's record is seen. As n records with distinct numbers in 1..n are
    // required, every entry is set once the loop ends, and the later checks index by it without
    // testing.
    std::vector<std::int64_t> record_of(un, -1);  // token position of each node's record
    std::vector<std::int32_t> from, to;
    std::size_t pos = 1;
    for (std::size_t r = 0; r < un; ++r) {
        if (pos + 1 >= tokens.size()) {
            throw GraphError("graph file: the file ends after " + std::to_string(r) + " of " + std::to_string(n) + " node records");
        }
        const Token& node_tok = tokens[pos];
        const std::int64_t node = to_integer(node_tok);
        if (node < 1 || node > n) fail(node_tok.line, "node number " + std::to_string(node) + " outside 1.." + std::to_string(n));
        const auto i = static_cast<std::size_t>(node - 1);
        if (record_of[i] >= 0) fail(node_tok.line, "node " + std::to_string(node) + " has a second record");
        record_of[i] = static_cast<std::int64_t>(pos);
        const std::int64_t k = to_integer(tokens[pos + 1]);
        // With neither itself nor repeats allowed, a node has at most n - 1 neighbours.
        if (k < 0 || k > n - 1) fail(tokens[pos + 1].line, "node " + std::to_string(node) + ": invalid neighbour count " + std::to_string(k));
        // The check at the top of the loop ensures pos + 2 does not pass the token count, so this
        // subtraction cannot wrap. It also keeps the reads below inside the list.
        if (static_cast<std::uint64_t>(k) > tokens.size() - (pos + 2)) {
            fail(node_tok.line, "node " + std::to_string(node) + ": the file ends inside its list of " + std::to_string(k) + " neighbours");
        }
        for (std::int64_t q = 0; q < k; ++q) {
            const Token& t = tokens[pos + 2 + static_cast<std::size_t>(q)];
            const std::int64_t j = to_integer(t);
            if (j < 1 || j > n) fail(t.line, "node " + std::to_string(node) + ": neighbour " + std::to_string(j) + " outside 1.." + std::to_string(n));
            if (j == node) fail(t.line, "node " + std::to_string(node) + " lists itself as a neighbour");
            from.push_back(static_cast<std::int32_t>(node - 1));
            to.push_back(static_cast<std::int32_t>(j - 1));
        }
        pos += 2 + static_cast<std::size_t>(k);
    }
    if (pos < tokens.size()) fail(tokens[pos].line, "unexpected content after the last node record");

    Graph g = from_pairs(static_cast<std::int32_t>(n), from, to);
    // A neighbour listed twice by the same node is a malformed record, not a repeated edge.
    for (std::size_t i = 0; i < un; ++i) {
        const auto pos_i = static_cast<std::size_t>(record_of[i]);
        const std::int64_t listed = to_integer(tokens[pos_i + 1]);
        // from_pairs drops repeats silently, so a shortened list reveals them: a record announcing
        // 3 neighbours 2, 2, 3 keeps only 2.
        if (listed != g.offsets[i + 1] - g.offsets[i]) {
            fail(tokens[pos_i].line, "node " + std::to_string(i + 1) + " lists a neighbour twice");
        }
    }
    auto [a, b] = asymmetry(g);
    if (a >= 0) {
        const auto line = tokens[static_cast<std::size_t>(record_of[static_cast<std::size_t>(a)])].line;
        fail(line, "the graph is not symmetric: node " + std::to_string(a + 1) + " lists " + std::to_string(b + 1) +
                       ", but node " + std::to_string(b + 1) + " does not list " + std::to_string(a + 1));
    }
    return g;
}

// Both (i, j) and (j, i) must be present for each off-diagonal entry; repeated entries merge into
// one edge.
Graph graph_from_pattern(std::int32_t n, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) {
    if (n < 0) throw GraphError("a graph cannot have a negative number of nodes");
    if (rows.size() != cols.size()) throw GraphError("row and column index arrays differ in length");
    std::vector<std::int32_t> from, to;
    from.reserve(rows.size());
    to.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto i = rows[k], j = cols[k];
        // Checked at 64 bits, before the narrowing casts, and before the diagonal is skipped, so
        // an out-of-range diagonal entry is refused too.
        if (i < 0 || i >= n || j < 0 || j >= n) {
            throw GraphError("matrix entry (" + std::to_string(i) + ", " + std::to_string(j) + ") outside a " +
                             std::to_string(n) + " x " + std::to_string(n) + " matrix");
        }
        if (i == j) continue;
        from.push_back(static_cast<std::int32_t>(i));
        to.push_back(static_cast<std::int32_t>(j));
    }
    Graph g = from_pairs(n, from, to);
    auto [a, b] = asymmetry(g);
    if (a >= 0) {
        throw GraphError("the matrix is not symmetric: entry (" + std::to_string(a + 1) + ", " + std::to_string(b + 1) +
                         ") is non-zero but entry (" + std::to_string(b + 1) + ", " + std::to_string(a + 1) + ") is zero");
    }
    return g;
}

Graph graph_from_adjacency(std::int32_t n, std::vector<std::int64_t> offsets, std::vector<std::int32_t> neighbours) {
    // The order matters: n is known to be non-negative before the cast, and offsets to be
    // non-empty before front and back are read.
    if (n < 0 || offsets.size() != static_cast<std::size_t>(n) + 1 || offsets.front() != 0 ||
        offsets.back() != static_cast<std::int64_t>(neighbours.size())) {
        throw GraphError("adjacency arrays do not describe a graph");
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (offsets[i + 1] < offsets[i]) throw GraphError("adjacency offsets decrease");
        for (auto k = offsets[i]; k < offsets[i + 1]; ++k) {
            const auto j = neighbours[static_cast<std::size_t>(k)];
            // Strict increase rules out repeats as well as disorder; asymmetry relies on it when
            // it merges the lists.
            if (j < 0 || j >= n || j == static_cast<std::int32_t>(i) ||
                (k > offsets[i] && j <= neighbours[static_cast<std::size_t>(k - 1)])) {
                throw GraphError("adjacency lists must be increasing, in range and without self-loops");
            }
        }
    }
    Graph g;
    g.n = n;
    g.offsets = std::move(offsets);
    g.neighbours = std::move(neighbours);
    if (asymmetry(g).first >= 0) throw GraphError("adjacency is not symmetric");
    return g;
}

// Writes the layout parse_graph_text reads, one record per line in node order. Two joined nodes
// give the lines "2", "1 1 2" and "2 1 1".
std::string graph_text(const Graph& g) {
    std::string out = std::to_string(g.n) + "\n";
    for (std::size_t i = 0; i < static_cast<std::size_t>(g.n); ++i) {
        out += std::to_string(i + 1);
        out.push_back(' ');
        out += std::to_string(g.offsets[i + 1] - g.offsets[i]);
        for (auto k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
            out.push_back(' ');
            out += std::to_string(g.neighbours[static_cast<std::size_t>(k)] + 1);
        }
        out.push_back('\n');
    }
    return out;
}

// Breadth-first search from each node not yet labelled, so components are numbered in the order of
// their smallest node. It relies on symmetric adjacency: a one-way edge could split a component,
// depending on which end is visited first.
Components connected_components(const Graph& g) {
    const auto un = static_cast<std::size_t>(g.n);
    Components c;
    c.label.assign(un, -1);
    // One slot per node is enough, as a node is queued at most once within a search and each
    // search starts again at slot 0.
    std::vector<std::int32_t> queue(un);
    for (std::size_t start = 0; start < un; ++start) {
        if (c.label[start] >= 0) continue;
        const std::int32_t id = c.count++;
        std::size_t head = 0, tail = 0;
        queue[tail++] = static_cast<std::int32_t>(start);
        c.label[start] = id;
        while (head < tail) {
            const auto v = static_cast<std::size_t>(queue[head++]);
            for (auto k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
                const auto w = static_cast<std::size_t>(g.neighbours[static_cast<std::size_t>(k)]);
                if (c.label[w] < 0) {
                    // Labelled on entering the queue, not on leaving it; otherwise a node reached
                    // from two neighbours would be queued twice and could overrun the queue.
                    c.label[w] = id;
                    queue[tail++] = static_cast<std::int32_t>(w);
                }
            }
        }
    }
    // Group the nodes by component, visiting nodes in increasing order so that each group is sorted.
    c.offsets.assign(static_cast<std::size_t>(c.count) + 1, 0);
    // With four nodes and the single edge 0-2, the labels are 0, 1, 0, 2, the offsets become 0, 2,
    // 3, 4 and the nodes 0, 2, 1, 3.
    for (auto l : c.label) ++c.offsets[static_cast<std::size_t>(l) + 1];
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.count); ++k) c.offsets[k + 1] += c.offsets[k];
    std::vector<std::int64_t> fill(c.offsets.begin(), c.offsets.end() - 1);
    c.nodes.resize(un);
    for (std::size_t i = 0; i < un; ++i) {
        c.nodes[static_cast<std::size_t>(fill[static_cast<std::size_t>(c.label[i])]++)] = static_cast<std::int32_t>(i);
    }
    return c;
}

}  // namespace velmor::sections
