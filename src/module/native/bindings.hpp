// The parts of the extension module zelcore._native, each registering its
// own functions and classes on the module.
#pragma once

#include <pybind11/pybind11.h>

namespace zel_cpp {

// analyze and the result object of arrays it returns.
void register_results(pybind11::module_& module);
// The box and minimum-image functions.
void register_geometry(pybind11::module_& module);
// Cage clusters over shared faces.
void register_clusters(pybind11::module_& module);
// The table of analysis options.
void register_option_table(pybind11::module_& module);

}  // namespace zel_cpp
