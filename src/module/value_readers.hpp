// Readers of single Python values shared by the frame and options conversions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel_cpp {

// An integer: int, bool, NumPy integers and NumPy booleans. Floats of every
// kind (also NumPy floats, which the stock caster would truncate) and values
// outside the int32 range are refused with a cast error.
std::int32_t read_int32(pybind11::handle value);

// A double through the standard float conversion (NaN and infinities pass).
double read_double(pybind11::handle value);

// A truth value through the number protocol; str, list, dict... are refused.
bool read_bool(pybind11::handle value);

// str as UTF-8, bytes and bytearray as their raw bytes.
std::string read_text(pybind11::handle value);

// Any sequence but str and bytes, or a generator, set, frozenset, dict view,
// map or zip object; elements read in iteration order.
std::vector<std::int32_t> read_int_list(pybind11::handle value);
std::vector<std::string> read_text_list(pybind11::handle value);

// The binding library's conversion error for a value of the wrong kind.
[[noreturn]] void throw_cast_error(pybind11::handle value, const char* cpp_type);

}  // namespace zel_cpp
