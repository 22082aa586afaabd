// Splitting a loop over observations between threads.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <thread>
#include <vector>

namespace velmor::inference {

// The number of chunks `parallel_chunks` uses for n items: one per `grain` items, at most
// `threads` (0 or less: one per core).
inline int chunk_count(Eigen::Index n, int threads, Eigen::Index grain) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<Eigen::Index>(n / std::max<Eigen::Index>(grain, 1), 1, threads));
}

// Calls body(chunk, begin, end) for `chunks` contiguous pieces of [0, n), the first on the
// calling thread and the others on threads of their own; returns when all are done. The body
// must not throw.
template <class Body>
void parallel_chunks(Eigen::Index n, int chunks, Body&& body) {
    auto bounds = [&](int c) { return n * c / chunks; };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(std::max(chunks - 1, 0)));
    for (int c = 1; c < chunks; ++c) workers.emplace_back([&, c] { body(c, bounds(c), bounds(c + 1)); });
    if (chunks > 0) body(0, bounds(0), bounds(1));
    for (std::thread& t : workers) t.join();
}

}  // namespace velmor::inference
