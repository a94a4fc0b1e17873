// Times the cage finalisation and its steps on a frame with guests, without
// the Python conversions: the whole finish_cage_search, then each step on
// its own over the same closed face sets (closure test, unwrapping, centre,
// triangulation, guest lookup, guest occupancy, isomer label).
//
//   finalize_timer FRAME GUESTS [--repeat N]
// FRAME as bench/_common.py write_native_frame writes it, GUESTS as
// bench/finalize_timer.py writes it. Prints one JSON object: seconds per
// step, fastest of N runs. bench/finalize_timer.py builds and runs it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/closure.hpp"
#include "cage_analysis/geometry.hpp"
#include "cage_analysis/isomer.hpp"
#include "cage_analysis/occupancy.hpp"
#include "cage_analysis/unwrap.hpp"
#include "cage_search/cage_search.hpp"
#include "cage_search/viability.hpp"
#include "core/guest_centers.hpp"
#include "frame_file.hpp"
#include "graph/graph.hpp"
#include "rings/rings.hpp"

using namespace zel_cpp;

namespace {

// Guests: count, then per guest resid, atom count, atoms, centre atom (-1: none), all int32.
void read_guests(const char* path, FrameRecord& frame) {
    // Guests are appended to frame.guests, so those already read from the frame file stay ahead of
    // them. read_into copies raw bytes, so the int32 values must be in the machine's own byte
    // order, and it throws when the file ends early.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    std::int32_t count = 0;
    bench::read_into(in, &count, 1);
    for (std::int32_t g = 0; g < count; ++g) {
        std::int32_t header[2];
        bench::read_into(in, header, 2);
        GuestRecord guest;
        guest.resid = header[0];
        guest.atoms.resize(static_cast<std::size_t>(header[1]));
        bench::read_into(in, guest.atoms.data(), guest.atoms.size());
        std::int32_t center = -1;
        bench::read_into(in, &center, 1);
        // A negative centre leaves center_atom at its default, as read_frame does. The layouts
        // differ, though: here the centre comes after the atoms, in read_frame it comes before the
        // atom count.
        if (center >= 0) guest.center_atom = center;
        frame.guests.push_back(std::move(guest));
    }
}

// Takes the minimum because other load on the machine can only lengthen a run: 0.012, 0.010 and
// 0.011 s give 0.010. The start value 1e300 comes back unchanged if repeat is below 1, which main
// rules out by clamping.
double best_of(int repeat, const std::function<void()>& run) {
    double best = 1e300;
    for (int k = 0; k < repeat; ++k) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: finalize_timer FRAME GUESTS [--repeat N] [--mode MODE]\n");
        return 2;
    }
    int repeat = 5;
    AnalysisOptions options;
    // The largest signed 32-bit value in both state limits keeps them from ending the seed loop
    // early in practice, so the finalisation gets the full list of face sets.
    options.max_total_states = 2147483647;
    options.max_states_per_seed = 2147483647;
    // A flag given last, without its value, is ignored, as are unknown arguments. atoi turns text
    // that is no number into 0, which the clamp raises to 1 run.
    for (int k = 3; k < argc; ++k) {
        if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) repeat = std::max(1, std::atoi(argv[++k]));
        if (std::strcmp(argv[k], "--mode") == 0 && k + 1 < argc) options.occupancy_mode = argv[++k];
    }
    FrameRecord frame = bench::read_frame(argv[1]);
    read_guests(argv[2], frame);

    const GraphRecord graph = build_graph(frame, options);
    const auto rings = find_rings(graph.adjacency, options.ring_sizes, options.chordless);
    std::optional<CageSearchInputs> inputs = prepare_cage_search(frame, options, rings);
    if (!inputs) throw std::runtime_error("nothing to search");
    // Run once and outside every timer, so none of the printed seconds include the search itself.
    const SeedLoopResult loop = run_seed_loop(inputs->tables, CompactViability{inputs->targets}, frame.box, options, nullptr);

    std::size_t cage_count = 0;
    std::size_t guest_total = 0;
    const double finish = best_of(repeat, [&] {
        // finish_cage_search is handed the result by move, so each run needs its own copy; the
        // original is read again below for the single steps. Making the copy is part of the
        // measured time.
        SeedLoopResult copy = loop;
        std::vector<WarningRecord> warnings;
        const std::vector<CageRecord> cages = finish_cage_search(*inputs, frame, options, rings, std::move(copy), warnings);
        cage_count = cages.size();
        // Reset on each run, otherwise the total would grow with the repeats: 40 guests over 5
        // runs would print as 200.
        guest_total = 0;
        for (const CageRecord& cage : cages) guest_total += cage.guest_indices.size();
    });

    // The inputs of each step, computed once.
    std::vector<std::vector<std::int32_t>> ring_numbers;
    // The search numbers faces by their position among the selected rings, while the analysis
    // functions index the full ring list. With selected_ring_index {4, 7, 9}, faces {2, 0} become
    // 9 and 4, sorted to {4, 9}.
    for (const ClosedFaceSet& closed : loop.closed) {
        std::vector<std::int32_t> numbers;
        for (const std::int32_t p : closed.faces) numbers.push_back(inputs->tables.selected_ring_index[static_cast<std::size_t>(p)]);
        std::sort(numbers.begin(), numbers.end());
        ring_numbers.push_back(std::move(numbers));
    }
    // Two numberings meet here. closed_sets holds indices into ring_numbers, while waters, bonds,
    // unwrapped and centers are packed and share the index of closed_sets. If sets 0 and 2 pass
    // the test, closed_sets is {0, 2} and waters[1] belongs to ring_numbers[2].
    std::vector<std::size_t> closed_sets;
    std::vector<std::vector<std::int32_t>> waters;
    std::vector<std::vector<IndexPair>> bonds;
    for (std::size_t k = 0; k < ring_numbers.size(); ++k) {
        if (!is_closed_cage(rings, ring_numbers[k])) continue;
        closed_sets.push_back(k);
        std::vector<std::int32_t> w;
        std::vector<IndexPair> b;
        for (const std::int32_t r : ring_numbers[k]) {
            w.insert(w.end(), rings[static_cast<std::size_t>(r)].nodes.begin(), rings[static_cast<std::size_t>(r)].nodes.end());
            b.insert(b.end(), rings[static_cast<std::size_t>(r)].edges.begin(), rings[static_cast<std::size_t>(r)].edges.end());
        }
        // Rings of a closed cage share waters and bonds, so duplicates are removed. Twelve
        // five-membered rings list 60 waters and 60 bonds, which shrink to 20 and 30. Merging
        // bonds relies on both rings storing a shared bond with its ends in the same order.
        std::sort(w.begin(), w.end());
        w.erase(std::unique(w.begin(), w.end()), w.end());
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        waters.push_back(std::move(w));
        bonds.push_back(std::move(b));
    }
    std::vector<UnwrappedPositions> unwrapped;
    std::vector<Point> centers;
    // The centre is computed from the unwrapped positions, so each cage is unwrapped first; back()
    // is the entry just added for this k.
    for (std::size_t k = 0; k < closed_sets.size(); ++k) {
        unwrapped.push_back(unwrap_topology(frame, waters[k], bonds[k]));
        centers.push_back(cage_center(options, rings, ring_numbers[closed_sets[k]], unwrapped.back()).center);
    }
    // Built once before the timers, so the lookup and occupancy figures leave out the cost of
    // building the index.
    const GuestIndex guests = index_guests(guest_centers(frame), frame, options);

    // Collects something from every result and is printed at the end, so the optimiser cannot drop
    // the timed calls. It grows with the number of repeats and is therefore comparable only
    // between runs with the same N.
    std::size_t sink = 0;
    // Covers all face sets from the search, including those that fail the test; the later steps
    // cover only the sets that pass.
    const double closure = best_of(repeat, [&] {
        for (const auto& numbers : ring_numbers) sink += is_closed_cage(rings, numbers) ? 1 : 0;
    });
    const double unwrap = best_of(repeat, [&] {
        for (std::size_t k = 0; k < closed_sets.size(); ++k) sink += unwrap_topology(frame, waters[k], bonds[k]).size();
    });
    // Uses the stored unwrapped positions, so unwrapping is not counted a second time.
    const double center = best_of(repeat, [&] {
        for (std::size_t k = 0; k < closed_sets.size(); ++k) {
            sink += cage_center(options, rings, ring_numbers[closed_sets[k]], unwrapped[k]).valid ? 1 : 0;
        }
    });
    const double triangulate = best_of(repeat, [&] {
        for (std::size_t k = 0; k < closed_sets.size(); ++k) {
            sink += triangulate_cage(rings, ring_numbers[closed_sets[k]], unwrapped[k], centers[k]).size();
        }
    });
    // The buffer is shared by all cages of a run, which saves an allocation per cage. The radius
    // passed is the occupancy radius plus 0.25, so 0.5 would become 0.75.
    const double lookup = best_of(repeat, [&] {
        std::vector<std::int32_t> near;
        for (std::size_t k = 0; k < closed_sets.size(); ++k) {
            guests.collect_near(centers[k], options.occupancy_radius_nm + 0.25, near);
            sink += near.size();
        }
    });
    const double occupancy = best_of(repeat, [&] {
        for (std::size_t k = 0; k < closed_sets.size(); ++k) {
            sink += find_cage_guests(frame, options, rings, ring_numbers[closed_sets[k]], unwrapped[k], centers[k], guests).size();
        }
    });
    // Building the hexagon adjacency and deriving the label from it are timed together as one
    // figure.
    const double isomer = best_of(repeat, [&] {
        for (std::size_t k = 0; k < closed_sets.size(); ++k) {
            sink += isomer_label(hexagon_adjacency(rings, ring_numbers[closed_sets[k]])).size();
        }
    });
    // The closed_sets key counts the face sets before the closure test, the same number the
    // closure time covers. The cage and guest counts come from the last finish run.
    std::printf("{\"closed_sets\": %zu, \"cages\": %zu, \"guests_counted\": %zu, \"finish\": %.6f, "
                "\"closure\": %.6f, \"unwrap\": %.6f, \"center\": %.6f, \"triangulate\": %.6f, "
                "\"collect_near\": %.6f, \"occupancy\": %.6f, \"isomer\": %.6f, \"sink\": %zu}\n",
                loop.closed.size(), cage_count, guest_total, finish, closure, unwrap, center, triangulate, lookup,
                occupancy, isomer, sink);
    return 0;
}
