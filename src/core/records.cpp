#include "core/records.hpp"

#include <algorithm>
#include <cmath>

namespace zel_cpp {

PeriodicBox make_periodic_box(const std::array<double, 3>& lengths) {
    PeriodicBox box;
    box.lengths = lengths;
    for (int axis = 0; axis < 3; ++axis) {
        box.periodic[axis] = std::isfinite(lengths[axis]) && lengths[axis] > 0.0;
    }
    return box;
}

Point minimum_image(const Point& displacement, const std::optional<PeriodicBox>& box) {
    if (!box) return displacement;
    Point reduced = displacement;
    for (int axis = 0; axis < 3; ++axis) {
        if (!box->periodic[axis]) continue;
        const double length = box->lengths[axis];
        reduced[axis] = reduced[axis] - std::nearbyint(reduced[axis] / length) * length;
    }
    return reduced;
}

std::optional<std::int32_t> WaterAdjacency::position_of(std::int32_t id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) return std::nullopt;
    return static_cast<std::int32_t>(found - ids.begin());
}

bool WaterAdjacency::bonded(std::int32_t a, std::int32_t b) const {
    auto list_a = neighbors_of(static_cast<std::size_t>(a));
    auto list_b = neighbors_of(static_cast<std::size_t>(b));
    if (list_b.size() < list_a.size()) {
        std::swap(list_a, list_b);
        std::swap(a, b);
    }
    // Degrees are a handful in water graphs; a linear scan beats a search.
    if (list_a.size() <= 16) {
        return std::find(list_a.begin(), list_a.end(), b) != list_a.end();
    }
    return std::binary_search(list_a.begin(), list_a.end(), b);
}

}  // namespace zel_cpp
