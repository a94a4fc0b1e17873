// The candidate pair search stays linear in the waters whatever the box size:
// a cluster inside a huge periodic box must not fall into one cell.
#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <random>
#include <string>

#include "graph/cell_grid.hpp"

namespace zel_cpp {
namespace {

// Waters at the density of liquid water in a cube of `side` nm.
FrameRecord cluster(std::int32_t count, double side, double box_length) {
    FrameRecord frame;
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> coordinate(0.0, side);
    for (std::int32_t i = 0; i < count; ++i) {
        frame.positions.push_back({coordinate(engine), coordinate(engine), coordinate(engine)});
        frame.waters.push_back(WaterRecord{i, {}});
    }
    if (box_length > 0.0) frame.box = make_periodic_box({box_length, box_length, box_length});
    return frame;
}

struct BoxCase {
    const char* name;
    double box_length;  // 0: no box
    double cutoff;
};

std::string case_name(const ::testing::TestParamInfo<BoxCase>& param) {
    std::string name = param.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class HugeBoxCandidates : public ::testing::TestWithParam<BoxCase> {};

TEST_P(HugeBoxCandidates, StayProportionalToTheWaters) {
    const std::int32_t count = 4000;
    const FrameRecord frame = cluster(count, 5.0, GetParam().box_length);  // ~33 waters per nm^3
    std::int64_t candidates = 0;
    CellGrid(frame, GetParam().cutoff).for_each_pair([&candidates](std::int32_t, std::int32_t) { ++candidates; });
    // About 27 cells of ~1.4 waters each per water at 0.35 nm; all pairs would be ~8,000,000.
    EXPECT_LT(candidates, std::int64_t{200} * count) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Boxes, HugeBoxCandidates,
                         ::testing::Values(BoxCase{"no box", 0.0, 0.35}, BoxCase{"box 10 nm", 10.0, 0.35},
                                           BoxCase{"box 1e6 nm", 1e6, 0.35}, BoxCase{"box 1e9 nm", 1e9, 0.35},
                                           BoxCase{"box 1e300 nm", 1e300, 0.35},
                                           BoxCase{"box 1e9 nm, cutoff 1e-3", 1e9, 1e-3}),
                         case_name);

}  // namespace
}  // namespace zel_cpp
