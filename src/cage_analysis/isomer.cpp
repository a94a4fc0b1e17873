#include "cage_analysis/isomer.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "cage_analysis/faces.hpp"

namespace zel_cpp {
namespace {

// Merge of two ascending edge lists, stopping at the first common bond.
bool share_bond(const std::vector<IndexPair>& a, const std::vector<IndexPair>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            return true;
        }
    }
    return false;
}

std::string generic_label(std::size_t n, std::size_t e, const std::vector<std::size_t>& degrees) {
    std::string label = "6n" + std::to_string(n) + "e" + std::to_string(e) + "d";
    for (const std::size_t degree : degrees) label += std::to_string(degree);
    return label;
}

}  // namespace

HexagonAdjacency hexagon_adjacency(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    std::vector<const RingRecord*> hexagons;
    for (const std::int32_t face : faces) {
        const RingRecord& ring = face_ring(rings, face);
        if (ring.size == 6) hexagons.push_back(&ring);
    }
    // Pairs visited i ascending, then j ascending, so every list comes out ascending.
    HexagonAdjacency adjacency(hexagons.size());
    for (std::size_t i = 0; i < hexagons.size(); ++i) {
        for (std::size_t j = i + 1; j < hexagons.size(); ++j) {
            if (!share_bond(hexagons[i]->edges, hexagons[j]->edges)) continue;
            adjacency[i].push_back(static_cast<std::int32_t>(j));
            adjacency[j].push_back(static_cast<std::int32_t>(i));
        }
    }
    return adjacency;
}

std::string isomer_label(const HexagonAdjacency& adjacency) {
    const std::size_t n = adjacency.size();
    std::vector<std::size_t> degrees;
    degrees.reserve(n);
    std::size_t degree_sum = 0;
    for (const auto& neighbors : adjacency) {
        degrees.push_back(neighbors.size());
        degree_sum += neighbors.size();
    }
    std::sort(degrees.begin(), degrees.end(), std::greater<>());
    const std::size_t e = degree_sum / 2;
    const auto degrees_are = [&](std::initializer_list<std::size_t> expected) {
        return std::equal(degrees.begin(), degrees.end(), expected.begin(), expected.end());
    };

    if (n == 1) return "6single";
    if (e == 0) return std::to_string(n) + "x6sep";
    if (n == 2) return "6adj";
    if (n == 3) {
        if (e == 1) return "6pair+single";
        if (e == 2) return "6chain3";
        if (e == 3) return "6tri3";
    }
    if (n == 4) {
        switch (e) {
            case 1:
                return "6pair+2single";
            case 2:
                return degrees_are({1, 1, 1, 1}) ? "2x6pair" : "6chain3+single";
            case 3:
                if (degrees_are({3, 1, 1, 1})) return "6star3";
                if (degrees_are({2, 2, 1, 1})) return "6chain4";
                if (degrees_are({2, 2, 2, 0})) return "6tri3+single";
                break;
            case 4:
                return degrees_are({2, 2, 2, 2}) ? "6cycle4" : "6tri3+tail";
            case 5:
                return "6K4-e";
            case 6:
                return "6K4";
            default:
                break;
        }
    }
    return generic_label(n, e, degrees);
}

}  // namespace zel_cpp
