// Any byte string either reads as a graph whose canonical text reads back to the same graph,
// or is refused with GraphError; components always partition the nodes.
#include "velmor/core/sections/graph.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::sections;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Graph g;
    try {
        g = parse_graph_text(text);
    } catch (const GraphError&) {
        return 0;
    }
    if (g.offsets.size() != static_cast<std::size_t>(g.n) + 1) std::abort();
    Graph again = parse_graph_text(graph_text(g));
    if (again.offsets != g.offsets || again.neighbours != g.neighbours) std::abort();
    Components c = connected_components(g);
    if (c.nodes.size() != static_cast<std::size_t>(g.n)) std::abort();
    for (std::size_t i = 0; i < static_cast<std::size_t>(g.n); ++i) {
        for (auto k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
            if (c.label[i] != c.label[static_cast<std::size_t>(g.neighbours[static_cast<std::size_t>(k)])]) std::abort();
        }
    }
    return 0;
}
