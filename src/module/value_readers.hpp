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

// Visits the items of a list in the order its iterator yields them: the
// length is read again at every step, since a visit may run Python code that
// changes the list, and each item is held while it is visited.
template <typename Visit>
void for_each_list_item(pybind11::handle list, Visit visit) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k) {
        visit(pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(list.ptr(), k)));
    }
}

// The binding library's conversion error for a value of the wrong kind.
[[noreturn]] void throw_cast_error(pybind11::handle value, const char* cpp_type);

}  // namespace zel_cpp
