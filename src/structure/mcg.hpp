// The mutually coordinated guest order parameter (Barnes, Beckham, Wu and
// Sum): guests that share a face of waters between them are linked, and the
// largest cluster of linked guests measures a hydrate nucleus from the guests'
// side.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.hpp"
#include "structure/clusters.hpp"

namespace zel_cpp {

struct McgOptions {
    double guest_distance = 0.90;  // nm, guests at most this far apart may be linked
    double water_distance = 0.60;  // nm, a shared water is at most this far from both guests
    double cone_degrees = 45.0;    // a shared water lies inside both cones along the guest-guest axis
    std::int32_t min_waters = 5;   // shared waters needed for a link
    std::int32_t threads = 1;
};

struct McgRecord {
    std::vector<IndexPair> pairs;             // linked guests (i < j), ascending
    std::vector<std::int32_t> shared_waters;  // per pair
    std::vector<std::int32_t> links;          // per guest
    ClusterRecord mcg1;                       // guests with at least one link
    ClusterRecord mcg3;                       // guests with at least three links
};

McgRecord compute_mcg(const FrameRecord& frame, const McgOptions& options);

}  // namespace zel_cpp
