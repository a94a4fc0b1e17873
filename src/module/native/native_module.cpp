// The extension module zelcore._native: analyses whose results are NumPy
// arrays built from the native records.
#include <pybind11/pybind11.h>

#include "module/conversions.hpp"
#include "module/native/bindings.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "ZEL analyses with results as NumPy arrays.";
    pybind11::register_local_exception_translator(&zel_cpp::translate_invalid_argument);
    zel_cpp::register_results(m);
    zel_cpp::register_geometry(m);
    zel_cpp::register_option_table(m);
    zel_cpp::register_clusters(m);
}
