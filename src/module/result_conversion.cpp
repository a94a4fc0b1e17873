#include <string>

#include "module/conversions.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

py::object new_int(std::int32_t value) {
    PyObject* integer = PyLong_FromLong(value);
    if (integer == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(integer);
}

// Texts are stored as UTF-8 bytes; invalid bytes raise UnicodeDecodeError.
py::str decode_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object optional_float(const std::optional<double>& value) {
    if (!value) return py::none();
    return py::float_(*value);
}

py::tuple pair_tuple(const IndexPair& pair) {
    py::tuple tuple(2);
    PyTuple_SET_ITEM(tuple.ptr(), 0, new_int(pair.first).release().ptr());
    PyTuple_SET_ITEM(tuple.ptr(), 1, new_int(pair.second).release().ptr());
    return tuple;
}

py::list int_list(const std::vector<std::int32_t>& values) {
    py::list list(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), new_int(values[k]).release().ptr());
    }
    return list;
}

py::list pair_list(const std::vector<IndexPair>& pairs) {
    py::list list(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), pair_tuple(pairs[k]).release().ptr());
    }
    return list;
}

// Keys are made once per result and shared by every nested dict.
struct ResultKeys {
    py::str index{"index"}, size{"size"}, nodes{"nodes"}, edges{"edges"};
    py::str object_id{"object_id"}, cage_type{"cage_type"}, type{"type"}, ring_indices{"ring_indices"};
    py::str waters{"waters"}, center{"center"}, guest_indices{"guest_indices"}, guest_ids{"guest_ids"};
    py::str isomer{"isomer"};
    py::str water_index{"water_index"}, oxygen{"oxygen"}, f3{"f3"}, f4{"f4"};
};

py::list ring_list(const std::vector<RingRecord>& rings, const ResultKeys& keys) {
    py::list list(rings.size());
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const RingRecord& ring = rings[k];
        py::dict entry;
        entry[keys.index] = new_int(static_cast<std::int32_t>(k));
        entry[keys.size] = new_int(ring.size);
        entry[keys.nodes] = int_list(ring.nodes);
        entry[keys.edges] = pair_list(ring.edges);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), entry.release().ptr());
    }
    return list;
}

py::list cage_list(const std::vector<CageRecord>& cages, const FrameRecord& frame, const ResultKeys& keys) {
    py::list list(cages.size());
    for (std::size_t k = 0; k < cages.size(); ++k) {
        const CageRecord& cage = cages[k];
        py::dict entry;
        entry[keys.object_id] = decode_text(cage.object_id);
        const py::str cage_type = decode_text(cage.cage_type);
        entry[keys.cage_type] = cage_type;
        entry[keys.type] = cage_type;
        entry[keys.ring_indices] = int_list(cage.ring_indices);
        entry[keys.waters] = int_list(cage.waters);
        entry[keys.center] = py::make_tuple(cage.center[0], cage.center[1], cage.center[2]);
        entry[keys.guest_indices] = int_list(cage.guest_indices);
        py::list guest_ids(cage.guest_indices.size());
        for (std::size_t g = 0; g < cage.guest_indices.size(); ++g) {
            const GuestRecord& guest = frame.guests.at(static_cast<std::size_t>(cage.guest_indices[g]));
            PyList_SET_ITEM(guest_ids.ptr(), static_cast<Py_ssize_t>(g),
                            decode_text(guest.resname + std::to_string(guest.resid)).release().ptr());
        }
        entry[keys.guest_ids] = guest_ids;
        entry[keys.isomer] = cage.isomer.empty() ? py::object(py::none()) : py::object(decode_text(cage.isomer));
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), entry.release().ptr());
    }
    return list;
}

py::dict order_dict(const F3F4Summary& summary, const ResultKeys& keys) {
    py::list per_water(summary.per_water.size());
    for (std::size_t k = 0; k < summary.per_water.size(); ++k) {
        const WaterOrderRecord& water = summary.per_water[k];
        py::dict entry;
        entry[keys.water_index] = new_int(water.water_index);
        entry[keys.oxygen] = new_int(water.oxygen);
        entry[keys.f3] = optional_float(water.f3);
        entry[keys.f4] = optional_float(water.f4);
        PyList_SET_ITEM(per_water.ptr(), static_cast<Py_ssize_t>(k), entry.release().ptr());
    }
    py::dict f3f4;
    f3f4["per_water"] = per_water;
    f3f4["f3_mean"] = optional_float(summary.f3_mean);
    f3f4["f4_mean"] = optional_float(summary.f4_mean);
    f3f4["f3_valid"] = new_int(summary.f3_valid);
    f3f4["f4_valid"] = new_int(summary.f4_valid);
    return f3f4;
}

// A large result is millions of small dicts, lists and tuples. Each batch of
// new containers would start the cyclic collector, which then walks the whole
// growing heap again: the cost grows faster than the result. None of these
// objects can form a cycle, so collection waits until the result is built.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace

py::dict build_result(const AnalysisResult& result, const FrameRecord& frame) {
    const CollectorPause pause;
    const ResultKeys keys;
    py::dict output;
    output["core_version"] = py::str(core_version_text);
    const py::str mode = decode_text(result.graph_mode);
    output["effective_bond_mode"] = mode;
    output["graph_mode"] = mode;
    output["edges"] = pair_list(result.edges);
    output["rings"] = ring_list(result.rings, keys);
    output["cages"] = cage_list(result.cages, frame, keys);
    output["occupancy_evaluated"] = py::bool_(result.occupancy_evaluated);
    output["f3f4"] = order_dict(result.f3f4, keys);
    py::list warnings(result.warnings.size());
    for (std::size_t k = 0; k < result.warnings.size(); ++k) {
        PyList_SET_ITEM(warnings.ptr(), static_cast<Py_ssize_t>(k), decode_text(result.warnings[k]).release().ptr());
    }
    output["warnings"] = warnings;
    return output;
}

}  // namespace zel_cpp
