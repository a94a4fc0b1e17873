// The seed loop of the cage search: one walk per seed ring in ascending
// order, under the per-seed and total limits, sequential or spread over
// threads with exactly the sequential outcome.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cage_search/edge_masks.hpp"
#include "cage_search/seed_walk.hpp"
#include "core/parallel.hpp"

namespace zel_cpp {

struct SeedLoopResult {
    std::vector<ClosedFaceSet> closed;  // seed order, then the order each walk found them
    std::int64_t counted_states = 0;
    bool per_seed_hit = false;
    bool total_hit = false;
    bool ranking_truncated = false;
    // The complete search: seeds stopped by its safety bound.
    std::int64_t complete_seeds_stopped = 0;
};

namespace seed_loop_detail {

inline void absorb(SeedLoopResult& out, SeedWalkResult& walk, std::int64_t& total) {
    total += walk.counted;
    out.counted_states += walk.counted;
    out.per_seed_hit = out.per_seed_hit || walk.per_seed_limit_hit;
    out.ranking_truncated = out.ranking_truncated || walk.ranking_truncated;
    for (ClosedFaceSet& closed : walk.closed) out.closed.push_back(std::move(closed));
}

}  // namespace seed_loop_detail

template <class Viability>
SeedLoopResult run_seed_loop_sequential(const SearchTables& tables, const Viability& viability,
                                        const std::optional<PeriodicBox>& box, const AnalysisOptions& options,
                                        const InterruptCheck* interrupt, std::int32_t seed_end = -1,
                                        const EdgeRingMasks* masks = nullptr) {
    if (seed_end < 0) seed_end = tables.ring_count();
    SeedLoopResult out;
    SeedWalker<Viability> walker(tables, viability, box, options.max_states_per_seed,
                                 options.max_boundary_candidates, interrupt, masks);
    const std::int64_t max_total = options.max_total_states;
    std::int64_t total = 0;
    for (std::int32_t seed = 0; seed < seed_end; ++seed) {
        if (total >= max_total) {
            out.total_hit = true;
            break;
        }
        SeedWalkResult walk = walker.walk(seed, max_total - total);
        seed_loop_detail::absorb(out, walk, total);
        if (walk.budget_hit) {
            out.total_hit = true;
            break;
        }
    }
    return out;
}

// Threads walk chunks of seeds in ascending order without the total limit
// (a walk depends only on its seed), and whichever thread finishes a chunk
// merges the finished prefix in seed order, applying the total limit as the
// sequential loop would. A seed inside which the total runs out is walked
// again afterwards with the exact remaining budget; later seeds are dropped.
// Speculative work past that point is bounded by the chunks in flight.
template <class Viability>
SeedLoopResult run_seed_loop_parallel(const SearchTables& tables, const Viability& viability,
                                      const std::optional<PeriodicBox>& box, const AnalysisOptions& options,
                                      const InterruptCheck* interrupt, std::int32_t threads, std::int32_t seed_end,
                                      const EdgeRingMasks* masks = nullptr) {
    constexpr std::int32_t chunk_seeds = 8;
    const std::int32_t seeds = seed_end;
    const std::int32_t chunk_count = (seeds + chunk_seeds - 1) / chunk_seeds;
    const std::int64_t max_total = options.max_total_states;
    constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();

    struct Chunk {
        std::vector<SeedWalkResult> walks;
        bool done = false;  // guarded by merge_mutex
    };
    std::vector<Chunk> chunks(static_cast<std::size_t>(chunk_count));
    std::atomic<std::int32_t> next_chunk{0};
    std::atomic<bool> stop{false};
    std::mutex merge_mutex;
    std::int32_t merge_cursor = 0;  // first chunk not merged yet
    std::int64_t total = 0;
    std::optional<std::int32_t> redo_seed;
    std::exception_ptr failure;
    SeedLoopResult out;

    // Under merge_mutex: merges finished chunks at the cursor.
    const auto merge_ready = [&] {
        while (!stop.load() && merge_cursor < chunk_count && chunks[merge_cursor].done) {
            Chunk& chunk = chunks[merge_cursor];
            const std::int32_t first_seed = merge_cursor * chunk_seeds;
            for (std::size_t i = 0; i < chunk.walks.size(); ++i) {
                if (total >= max_total) {
                    out.total_hit = true;
                    stop.store(true);
                    break;
                }
                SeedWalkResult& walk = chunk.walks[i];
                if (walk.counted >= max_total - total) {
                    redo_seed = first_seed + static_cast<std::int32_t>(i);
                    stop.store(true);
                    break;
                }
                seed_loop_detail::absorb(out, walk, total);
            }
            chunk.walks.clear();
            chunk.walks.shrink_to_fit();
            ++merge_cursor;
        }
    };

    const auto work = [&] {
        try {
            SeedWalker<Viability> walker(tables, viability, box, options.max_states_per_seed,
                                         options.max_boundary_candidates, interrupt, masks);
            while (!stop.load()) {
                const std::int32_t c = next_chunk.fetch_add(1);
                if (c >= chunk_count) break;
                std::vector<SeedWalkResult> walks;
                const std::int32_t end = std::min(seeds, (c + 1) * chunk_seeds);
                for (std::int32_t seed = c * chunk_seeds; seed < end && !stop.load(); ++seed) {
                    walks.push_back(walker.walk(seed, unlimited));
                }
                const std::lock_guard<std::mutex> lock(merge_mutex);
                chunks[c].walks = std::move(walks);
                chunks[c].done = true;
                merge_ready();
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(merge_mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true);
        }
    };

    // A helper that cannot be started stops the ones already running; they
    // are joined and the call raises.
    std::vector<std::thread> helpers = start_helpers(
        static_cast<std::size_t>(threads - 1), [&work](std::size_t) { work(); }, [&stop] { stop.store(true); });
    work();  // the calling thread takes part, so that it keeps polling for interrupts
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);

    if (redo_seed) {
        SeedWalker<Viability> walker(tables, viability, box, options.max_states_per_seed,
                                     options.max_boundary_candidates, interrupt, masks);
        SeedWalkResult walk = walker.walk(*redo_seed, max_total - total);
        seed_loop_detail::absorb(out, walk, total);
        // As in the sequential loop: a hit inside the seed, or the next
        // seed's start check.
        out.total_hit = walk.budget_hit || (*redo_seed + 1 < seeds && total >= max_total);
    }
    return out;
}

// Seeds from `seed_end` on (all when negative) are not walked.
template <class Viability>
SeedLoopResult run_seed_loop(const SearchTables& tables, const Viability& viability,
                             const std::optional<PeriodicBox>& box, const AnalysisOptions& options,
                             const InterruptCheck* interrupt, std::int32_t seed_end = -1) {
    if (seed_end < 0 || seed_end > tables.ring_count()) seed_end = tables.ring_count();
    const auto threads = static_cast<std::int32_t>(
        usable_threads(options.threads, static_cast<std::size_t>(std::max(seed_end / 8, 1))));
    // Shared by the walkers; only dense frames have them.
    const std::optional<EdgeRingMasks> masks = build_edge_ring_masks(tables);
    const EdgeRingMasks* const shared = masks ? &*masks : nullptr;
    if (threads <= 1) return run_seed_loop_sequential(tables, viability, box, options, interrupt, seed_end, shared);
    return run_seed_loop_parallel(tables, viability, box, options, interrupt, threads, seed_end, shared);
}

}  // namespace zel_cpp
