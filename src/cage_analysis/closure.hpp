// Topological test that a face set is the closed surface of one cage.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

bool is_closed_cage(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);
bool faces_connected(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);
bool vertex_links_are_cycles(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);

}  // namespace zel_cpp
