#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "module/conversions.hpp"
#include "module/value_readers.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// NumPy conversion that yields an empty handle (error discarded) when NumPy
// cannot make a float64 array of the value.
DoubleArray to_double_array(py::handle value) { return DoubleArray::ensure(value); }

// Entries of "waters" and "guests" are read as dicts; anything else is
// refused rather than converted.
py::dict as_entry_dict(py::handle entry) {
    if (!PyDict_Check(entry.ptr())) {
        throw py::type_error("Object of type '" + std::string(Py_TYPE(entry.ptr())->tp_name) +
                             "' is not an instance of 'dict'");
    }
    return py::reinterpret_borrow<py::dict>(entry);
}

bool has_value(const py::dict& dict, const char* key) {
    return dict.contains(key) && !dict[key].is_none();
}

std::vector<Point> parse_positions(const py::dict& frame) {
    py::object value;
    if (frame.contains("positions")) value = frame["positions"];
    else if (frame.contains("coordinates")) value = frame["coordinates"];
    else throw std::invalid_argument("frame.positions is required");

    const DoubleArray array = to_double_array(value);
    if (!array || array.ndim() != 2 || array.shape(1) != 3) {
        throw std::invalid_argument("frame.positions must have shape (N, 3)");
    }
    const auto rows = static_cast<std::size_t>(array.shape(0));
    std::vector<Point> positions(rows);
    const double* data = array.data();
    for (std::size_t row = 0; row < rows; ++row) {
        positions[row] = {data[3 * row], data[3 * row + 1], data[3 * row + 2]};
    }
    return positions;
}

std::vector<WaterRecord> parse_waters(const py::dict& frame) {
    if (!frame.contains("waters")) throw std::invalid_argument("frame.waters is required");
    const py::iterable entries(frame["waters"]);
    std::vector<WaterRecord> waters;
    for (py::handle entry : entries) {
        const py::dict water = as_entry_dict(entry);
        WaterRecord record;
        record.oxygen = read_int32(water["oxygen"]);
        if (has_value(water, "hydrogens")) record.hydrogens = read_int_list(water["hydrogens"]);
        waters.push_back(std::move(record));
    }
    return waters;
}

std::vector<GuestRecord> parse_guests(const py::dict& frame) {
    std::vector<GuestRecord> guests;
    if (!has_value(frame, "guests")) return guests;
    const py::iterable entries(frame["guests"]);
    for (py::handle entry : entries) {
        const py::dict guest = as_entry_dict(entry);
        GuestRecord record;
        if (guest.contains("resid")) record.resid = read_int32(guest["resid"]);
        if (guest.contains("resname")) record.resname = read_text(guest["resname"]);
        if (has_value(guest, "atoms")) record.atoms = read_int_list(guest["atoms"]);
        if (has_value(guest, "center_atom")) record.center_atom = read_int32(guest["center_atom"]);
        guests.push_back(std::move(record));
    }
    return guests;
}

std::optional<PeriodicBox> parse_box(const py::dict& frame) {
    if (!has_value(frame, "box")) return std::nullopt;
    const DoubleArray array = to_double_array(frame["box"]);
    if (!array || array.ndim() == 0 || array.size() < 3) {
        throw std::invalid_argument("frame.box must contain at least three lengths");
    }
    const double* data = array.data();
    return make_periodic_box({data[0], data[1], data[2]});
}

py::object item_at(py::handle sequence, long index) {
    const py::object key = py::reinterpret_steal<py::object>(PyLong_FromLong(index));
    if (!key) throw py::error_already_set();
    PyObject* item = PyObject_GetItem(sequence.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

std::vector<IndexPair> parse_pair_edges(const py::dict& frame) {
    std::vector<IndexPair> pairs;
    if (!has_value(frame, "pair_edges")) return pairs;
    const py::iterable entries(frame["pair_edges"]);
    for (py::handle entry : entries) {
        const Py_ssize_t length = PyObject_Length(entry.ptr());
        if (length < 0) throw py::error_already_set();
        if (length < 2) throw std::invalid_argument("each pair_edges item must contain two integers");
        const std::int32_t first = read_int32(item_at(entry, 0));
        const std::int32_t second = read_int32(item_at(entry, 1));
        pairs.emplace_back(first, second);
    }
    return pairs;
}

}  // namespace

FrameRecord parse_frame(const py::dict& frame) {
    FrameRecord record;
    record.positions = parse_positions(frame);
    record.waters = parse_waters(frame);
    record.guests = parse_guests(frame);
    record.box = parse_box(frame);
    record.pair_edges = parse_pair_edges(frame);
    return record;
}

}  // namespace zel_cpp
