// The extension module zelcore._structure: per-molecule structure analyses
// (CHILL+ labels, Steinhardt order parameters, labelled clusters, the
// mutually coordinated guest order parameter) on the same frames as analyze.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/driver.hpp"
#include "core/version.hpp"
#include "module/conversions.hpp"
#include "structure/chillplus.hpp"
#include "structure/clusters.hpp"
#include "structure/harmonics.hpp"
#include "structure/mcg.hpp"
#include "structure/neighbors.hpp"
#include "structure/steinhardt.hpp"

namespace py = pybind11;

namespace {

template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

py::array_t<std::int32_t> to_pair_array(const std::vector<zel_cpp::IndexPair>& pairs) {
    py::array_t<std::int32_t> array({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}});
    auto view = array.mutable_unchecked<2>();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        view(static_cast<py::ssize_t>(k), 0) = pairs[k].first;
        view(static_cast<py::ssize_t>(k), 1) = pairs[k].second;
    }
    return array;
}

py::array_t<double> to_matrix(const std::vector<double>& values, std::size_t rows, std::size_t columns) {
    py::array_t<double> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    return array;
}

std::int32_t checked_threads(std::int32_t threads) {
    if (threads < 1) throw std::invalid_argument("threads must be a positive integer");
    return threads;
}

zel_cpp::FrameRecord checked_frame(const py::dict& frame) {
    zel_cpp::FrameRecord record = zel_cpp::parse_any_frame(frame);
    zel_cpp::validate_frame(record);
    return record;
}

py::dict chillplus(const py::dict& frame, const std::string& rules, double cutoff, std::int32_t threads) {
    const zel_cpp::FrameRecord record = checked_frame(frame);
    const zel_cpp::ChillRules chosen = zel_cpp::chill_rules_named(rules);
    if (!std::isfinite(cutoff) || cutoff <= 0.0) throw std::invalid_argument("cutoff must be positive and finite");
    checked_threads(threads);
    zel_cpp::ChillPlusRecord result;
    {
        py::gil_scoped_release release;
        result = zel_cpp::compute_chillplus(record, chosen, cutoff, threads);
    }
    py::dict out;
    out["labels"] = to_array(result.labels);
    out["neighbours"] = to_array(result.neighbors);
    out["staggered"] = to_array(result.staggered);
    out["eclipsed"] = to_array(result.eclipsed);
    return out;
}

py::dict steinhardt(const py::dict& frame, const std::vector<std::int32_t>& ls, std::int32_t neighbours,
                    std::optional<double> cutoff, bool average, std::int32_t threads) {
    const zel_cpp::FrameRecord record = checked_frame(frame);
    checked_threads(threads);
    if (ls.empty()) throw std::invalid_argument("ls must name at least one degree l");
    for (const std::int32_t l : ls) {
        if (l < 0 || l > zel_cpp::max_harmonic_degree) {
            throw std::invalid_argument("each l must be between 0 and " + std::to_string(zel_cpp::max_harmonic_degree));
        }
    }
    if (cutoff && (!std::isfinite(*cutoff) || *cutoff <= 0.0)) {
        throw std::invalid_argument("cutoff must be positive and finite");
    }
    if (!cutoff && neighbours < 1) throw std::invalid_argument("neighbours must be a positive integer");
    zel_cpp::NeighborList list;
    zel_cpp::SteinhardtRecord result;
    {
        py::gil_scoped_release release;
        list = cutoff ? zel_cpp::neighbors_within(record, *cutoff, threads)
                      : zel_cpp::nearest_neighbors(record, neighbours, threads);
        result = zel_cpp::compute_steinhardt(list, ls, average, threads);
    }
    const std::size_t waters = list.size();
    std::vector<zel_cpp::IndexPair> pairs;
    pairs.reserve(list.indices.size());
    std::vector<std::int32_t> counts(waters);
    std::vector<double> distances(list.squared.size());
    for (std::size_t i = 0; i < waters; ++i) {
        counts[i] = static_cast<std::int32_t>(list.count(i));
        for (const std::int32_t j : list.neighbors_of(i)) pairs.emplace_back(static_cast<std::int32_t>(i), j);
    }
    for (std::size_t k = 0; k < distances.size(); ++k) distances[k] = std::sqrt(list.squared[k]);
    py::dict out;
    out["l"] = to_array(ls);
    out["q"] = to_matrix(result.q, waters, ls.size());
    if (average) {
        out["qbar"] = to_matrix(result.qbar, waters, ls.size());
    } else {
        out["qbar"] = py::none();
    }
    out["neighbour_counts"] = to_array(counts);
    out["pairs"] = to_pair_array(pairs);
    out["distances"] = to_array(distances);
    return out;
}

std::vector<zel_cpp::IndexPair> read_edges(const py::handle& edges) {
    const auto array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(edges);
    if (!array || (array.ndim() != 2 && array.size() != 0) || (array.ndim() == 2 && array.shape(1) != 2)) {
        throw std::invalid_argument("edges must be an (E, 2) array of water oxygen indices");
    }
    std::vector<zel_cpp::IndexPair> pairs;
    if (array.size() == 0) return pairs;
    const auto view = array.unchecked<2>();
    pairs.reserve(static_cast<std::size_t>(array.shape(0)));
    for (py::ssize_t k = 0; k < array.shape(0); ++k) {
        const std::int64_t a = view(k, 0);
        const std::int64_t b = view(k, 1);
        if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) {
            throw std::invalid_argument("edge " + std::to_string(a < INT32_MIN || a > INT32_MAX ? a : b) +
                                        " is not the oxygen of a water");
        }
        pairs.emplace_back(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    }
    return pairs;
}

py::dict structure_clusters(const py::dict& frame, const py::handle& labels, const py::handle& edges,
                            std::int32_t threads) {
    const zel_cpp::FrameRecord record = checked_frame(frame);
    checked_threads(threads);
    const auto label_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(labels);
    if (!label_array || label_array.ndim() != 1 ||
        static_cast<std::size_t>(label_array.shape(0)) != record.waters.size()) {
        throw std::invalid_argument("labels must hold one class code per water");
    }
    std::vector<bool> hydrate(record.waters.size()), ice(record.waters.size());
    const auto view = label_array.unchecked<1>();
    for (std::size_t w = 0; w < record.waters.size(); ++w) {
        const std::int64_t code = view(static_cast<py::ssize_t>(w));
        if (code < 0 || code > 5) throw std::invalid_argument("labels must be class codes between 0 and 5");
        hydrate[w] = code == 4 || code == 5;
        ice[w] = code >= 1 && code <= 3;
    }
    std::optional<std::vector<zel_cpp::IndexPair>> given;
    if (!edges.is_none()) given = read_edges(edges);
    zel_cpp::ClusterRecord hydrate_clusters, ice_clusters;
    {
        py::gil_scoped_release release;
        const std::vector<zel_cpp::IndexPair> bonds = zel_cpp::water_bonds(record, given ? &*given : nullptr, threads);
        hydrate_clusters = zel_cpp::rank_clusters(hydrate, bonds);
        ice_clusters = zel_cpp::rank_clusters(ice, bonds);
    }
    py::dict out;
    out["hydrate_cluster"] = to_array(hydrate_clusters.rank_of);
    out["ice_cluster"] = to_array(ice_clusters.rank_of);
    out["largest_hydrate"] = hydrate_clusters.sizes.empty() ? 0 : hydrate_clusters.sizes.front();
    out["largest_ice"] = ice_clusters.sizes.empty() ? 0 : ice_clusters.sizes.front();
    out["hydrate_sizes"] = to_array(hydrate_clusters.sizes);
    out["ice_sizes"] = to_array(ice_clusters.sizes);
    return out;
}

py::dict mcg(const py::dict& frame, double guest_distance, double water_distance, double cone_degrees,
             std::int32_t min_waters, std::int32_t threads) {
    const zel_cpp::FrameRecord record = checked_frame(frame);
    const zel_cpp::McgOptions options{.guest_distance = guest_distance,
                                      .water_distance = water_distance,
                                      .cone_degrees = cone_degrees,
                                      .min_waters = min_waters,
                                      .threads = threads};
    zel_cpp::McgRecord result;
    {
        py::gil_scoped_release release;
        result = zel_cpp::compute_mcg(record, options);
    }
    py::dict out;
    out["links"] = to_array(result.links);
    out["pairs"] = to_pair_array(result.pairs);
    out["shared_waters"] = to_array(result.shared_waters);
    out["mcg1_cluster"] = to_array(result.mcg1.rank_of);
    out["mcg3_cluster"] = to_array(result.mcg3.rank_of);
    out["largest_mcg1"] = result.mcg1.sizes.empty() ? 0 : result.mcg1.sizes.front();
    out["largest_mcg3"] = result.mcg3.sizes.empty() ? 0 : result.mcg3.sizes.front();
    return out;
}

}  // namespace

PYBIND11_MODULE(_structure, module) {
    module.doc() = "Per-molecule structure analyses: CHILL+, Steinhardt q_l and qbar_l, clusters, MCG.";
    py::register_local_exception_translator(&zel_cpp::translate_invalid_argument);
    module.def("core_version", [] { return std::string(zel_cpp::core_version_text); });
    module.def("chillplus", &chillplus, py::arg("frame"), py::kw_only(), py::arg("rules") = "published",
               py::arg("cutoff") = 0.35, py::arg("threads") = 1,
               "CHILL+ class code of every water (GIL released).");
    module.def("steinhardt", &steinhardt, py::arg("frame"), py::kw_only(),
               py::arg("ls") = std::vector<std::int32_t>{3, 4, 6, 12}, py::arg("neighbours") = 4,
               py::arg("cutoff") = py::none(), py::arg("average") = true, py::arg("threads") = 1,
               "Steinhardt q_l and averaged qbar_l of every water (GIL released).");
    module.def("structure_clusters", &structure_clusters, py::arg("frame"), py::arg("labels"), py::kw_only(),
               py::arg("edges") = py::none(), py::arg("threads") = 1,
               "Clusters of hydrate-like and ice-like waters over the water graph (GIL released).");
    module.def("mcg", &mcg, py::arg("frame"), py::kw_only(), py::arg("guest_distance") = 0.90,
               py::arg("water_distance") = 0.60, py::arg("cone_degrees") = 45.0, py::arg("min_waters") = 5,
               py::arg("threads") = 1, "Mutually coordinated guests and their clusters (GIL released).");
}
