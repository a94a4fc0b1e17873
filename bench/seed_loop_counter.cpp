// Counted states and limit flags of the cage search seed loop on a frame file
// written by bench/_common.py write_native_frame, for bench/identity_corpus.py:
//   g++ -std=c++20 -O2 -Isrc bench/seed_loop_counter.cpp build/dev/libzel_core.a -o seed_loop_counter -lpthread
//   seed_loop_counter FRAME [--bond oo] [--max-total N] [--per-seed N] [--boundary N] [--max-faces N]
//                     [--threads N] [--types a,b] [--repeat N] [--skip-futile]
// --skip-futile walks only the seeds before first_futile_seed.
// prints one JSON line; walk_s is the CPU time of the fastest loop.
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "frame_file.hpp"
#include "cage_search/cage_search.hpp"
#include "cage_search/viability.hpp"
#include "graph/graph.hpp"
#include "rings/rings.hpp"

using namespace zel_cpp;

using zel_cpp::bench::read_frame;

int main(int argc, char** argv) {
    AnalysisOptions options;
    int repeat = 1;
    bool skip_futile = false;
    for (int k = 2; k < argc; ++k) skip_futile = skip_futile || std::string(argv[k]) == "--skip-futile";
    for (int k = 2; k + 1 < argc; ++k) {
        const std::string a = argv[k];
        const char* v = argv[k + 1];
        if (a == "--bond") { options.bond_mode = v; ++k; }
        else if (a == "--max-total") { options.max_total_states = std::atoi(v); ++k; }
        else if (a == "--per-seed") { options.max_states_per_seed = std::atoi(v); ++k; }
        else if (a == "--boundary") { options.max_boundary_candidates = std::atoi(v); ++k; }
        else if (a == "--max-faces") { options.max_faces = std::atoi(v); ++k; }
        else if (a == "--threads") { options.threads = std::atoi(v); ++k; }
        else if (a == "--repeat") { repeat = std::atoi(v); ++k; }
        else if (a == "--types") {
            std::string s = v; ++k;
            std::size_t p = 0;
            while (p <= s.size()) {
                std::size_t q = s.find(',', p);
                if (q == std::string::npos) q = s.size();
                options.cage_target_types.push_back(s.substr(p, q - p));
                p = q + 1;
            }
        }
    }
    const FrameRecord frame = read_frame(argv[1]);
    const GraphRecord graph = build_graph(frame, options);
    const auto rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless);
    std::optional<CageSearchInputs> inputs = prepare_cage_search(frame, options, rings);
    if (!inputs) { std::printf("{\"rings\": %zu, \"states\": 0}\n", rings.size()); return 0; }
    double best = 1e300;
    SeedLoopResult loop;
    for (int r = 0; r < repeat; ++r) {
        const std::clock_t start = std::clock();
        loop = run_seed_loop(inputs->tables, CompactViability{inputs->targets}, frame.box, options, nullptr,
                             skip_futile ? first_futile_seed(inputs->tables, inputs->targets) : -1);
        best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    std::uint64_t h = 1469598103934665603ULL;
    for (const ClosedFaceSet& c : loop.closed) {
        for (std::int32_t f : c.faces) h = (h ^ static_cast<std::uint64_t>(f)) * 1099511628211ULL;
        h = (h ^ static_cast<std::uint64_t>(c.target.count4 * 10000 + c.target.count5 * 100 + c.target.count6)) *
            1099511628211ULL;
    }
    std::printf("{\"rings\": %zu, \"selected\": %d, \"states\": %lld, \"per_seed_hit\": %d, \"total_hit\": %d, "
                "\"ranking\": %d, \"closed\": %zu, \"hash\": \"%016llx\", \"walk_s\": %.4f, \"Mstates_s\": %.3f}\n",
                rings.size(), inputs->tables.ring_count(), static_cast<long long>(loop.counted_states),
                loop.per_seed_hit, loop.total_hit, loop.ranking_truncated, loop.closed.size(),
                static_cast<unsigned long long>(h), best, static_cast<double>(loop.counted_states) / best / 1e6);
    return 0;
}
