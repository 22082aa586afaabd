// Splitting a loop over observations between threads.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmor::inference {

// The number of chunks `parallel_chunks` uses for n items: one per `grain` items, at most
// `threads` (0 or less: one per core).
inline int chunk_count(Eigen::Index n, int threads, Eigen::Index grain) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<Eigen::Index>(n / std::max<Eigen::Index>(grain, 1), 1, threads));
}

namespace detail {

// One call of parallel_chunks: its chunks, each run by whichever thread claims it first.
struct ChunkBatch {
    virtual void run(int chunk) = 0;
    int chunks = 0;
    std::atomic<int> next{0};  // the next chunk to claim
    int helpers = 0;           // the pool's threads working on it (under the pool's lock)

    // Claims and runs chunks until none is left to claim.
    void work() {
        for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) run(c);
    }

protected:
    ~ChunkBatch() = default;
};

// Threads that stay for the life of the process and take chunks of the batches handed to them:
// a loop over observations runs thousands of times in a fit, and starting threads for each pass
// cost more than the pass where the machine is busy (a millisecond and more per pass, against a
// few for 100 000 observations). The threads are started as batches need them, at most one per
// core less the caller's, and they are stopped and joined when the process ends.
class ChunkPool {
public:
    static ChunkPool& instance() {
        static ChunkPool pool;
        return pool;
    }

    // Hands `batch` to the pool's threads, runs its chunks on the calling thread too, and returns
    // once all have finished and no thread of the pool holds it any more.
    void run(ChunkBatch& batch) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            const auto wanted = static_cast<std::size_t>(std::min(batch.chunks - 1, limit_));
            while (threads_.size() < wanted) threads_.emplace_back([this] { serve(); });
            queue_.push_back(&batch);
        }
        wake_.notify_all();
        batch.work();
        std::unique_lock<std::mutex> guard(lock_);
        queue_.erase(std::remove(queue_.begin(), queue_.end(), &batch), queue_.end());
        left_.wait(guard, [&] { return batch.helpers == 0; });
    }

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

private:
    ChunkPool() : limit_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1) {}
    ~ChunkPool() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void serve() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            ChunkBatch* batch = queue_.front();
            if (batch->next.load() >= batch->chunks) {  // every chunk claimed
                queue_.pop_front();
                continue;
            }
            ++batch->helpers;
            guard.unlock();
            batch->work();
            guard.lock();
            if (--batch->helpers == 0) left_.notify_all();
        }
    }

    const int limit_;
    std::mutex lock_;
    std::condition_variable wake_, left_;
    std::deque<ChunkBatch*> queue_;  // batches that may have chunks left to claim
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace detail

// Calls body(chunk, begin, end) for `chunks` contiguous pieces of [0, n), on the calling thread
// and on the threads of a pool that lives as long as the process; returns when all are done.
// Which thread runs which chunk varies, so a body that sums keeps each chunk's sum apart. The
// body must not throw.
template <class Body>
void parallel_chunks(Eigen::Index n, int chunks, Body&& body) {
    if (chunks <= 0) return;
    if (chunks == 1) {
        body(0, Eigen::Index(0), n);
        return;
    }
    struct Batch final : detail::ChunkBatch {
        std::remove_reference_t<Body>& body;
        Eigen::Index n;
        Batch(std::remove_reference_t<Body>& b, Eigen::Index items) : body(b), n(items) {}
        void run(int c) override { body(c, n * c / chunks, n * (c + 1) / chunks); }
    } batch(body, n);
    batch.chunks = chunks;
    detail::ChunkPool::instance().run(batch);
}

}  // namespace velmor::inference
