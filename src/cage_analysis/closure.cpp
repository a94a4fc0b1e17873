#include "cage_analysis/closure.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "cage_analysis/faces.hpp"

namespace zel_cpp {
namespace {

// All tables here are cage-sized: flat vectors sorted once replace the
// ordered maps and sets, keeping their ascending iteration orders.

// Bonds ascending, each with the face positions containing it in face order.
struct EdgeFaces {
    std::vector<IndexPair> bonds;               // distinct, ascending
    std::vector<std::size_t> offsets;           // bonds.size() + 1
    std::vector<std::size_t> face_positions;    // per bond, ascending
    std::size_t faces_of(std::size_t bond) const { return offsets[bond + 1] - offsets[bond]; }
};

EdgeFaces build_edge_faces(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    std::vector<std::pair<IndexPair, std::size_t>> uses;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        for (const IndexPair& bond : face_ring(rings, faces[i]).edges) uses.emplace_back(bond, i);
    }
    // Positions are appended in ascending order, so sorting by (bond, position)
    // keeps each bond's list in face order.
    std::sort(uses.begin(), uses.end());
    EdgeFaces table;
    for (std::size_t k = 0; k < uses.size(); ++k) {
        if (k == 0 || uses[k].first != uses[k - 1].first) {
            table.bonds.push_back(uses[k].first);
            table.offsets.push_back(k);
        }
        table.face_positions.push_back(uses[k].second);
    }
    table.offsets.push_back(uses.size());
    return table;
}

// Undirected graph on nodes 0 .. count-1 from a list of joins, as sorted
// distinct neighbour lists.
struct SmallGraph {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> targets;

    void build(std::size_t count, std::vector<std::pair<std::size_t, std::size_t>>& arcs) {
        std::sort(arcs.begin(), arcs.end());
        arcs.erase(std::unique(arcs.begin(), arcs.end()), arcs.end());
        offsets.assign(count + 1, 0);
        targets.clear();
        std::size_t cursor = 0;
        for (std::size_t node = 0; node < count; ++node) {
            offsets[node] = cursor;
            while (cursor < arcs.size() && arcs[cursor].first == node) targets.push_back(arcs[cursor++].second);
        }
        offsets[count] = cursor;
    }
    std::size_t degree(std::size_t node) const { return offsets[node + 1] - offsets[node]; }

    // Depth-first walk with an explicit LIFO stack; returns the number of nodes reached.
    std::size_t reach_from(std::size_t start, std::vector<unsigned char>& visited,
                           std::vector<std::size_t>& stack) const {
        const std::size_t count = offsets.size() - 1;
        visited.assign(count, 0);
        stack.assign(1, start);
        std::size_t reached = 0;
        while (!stack.empty()) {
            const std::size_t node = stack.back();
            stack.pop_back();
            if (visited[node]) continue;
            visited[node] = 1;
            ++reached;
            for (std::size_t k = offsets[node]; k < offsets[node + 1]; ++k) {
                if (!visited[targets[k]]) stack.push_back(targets[k]);
            }
        }
        return reached;
    }
};

}  // namespace

bool is_closed_cage(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    std::vector<std::int32_t> waters;
    std::vector<IndexPair> bond_uses;
    std::vector<IndexPair> neighbor_arcs;
    for (const std::int32_t face : faces) {
        const RingRecord& ring = face_ring(rings, face);
        waters.insert(waters.end(), ring.nodes.begin(), ring.nodes.end());
        for (const IndexPair& bond : ring.edges) {
            bond_uses.push_back(bond);
            neighbor_arcs.emplace_back(bond.first, bond.second);
            neighbor_arcs.emplace_back(bond.second, bond.first);
        }
    }
    std::sort(waters.begin(), waters.end());
    waters.erase(std::unique(waters.begin(), waters.end()), waters.end());

    if (bond_uses.empty()) return false;
    std::sort(bond_uses.begin(), bond_uses.end());
    std::size_t distinct_bonds = 0;
    for (std::size_t k = 0; k < bond_uses.size();) {
        std::size_t end = k;
        while (end < bond_uses.size() && bond_uses[end] == bond_uses[k]) ++end;
        if (end - k != 2) return false;
        ++distinct_bonds;
        k = end;
    }

    const auto v = static_cast<long long>(waters.size());
    const auto e = static_cast<long long>(distinct_bonds);
    const auto f = static_cast<long long>(faces.size());
    if (v - e + f != 2) return false;

    std::sort(neighbor_arcs.begin(), neighbor_arcs.end());
    neighbor_arcs.erase(std::unique(neighbor_arcs.begin(), neighbor_arcs.end()), neighbor_arcs.end());
    for (const std::int32_t water : waters) {
        const auto first = std::lower_bound(neighbor_arcs.begin(), neighbor_arcs.end(), IndexPair{water, std::numeric_limits<std::int32_t>::min()});
        auto last = first;
        while (last != neighbor_arcs.end() && last->first == water) ++last;
        if (last - first != 3) return false;
    }

    if (!faces_connected(rings, faces)) return false;
    return vertex_links_are_cycles(rings, faces);
}

bool faces_connected(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    if (faces.empty()) return false;
    const EdgeFaces edge_faces = build_edge_faces(rings, faces);
    std::vector<std::pair<std::size_t, std::size_t>> joins;
    for (std::size_t bond = 0; bond < edge_faces.bonds.size(); ++bond) {
        if (edge_faces.faces_of(bond) != 2) return false;
        const std::size_t a = edge_faces.face_positions[edge_faces.offsets[bond]];
        const std::size_t b = edge_faces.face_positions[edge_faces.offsets[bond] + 1];
        joins.emplace_back(a, b);
        joins.emplace_back(b, a);
    }
    SmallGraph adjacency;
    adjacency.build(faces.size(), joins);
    std::vector<unsigned char> visited;
    std::vector<std::size_t> stack;
    return adjacency.reach_from(0, visited, stack) == faces.size();
}

bool vertex_links_are_cycles(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    // Water faces table: (water, face position), ascending and distinct.
    std::vector<std::pair<std::int32_t, std::size_t>> water_faces;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        for (const std::int32_t water : face_ring(rings, faces[i]).nodes) water_faces.emplace_back(water, i);
    }
    std::sort(water_faces.begin(), water_faces.end());
    water_faces.erase(std::unique(water_faces.begin(), water_faces.end()), water_faces.end());
    const EdgeFaces edge_faces = build_edge_faces(rings, faces);
    if (water_faces.empty()) return true;

    // Bonds at each water, ascending by water and then by bond.
    std::vector<std::pair<std::int32_t, std::size_t>> incident;
    for (std::size_t bond = 0; bond < edge_faces.bonds.size(); ++bond) {
        const IndexPair& ends = edge_faces.bonds[bond];
        incident.emplace_back(ends.first, bond);
        if (ends.second != ends.first) incident.emplace_back(ends.second, bond);
    }
    std::sort(incident.begin(), incident.end());

    std::vector<std::size_t> link_faces;  // face positions containing the water, ascending
    std::vector<std::pair<std::size_t, std::size_t>> joins;
    SmallGraph link;
    std::vector<unsigned char> visited;
    std::vector<std::size_t> stack;
    std::size_t next_incident = 0;
    for (std::size_t k = 0; k < water_faces.size();) {
        const std::int32_t water = water_faces[k].first;
        link_faces.clear();
        while (k < water_faces.size() && water_faces[k].first == water) link_faces.push_back(water_faces[k++].second);
        const auto link_node = [&](std::size_t face) -> std::ptrdiff_t {
            const auto found = std::lower_bound(link_faces.begin(), link_faces.end(), face);
            if (found == link_faces.end() || *found != face) return -1;
            return found - link_faces.begin();
        };

        joins.clear();
        while (next_incident < incident.size() && incident[next_incident].first < water) ++next_incident;
        for (; next_incident < incident.size() && incident[next_incident].first == water; ++next_incident) {
            const std::size_t bond = incident[next_incident].second;
            if (edge_faces.faces_of(bond) != 2) return false;
            const std::ptrdiff_t a = link_node(edge_faces.face_positions[edge_faces.offsets[bond]]);
            const std::ptrdiff_t b = link_node(edge_faces.face_positions[edge_faces.offsets[bond] + 1]);
            if (a < 0 || b < 0) continue;
            joins.emplace_back(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
            joins.emplace_back(static_cast<std::size_t>(b), static_cast<std::size_t>(a));
        }
        link.build(link_faces.size(), joins);
        for (std::size_t node = 0; node < link_faces.size(); ++node) {
            if (link.degree(node) != 2) return false;
        }
        if (link_faces.empty()) return false;
        if (link.reach_from(0, visited, stack) != link_faces.size()) return false;
    }
    return true;
}

}  // namespace zel_cpp
