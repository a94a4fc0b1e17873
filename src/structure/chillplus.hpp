// CHILL+ labels of every water (Nguyen and Molinero): each bond between two
// neighbouring waters is staggered or eclipsed by the correlation of their
// q_3m vectors, and the bond counts label the water cubic or hexagonal ice,
// interfacial ice, clathrate, interfacial clathrate or liquid.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// Class codes, shared by both rule sets.
enum class IceClass : std::int8_t {
    liquid = 0,
    hexagonal_ice = 1,
    cubic_ice = 2,
    interfacial_ice = 3,
    clathrate = 4,
    interfacial_clathrate = 5,
};

enum class ChillRules {
    // As published: exactly four neighbours closer than the cutoff, q_3m
    // over the four nearest, closed thresholds, interfacial ice only beside a
    // water that completes it.
    published,
    // As the widely used OVITO modifier: the shell includes the cutoff, q_3m
    // over the whole shell, open thresholds, no neighbour condition.
    ovito,
};

struct ChillPlusRecord {
    std::vector<std::int8_t> labels;     // IceClass per water
    std::vector<std::int32_t> neighbors;  // waters within the cutoff
    std::vector<std::int8_t> staggered;
    std::vector<std::int8_t> eclipsed;
};

ChillRules chill_rules_named(const std::string& name);

ChillPlusRecord compute_chillplus(const FrameRecord& frame, ChillRules rules, double cutoff, std::int32_t threads);

}  // namespace zel_cpp
