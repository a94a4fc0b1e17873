#include "core/guest_centers.hpp"

namespace zel_cpp {

std::vector<Point> guest_centers(const FrameRecord& frame) {
    std::vector<Point> centers;
    centers.reserve(frame.guests.size());
    for (const GuestRecord& guest : frame.guests) {
        if (guest.center_atom) {
            centers.push_back(frame.positions.at(*guest.center_atom));
            continue;
        }
        const Point first = frame.positions.at(guest.atoms.at(0));
        Point sum = first;
        for (std::size_t i = 1; i < guest.atoms.size(); ++i) {
            const Point& p = frame.positions.at(guest.atoms[i]);
            const Point d = minimum_image({p[0] - first[0], p[1] - first[1], p[2] - first[2]}, frame.box);
            for (int axis = 0; axis < 3; ++axis) sum[axis] += first[axis] + d[axis];
        }
        const auto n = static_cast<double>(guest.atoms.size());
        centers.push_back({sum[0] / n, sum[1] / n, sum[2] / n});
    }
    return centers;
}

}  // namespace zel_cpp
