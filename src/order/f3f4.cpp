#include "order/f3f4.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/parallel.hpp"
#include "core/point_math.hpp"

namespace zel_cpp {

namespace {

constexpr double reference_angle = 1.9106119321581925;

double squared_cosine_reference() { return std::pow(std::cos(reference_angle), 2); }

const Point& atom(const FrameRecord& frame, std::int32_t index) {
    return frame.positions.at(static_cast<std::size_t>(index));
}

// Per-neighbour displacements reused across waters, so the per-water loop
// allocates nothing once the buffers have grown to the largest degree.
struct Scratch {
    std::vector<std::int32_t> neighbor_oxygens;
    std::vector<std::int32_t> neighbor_waters;
    std::vector<Point> offsets;
    std::vector<double> lengths;
};

std::optional<double> f3_of(const FrameRecord& frame, std::int32_t center_oxygen,
                            std::span<const std::int32_t> neighbor_oxygens, double k_ref, Scratch& scratch) {
    const std::size_t count = neighbor_oxygens.size();
    if (count < 2) return std::nullopt;
    const Point& center = atom(frame, center_oxygen);
    scratch.offsets.clear();
    scratch.lengths.clear();
    for (const std::int32_t oxygen : neighbor_oxygens) {
        scratch.offsets.push_back(displacement(center, atom(frame, oxygen), frame.box));
        scratch.lengths.push_back(norm(scratch.offsets.back()));
    }
    double sum = 0.0;
    std::size_t terms = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            const double product = scratch.lengths[i] * scratch.lengths[j];
            if (product <= degenerate_length) continue;
            const double c = dot(scratch.offsets[i], scratch.offsets[j]) / product;
            const double term = c * std::fabs(c) + k_ref;
            sum += term * term;
            ++terms;
        }
    }
    if (terms == 0) return std::nullopt;
    return sum / static_cast<double>(terms);
}

// cos(3 phi) of the torsion of (b1, b2, b3) about b2.
double torsion_cos3(const Point& b1, const Point& b2, const Point& b3) {
    const double axis_length = norm(b2);
    if (axis_length <= degenerate_length) return 1.0;
    const Point n{b2[0] / axis_length, b2[1] / axis_length, b2[2] / axis_length};
    const double along1 = dot(b1, n);
    const double along3 = dot(b3, n);
    const Point v{b1[0] - along1 * n[0], b1[1] - along1 * n[1], b1[2] - along1 * n[2]};
    const Point u{b3[0] - along3 * n[0], b3[1] - along3 * n[1], b3[2] - along3 * n[2]};
    const double phi = std::atan2(dot(cross(n, v), u), dot(v, u));
    return std::cos(3.0 * phi);
}

// Graph node of every water and water of every node, from the adjacency's
// own water positions where they agree with the frame, else by identifier.
void map_nodes(const FrameRecord& frame, const WaterAdjacency& adjacency, std::vector<std::int32_t>& water_of_node,
               std::vector<std::int32_t>& node_of_water) {
    const std::size_t node_count = adjacency.size();
    const std::size_t water_count = frame.waters.size();
    water_of_node.assign(node_count, -1);
    node_of_water.assign(water_count, -1);
    std::vector<IndexPair> by_oxygen;  // built only if some node disagrees
    for (std::size_t node = 0; node < node_count; ++node) {
        const std::int32_t id = adjacency.ids[node];
        std::int32_t water = node < adjacency.water_of.size() ? adjacency.water_of[node] : -1;
        if (water < 0 || static_cast<std::size_t>(water) >= water_count || frame.waters[water].oxygen != id) {
            if (by_oxygen.empty()) {
                by_oxygen.reserve(water_count);
                for (std::size_t w = 0; w < water_count; ++w) {
                    by_oxygen.emplace_back(frame.waters[w].oxygen, static_cast<std::int32_t>(w));
                }
                std::sort(by_oxygen.begin(), by_oxygen.end());
            }
            const auto found = std::lower_bound(by_oxygen.begin(), by_oxygen.end(), IndexPair{id, -1});
            water = (found != by_oxygen.end() && found->first == id) ? found->second : -1;
        }
        water_of_node[node] = water;
        if (water >= 0 && node_of_water[water] < 0) node_of_water[water] = static_cast<std::int32_t>(node);
    }
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

}  // namespace

std::optional<double> water_f3(const FrameRecord& frame, std::int32_t center_oxygen,
                               const std::vector<std::int32_t>& neighbor_oxygens) {
    Scratch scratch;
    return f3_of(frame, center_oxygen, neighbor_oxygens, squared_cosine_reference(), scratch);
}

std::pair<std::int32_t, std::int32_t> outer_hydrogen_pair(const FrameRecord& frame, const WaterRecord& a,
                                                          const WaterRecord& b) {
    const std::size_t count_a = std::min<std::size_t>(a.hydrogens.size(), 2);
    const std::size_t count_b = std::min<std::size_t>(b.hydrogens.size(), 2);
    std::pair<std::int32_t, std::int32_t> best{count_a > 0 ? a.hydrogens[0] : -1, count_b > 0 ? b.hydrogens[0] : -1};
    double best_distance = -1.0;
    for (std::size_t i = 0; i < count_a; ++i) {
        for (std::size_t j = 0; j < count_b; ++j) {
            const Point d = displacement(atom(frame, a.hydrogens[i]), atom(frame, b.hydrogens[j]), frame.box);
            const double squared = dot(d, d);
            if (squared > best_distance) {
                best_distance = squared;
                best = {a.hydrogens[i], b.hydrogens[j]};
            }
        }
    }
    return best;
}

F3F4Summary compute_f3f4(const FrameRecord& frame, const AnalysisOptions& options, const GraphRecord& graph,
                         std::vector<WarningRecord>& warnings, const InterruptCheck* interrupt) {
    const WaterAdjacency& adjacency = graph.adjacency;
    const double k_ref = squared_cosine_reference();
    std::vector<std::int32_t> water_of_node;
    std::vector<std::int32_t> node_of_water;
    map_nodes(frame, adjacency, water_of_node, node_of_water);

    // Waters are independent: chunks of them may run on several threads;
    // the means are summed afterwards in frame order.
    F3F4Summary summary;
    summary.per_water.resize(frame.waters.size());
    constexpr std::size_t waters_per_chunk = 4096;
    std::vector<Scratch> scratches(usable_threads(options.threads, chunk_count(frame.waters.size(), waters_per_chunk)));
    for_each_range(options.threads, frame.waters.size(), waters_per_chunk, [&](std::size_t, std::size_t begin,
                                                                                std::size_t end, std::size_t worker) {
        Scratch& scratch = scratches[worker];
        InterruptPoller poller(interrupt);
        for (std::size_t i = begin; i < end; ++i) {
            poller.poll(16);
            const WaterRecord& water = frame.waters[i];
            scratch.neighbor_oxygens.clear();
            scratch.neighbor_waters.clear();
            if (const std::int32_t node = node_of_water[i]; node >= 0) {
                for (const std::int32_t other : adjacency.neighbors_of(static_cast<std::size_t>(node))) {
                    const std::int32_t other_water = water_of_node[other];
                    if (other_water < 0) continue;
                    scratch.neighbor_oxygens.push_back(adjacency.ids[other]);
                    scratch.neighbor_waters.push_back(other_water);
                }
            }

            WaterOrderRecord& record = summary.per_water[i];
            record.water_index = static_cast<std::int32_t>(i);
            record.oxygen = water.oxygen;
            if (options.compute_f3) {
                record.f3 = f3_of(frame, water.oxygen, scratch.neighbor_oxygens, k_ref, scratch);
            }
            if (options.compute_f4 && water.hydrogens.size() >= 2) {
                const Point& oxygen = atom(frame, water.oxygen);
                double sum = 0.0;
                std::size_t count = 0;
                for (const std::int32_t other_index : scratch.neighbor_waters) {
                    const WaterRecord& other = frame.waters[other_index];
                    if (other.hydrogens.size() < 2) continue;
                    const auto [h, g] = outer_hydrogen_pair(frame, water, other);
                    const Point& other_oxygen = atom(frame, other.oxygen);
                    sum += torsion_cos3(displacement(oxygen, atom(frame, h), frame.box),
                                        displacement(oxygen, other_oxygen, frame.box),
                                        displacement(other_oxygen, atom(frame, g), frame.box));
                    ++count;
                }
                if (count > 0) record.f4 = sum / static_cast<double>(count);
            }
        }
    });
    std::vector<double> f3_values;
    std::vector<double> f4_values;
    for (const WaterOrderRecord& record : summary.per_water) {
        if (record.f3) f3_values.push_back(*record.f3);
        if (record.f4) f4_values.push_back(*record.f4);
    }

    if (!f3_values.empty()) summary.f3_mean = mean(f3_values);
    if (!f4_values.empty()) summary.f4_mean = mean(f4_values);
    summary.f3_valid = static_cast<std::int32_t>(f3_values.size());
    summary.f4_valid = static_cast<std::int32_t>(f4_values.size());
    if (options.compute_f4 && !frame.waters.empty() && f4_values.empty()) {
        warnings.push_back(make_warning(WarningKind::f4_unavailable,
                                        "F4 is unavailable because usable water-hydrogen coordinates are missing."));
    }
    return summary;
}

}  // namespace zel_cpp
