// Work sharing inside one call: which exception comes back when chunks fail,
// and how a stop asked for on the calling thread reaches the other threads.
// scripts/tsan.sh runs these under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace zel_cpp {
namespace {

class ParallelThreads : public ::testing::TestWithParam<std::int32_t> {};

// Chunk 3 fails late and chunks 7 and 11 at once, so on several threads the
// higher chunks fail first; the caller still gets chunk 3's exception, the
// one a sequential run raises.
TEST_P(ParallelThreads, LowestFailedChunkIsRethrown) {
    const std::int32_t threads = GetParam();
    std::vector<std::atomic<int>> ran(40);
    try {
        for_each_chunk(threads, ran.size(), [&](std::size_t chunk, std::size_t) {
            ran[chunk].fetch_add(1);
            if (chunk == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("chunk 3");
            }
            if (chunk == 7 || chunk == 11) throw std::runtime_error("chunk " + std::to_string(chunk));
        });
        FAIL() << "no exception on " << threads << " threads";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "chunk 3") << threads << " threads";
    }
    // Every chunk below the failed one ran, each exactly once.
    for (std::size_t chunk = 0; chunk < ran.size(); ++chunk) {
        EXPECT_LE(ran[chunk].load(), 1) << "chunk " << chunk;
        if (chunk <= 3) {
            EXPECT_EQ(ran[chunk].load(), 1) << "chunk " << chunk;
        }
    }
}

// The check runs on the calling thread only; once it says stop, chunks on
// the other threads stop at their next poll and no new chunk starts.
TEST_P(ParallelThreads, StopOnTheCallingThreadReachesEveryThread) {
    const std::int32_t threads = GetParam();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> checks{0}, checks_elsewhere{0}, finished{0};
    const InterruptCheck check([&] {
        checks.fetch_add(1);
        if (std::this_thread::get_id() != caller) checks_elsewhere.fetch_add(1);
        return true;
    });
    // The check is consulted a few milliseconds after the previous look.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    constexpr std::size_t chunks = 64;
    EXPECT_THROW(for_each_chunk(threads, chunks,
                                [&](std::size_t, std::size_t) {
                                    InterruptPoller poller(&check);
                                    // Long enough that a chunk which never looks at the
                                    // shared answer is still running when the call ends.
                                    for (int k = 0; k < 200'000'000; ++k) poller.poll();
                                    finished.fetch_add(1);
                                }),
                 AnalysisInterrupted)
        << threads << " threads";
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(checks_elsewhere.load(), 0);
    EXPECT_EQ(finished.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelThreads, ::testing::Values(1, 2, 3, 8));

}  // namespace
}  // namespace zel_cpp
