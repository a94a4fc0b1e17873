// The periodic cell exactly as analyze reads it, and the core's minimum image
// over arrays of displacements, so that Python measures distances the way the
// core does (the shortest lattice image, also in a skewed triclinic cell).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/records.hpp"
#include "module/conversions.hpp"
#include "module/native/bindings.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Below this many vectors the work is shorter than handing the interpreter
// lock to another thread and taking it back.
constexpr py::ssize_t kReleaseAt = 4096;

// Rows a, b, c of a triclinic cell as given; for a box, the diagonal of its
// lengths with 0 on an axis that is not periodic.
py::array_t<double> cell_matrix(const PeriodicBox& box) {
    py::array_t<double> matrix({py::ssize_t{3}, py::ssize_t{3}});
    auto view = matrix.mutable_unchecked<2>();
    for (py::ssize_t row = 0; row < 3; ++row) {
        for (py::ssize_t column = 0; column < 3; ++column) {
            const auto r = static_cast<std::size_t>(row);
            const auto c = static_cast<std::size_t>(column);
            if (box.triclinic) view(row, column) = box.vectors[r][c];
            else view(row, column) = row == column && box.periodic[r] ? box.lengths[r] : 0.0;
        }
    }
    return matrix;
}

py::array_t<bool> periodic_flags(const PeriodicBox& box) {
    py::array_t<bool> flags(py::ssize_t{3});
    for (py::ssize_t axis = 0; axis < 3; ++axis) flags.mutable_at(axis) = box.periodic[static_cast<std::size_t>(axis)];
    return flags;
}

std::string box_repr(const PeriodicBox& box) {
    std::string text = box.triclinic ? "Box(triclinic, matrix=[" : "Box(orthorhombic, matrix=[";
    const auto matrix = cell_matrix(box).unchecked<2>();
    for (py::ssize_t row = 0; row < 3; ++row) {
        text += row ? ", [" : "[";
        for (py::ssize_t column = 0; column < 3; ++column) {
            text += (column ? ", " : "") + py::repr(py::float_(matrix(row, column))).cast<std::string>();
        }
        text += "]";
    }
    text += "], periodic=[";
    for (std::size_t axis = 0; axis < 3; ++axis) text += std::string(axis ? ", " : "") + (box.periodic[axis] ? "True" : "False");
    return text + "])";
}

// A float64 array of rows (x, y, z); the copy is the caller's own, so the
// work on it may run without the interpreter lock.
py::array_t<double> copied_rows(py::handle values, const char* name) {
    const DoubleArray array = DoubleArray::ensure(values);
    if (!array || array.ndim() != 2 || array.shape(1) != 3) {
        PyErr_Clear();
        throw std::invalid_argument(std::string(name) + " must have shape (M, 3)");
    }
    py::array_t<double> copy({array.shape(0), py::ssize_t{3}});
    if (array.size() > 0) {
        std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.size()) * sizeof(double));
    }
    return copy;
}

template <typename Step>
void for_each_row(py::array_t<double>& rows, Step step) {
    const py::ssize_t count = rows.shape(0);
    double* data = rows.mutable_data();
    const auto run = [&] {
        for (py::ssize_t row = 0; row < count; ++row) {
            double* p = data + 3 * row;
            const Point moved = step(Point{p[0], p[1], p[2]});
            p[0] = moved[0];
            p[1] = moved[1];
            p[2] = moved[2];
        }
    };
    if (count < kReleaseAt) {
        run();
        return;
    }
    const py::gil_scoped_release release;
    run();
}

}  // namespace

void register_geometry(py::module_& module) {
    py::class_<PeriodicBox>(module, "Box",
                            "A periodic cell as analyze reads a frame's \"box\" or \"box_vectors\" (made by "
                            "parse_box).")
        .def_property_readonly("matrix", &cell_matrix,
                               "(3, 3) rows a, b, c (nm) of a triclinic cell as given; for a box, the diagonal of "
                               "its lengths, 0 on an axis that is not periodic")
        .def_property_readonly("periodic", &periodic_flags, "(3,) whether each axis (cell vector) is periodic")
        .def_property_readonly(
            "triclinic", [](const PeriodicBox& box) { return box.triclinic; },
            "whether the cell has a tilt; such a cell is periodic along all three vectors")
        .def("__repr__", &box_repr);

    module.def(
        "parse_box",
        [](py::object box, py::object box_vectors) -> std::optional<PeriodicBox> {
            return parse_box(box, box_vectors);
        },
        py::arg("box") = py::none(), py::arg("box_vectors") = py::none(),
        "The cell of a frame's \"box\" and \"box_vectors\" values (None: not given), read as analyze reads "
        "them, with its refusals (ValueError naming the key); None without a cell.");

    module.def(
        "minimum_image",
        [](const PeriodicBox* box, py::handle vectors) {
            py::array_t<double> rows = copied_rows(vectors, "vectors");
            if (box == nullptr) return rows;
            const std::optional<PeriodicBox> cell = *box;
            for_each_row(rows, [&](const Point& p) { return minimum_image(p, cell); });
            return rows;
        },
        py::arg("box").none(true), py::arg("vectors"),
        "(M, 3) displacements (nm) replaced by their shortest periodic copies, as the core measures them: on a "
        "box each periodic axis reduced by whole lengths, in a triclinic cell the shortest of all lattice "
        "images. A new float64 array; no box (None): a copy.");

    module.attr("MIN_CELL_VOLUME") = min_cell_volume;
    module.attr("MIN_CELL_VOLUME_FRACTION") = min_cell_volume_fraction;
}

}  // namespace zel_cpp
