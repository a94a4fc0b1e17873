// Deterministic work sharing inside one analysis call: a stage cuts its work
// into numbered chunks, threads take the chunks in ascending order, and the
// stage merges the chunks' products by number, so the outcome is the same
// for every thread count. The calling thread takes part (it is the one that
// polls for interrupts). An exception in a chunk stops new chunks from
// starting; the exception of the lowest failed chunk is rethrown on the
// calling thread. Chunks are taken in order, so every chunk below it has
// run: that is the exception a sequential run would have raised.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zel_cpp {

// The threads worth starting for `tasks` pieces of work: at least one, at
// most one per task and a few per core, whatever was asked for (the result
// does not depend on it).
inline std::size_t usable_threads(std::int32_t requested, std::size_t tasks) {
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    const auto wanted = static_cast<std::size_t>(std::max<std::int32_t>(requested, 1));
    return std::max<std::size_t>(std::min({wanted, tasks, 4 * cores}), 1);
}

// The error of a thread that could not be started (the system is out of
// threads or of memory for their stacks), as the caller reports it.
inline std::runtime_error thread_start_error(const std::system_error& error) {
    return std::runtime_error(std::string("could not start a worker thread (") + error.what() +
                              "); call again with fewer threads");
}

// Starts `count` helper threads, each running a copy of work(worker) for
// worker = 1 .. count. When one cannot be started, stop() asks the helpers
// already running to finish early, they are joined, and the failure is
// thrown: thread_start_error for std::system_error, anything else (such as
// std::bad_alloc) as it is. A joinable thread left behind by the exception
// would end the whole process.
template <class Work, class Stop>
std::vector<std::thread> start_helpers(std::size_t count, const Work& work, Stop&& stop) {
    std::vector<std::thread> helpers;
    helpers.reserve(count);
    const auto join_started = [&] {
        stop();
        for (std::thread& helper : helpers) helper.join();
    };
    try {
        for (std::size_t worker = 1; worker <= count; ++worker) helpers.emplace_back(work, worker);
    } catch (const std::system_error& error) {
        join_started();
        throw thread_start_error(error);
    } catch (...) {
        join_started();
        throw;
    }
    return helpers;
}

// body(chunk, worker): chunk in [0, chunk_count), worker in
// [0, usable_threads(threads, chunk_count)).
template <class Body>
void for_each_chunk(std::int32_t threads, std::size_t chunk_count, Body&& body) {
    const std::size_t workers = usable_threads(threads, chunk_count);
    if (workers == 1 || chunk_count <= 1) {
        for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) body(chunk, std::size_t{0});
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::size_t failed_chunk = chunk_count;
    std::mutex failure_mutex;
    const auto work = [&](std::size_t worker) {
        while (!failed.load()) {
            const std::size_t chunk = next.fetch_add(1);
            if (chunk >= chunk_count) break;
            try {
                body(chunk, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (chunk < failed_chunk) {
                    failed_chunk = chunk;
                    failure = std::current_exception();
                }
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> helpers = start_helpers(workers - 1, work, [&failed] { failed.store(true); });
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// The number of chunks of `per_chunk` consecutive indices that cover [0, count).
inline std::size_t chunk_count(std::size_t count, std::size_t per_chunk) {
    return (count + per_chunk - 1) / per_chunk;
}

// for_each_chunk over consecutive index ranges of [0, count):
// body(chunk, begin, end, worker).
template <class Body>
void for_each_range(std::int32_t threads, std::size_t count, std::size_t per_chunk, Body&& body) {
    for_each_chunk(threads, chunk_count(count, per_chunk), [&](std::size_t chunk, std::size_t worker) {
        const std::size_t begin = chunk * per_chunk;
        body(chunk, begin, std::min(count, begin + per_chunk), worker);
    });
}

}  // namespace zel_cpp
