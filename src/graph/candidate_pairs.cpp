#include "graph/candidate_pairs.hpp"

#include "graph/cell_grid.hpp"

namespace zel_cpp {

std::vector<IndexPair> find_candidate_pairs(const FrameRecord& frame, double cutoff) {
    std::vector<IndexPair> pairs;
    if (frame.waters.size() < 2) return pairs;
    const CellGrid grid(frame, cutoff);
    grid.for_each_pair([&pairs](std::int32_t i, std::int32_t j) { pairs.emplace_back(i, j); });
    return pairs;
}

}  // namespace zel_cpp
