#include <algorithm>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module/conversions.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace py = pybind11;

namespace zel_cpp {

// Frames this large give their freed native memory back to the system: the
// C allocator keeps freed pages, and the interpreter's allocator cannot
// reuse them, so the result dict would otherwise come on top of the
// analysis' peak. Smaller frames keep the pages, which spares the next call
// from faulting them in again.
constexpr std::size_t waters_that_return_memory = std::size_t{1} << 18;

void return_freed_memory(std::size_t waters) {
#if defined(__GLIBC__)
    if (waters >= waters_that_return_memory) malloc_trim(0);
#else
    (void)waters;
#endif
}

void return_freed_memory(const FrameRecord& frame) { return_freed_memory(frame.waters.size()); }

namespace {

// Takes over a new reference from the C API; null means a Python error is set.
py::object own(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object new_list(std::size_t size) { return own(PyList_New(static_cast<Py_ssize_t>(size))); }

// Fills slot k of a list made by new_list; the list keeps the reference.
void set_slot(const py::object& list, std::size_t k, py::object item) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), item.release().ptr());
}

void put(const py::object& dict, const py::str& key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Texts are stored as UTF-8 bytes; invalid bytes raise UnicodeDecodeError.
py::str decode_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object optional_float(const std::optional<double>& value) {
    if (!value) return py::none();
    return own(PyFloat_FromDouble(*value));
}

// A tuple of numbers can never be part of a reference cycle. The collector
// would find that out on its first pass and stop tracking the tuple; doing it
// here spares that pass over hundreds of thousands of edge tuples.
py::object untracked(py::object tuple) {
    PyObject_GC_UnTrack(tuple.ptr());
    return tuple;
}

// Keys are made once per result and shared by every nested dict.
struct ResultKeys {
    py::str index{"index"}, size{"size"}, nodes{"nodes"}, edges{"edges"};
    py::str object_id{"object_id"}, cage_type{"cage_type"}, type{"type"}, ring_indices{"ring_indices"};
    py::str waters{"waters"}, center{"center"}, guest_indices{"guest_indices"}, guest_ids{"guest_ids"};
    py::str isomer{"isomer"};
    py::str water_index{"water_index"}, oxygen{"oxygen"}, f3{"f3"}, f4{"f4"};
};

class ResultBuilder {
public:
    ResultBuilder(const AnalysisResult& result, const FrameRecord& frame)
        : ResultBuilder(result, guest_ids_of(frame), frame.positions.size(), frame.waters.size()) {}
    // Without the frame: the guests' ids by guest index, and the numbers of
    // atoms and waters the result's indices are below.
    ResultBuilder(const AnalysisResult& result, std::vector<std::string> guest_ids, std::size_t atoms,
                  std::size_t waters)
        : result_(result),
          rings_(result.rings),
          waters_(waters),
          guest_ids_(std::move(guest_ids)),
          integers_(std::max({atoms, waters, guest_ids_.size(), result.rings.size()}) + 1) {}

    py::dict build() {
        py::dict output;
        add_graph_and_rings(output);
        add_cages_and_order(output);
        return output;
    }

    // The keys up to "rings", in the result's order: they need only the
    // graph mode, the edges and the rings of the result.
    void add_graph_and_rings(py::dict& output) {
        output["core_version"] = py::str(core_version_text);
        const py::str mode = decode_text(result_.graph_mode);
        output["effective_bond_mode"] = mode;
        output["graph_mode"] = mode;
        output["edges"] = edge_list();
        output["rings"] = ring_list();
        release(edges_from_);  // the ring edges' lookup is done
        if (spent_ != nullptr) {
            release(spent_->rings);
            release(spent_->edges);
            return_freed_memory(waters_);
        }
    }

    // The "f3f4" value, built ahead of its place in the dict (the keys of
    // the dict keep the result's order).
    void build_order() {
        order_ = order_dict();
        if (spent_ != nullptr) release(spent_->f3f4.per_water);
    }

    // The keys from "cages" on.
    void add_cages_and_order(py::dict& output) {
        output["cages"] = cage_list();
        if (spent_ != nullptr) {
            release(spent_->cages);
            return_freed_memory(waters_);
        }
        output["occupancy_evaluated"] = py::bool_(result_.occupancy_evaluated);
        if (!order_) build_order();
        output["f3f4"] = order_;
        py::object warnings = new_list(result_.warnings.size());
        for (std::size_t k = 0; k < result_.warnings.size(); ++k) {
            set_slot(warnings, k, decode_text(result_.warnings[k].text));
        }
        output["warnings"] = warnings;
    }

    // From now on the builder frees each part of `result` (the record it
    // reads) once that part is converted: a large result is not held twice,
    // natively and as Python objects, at the end of the conversion.
    void release_as_converted(AnalysisResult& result) { spent_ = &result; }

private:
    template <class T>
    static void release(std::vector<T>& values) {
        std::vector<T>().swap(values);
    }

    // "resname" followed by "resid", as the cages name their guests.
    static std::vector<std::string> guest_ids_of(const FrameRecord& frame) {
        std::vector<std::string> ids;
        ids.reserve(frame.guests.size());
        for (const GuestRecord& guest : frame.guests) ids.push_back(guest.resname + std::to_string(guest.resid));
        return ids;
    }

    // One int object per value below the bound of integers_ (every atom,
    // water, ring and guest index, ring size and valid-water count), shared
    // by every place the value appears: a
    // water's identifier recurs in each of its edges, rings and cages. Ints
    // are immutable, so sharing them cannot be seen, and it spares most of
    // the allocations of a large result.
    py::object integer(std::int32_t value) {
        if (value < 0 || static_cast<std::size_t>(value) >= integers_.size()) return own(PyLong_FromLong(value));
        py::object& shared = integers_[static_cast<std::size_t>(value)];
        if (!shared) shared = own(PyLong_FromLong(value));
        return shared;
    }

    py::object int_list(const std::vector<std::int32_t>& values) {
        py::object list = new_list(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) set_slot(list, k, integer(values[k]));
        return list;
    }

    py::object pair_tuple(const IndexPair& pair) {
        py::object tuple = own(PyTuple_New(2));
        PyTuple_SET_ITEM(tuple.ptr(), 0, integer(pair.first).release().ptr());
        PyTuple_SET_ITEM(tuple.ptr(), 1, integer(pair.second).release().ptr());
        return untracked(std::move(tuple));
    }

    // The graph's edges, remembered for the rings, whose edges are graph
    // edges: a ring refers to the same immutable tuple instead of a copy,
    // which would be most of the tuples of a large result. The lookup needs
    // the edges ordered by pair (as the graph gives them); otherwise every
    // ring edge gets a tuple of its own.
    py::object edge_list() {
        const std::vector<IndexPair>& edges = result_.edges;
        py::object list = new_list(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k) set_slot(list, k, pair_tuple(edges[k]));
        if (edges.empty() || edges.front().first < 0 || !std::is_sorted(edges.begin(), edges.end())) return list;
        // edges_from_[a] .. edges_from_[a + 1]: the edges whose first index is a.
        edges_from_.assign(static_cast<std::size_t>(edges.back().first) + 2, 0);
        for (const IndexPair& edge : edges) ++edges_from_[static_cast<std::size_t>(edge.first) + 1];
        for (std::size_t a = 1; a < edges_from_.size(); ++a) edges_from_[a] += edges_from_[a - 1];
        edge_list_ = list;
        return list;
    }

    // Position of a ring edge in the graph's edge list, or -1.
    std::int32_t graph_edge_of(const IndexPair& pair) const {
        const auto first = static_cast<std::size_t>(pair.first);
        if (pair.first >= 0 && first + 1 < edges_from_.size()) {
            for (std::size_t k = edges_from_[first]; k < edges_from_[first + 1]; ++k) {
                if (result_.edges[k].second == pair.second) return static_cast<std::int32_t>(k);
            }
        }
        return -1;
    }

    py::object ring_edge(const IndexPair& pair, std::int32_t graph_edge) {
        if (graph_edge < 0) return pair_tuple(pair);
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(edge_list_.ptr(), graph_edge));
    }

    void prefetch_integers(const std::vector<std::int32_t>& values) const {
        for (const std::int32_t value : values) {
            if (value < 0 || static_cast<std::size_t>(value) >= integers_.size()) continue;
            if (PyObject* const shared = integers_[static_cast<std::size_t>(value)].ptr()) {
                __builtin_prefetch(shared, 1);
            }
        }
    }

    // Sharing makes the objects a ring refers to scattered over the result:
    // each reference count that is raised is a cache miss. The objects of a
    // ring a few rings ahead are therefore fetched while this one is built.
    void prefetch_ring(const RingRecord& ring, const std::int32_t* graph_edges) const {
        prefetch_integers(ring.nodes);
        for (std::size_t k = 0; k < ring.edges.size(); ++k) {
            if (graph_edges[k] >= 0) __builtin_prefetch(PyList_GET_ITEM(edge_list_.ptr(), graph_edges[k]), 1);
        }
    }

    py::object ring_list() {
        const std::vector<RingRecord>& rings = rings_;
        // Where each ring edge lies in the graph's edge list, found first so
        // that the objects can be fetched ahead of their use.
        std::vector<std::size_t> first_edge(rings.size() + 1, 0);
        for (std::size_t k = 0; k < rings.size(); ++k) first_edge[k + 1] = first_edge[k] + rings[k].edges.size();
        std::vector<std::int32_t> graph_edges(first_edge.back());
        for (std::size_t k = 0; k < rings.size(); ++k) {
            for (std::size_t e = 0; e < rings[k].edges.size(); ++e) {
                graph_edges[first_edge[k] + e] = graph_edge_of(rings[k].edges[e]);
            }
        }
        constexpr std::size_t rings_ahead = 6;
        py::object list = new_list(rings.size());
        for (std::size_t k = 0; k < rings.size(); ++k) {
            if (k + rings_ahead < rings.size()) {
                prefetch_ring(rings[k + rings_ahead], graph_edges.data() + first_edge[k + rings_ahead]);
            }
            const RingRecord& ring = rings[k];
            py::object entry = own(PyDict_New());
            put(entry, keys_.index, integer(static_cast<std::int32_t>(k)));
            put(entry, keys_.size, integer(ring.size));
            put(entry, keys_.nodes, int_list(ring.nodes));
            py::object edges = new_list(ring.edges.size());
            for (std::size_t e = 0; e < ring.edges.size(); ++e) {
                set_slot(edges, e, ring_edge(ring.edges[e], graph_edges[first_edge[k] + e]));
            }
            put(entry, keys_.edges, edges);
            set_slot(list, k, std::move(entry));
        }
        return list;
    }

    py::object guest_id_list(const std::vector<std::int32_t>& guest_indices) {
        py::object list = new_list(guest_indices.size());
        for (std::size_t g = 0; g < guest_indices.size(); ++g) {
            set_slot(list, g, decode_text(guest_ids_.at(static_cast<std::size_t>(guest_indices[g]))));
        }
        return list;
    }

    py::object cage_list() {
        const std::vector<CageRecord>& cages = result_.cages;
        constexpr std::size_t cages_ahead = 2;
        py::object list = new_list(cages.size());
        for (std::size_t k = 0; k < cages.size(); ++k) {
            if (k + cages_ahead < cages.size()) {
                prefetch_integers(cages[k + cages_ahead].ring_indices);
                prefetch_integers(cages[k + cages_ahead].waters);
            }
            const CageRecord& cage = cages[k];
            py::object entry = own(PyDict_New());
            put(entry, keys_.object_id, decode_text(cage.object_id));
            const py::str cage_type = decode_text(cage.cage_type);
            put(entry, keys_.cage_type, cage_type);
            put(entry, keys_.type, cage_type);
            put(entry, keys_.ring_indices, int_list(cage.ring_indices));
            put(entry, keys_.waters, int_list(cage.waters));
            put(entry, keys_.center,
                untracked(own(Py_BuildValue("(ddd)", cage.center[0], cage.center[1], cage.center[2]))));
            put(entry, keys_.guest_indices, int_list(cage.guest_indices));
            put(entry, keys_.guest_ids, guest_id_list(cage.guest_indices));
            put(entry, keys_.isomer, cage.isomer.empty() ? py::object(py::none()) : decode_text(cage.isomer));
            set_slot(list, k, std::move(entry));
        }
        return list;
    }

    py::dict order_dict() {
        const F3F4Summary& summary = result_.f3f4;
        py::object per_water = new_list(summary.per_water.size());
        for (std::size_t k = 0; k < summary.per_water.size(); ++k) {
            const WaterOrderRecord& water = summary.per_water[k];
            py::object entry = own(PyDict_New());
            put(entry, keys_.water_index, integer(water.water_index));
            put(entry, keys_.oxygen, integer(water.oxygen));
            put(entry, keys_.f3, optional_float(water.f3));
            put(entry, keys_.f4, optional_float(water.f4));
            set_slot(per_water, k, std::move(entry));
        }
        py::dict f3f4;
        f3f4["per_water"] = per_water;
        f3f4["f3_mean"] = optional_float(summary.f3_mean);
        f3f4["f4_mean"] = optional_float(summary.f4_mean);
        f3f4["f3_valid"] = integer(summary.f3_valid);
        f3f4["f4_valid"] = integer(summary.f4_valid);
        return f3f4;
    }

    const AnalysisResult& result_;
    AnalysisResult* spent_ = nullptr;  // the same record, when its parts are freed as they are converted
    const std::vector<RingRecord>& rings_;
    std::size_t waters_;  // of the frame, for return_freed_memory
    std::vector<std::string> guest_ids_;
    std::vector<py::object> integers_;
    py::object order_;                     // the "f3f4" value once built
    py::object edge_list_;                 // the result's edge list, when ring edges are looked up in it
    std::vector<std::size_t> edges_from_;  // empty: no lookup
    const ResultKeys keys_;
};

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
    return ResultBuilder(result, frame).build();
}

py::dict build_result_releasing(AnalysisResult& result, const FrameRecord& frame) {
    const CollectorPause pause;
    ResultBuilder builder(result, frame);
    builder.release_as_converted(result);
    return builder.build();
}

py::dict build_result_from(const AnalysisResult& result, std::vector<std::string> guest_ids, std::size_t atoms,
                           std::size_t waters) {
    const CollectorPause pause;
    return ResultBuilder(result, std::move(guest_ids), atoms, waters).build();
}

}  // namespace zel_cpp
