// Deterministic work sharing inside one analysis call: a stage cuts its work
// into numbered chunks, threads take the chunks in ascending order, and the
// stage merges the chunks' products by number, so the outcome is the same
// for every thread count. The calling thread takes part (it is the one that
// polls for interrupts). An exception in any chunk stops the others from
// starting new chunks and is rethrown on the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zel_cpp {

// body(chunk, worker): chunk in [0, chunk_count), worker in [0, threads).
template <class Body>
void for_each_chunk(std::int32_t threads, std::size_t chunk_count, Body&& body) {
    const auto workers = static_cast<std::size_t>(std::max<std::int32_t>(threads, 1));
    if (workers == 1 || chunk_count <= 1) {
        for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) body(chunk, std::size_t{0});
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto work = [&](std::size_t worker) {
        try {
            while (!failed.load()) {
                const std::size_t chunk = next.fetch_add(1);
                if (chunk >= chunk_count) break;
                body(chunk, worker);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed.store(true);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t used = std::min(workers, chunk_count);
    helpers.reserve(used - 1);
    for (std::size_t worker = 1; worker < used; ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zel_cpp
