/*
 * Turns the dict a Python caller hands in into a FrameRecord of plain C++ values, so that later
 * work needs no Python object. The presence of "oxygens" picks one of two routes: whole index
 * arrays, or one dict per water. Both routes share the readers for positions, guests and box, and
 * differ in how waters and pairs are read. Bad shapes and values raise std::invalid_argument
 * naming the frame key, while errors raised by Python itself pass through unchanged. Atom indices
 * are not compared with the number of positions here, so code that uses a record has to handle
 * indices outside it.
 */
#include <pybind11/numpy.h>

#include <array>
#include <climits>
#include <cstdint>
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
    // Subclasses of dict pass this check too. Without it, constructing a py::dict from, say, a
    // list of key-value pairs would quietly call dict() on it.
    if (!PyDict_Check(entry.ptr())) {
        throw py::type_error("Object of type '" + std::string(Py_TYPE(entry.ptr())->tp_name) +
                             "' is not an instance of 'dict'");
    }
    return py::reinterpret_borrow<py::dict>(entry);
}

// For keys where None means "not given". "resid" and "resname" are tested for presence alone, so a
// None there reaches the value reader.
bool has_value(const py::dict& dict, const char* key) {
    return dict.contains(key) && !dict[key].is_none();
}

// "positions" wins when both keys are present, even if its value is None; "coordinates" is looked
// at only when "positions" is absent.
std::vector<Point> parse_positions(const py::dict& frame) {
    py::object value;
    if (frame.contains("positions")) value = frame["positions"];
    else if (frame.contains("coordinates")) value = frame["coordinates"];
    else throw std::invalid_argument("frame.positions is required");

    const DoubleArray array = to_double_array(value);
    // The order of the tests matters: an empty handle has no dimensions to ask for, and shape(1)
    // throws on an array of fewer than two. An array of shape (0, 3) passes and gives no
    // positions.
    if (!array || array.ndim() != 2 || array.shape(1) != 3) {
        throw std::invalid_argument("frame.positions must have shape (N, 3)");
    }
    const auto rows = static_cast<std::size_t>(array.shape(0));
    std::vector<Point> positions(rows);
    const double* data = array.data();
    for (std::size_t row = 0; row < rows; ++row) {
        // The c_style flag guarantees contiguous rows, so row 2 is read from data[6], data[7] and
        // data[8], whatever layout the caller's array had.
        positions[row] = {data[3 * row], data[3 * row + 1], data[3 * row + 2]};
    }
    return positions;
}

// The general route, also taken for dict subclasses: indexing goes through Python's item protocol,
// so a subclass's own __getitem__ or __missing__ takes effect. Hydrogens that are absent or None
// leave the list empty.
WaterRecord read_water(py::handle entry) {
    const py::dict water = as_entry_dict(entry);
    WaterRecord record;
    record.oxygen = read_int32(water["oxygen"]);
    if (has_value(water, "hydrogens")) record.hydrogens = read_int_list(water["hydrogens"]);
    return record;
}

// Absent keys leave the record's defaults in place. The order of the reads decides which error a
// guest with several bad values reports, and EntryReader::guest has to keep the same order.
GuestRecord read_guest(py::handle entry) {
    const py::dict guest = as_entry_dict(entry);
    GuestRecord record;
    if (guest.contains("resid")) record.resid = read_int32(guest["resid"]);
    if (guest.contains("resname")) record.resname = read_text(guest["resname"]);
    if (has_value(guest, "atoms")) record.atoms = read_int_list(guest["atoms"]);
    if (has_value(guest, "center_atom")) record.center_atom = read_int32(guest["center_atom"]);
    return record;
}

// Plain dict entries are read with one lookup per key through key objects
// made once per call, instead of a new key string per lookup. The values
// are read by the same readers, in the same order, so every error is the
// one read_water or read_guest would raise; a missing "oxygen" is left to
// read_water, which raises the KeyError.
class EntryReader {
public:
    WaterRecord water(py::handle entry) const {
        // Only exact dicts take the fast lookup, since PyDict_GetItemWithError bypasses anything a
        // subclass overrides.
        if (!PyDict_CheckExact(entry.ptr())) return read_water(entry);
        const py::object oxygen = lookup(entry, oxygen_);
        if (!oxygen) return read_water(entry);
        WaterRecord record;
        record.oxygen = read_int32(oxygen);
        if (const py::object hydrogens = lookup(entry, hydrogens_); hydrogens && !hydrogens.is_none()) {
            record.hydrogens = read_int_list(hydrogens);
        }
        return record;
    }

    GuestRecord guest(py::handle entry) const {
        if (!PyDict_CheckExact(entry.ptr())) return read_guest(entry);
        GuestRecord record;
        if (const py::object resid = lookup(entry, resid_)) record.resid = read_int32(resid);
        if (const py::object resname = lookup(entry, resname_)) record.resname = read_text(resname);
        if (const py::object atoms = lookup(entry, atoms_); atoms && !atoms.is_none()) {
            record.atoms = read_int_list(atoms);
        }
        if (const py::object center = lookup(entry, center_atom_); center && !center.is_none()) {
            record.center_atom = read_int32(center);
        }
        return record;
    }

private:
    // The value held (reading it may run code that changes the dict), or an
    // empty handle when the key is absent.
    static py::object lookup(py::handle dict, const py::str& key) {
        // A null result means either an absent key or a failed lookup, for example an error while
        // comparing keys; only the pending Python error tells them apart. The pointer is borrowed,
        // so the returned object takes its own reference.
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }

    // These are Python objects, so a reader must be created, used and destroyed with the
    // interpreter lock held.
    py::str oxygen_{"oxygen"}, hydrogens_{"hydrogens"};
    py::str resid_{"resid"}, resname_{"resname"}, atoms_{"atoms"}, center_atom_{"center_atom"};
};

// Entries in iteration order; a list is walked without an iterator object.
template <typename Record, typename Read>
std::vector<Record> read_entries(const py::object& value, Read read) {
    // Takes any iterable, including tuples and generators; a value that cannot be iterated raises
    // TypeError. An exception from one entry abandons the whole list, so no partial result gets
    // out.
    std::vector<Record> records;
    if (PyList_CheckExact(value.ptr())) {
        records.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value.ptr())));
        for_each_list_item(value, [&](py::handle entry) { records.push_back(read(entry)); });
        return records;
    }
    for (py::handle entry : py::iterable(value)) records.push_back(read(entry));
    return records;
}

// Unlike guests, waters are required: a missing key is an error, and None is not taken as "no
// waters" but fails as something that cannot be iterated. An empty list is accepted.
std::vector<WaterRecord> parse_waters(const py::dict& frame, const EntryReader& reader) {
    if (!frame.contains("waters")) throw std::invalid_argument("frame.waters is required");
    return read_entries<WaterRecord>(frame["waters"], [&](py::handle entry) { return reader.water(entry); });
}

std::vector<GuestRecord> parse_guests(const py::dict& frame, const EntryReader& reader) {
    if (!has_value(frame, "guests")) return {};
    return read_entries<GuestRecord>(frame["guests"], [&](py::handle entry) { return reader.guest(entry); });
}

// Tests ndim first because shape(1) throws on a flat array. Nine values in one row are therefore
// not a matrix, and parse_box treats them separately.
bool is_matrix(const DoubleArray& array) { return array.ndim() == 2 && array.shape(0) == 3 && array.shape(1) == 3; }

// The box of rows a, b, c; the cell's own complaint is named by the key.
PeriodicBox cell_box(const double* data, const char* key) {
    // Reads nine doubles in row order, so callers must have checked the array with is_matrix
    // first.
    const std::array<Point, 3> rows{Point{data[0], data[1], data[2]}, Point{data[3], data[4], data[5]},
                                    Point{data[6], data[7], data[8]}};
    try {
        return make_cell_box(rows);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string("frame.") + key + ": " + error.what());
    }
}

}  // namespace

// "box": three lengths (any further values other than the forms below are
// ignored), six cell dimensions, a (3, 3) array of rows a, b, c, or nine
// values that are three lengths and zeros. "box_vectors": rows a, b, c.
std::optional<PeriodicBox> parse_box(py::handle box, py::handle box_vectors) {
    const bool has_box = box && !box.is_none();
    // An empty handle and None both count as not given, so a frame with a real "box" and
    // "box_vectors" set to None is no conflict.
    const bool has_vectors = box_vectors && !box_vectors.is_none();
    if (has_box && has_vectors) {
        throw std::invalid_argument("frame.box and frame.box_vectors are both given; give one of them");
    }
    if (has_vectors) {
        const DoubleArray array = to_double_array(box_vectors);
        if (!array || !is_matrix(array)) throw std::invalid_argument("frame.box_vectors must have shape (3, 3)");
        return cell_box(array.data(), "box_vectors");
    }
    if (!has_box) return std::nullopt;
    const DoubleArray array = to_double_array(box);
    // size() counts values over all axes, so a (1, 3) array is read like three plain lengths. A
    // single number has no axes and is refused.
    if (!array || array.ndim() == 0 || array.size() < 3) {
        throw std::invalid_argument("frame.box must contain at least three lengths");
    }
    const double* data = array.data();
    // Has to come before the nine-value test: a (3, 3) array also holds nine values, and a tilted
    // cell would be refused there as ambiguous.
    if (is_matrix(array)) return cell_box(data, "box");
    if (array.size() == 9) {
        // Nine values are either GROMACS' .gro order or a flattened matrix;
        // only three lengths followed by zeros read the same both ways.
        for (int k = 3; k < 9; ++k) {
            // The flat values 3, 3, 3 and six zeros pass and end up as three lengths below. A
            // flattened diagonal matrix 3, 0, 0, 0, 3, 0, 0, 0, 3 stops at k = 4. NaN compares
            // unequal to zero and is refused too.
            if (data[k] != 0.0) {
                throw std::invalid_argument(
                    "frame.box of 9 values with nonzero entries after the first three is ambiguous (GROMACS "
                    "order or a flattened matrix); give the cell as a (3, 3) array of rows a, b, c or as "
                    "frame.box_vectors");
            }
        }
    }
    // Goes by the number of values alone, so any six are taken as cell dimensions and never as
    // three lengths with extras.
    if (array.size() == 6) {
        try {
            return make_box_from_dimensions({data[0], data[1], data[2], data[3], data[4], data[5]});
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument(std::string("frame.box: ") + error.what());
        }
    }
    return make_periodic_box({data[0], data[1], data[2]});
}

namespace {

// The entry of a key, or an empty handle when the frame has none.
py::object entry_of(const py::dict& frame, const char* key) {
    // The explicit py::object gives both branches one type and holds a reference to the value,
    // where frame[key] alone is only an accessor.
    return frame.contains(key) ? py::object(frame[key]) : py::object();
}

std::optional<PeriodicBox> parse_box(const py::dict& frame) {
    // The two temporary objects live until the call returns, which keeps the plain handles passed
    // to the public overload valid.
    return zel_cpp::parse_box(entry_of(frame, "box"), entry_of(frame, "box_vectors"));
}

py::object item_at(py::handle sequence, long index) {
    // PyLong_FromLong and PyObject_GetItem both return new references, so they are stolen rather
    // than borrowed; borrowing would leak one reference per call.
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
        // A negative length means Python has already set an error, such as the TypeError for an
        // entry that is a bare number. Entries longer than two are accepted and the rest ignored:
        // (4, 9, 1) gives the pair (4, 9).
        const Py_ssize_t length = PyObject_Length(entry.ptr());
        if (length < 0) throw py::error_already_set();
        if (length < 2) throw std::invalid_argument("each pair_edges item must contain two integers");
        // Separate statements fix the order of reading, so a bad first value is reported before a
        // bad second one. Repeated and reversed pairs are kept here; the graph code orders and
        // merges them.
        const std::int32_t first = read_int32(item_at(entry, 0));
        const std::int32_t second = read_int32(item_at(entry, 1));
        pairs.emplace_back(first, second);
    }
    return pairs;
}

// An integer array of the frame's arrays: any integer dtype (booleans
// and floats are refused, as are values outside int32), as int64.
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

IndexArray index_array(py::handle value, const char* key, const char* shape) {
    const py::array array = py::array::ensure(value);
    const char kind = array ? array.dtype().kind() : '\0';
    // The dtype is checked before the cast, because forcecast would silently turn 1.5 into 1. An
    // empty float array is let through since NumPy gives an empty list the dtype float64.
    if (!array || (kind != 'i' && kind != 'u' && !(kind == 'f' && array.size() == 0))) {
        throw std::invalid_argument(std::string("frame.") + key + " must be an integer array of shape " + shape);
    }
    return IndexArray::ensure(array);
}

std::int32_t index_value(std::int64_t value, const char* key) {
    // Checks the width only: 2147483648 is refused, while negative values pass, as the caller
    // decides what they mean.
    if (value < INT32_MIN || value > INT32_MAX) {
        throw std::invalid_argument(std::string("frame.") + key + " holds " + std::to_string(value) +
                                    ", outside the 32-bit range of atom indices");
    }
    return static_cast<std::int32_t>(value);
}

std::vector<WaterRecord> parse_water_arrays(const py::dict& frame) {
    const IndexArray oxygens = index_array(frame["oxygens"], "oxygens", "(W,)");
    if (oxygens.ndim() != 1) throw std::invalid_argument("frame.oxygens must have shape (W,)");
    const auto count = static_cast<std::size_t>(oxygens.shape(0));
    std::vector<WaterRecord> waters(count);
    const std::int64_t* oxygen = oxygens.data();
    for (std::size_t w = 0; w < count; ++w) waters[w].oxygen = index_value(oxygen[w], "oxygens");
    if (!has_value(frame, "hydrogens")) return waters;
    const IndexArray hydrogens = index_array(frame["hydrogens"], "hydrogens", "(W, K)");
    // The row count must match because row w belongs to oxygen w. A (W, 0) array is valid and
    // leaves each water without hydrogens.
    if (hydrogens.ndim() != 2 || static_cast<std::size_t>(hydrogens.shape(0)) != count) {
        throw std::invalid_argument("frame.hydrogens must have shape (W, K) with one row per oxygen (" +
                                    std::to_string(count) + " rows), padded with -1");
    }
    const auto width = static_cast<std::size_t>(hydrogens.shape(1));
    const std::int64_t* hydrogen = hydrogens.data();
    for (std::size_t w = 0; w < count; ++w) {
        std::vector<std::int32_t>& row = waters[w].hydrogens;
        for (std::size_t k = 0; k < width; ++k) {
            // With width 2, row 3 and k = 1 this reads element 7. A -1 is skipped wherever it
            // stands, so the row 5, -1, 7 becomes 5, 7; a row of nothing but -1 counts as no
            // hydrogens when the "auto" bond mode is resolved.
            const std::int64_t value = hydrogen[w * width + k];
            if (value != -1) row.push_back(index_value(value, "hydrogens"));  // -1 pads the row
        }
    }
    return waters;
}

std::vector<IndexPair> parse_pair_array(const py::dict& frame) {
    if (!has_value(frame, "pair_edges")) return {};
    const IndexArray pairs = index_array(frame["pair_edges"], "pair_edges", "(M, 2)");
    // Comes before the shape test so that an empty list, which has shape (0,), means no pairs
    // instead of an error.
    if (pairs.size() == 0) return {};
    if (pairs.ndim() != 2 || pairs.shape(1) != 2) {
        throw std::invalid_argument("frame.pair_edges must have shape (M, 2)");
    }
    const auto count = static_cast<std::size_t>(pairs.shape(0));
    std::vector<IndexPair> edges(count);
    const std::int64_t* data = pairs.data();
    for (std::size_t k = 0; k < count; ++k) {
        // Pair 1 comes from data[2] and data[3]. Braces evaluate left to right, so the first
        // value's error is the one reported.
        edges[k] = {index_value(data[2 * k], "pair_edges"), index_value(data[2 * k + 1], "pair_edges")};
    }
    return edges;
}

FrameRecord parse_array_frame(const py::dict& frame) {
    // Tests for the key alone, so even "waters" set to None is refused alongside "oxygens".
    if (frame.contains("waters")) {
        throw std::invalid_argument("frame has both waters and oxygens; give the waters one way");
    }
    FrameRecord record;
    record.positions = parse_positions(frame);
    record.waters = parse_water_arrays(frame);
    // Guests have no array form: they are read from dict entries just as in parse_frame.
    record.guests = parse_guests(frame, EntryReader());
    record.box = parse_box(frame);
    record.pair_edges = parse_pair_array(frame);
    return record;
}

}  // namespace

FrameRecord parse_frame(const py::dict& frame) {
    FrameRecord record;
    record.positions = parse_positions(frame);
    // One reader serves waters and guests, so its key strings are made once per frame. The parts
    // are read in a fixed order, and the first faulty one decides the error the caller sees.
    const EntryReader reader;
    record.waters = parse_waters(frame, reader);
    record.guests = parse_guests(frame, reader);
    record.box = parse_box(frame);
    record.pair_edges = parse_pair_edges(frame);
    return record;
}

FrameRecord parse_any_frame(const py::dict& frame) {
    // Presence decides, not the value: "oxygens" set to None still selects the array route and
    // fails there with a message about "oxygens".
    return frame.contains("oxygens") ? parse_array_frame(frame) : parse_frame(frame);
}

}  // namespace zel_cpp
