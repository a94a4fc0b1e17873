// Cage clusters from a result's ragged cage arrays: the union of cages over
// shared faces, as component labels ranked by size.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/cage_clusters.hpp"
#include "module/native/bindings.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The span borrows the array's buffer and copies nothing, so the array must outlive it. IndexArray
// guarantees contiguous int64 values, which lets shape(0) items be read straight from data().
std::span<const std::int64_t> flat_span(const IndexArray& array, const char* name) {
    if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be one-dimensional");
    return {array.data(), static_cast<std::size_t>(array.shape(0))};
}

py::array_t<std::int64_t> to_array(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(values.size()));
    // The data() of an empty vector may be null, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(std::int64_t));
    return array;
}

py::tuple cage_clusters_binding(const IndexArray& ring_offsets, const IndexArray& ring_indices, std::int64_t ring_count,
                                const IndexArray& water_offsets, const IndexArray& water_positions,
                                std::int64_t water_count) {
    // This has to precede the casts to size_t below, where -1 would turn into a huge count instead
    // of an error.
    if (ring_count < 0 || water_count < 0) throw std::invalid_argument("ring_count and water_count must not be negative");
    // The spans point into the argument arrays, which the caller's references keep alive until
    // cage_clusters returns. Its labels are vectors of their own, so to_array can copy them
    // afterwards.
    const CageClusterLabels labels = cage_clusters(
        flat_span(ring_offsets, "ring_offsets"), flat_span(ring_indices, "ring_indices"),
        static_cast<std::size_t>(ring_count), flat_span(water_offsets, "water_offsets"),
        flat_span(water_positions, "water_positions"), static_cast<std::size_t>(water_count));
    return py::make_tuple(to_array(labels.cage_cluster), to_array(labels.cluster_cages),
                          to_array(labels.cluster_waters), to_array(labels.water_cluster));
}

}  // namespace

void register_clusters(py::module_& module) {
    // The argument names follow the parameter order of cage_clusters_binding. As both
    // offsets/values pairs have the same types, swapping two names would still compile.
    module.def("cage_clusters", &cage_clusters_binding, py::arg("ring_offsets"), py::arg("ring_indices"),
               py::arg("ring_count"), py::arg("water_offsets"), py::arg("water_positions"), py::arg("water_count"),
               "Cage clusters (cages joined by a shared ring index): (cage_cluster, cluster_cages, cluster_waters, "
               "water_cluster), int64 arrays. Cluster 0 has the most cages, then the most distinct waters, then "
               "the earliest cage; water_cluster is the smallest cluster holding each water position, or -1.");
}

}  // namespace zel_cpp
