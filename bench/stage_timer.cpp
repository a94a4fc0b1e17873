// Times the native stages on a frame written by bench/_common.py
// (write_native_frame), without the Python conversions, so that the cost of
// the algorithms themselves can be compared across frame sizes.
//
//   stage_timer FRAME [--cages] [--complete] [--repeat N]
// prints one JSON object: seconds per stage (fastest of N runs). --complete
// runs the complete cage search instead of the bounded one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame_file.hpp"
#include "cage_search/cage_search.hpp"
#include "cage_search/complete_search.hpp"
#include "cage_search/viability.hpp"
#include "graph/graph.hpp"
#include "order/f3f4.hpp"
#include "rings/rings.hpp"
#include "structure/chillplus.hpp"
#include "structure/neighbors.hpp"
#include "structure/steinhardt.hpp"

using namespace zel_cpp;
using zel_cpp::bench::read_frame;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The structure analyses, stage by stage: seconds per call, fastest of `repeat`.
int time_structure(const FrameRecord& frame, int repeat, std::int32_t threads) {
    double best[6] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    for (int run = 0; run < repeat; ++run) {
        auto start = std::chrono::steady_clock::now();
        const NeighborList shell = neighbors_within(frame, 0.35, threads);
        best[0] = std::min(best[0], seconds_since(start));
        start = std::chrono::steady_clock::now();
        const NeighborList nearest = nearest_neighbors(frame, 4, threads);
        best[1] = std::min(best[1], seconds_since(start));
        start = std::chrono::steady_clock::now();
        const SteinhardtRecord q6 = compute_steinhardt(nearest, {6}, true, threads);
        best[2] = std::min(best[2], seconds_since(start));
        start = std::chrono::steady_clock::now();
        const ChillPlusRecord ovito = compute_chillplus(frame, ChillRules::ovito, 0.35, threads);
        best[3] = std::min(best[3], seconds_since(start));
        start = std::chrono::steady_clock::now();
        const ChillPlusRecord published = compute_chillplus(frame, ChillRules::published, 0.35, threads);
        best[4] = std::min(best[4], seconds_since(start));
        (void)shell;
        (void)q6;
        (void)ovito;
        (void)published;
    }
    std::printf("{\"waters\": %zu, \"shell\": %.6f, \"nearest4\": %.6f, \"qbar6\": %.6f, "
                "\"chillplus_ovito\": %.6f, \"chillplus_published\": %.6f}\n",
                frame.waters.size(), best[0], best[1], best[2], best[3], best[4]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: stage_timer FRAME [--cages] [--complete] [--oo] [--repeat N] [--max-total N] [--per-seed N] "
                     "[--threads N]\n");
        return 2;
    }
    AnalysisOptions options;
    options.cage_enabled = false;
    int repeat = 3;
    for (int k = 2; k < argc; ++k) {
        const bool has_value = k + 1 < argc;
        if (std::strcmp(argv[k], "--cages") == 0) options.cage_enabled = true;
        if (std::strcmp(argv[k], "--complete") == 0) options.cage_search = complete_cage_search;
        if (std::strcmp(argv[k], "--oo") == 0) options.bond_mode = "oo";
        if (std::strcmp(argv[k], "--repeat") == 0 && has_value) repeat = std::max(1, std::atoi(argv[++k]));
        if (std::strcmp(argv[k], "--max-total") == 0 && has_value) options.max_total_states = std::atoi(argv[++k]);
        if (std::strcmp(argv[k], "--per-seed") == 0 && has_value) options.max_states_per_seed = std::atoi(argv[++k]);
        if (std::strcmp(argv[k], "--threads") == 0 && has_value) options.threads = std::atoi(argv[++k]);
    }
    const FrameRecord frame = read_frame(argv[1]);
    bool structure = false;
    for (int k = 2; k < argc; ++k) structure = structure || std::strcmp(argv[k], "--structure") == 0;
    if (structure) return time_structure(frame, repeat, options.threads);
    // graph, rings, cage walk, cage finalisation, F3/F4
    double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
    std::size_t rings_found = 0, cages_found = 0;
    std::int64_t states = 0;
    double prepare_best = 1e300;
    for (int run = 0; run < repeat; ++run) {
        auto start = std::chrono::steady_clock::now();
        const GraphRecord graph = build_graph(frame, options);
        best[0] = std::min(best[0], seconds_since(start));
        start = std::chrono::steady_clock::now();
        const auto rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless, options.threads);
        best[1] = std::min(best[1], seconds_since(start));
        std::vector<WarningRecord> warnings;
        std::vector<CageRecord> cages;
        start = std::chrono::steady_clock::now();
        if (std::optional<CageSearchInputs> inputs = prepare_cage_search(frame, options, rings)) {
            prepare_best = std::min(prepare_best, seconds_since(start));
            SeedLoopResult loop =
                inputs->seedless ? SeedLoopResult{}
                : options.cage_search == complete_cage_search
                    ? run_complete_search(inputs->tables, build_ring_corners(inputs->tables, rings, options.threads), inputs->targets,
                                          options.complete_max_states_per_seed, options.threads)
                    : run_seed_loop(inputs->tables, CompactViability{inputs->targets}, frame.box, options, nullptr);
            best[2] = std::min(best[2], seconds_since(start));
            states = loop.counted_states;
            start = std::chrono::steady_clock::now();
            cages = finish_cage_search(*inputs, frame, options, rings, std::move(loop), warnings);
            best[3] = std::min(best[3], seconds_since(start));
        }
        start = std::chrono::steady_clock::now();
        const F3F4Summary order = compute_f3f4(frame, options, graph, warnings);
        best[4] = std::min(best[4], seconds_since(start));
        rings_found = rings.size();
        cages_found = cages.size();
    }
    const double walk = options.cage_enabled ? best[2] : 0.0;
    const double walk_only = options.cage_enabled ? std::max(best[2] - prepare_best, 0.0) : 0.0;
    std::printf("{\"waters\": %zu, \"graph\": %.6f, \"rings\": %.6f, \"cages\": %.6f, \"cage_walk\": %.6f, "
                "\"cage_finalize\": %.6f, \"f3f4\": %.6f, \"ring_count\": %zu, \"cage_count\": %zu, "
                "\"states\": %lld, \"states_per_second\": %.0f, \"cage_prepare\": %.6f}\n",
                frame.waters.size(), best[0], best[1], walk + (options.cage_enabled ? best[3] : 0.0), walk,
                options.cage_enabled ? best[3] : 0.0, best[4], rings_found, cages_found,
                static_cast<long long>(states), walk_only > 0 ? static_cast<double>(states) / walk_only : 0.0,
                options.cage_enabled ? prepare_best : 0.0);
    return 0;
}
