// Placeholders for the parts of the module built elsewhere.
#include "module/native/bindings.hpp"

namespace zel_cpp {

void register_geometry(pybind11::module_&) {}
void register_option_table(pybind11::module_&) {}

}  // namespace zel_cpp
