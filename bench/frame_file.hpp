// Reads a frame file written by bench/_common.py write_native_frame
// (positions, box lengths, waters and, optionally, guests in a flat binary
// layout), for the native benchmark tools.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/records.hpp"

namespace zel_cpp::bench {

template <class T>
inline void read_into(std::ifstream& in, T* data, std::size_t count) {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(sizeof(T) * count));
    if (!in) throw std::runtime_error("truncated frame file");
}

inline FrameRecord read_frame(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    std::int64_t counts[2];
    read_into(in, counts, 2);
    double box[3];
    read_into(in, box, 3);
    FrameRecord frame;
    frame.positions.resize(static_cast<std::size_t>(counts[0]));
    read_into(in, frame.positions.data(), frame.positions.size());
    for (std::int64_t w = 0; w < counts[1]; ++w) {
        std::int32_t header[2];
        read_into(in, header, 2);
        WaterRecord water;
        water.oxygen = header[0];
        water.hydrogens.resize(static_cast<std::size_t>(header[1]));
        read_into(in, water.hydrogens.data(), water.hydrogens.size());
        frame.waters.push_back(std::move(water));
    }
    // Guests follow the waters in files that have them: a count, then per
    // guest its centre atom (-1: none), its atom count and its atoms.
    std::int64_t guest_count = 0;
    if (in.peek() != std::char_traits<char>::eof()) read_into(in, &guest_count, 1);
    for (std::int64_t g = 0; g < guest_count; ++g) {
        std::int32_t header[2];
        read_into(in, header, 2);
        GuestRecord guest;
        guest.resid = static_cast<std::int32_t>(g + 1);
        guest.resname = "GST";
        if (header[0] >= 0) guest.center_atom = header[0];
        guest.atoms.resize(static_cast<std::size_t>(header[1]));
        read_into(in, guest.atoms.data(), guest.atoms.size());
        frame.guests.push_back(std::move(guest));
    }
    if (!std::isnan(box[0])) frame.box = make_periodic_box({box[0], box[1], box[2]});
    return frame;
}

}  // namespace zel_cpp::bench
