#include "cage_analysis/closure.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <numeric>
#include <span>

#include "cage_analysis/faces.hpp"

namespace zel_cpp {
namespace {

// Every test here answers yes or no, so the tables below are numbered in
// whatever order suits them: the answers never depend on it. All of one
// surface lives in a single cage-sized arena, carved into spans.

constexpr std::uint32_t kAbsent = 0xffffffffU;

std::uint32_t as_key(std::int32_t id) { return static_cast<std::uint32_t>(id); }
std::int32_t as_id(std::uint32_t key) { return static_cast<std::int32_t>(key); }

// Open addressing over a power-of-two slot array; a slot holds the number of
// its key, numbers counting up from 0 in the order keys are first seen.
struct Numbering {
    std::span<std::uint32_t> slots;
    int shift = 0;
    std::uint32_t count = 0;

    // More slots than insertions, so a probe always meets an empty one; a
    // face set lists each water about three times and each bond twice, which
    // keeps the tables at most half full.
    static std::size_t slots_for(std::size_t insertions) { return std::bit_ceil(insertions + 1); }

    void init(std::span<std::uint32_t> slot_space) {
        slots = slot_space;
        shift = 64 - std::countr_zero(slots.size());
        std::fill(slots.begin(), slots.end(), kAbsent);
    }
    std::size_t first_slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift);
    }
    // `same(number)` tells whether the key numbered `number` is this one.
    template <typename Same>
    std::uint32_t find(std::uint64_t key, Same same) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = first_slot(key);; s = (s + 1) & mask) {
            if (slots[s] == kAbsent || same(slots[s])) return slots[s];
        }
    }
    // Returns the key's number, giving it the next one when it is new;
    // `added` is set when it was.
    template <typename Same>
    std::uint32_t insert(std::uint64_t key, Same same, bool& added) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = first_slot(key);; s = (s + 1) & mask) {
            if (slots[s] == kAbsent) {
                added = true;
                return slots[s] = count++;
            }
            if (same(slots[s])) {
                added = false;
                return slots[s];
            }
        }
    }
};

// Waters, bonds and faces of a face set, with the incidences the closure
// tests walk. Positions are indices into the face list.
class Surface {
public:
    Surface(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);
    Surface(const Surface&) = delete;  // the spans point into the object
    Surface& operator=(const Surface&) = delete;

    std::size_t face_count() const { return face_count_; }
    std::size_t bond_uses() const { return bond_uses_; }
    std::size_t water_count() const { return water_numbers_.count; }
    std::size_t bond_count() const { return bond_numbers_.count; }

    std::int32_t water_id(std::size_t w) const { return as_id(water_ids_[w]); }
    std::span<const std::uint32_t> faces_of_water(std::size_t w) const {
        return water_faces_.subspan(water_face_start_[w], water_face_start_[w + 1] - water_face_start_[w]);
    }
    std::span<const std::uint32_t> bonds_of_water(std::size_t w) const {
        return incident_.subspan(incident_start_[w], incident_start_[w + 1] - incident_start_[w]);
    }
    std::int32_t bond_end(std::size_t b, int end) const { return as_id(bond_ends_[2 * b + static_cast<std::size_t>(end)]); }
    std::uint32_t uses_of_bond(std::size_t b) const { return bond_use_counts_[b]; }
    // The first two positions using the bond, in face order.
    std::uint32_t bond_face(std::size_t b, int k) const { return bond_faces_[2 * b + static_cast<std::size_t>(k)]; }

    // Union-find parents for the connectivity walks, room for any face or link.
    std::span<std::uint32_t> parents(std::size_t n) { return parent_space_.first(n); }
    // Room for the joins of one water's link, two entries a join.
    std::span<std::uint32_t> join_space() { return join_space_; }

private:
    // Cages fit the stack arena; left uninitialised, only counters are zeroed.
    static constexpr std::size_t kStackWords = 3072;
    std::array<std::uint32_t, kStackWords> stack_arena_;
    std::unique_ptr<std::uint32_t[]> heap_arena_;
    std::size_t face_count_ = 0;
    std::size_t bond_uses_ = 0;
    Numbering water_numbers_;
    std::span<std::uint32_t> water_ids_;         // by water number
    std::span<std::uint32_t> water_face_start_;  // water w owns water_faces_[start[w] .. start[w + 1])
    std::span<std::uint32_t> water_faces_;       // distinct positions per water, ascending
    Numbering bond_numbers_;
    std::span<std::uint32_t> bond_ends_;         // two identifiers per bond number
    std::span<std::uint32_t> bond_use_counts_;
    std::span<std::uint32_t> bond_faces_;        // two positions per bond number
    std::span<std::uint32_t> incident_start_;    // water w owns incident_[start[w] .. start[w + 1])
    std::span<std::uint32_t> incident_;          // bond numbers with an end at the water
    std::span<std::uint32_t> parent_space_;
    std::span<std::uint32_t> join_space_;
};

Surface::Surface(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces)
    : face_count_(faces.size()) {
    // Every face is looked up first, so that a bad one throws before any answer.
    std::size_t node_uses = 0;
    for (const std::int32_t face : faces) {
        const RingRecord& ring = face_ring(rings, face);
        node_uses += ring.nodes.size();
        bond_uses_ += ring.edges.size();
        // The faces' members are usually far apart in memory and not cached
        // yet: ask for all of them at once rather than one face at a time.
        __builtin_prefetch(ring.nodes.data());
        __builtin_prefetch(ring.edges.data());
    }
    const auto ring_at = [&](std::size_t position) -> const RingRecord& {
        return rings[static_cast<std::size_t>(faces[position])];
    };

    const std::size_t water_slots = Numbering::slots_for(node_uses);
    const std::size_t bond_slots = Numbering::slots_for(bond_uses_);
    const std::size_t n = node_uses;
    const std::size_t b = bond_uses_;
    const std::size_t words = water_slots + bond_slots + 6 * n + 2 + 7 * b + std::max(face_count_, n) + 4 * b;
    std::span<std::uint32_t> free_space(stack_arena_);
    if (words > kStackWords) {
        heap_arena_ = std::make_unique_for_overwrite<std::uint32_t[]>(words);
        free_space = std::span<std::uint32_t>(heap_arena_.get(), words);
    }
    const auto carve = [&](std::size_t size) {
        const std::span<std::uint32_t> part = free_space.first(size);
        free_space = free_space.subspan(size);
        return part;
    };
    water_numbers_.init(carve(water_slots));
    water_ids_ = carve(n);
    const std::span<std::uint32_t> water_of_use = carve(n);
    const std::span<std::uint32_t> cursor = carve(n);
    water_face_start_ = carve(n + 1);
    water_faces_ = carve(n);
    bond_numbers_.init(carve(bond_slots));
    bond_ends_ = carve(2 * b);
    bond_use_counts_ = carve(b);
    bond_faces_ = carve(2 * b);
    incident_start_ = carve(n + 1);
    incident_ = carve(2 * b);
    parent_space_ = carve(std::max(face_count_, n));
    join_space_ = carve(4 * b);
    std::fill(water_face_start_.begin(), water_face_start_.end(), 0U);
    std::fill(incident_start_.begin(), incident_start_.end(), 0U);
    std::fill(bond_use_counts_.begin(), bond_use_counts_.end(), 0U);

    // Waters: numbered, and counted once per face that lists them. `cursor`
    // holds the last position that counted each water.
    std::size_t use = 0;
    for (std::size_t p = 0; p < face_count_; ++p) {
        for (const std::int32_t id : ring_at(p).nodes) {
            const std::uint32_t key = as_key(id);
            bool added = false;
            const std::uint32_t w =
                water_numbers_.insert(key, [&](std::uint32_t k) { return water_ids_[k] == key; }, added);
            if (added) {
                water_ids_[w] = key;
                cursor[w] = kAbsent;
            }
            if (cursor[w] == p) {
                water_of_use[use++] = kAbsent;  // listed twice by the same face
                continue;
            }
            cursor[w] = static_cast<std::uint32_t>(p);
            ++water_face_start_[w + 1];
            water_of_use[use++] = w;
        }
    }
    const std::size_t v = water_count();
    std::partial_sum(water_face_start_.begin(), water_face_start_.begin() + static_cast<std::ptrdiff_t>(v + 1),
                     water_face_start_.begin());
    std::copy_n(water_face_start_.begin(), v, cursor.begin());
    use = 0;
    for (std::size_t p = 0; p < face_count_; ++p) {
        for (std::size_t k = ring_at(p).nodes.size(); k > 0; --k) {
            const std::uint32_t w = water_of_use[use++];
            if (w != kAbsent) water_faces_[cursor[w]++] = static_cast<std::uint32_t>(p);
        }
    }

    // Bonds: numbered, with their uses counted and their first two faces kept.
    for (std::size_t p = 0; p < face_count_; ++p) {
        for (const IndexPair& bond : ring_at(p).edges) {
            const std::uint64_t key = (std::uint64_t{as_key(bond.first)} << 32) | as_key(bond.second);
            const std::uint32_t first = as_key(bond.first);
            const std::uint32_t second = as_key(bond.second);
            bool added = false;
            const std::uint32_t k = bond_numbers_.insert(
                key, [&](std::uint32_t m) { return bond_ends_[2 * m] == first && bond_ends_[2 * m + 1] == second; },
                added);
            if (added) {
                bond_ends_[2 * k] = first;
                bond_ends_[2 * k + 1] = second;
            }
            const std::uint32_t seen = bond_use_counts_[k]++;
            if (seen < 2) bond_faces_[2 * k + seen] = static_cast<std::uint32_t>(p);
        }
    }

    // Bonds at each water: a bond counts at each end that is a water of the
    // faces, once for a bond from a water to itself.
    const std::size_t e = bond_count();
    const auto water_number = [&](std::uint32_t key) {
        return water_numbers_.find(key, [&](std::uint32_t k) { return water_ids_[k] == key; });
    };
    const std::span<std::uint32_t> end_waters = join_space_.first(2 * e);  // scratch until the links use it
    for (std::size_t k = 0; k < e; ++k) {
        const std::uint32_t first = water_number(bond_ends_[2 * k]);
        const std::uint32_t second = bond_ends_[2 * k] == bond_ends_[2 * k + 1] ? kAbsent : water_number(bond_ends_[2 * k + 1]);
        end_waters[2 * k] = first;
        end_waters[2 * k + 1] = second;
        if (first != kAbsent) ++incident_start_[first + 1];
        if (second != kAbsent) ++incident_start_[second + 1];
    }
    std::partial_sum(incident_start_.begin(), incident_start_.begin() + static_cast<std::ptrdiff_t>(v + 1),
                     incident_start_.begin());
    std::copy_n(incident_start_.begin(), v, cursor.begin());
    for (std::size_t k = 0; k < 2 * e; ++k) {
        if (end_waters[k] != kAbsent) incident_[cursor[end_waters[k]]++] = static_cast<std::uint32_t>(k / 2);
    }
}

std::uint32_t root_of(std::span<std::uint32_t> parent, std::uint32_t node) {
    while (parent[node] != node) {
        parent[node] = parent[parent[node]];
        node = parent[node];
    }
    return node;
}

// Whether the joins leave the nodes 0 .. parent.size()-1 in one component.
bool joins_connect(std::span<std::uint32_t> parent, std::span<const std::uint32_t> joins) {
    std::iota(parent.begin(), parent.end(), 0U);
    std::size_t components = parent.size();
    for (std::size_t k = 0; k + 1 < joins.size(); k += 2) {
        const std::uint32_t a = root_of(parent, joins[k]);
        const std::uint32_t b = root_of(parent, joins[k + 1]);
        if (a == b) continue;
        parent[a] = b;
        --components;
    }
    return components == 1;
}

bool every_bond_used_twice(const Surface& surface) {
    for (std::size_t b = 0; b < surface.bond_count(); ++b) {
        if (surface.uses_of_bond(b) != 2) return false;
    }
    return true;
}

// Three distinct neighbours at every water, counting a bond from a water to
// itself as the water being its own neighbour.
bool three_neighbours_each(const Surface& surface) {
    for (std::size_t w = 0; w < surface.water_count(); ++w) {
        const std::int32_t id = surface.water_id(w);
        std::int32_t seen[3] = {0, 0, 0};
        std::size_t distinct = 0;
        for (const std::uint32_t b : surface.bonds_of_water(w)) {
            const std::int32_t first = surface.bond_end(b, 0);
            const std::int32_t other = first == id ? surface.bond_end(b, 1) : first;
            if (std::find(seen, seen + distinct, other) != seen + distinct) continue;
            if (distinct == 3) return false;
            seen[distinct++] = other;
        }
        if (distinct != 3) return false;
    }
    return true;
}

bool surface_faces_connected(Surface& surface) {
    const std::size_t e = surface.bond_count();
    const std::span<std::uint32_t> joins = surface.join_space().first(2 * e);
    for (std::size_t b = 0; b < e; ++b) {
        if (surface.uses_of_bond(b) != 2) return false;
        joins[2 * b] = surface.bond_face(b, 0);
        joins[2 * b + 1] = surface.bond_face(b, 1);
    }
    return joins_connect(surface.parents(surface.face_count()), joins);
}

// Index of a position in a water's short ascending face list, or kAbsent.
std::uint32_t link_node(std::span<const std::uint32_t> link_faces, std::uint32_t position) {
    for (std::size_t k = 0; k < link_faces.size(); ++k) {
        if (link_faces[k] == position) return static_cast<std::uint32_t>(k);
    }
    return kAbsent;
}

// Links of at most this many faces are walked as bit masks.
constexpr std::size_t kMaskedLink = 32;

// The same test as below on a link of `size` <= kMaskedLink faces: a mask of
// distinct neighbours per face, and the faces reachable from the first.
bool masked_link_is_cycle(std::size_t size, std::span<const std::uint32_t> joins) {
    std::array<std::uint32_t, kMaskedLink> neighbours;
    std::fill_n(neighbours.begin(), size, 0U);
    for (std::size_t k = 0; k + 1 < joins.size(); k += 2) {
        neighbours[joins[k]] |= std::uint32_t{1} << joins[k + 1];
        neighbours[joins[k + 1]] |= std::uint32_t{1} << joins[k];
    }
    for (std::size_t node = 0; node < size; ++node) {
        // Exactly two bits: one left after clearing the lowest, none after the next.
        const std::uint32_t rest = neighbours[node] & (neighbours[node] - 1);
        if (rest == 0 || (rest & (rest - 1)) != 0) return false;
    }
    std::uint32_t reached = 1;
    for (;;) {
        std::uint32_t grown = reached;
        for (std::uint32_t rest = reached; rest != 0; rest &= rest - 1) grown |= neighbours[std::countr_zero(rest)];
        if (grown == reached) break;
        reached = grown;
    }
    const std::uint32_t all = size == kMaskedLink ? ~std::uint32_t{0} : (std::uint32_t{1} << size) - 1;
    return reached == all;
}

// The faces around each water, joined where they share a bond at it, form a
// single cycle: every face has exactly two distinct neighbours there and all
// of them hang together.
bool surface_links_are_cycles(Surface& surface) {
    const std::span<std::uint32_t> join_space = surface.join_space();
    for (std::size_t w = 0; w < surface.water_count(); ++w) {
        const std::span<const std::uint32_t> link_faces = surface.faces_of_water(w);
        std::size_t join_count = 0;
        for (const std::uint32_t b : surface.bonds_of_water(w)) {
            if (surface.uses_of_bond(b) != 2) return false;
            const std::uint32_t a = link_node(link_faces, surface.bond_face(b, 0));
            const std::uint32_t c = link_node(link_faces, surface.bond_face(b, 1));
            if (a == kAbsent || c == kAbsent) continue;
            join_space[join_count++] = a;
            join_space[join_count++] = c;
        }
        const std::span<const std::uint32_t> joins = join_space.first(join_count);
        if (link_faces.size() <= kMaskedLink) {
            if (!masked_link_is_cycle(link_faces.size(), joins)) return false;
            continue;
        }
        for (std::uint32_t node = 0; node < link_faces.size(); ++node) {
            std::uint32_t seen[2] = {0, 0};
            std::size_t distinct = 0;
            for (std::size_t k = 0; k < joins.size(); ++k) {
                if (joins[k] != node) continue;
                const std::uint32_t other = joins[k ^ 1];
                if (std::find(seen, seen + distinct, other) != seen + distinct) continue;
                if (distinct == 2) return false;
                seen[distinct++] = other;
            }
            if (distinct != 2) return false;
        }
        if (!joins_connect(surface.parents(link_faces.size()), joins)) return false;
    }
    return true;
}

}  // namespace

bool is_closed_cage(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    Surface surface(rings, faces);
    if (surface.bond_uses() == 0) return false;
    if (!every_bond_used_twice(surface)) return false;
    const auto v = static_cast<long long>(surface.water_count());
    const auto e = static_cast<long long>(surface.bond_count());
    const auto f = static_cast<long long>(surface.face_count());
    if (v - e + f != 2) return false;
    if (!three_neighbours_each(surface)) return false;
    if (!surface_faces_connected(surface)) return false;
    return surface_links_are_cycles(surface);
}

bool faces_connected(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    if (faces.empty()) return false;
    Surface surface(rings, faces);
    return surface_faces_connected(surface);
}

bool vertex_links_are_cycles(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    Surface surface(rings, faces);
    return surface_links_are_cycles(surface);
}

}  // namespace zel_cpp
