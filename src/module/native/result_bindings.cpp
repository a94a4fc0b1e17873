// analyze returning the result as NumPy arrays. The native records are
// flattened into plain vectors without the interpreter lock, and each vector
// becomes an array that owns it (no copy); ragged parts (the nodes of every
// ring, the waters of every cage, ...) are an offsets array and a values array.
// The dict of _zel_cpp.analyze is rebuilt from the arrays on request, by the
// same builder, so that both agree whatever happened in between (pickling).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/version.hpp"
#include "module/analysis_call.hpp"
#include "module/conversions.hpp"
#include "module/native/bindings.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

// The result's parts, in the order of the pickled state. Each is a
// read-only attribute of the result object of the same name.
enum Field : std::size_t {
    // An enumerator is at once the slot in NativeResult::fields, the index into field_names and
    // the position in the pickled state. Adding or moving one means changing field_names in the
    // same way, and it changes the layout of the pickles.
    graph_mode,
    edges,
    ring_sizes,
    ring_offsets,
    ring_nodes,
    cage_types,
    cage_type_names,
    cage_object_ids,
    cage_centers,
    // Each offsets part belongs to the values part after it: the waters of cage k are cage_waters
    // from cage_water_offsets[k] up to, but not including, cage_water_offsets[k + 1].
    cage_water_offsets,
    cage_waters,
    cage_ring_offsets,
    cage_rings,
    cage_guest_offsets,
    cage_guests,
    cage_isomers,
    isomer_names,
    guest_ids,
    water_index,
    oxygens,
    f3,
    f4,
    // These two hold water indices, not positions in f3 or f4, and tell a computed NaN from a
    // missing value.
    f3_nan_waters,
    f4_nan_waters,
    f3_mean,
    f4_mean,
    f3_valid,
    f4_valid,
    occupancy_evaluated,
    warnings,
    atom_count,
    // Must stay last, so that its value is the number of parts; it sizes the arrays and the
    // pickled tuple.
    field_count
};

// Same order as Field. A name too many does not compile, but one too few leaves a null pointer at
// the end without an error.
constexpr std::array<const char*, field_count> field_names{
    "graph_mode",         "edges",         "ring_sizes",         "ring_offsets",  "ring_nodes",
    "cage_types",         "cage_type_names", "cage_object_ids",  "cage_centers",  "cage_water_offsets",
    "cage_waters",        "cage_ring_offsets", "cage_rings",     "cage_guest_offsets", "cage_guests",
    "cage_isomers",       "isomer_names",  "guest_ids",          "water_index",   "oxygens",
    "f3",                 "f4",            "f3_nan_waters",      "f4_nan_waters", "f3_mean",
    "f4_mean",            "f3_valid",      "f4_valid",           "occupancy_evaluated", "warnings",
    "atom_count"};

// wrap hands out the buffer of the edge vector as int32 values of shape (n, 2), so padding or
// another member in the pair would shift the rows.
static_assert(sizeof(IndexPair) == 2 * sizeof(std::int32_t) && std::is_standard_layout_v<IndexPair>,
              "an edge array views the pairs as rows of two int32");

// Offsets and values of one ragged table.
struct Ragged {
    // Starts with 0, so n rows have n + 1 offsets and the table is valid even without rows. Rows
    // {5, 7}, {} and {9} give offsets 0, 2, 2, 3 and values 5, 7, 9.
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> values;

    // The offset is taken after the values are inserted, so it marks the end of this row and the
    // start of the next.
    void add(const std::vector<std::int32_t>& row) {
        values.insert(values.end(), row.begin(), row.end());
        offsets.push_back(static_cast<std::int64_t>(values.size()));
    }
};

// Codes of texts in order of first appearance.
struct TextCodes {
    // names[c] is the text of code c; code_of is the reverse lookup. Both grow together in code().
    std::vector<std::string> names;
    std::map<std::string, std::int32_t> code_of;

    std::int32_t code(const std::string& text) {
        // emplace leaves an existing entry alone, so the proposed code, the current number of
        // names, counts only for a new text. The texts "x", "y", "x" get 0, 1, 0.
        const auto [place, added] = code_of.emplace(text, static_cast<std::int32_t>(names.size()));
        if (added) names.push_back(text);
        return place->second;
    }
};

// The result as plain vectors, made without the interpreter lock.
struct FlatResult {
    std::string graph_mode;
    std::vector<IndexPair> edges;
    std::vector<std::int32_t> ring_sizes;
    Ragged ring_nodes;
    std::vector<std::int32_t> cage_types;
    TextCodes cage_type_names;
    std::vector<std::string> cage_object_ids;
    std::vector<double> cage_centers;
    Ragged cage_waters, cage_rings, cage_guests;
    std::vector<std::int32_t> cage_isomers;
    TextCodes isomer_names;
    std::vector<std::string> guest_ids;
    // One flag per guest of the frame, set in flatten and used by guest_id_tuple to choose how an
    // id is decoded.
    std::vector<bool> guest_in_cage;
    std::vector<std::int32_t> water_index, oxygens;
    std::vector<double> f3, f4;
    std::vector<std::int32_t> f3_nan_waters, f4_nan_waters;
    F3F4Summary summary;  // the means and counts; its per-water records are moved out
    bool occupancy_evaluated = false;
    std::vector<WarningRecord> warnings;
    std::size_t atom_count = 0;
};

// A missing value is NaN; a computed NaN is listed in `nan_waters`, so that
// the two stay apart.
double order_value(const std::optional<double>& value, std::int32_t water, std::vector<std::int32_t>& nan_waters) {
    if (!value) return std::nan("");
    // Indices are appended in the order of the calls. order_record searches this list by
    // bisection, so the waters must come in ascending index order.
    if (std::isnan(*value)) nan_waters.push_back(water);
    return *value;
}

// Runs without the interpreter lock, so nothing here may touch a Python object. The result is
// consumed part by part; the frame is just read.
FlatResult flatten(AnalysisResult&& result, const FrameRecord& frame) {
    FlatResult flat;
    flat.graph_mode = std::move(result.graph_mode);
    flat.edges = std::move(result.edges);
    flat.ring_sizes.reserve(result.rings.size());
    flat.ring_nodes.offsets.reserve(result.rings.size() + 1);
    // The nodes are counted first, so that the values are allocated once and not regrown while the
    // rings are copied.
    std::size_t nodes = 0;
    for (const RingRecord& ring : result.rings) nodes += ring.nodes.size();
    flat.ring_nodes.values.reserve(nodes);
    for (const RingRecord& ring : result.rings) {
        flat.ring_sizes.push_back(ring.size);
        flat.ring_nodes.add(ring.nodes);
    }
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity. The nested records and their flat copy then do not both live on to the end.
    std::vector<RingRecord>().swap(result.rings);

    flat.guest_in_cage.assign(frame.guests.size(), false);
    for (const CageRecord& cage : result.cages) {
        flat.cage_types.push_back(flat.cage_type_names.code(cage.cage_type));
        flat.cage_object_ids.push_back(cage.object_id);
        // The centres lie end to end, three doubles per cage; wrap derives the number of cages
        // from their length.
        flat.cage_centers.insert(flat.cage_centers.end(), cage.center.begin(), cage.center.end());
        flat.cage_waters.add(cage.waters);
        flat.cage_rings.add(cage.ring_indices);
        flat.cage_guests.add(cage.guest_indices);
        for (const std::int32_t guest : cage.guest_indices) {
            // at() checks the index: one beyond the frame's guests, or a negative one made huge by
            // the cast, throws instead of writing outside the flags.
            flat.guest_in_cage.at(static_cast<std::size_t>(guest)) = true;
        }
        // -1 stands for no isomer and keeps the empty text out of isomer_names; to_dict turns it
        // back into an empty isomer.
        flat.cage_isomers.push_back(cage.isomer.empty() ? -1 : flat.isomer_names.code(cage.isomer));
    }
    std::vector<CageRecord>().swap(result.cages);
    // The id is the residue name directly followed by the number: "MET" and 7 give "MET7". Ids are
    // made for all guests of the frame, in frame order, so that a cage's guest indices point into
    // them.
    for (const GuestRecord& guest : frame.guests) flat.guest_ids.push_back(guest.resname + std::to_string(guest.resid));

    // Refers into result.f3f4, so it must not be read for records once the swap below has emptied
    // that vector.
    const std::vector<WaterOrderRecord>& per_water = result.f3f4.per_water;
    flat.water_index.reserve(per_water.size());
    flat.oxygens.reserve(per_water.size());
    flat.f3.reserve(per_water.size());
    flat.f4.reserve(per_water.size());
    for (const WaterOrderRecord& water : per_water) {
        flat.water_index.push_back(water.water_index);
        flat.oxygens.push_back(water.oxygen);
        flat.f3.push_back(order_value(water.f3, water.water_index, flat.f3_nan_waters));
        flat.f4.push_back(order_value(water.f4, water.water_index, flat.f4_nan_waters));
    }
    std::vector<WaterOrderRecord>().swap(result.f3f4.per_water);
    // Comes after the per-water records have been released, so the summary carries the means and
    // counts alone.
    flat.summary = std::move(result.f3f4);
    flat.occupancy_evaluated = result.occupancy_evaluated;
    flat.warnings = std::move(result.warnings);
    // The frame does not travel with the result, so the number of atoms is kept here for the dict
    // built later.
    flat.atom_count = frame.positions.size();
    return flat;
}

// ---------------------------------------------------------------- arrays

void make_read_only(py::array& array) { array.attr("setflags")(py::arg("write") = false); }

// An array over the vector's own buffer, which the array keeps alive.
template <class Element, class T>
py::array owned_array(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // Moving the vector to the heap keeps its buffer in place. The capsule deletes it when the
    // last array referring to it is gone, which may be long after the result object itself.
    auto* held = new std::vector<T>(std::move(values));
    const py::capsule owner(held, [](void* pointer) { delete static_cast<std::vector<T>*>(pointer); });
    // Empty strides mean a contiguous row-major layout. Passing the owner as base makes the array
    // a view; without a base pybind11 would copy the data.
    py::array array(py::dtype::of<Element>(), std::move(shape), {}, reinterpret_cast<const Element*>(held->data()),
                    owner);
    make_read_only(array);
    return array;
}

template <class T>
py::array vector_array(std::vector<T>&& values) {
    const auto size = static_cast<py::ssize_t>(values.size());
    return owned_array<T>(std::move(values), {size});
}

py::str decode_strict(const std::string& text) {
    // The call returns a new reference, which reinterpret_steal takes over without raising the
    // count. Invalid UTF-8 leaves a Python error set, and that is thrown on as it is.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::tuple text_tuple(const std::vector<std::string>& texts) {
    py::tuple tuple(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) tuple[k] = decode_strict(texts[k]);
    return tuple;
}

// A NumPy unicode array (dtype <U n) of the texts: no Python object per item.
py::array text_array(const std::vector<std::string>& texts) {
    // The first pass decodes each text and finds the longest one; the strings are kept, so the
    // second pass can copy them without decoding again.
    std::vector<py::str> decoded;
    decoded.reserve(texts.size());
    // At least 1, so that a list that is empty or holds just empty texts still gets a dtype with a
    // width of one character.
    Py_ssize_t width = 1;
    for (const std::string& text : texts) {
        decoded.push_back(decode_strict(text));
        // Length in code points, not UTF-8 bytes, since a cell of the array holds one UCS4 unit
        // per character.
        width = std::max(width, PyUnicode_GetLength(decoded.back().ptr()));
    }
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(texts.size())};
    py::array array(py::dtype("<U" + std::to_string(width)), shape);
    auto* cells = static_cast<Py_UCS4*>(array.mutable_data());
    // A new array's memory is not initialised, and NumPy marks the end of a shorter text by zeros.
    // With "c1" and "c10" the width is 3, and the first item becomes c, 1, 0.
    std::memset(cells, 0, static_cast<std::size_t>(array.nbytes()));
    for (std::size_t k = 0; k < decoded.size(); ++k) {
        // Item k starts at k times the width. The final 0 asks for no terminating null, so a text
        // of the full width fits and does not spill into the next item.
        if (PyUnicode_AsUCS4(decoded[k].ptr(), cells + k * static_cast<std::size_t>(width), width, 0) == nullptr) {
            throw py::error_already_set();
        }
    }
    make_read_only(array);
    return array;
}

// A missing mean is None, unlike the missing values within f3 and f4, which have to be NaN in an
// array of doubles.
py::object optional_float(const std::optional<double>& value) {
    if (!value) return py::none();
    return py::float_(*value);
}

// A guest named by a cage is decoded strictly, as _zel_cpp does; the others
// show undecodable bytes as \xNN instead of failing a call that never names them.
py::tuple guest_id_tuple(const FlatResult& flat) {
    py::tuple tuple(flat.guest_ids.size());
    for (std::size_t k = 0; k < flat.guest_ids.size(); ++k) {
        const std::string& text = flat.guest_ids[k];
        // guest_ids and guest_in_cage run in parallel, one entry per guest of the frame, so the
        // flag at k decides for the text at k.
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                 flat.guest_in_cage[k] ? "strict" : "backslashreplace");
        if (decoded == nullptr) throw py::error_already_set();
        tuple[k] = py::reinterpret_steal<py::str>(decoded);
    }
    return tuple;
}

py::tuple warning_tuple(const std::vector<WarningRecord>& warnings) {
    py::tuple tuple(warnings.size());
    for (std::size_t k = 0; k < warnings.size(); ++k) {
        const WarningRecord& warning = warnings[k];
        // A warning without an option shows None in the middle. The order (code, option, text)
        // matters to to_dict, which takes the text from position 2.
        py::object option = warning.option.empty() ? py::object(py::none()) : py::object(decode_strict(warning.option));
        tuple[k] = py::make_tuple(decode_strict(warning.code), option, decode_strict(warning.text));
    }
    return tuple;
}

// One Python object per Field. Creating, copying or destroying it changes reference counts, so all
// of that needs the interpreter lock.
class NativeResult {
public:
    std::array<py::object, field_count> fields;
};

// Both halves are moved out together, and offsets and values must name a matching pair of fields;
// the compiler cannot tell a mismatched pair.
void set_ragged(NativeResult& out, Field offsets, Field values, Ragged&& ragged) {
    out.fields[offsets] = vector_array(std::move(ragged.offsets));
    out.fields[values] = vector_array(std::move(ragged.values));
}

// Needs the interpreter lock, since each part becomes a Python object. Numeric vectors give up
// their buffers to the arrays, while texts are decoded into new objects.
NativeResult wrap(FlatResult&& flat) {
    NativeResult out;
    auto& f = out.fields;
    f[graph_mode] = decode_strict(flat.graph_mode);
    const auto edge_count = static_cast<py::ssize_t>(flat.edges.size());
    // The pairs are seen as rows of two int32: 5 edges give shape (5, 2) over the same memory.
    f[edges] = owned_array<std::int32_t>(std::move(flat.edges), {edge_count, 2});
    f[ring_sizes] = vector_array(std::move(flat.ring_sizes));
    set_ragged(out, ring_offsets, ring_nodes, std::move(flat.ring_nodes));
    f[cage_types] = vector_array(std::move(flat.cage_types));
    f[cage_type_names] = text_tuple(flat.cage_type_names.names);
    f[cage_object_ids] = text_array(flat.cage_object_ids);
    // Three coordinates per cage, so 6 values make 2 rows; without cages the shape is (0, 3),
    // which keeps the column count for callers.
    const auto cage_count = static_cast<py::ssize_t>(flat.cage_centers.size() / 3);
    f[cage_centers] = owned_array<double>(std::move(flat.cage_centers), {cage_count, 3});
    set_ragged(out, cage_water_offsets, cage_waters, std::move(flat.cage_waters));
    set_ragged(out, cage_ring_offsets, cage_rings, std::move(flat.cage_rings));
    set_ragged(out, cage_guest_offsets, cage_guests, std::move(flat.cage_guests));
    f[cage_isomers] = vector_array(std::move(flat.cage_isomers));
    f[isomer_names] = text_tuple(flat.isomer_names.names);
    f[guest_ids] = guest_id_tuple(flat);
    f[water_index] = vector_array(std::move(flat.water_index));
    f[oxygens] = vector_array(std::move(flat.oxygens));
    f[f3] = vector_array(std::move(flat.f3));
    f[f4] = vector_array(std::move(flat.f4));
    f[f3_nan_waters] = vector_array(std::move(flat.f3_nan_waters));
    f[f4_nan_waters] = vector_array(std::move(flat.f4_nan_waters));
    f[f3_mean] = optional_float(flat.summary.f3_mean);
    f[f4_mean] = optional_float(flat.summary.f4_mean);
    f[f3_valid] = py::int_(flat.summary.f3_valid);
    f[f4_valid] = py::int_(flat.summary.f4_valid);
    f[occupancy_evaluated] = py::bool_(flat.occupancy_evaluated);
    f[warnings] = warning_tuple(flat.warnings);
    f[atom_count] = py::int_(flat.atom_count);
    return out;
}

// The frame and options are read from Python objects into native records first, so that the later
// steps can work without the interpreter lock.
NativeResult analyze(const py::dict& frame, const py::dict& options) {
    const FrameRecord frame_record = parse_any_frame(frame);
    const AnalysisOptions options_record = parse_options(options);
    AnalysisResult result = analyse_released(frame_record, options_record);
    FlatResult flat;
    {
        // The lock is released for this block alone and taken back at its end, also when flatten
        // throws. flat is declared outside, so that wrap can use it with the lock held.
        const py::gil_scoped_release release;
        flat = flatten(std::move(result), frame_record);
    }
    return wrap(std::move(flat));
}

// ---------------------------------------------------------------- back to records

[[noreturn]] void bad_state(const std::string& what) {
    throw std::invalid_argument("inconsistent native result: " + what);
}

// The values of a 1-D array (columns 0) or of a 2-D one of that many
// columns; `rows`, when given, is the length it must have.
template <class T>
std::vector<T> read_vector(const NativeResult& result, Field field, std::optional<std::size_t> rows = std::nullopt,
                           std::size_t columns = 0) {
    // The conversion accepts other numeric types and layouts and makes a contiguous copy where
    // needed. On failure ensure clears the Python error and gives a null array, reported here with
    // the field's name.
    const auto array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(result.fields[field]);
    if (!array) bad_state(std::string(field_names[field]) + " is not a numeric array");
    const bool shaped = columns == 0 ? array.ndim() == 1
                                     : array.ndim() == 2 && static_cast<std::size_t>(array.shape(1)) == columns;
    if (!shaped || (rows && static_cast<std::size_t>(array.shape(0)) != *rows)) {
        bad_state(std::string(field_names[field]) + " has the wrong shape");
    }
    // Two-dimensional data come out row by row: centres of shape (2, 3) become 6 values, and
    // coordinate c of cage k is at 3 * k + c.
    return std::vector<T>(array.data(), array.data() + array.size());
}

// Rows of a ragged table, checked against its offsets.
std::vector<std::vector<std::int32_t>> read_ragged(const NativeResult& result, Field offsets_field, Field values_field,
                                                   std::size_t rows) {
    // Asking for rows + 1 offsets guarantees at least one, so front() and back() below are valid
    // even for zero rows.
    const std::vector<std::int64_t> offsets = read_vector<std::int64_t>(result, offsets_field, rows + 1);
    const std::vector<std::int32_t> values = read_vector<std::int32_t>(result, values_field);
    // Starting at 0, never falling and ending at the number of values keeps each slice below
    // inside the values. For 3 values, offsets 0, 2, 2, 3 pass, while 0, 4, 3 fail as they are not
    // ascending.
    if (offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(values.size()) ||
        !std::is_sorted(offsets.begin(), offsets.end())) {
        bad_state(std::string(field_names[offsets_field]) + " are not the offsets of " + field_names[values_field]);
    }
    std::vector<std::vector<std::int32_t>> out(rows);
    for (std::size_t k = 0; k < rows; ++k) out[k].assign(values.begin() + offsets[k], values.begin() + offsets[k + 1]);
    return out;
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    // The buffer belongs to the Python string, so the text is copied on return. Using the size
    // rather than a terminator keeps embedded nulls. A string that UTF-8 cannot encode, such as
    // one with a lone surrogate, raises.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::vector<std::string> read_texts(py::handle sequence) {
    std::vector<std::string> texts;
    for (py::handle item : py::iterable(py::reinterpret_borrow<py::object>(sequence))) texts.push_back(utf8(item));
    return texts;
}

std::string name_of(const std::vector<std::string>& names, std::int32_t code, const char* table) {
    // Codes may come from a pickled state, so they are checked before indexing. The sign is tested
    // first, as the cast would make a negative code a large number.
    if (code < 0 || static_cast<std::size_t>(code) >= names.size()) bad_state(std::string("a code outside ") + table);
    return names[static_cast<std::size_t>(code)];
}

std::optional<double> read_optional(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<double>();
}

// A ring's edges are its consecutive node pairs, the closing one included,
// each (smaller, larger), ascending: what the ring search gives.
std::vector<IndexPair> ring_edges(const std::vector<std::int32_t>& nodes) {
    std::vector<IndexPair> pairs(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const std::int32_t a = nodes[k];
        // The remainder leads from the last node back to the first. Nodes 5, 2, 9, 3 give (2, 5),
        // (2, 9), (3, 9), (3, 5), sorted to (2, 5), (2, 9), (3, 5), (3, 9). An empty ring never
        // enters the loop, so there is no division by zero.
        const std::int32_t b = nodes[(k + 1) % nodes.size()];
        pairs[k] = {std::min(a, b), std::max(a, b)};
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// The value of None where F3 or F4 is NaN and not listed as computed so.
std::optional<double> order_record(double value, std::int32_t water, const std::vector<std::int32_t>& nan_waters) {
    if (!std::isnan(value)) return value;
    // Undoes order_value: a listed water keeps its NaN as a computed value, any other NaN becomes
    // a missing one. The bisection relies on nan_waters being ascending.
    if (std::binary_search(nan_waters.begin(), nan_waters.end(), water)) return value;
    return std::nullopt;
}

// Rebuilds the nested records from the arrays and passes them to the dict builder. Lengths,
// offsets and codes are checked on the way, because the parts may come from a pickle and not from
// wrap. The stored parts are copied, so the call can be repeated.
py::dict to_dict(const NativeResult& native) {
    const auto& f = native.fields;
    AnalysisResult result;
    result.graph_mode = utf8(f[graph_mode]);
    const std::vector<std::int32_t> edge_values = read_vector<std::int32_t>(native, edges, std::nullopt, 2);
    // Two columns were required above, so the number of values is even and k + 1 stays in range.
    for (std::size_t k = 0; k < edge_values.size(); k += 2) {
        result.edges.emplace_back(edge_values[k], edge_values[k + 1]);
    }

    const std::vector<std::int32_t> sizes = read_vector<std::int32_t>(native, ring_sizes);
    std::vector<std::vector<std::int32_t>> nodes = read_ragged(native, ring_offsets, ring_nodes, sizes.size());
    result.rings.resize(sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        result.rings[k].size = sizes[k];
        // The edges are not stored but derived from the nodes, so this must come before the nodes
        // are moved into the ring.
        result.rings[k].edges = ring_edges(nodes[k]);
        result.rings[k].nodes = std::move(nodes[k]);
    }

    const std::vector<std::int32_t> types = read_vector<std::int32_t>(native, cage_types);
    // The length of cage_types sets the number of cages; every other per-cage part must match it
    // or the state is refused.
    const std::size_t cages = types.size();
    const std::vector<std::string> type_names = read_texts(f[cage_type_names]);
    const std::vector<std::string> isomer_table = read_texts(f[isomer_names]);
    // tolist turns the NumPy text array into a list of Python strings, dropping the zero padding.
    // Its length is not checked here but further down, against the number of cages.
    const std::vector<std::string> ids = read_texts(f[cage_object_ids].attr("tolist")());
    const std::vector<double> centers = read_vector<double>(native, cage_centers, cages, 3);
    std::vector<std::vector<std::int32_t>> waters = read_ragged(native, cage_water_offsets, cage_waters, cages);
    std::vector<std::vector<std::int32_t>> rings = read_ragged(native, cage_ring_offsets, cage_rings, cages);
    std::vector<std::vector<std::int32_t>> guests = read_ragged(native, cage_guest_offsets, cage_guests, cages);
    const std::vector<std::int32_t> isomers = read_vector<std::int32_t>(native, cage_isomers, cages);
    if (ids.size() != cages) bad_state("cage_object_ids has the wrong shape");
    const std::vector<std::string> guest_names = read_texts(f[guest_ids]);
    result.cages.resize(cages);
    for (std::size_t k = 0; k < cages; ++k) {
        CageRecord& cage = result.cages[k];
        cage.object_id = ids[k];
        cage.cage_type = name_of(type_names, types[k], "cage_type_names");
        cage.ring_indices = std::move(rings[k]);
        cage.waters = std::move(waters[k]);
        cage.center = {centers[3 * k], centers[3 * k + 1], centers[3 * k + 2]};
        // The indices are checked against the ids before they go into the record, since they are
        // used to look up guest names.
        for (const std::int32_t guest : guests[k]) {
            if (guest < 0 || static_cast<std::size_t>(guest) >= guest_names.size()) {
                bad_state("a guest outside guest_ids");
            }
        }
        cage.guest_indices = std::move(guests[k]);
        // A negative code leaves the isomer empty, the counterpart of the -1 written by flatten.
        if (isomers[k] >= 0) cage.isomer = name_of(isomer_table, isomers[k], "isomer_names");
    }

    const std::vector<std::int32_t> index = read_vector<std::int32_t>(native, water_index);
    const std::size_t count = index.size();
    const std::vector<std::int32_t> oxygen = read_vector<std::int32_t>(native, oxygens, count);
    const std::vector<double> f3_values = read_vector<double>(native, f3, count);
    const std::vector<double> f4_values = read_vector<double>(native, f4, count);
    const std::vector<std::int32_t> f3_nan = read_vector<std::int32_t>(native, f3_nan_waters);
    const std::vector<std::int32_t> f4_nan = read_vector<std::int32_t>(native, f4_nan_waters);
    result.f3f4.per_water.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The NaN lists hold water indices, so the lookup uses index[k] and not the position k.
        result.f3f4.per_water[k] = {index[k], oxygen[k], order_record(f3_values[k], index[k], f3_nan),
                                    order_record(f4_values[k], index[k], f4_nan)};
    }
    result.f3f4.f3_mean = read_optional(f[f3_mean]);
    result.f3f4.f4_mean = read_optional(f[f4_mean]);
    result.f3f4.f3_valid = f[f3_valid].cast<std::int32_t>();
    result.f3f4.f4_valid = f[f4_valid].cast<std::int32_t>();
    result.occupancy_evaluated = f[occupancy_evaluated].cast<bool>();
    for (py::handle warning : py::iterable(f[warnings])) {
        // Just the text is carried over, from position 2 of the tuple made by warning_tuple; the
        // first two members of the record stay empty.
        result.warnings.push_back({"", "", utf8(py::reinterpret_borrow<py::tuple>(warning)[2])});
    }
    // There is no frame at this point, so the guest names, the number of atoms and the number of
    // waters come from the stored parts.
    return build_result_from(result, guest_names, f[atom_count].cast<std::size_t>(), count);
}

// The tuple follows the order of Field and shares the objects with the result; from_state reads it
// back by the same positions.
py::tuple state_of(const NativeResult& result) {
    py::tuple state(std::size_t{field_count});
    for (std::size_t k = 0; k < field_count; ++k) state[k] = result.fields[k];
    return state;
}

// Arrays come back writeable from a pickle: they are made read-only again,
// since to_dict reads them.
NativeResult from_state(const py::tuple& state) {
    // The length is the one sign of the layout tested here; the contents are checked when to_dict
    // reads them.
    if (state.size() != field_count) bad_state("a pickled state of another layout");
    NativeResult result;
    for (std::size_t k = 0; k < field_count; ++k) {
        result.fields[k] = state[k];
        // The other parts are strings, tuples, numbers or None, which cannot be changed in place
        // and need no flag.
        if (py::isinstance<py::array>(result.fields[k])) {
            py::array array = py::reinterpret_borrow<py::array>(result.fields[k]);
            make_read_only(array);
        }
    }
    return result;
}

}  // namespace

void register_results(py::module_& module) {
    py::class_<NativeResult> result(module, "NativeResult",
                                    "One analysis as NumPy arrays (see zelcore.Result for each part).");
    for (std::size_t k = 0; k < field_count; ++k) {
        // k is captured by value, as the getter runs long after the loop has ended. It returns the
        // stored object itself, not a copy.
        result.def_property_readonly(field_names[k], [k](const NativeResult& self) { return self.fields[k]; });
    }
    // A static property, so the part names can be read from the class without a result. The unused
    // argument is the class that pybind11 passes to such a getter.
    result.def_property_readonly_static("fields", [](const py::object&) {
        py::tuple names(std::size_t{field_count});
        for (std::size_t k = 0; k < field_count; ++k) names[k] = py::str(field_names[k]);
        return names;
    });
    result.def("to_dict", &to_dict, "The dict _zel_cpp.analyze returns for the same frame and options.");
    result.def(py::pickle(&state_of, &from_state));
    module.def("analyze", &analyze, py::arg("frame"), py::arg("options") = py::dict(),
               "Analyse one frame (a frame dict or an array frame) with the interpreter lock released; "
               "the result as arrays.");
}

}  // namespace zel_cpp
