// option_table(): the analysis options as parse_options reads them, one
// record per key, for the checks and documents of the zelcore package.
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "module/native/bindings.hpp"
#include "module/option_table.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

// An infinite limit of either sign means unbounded and is shown as None; a finite one becomes a
// Python float.
py::object bound(double value) { return std::isinf(value) ? py::object(py::none()) : py::object(py::float_(value)); }

// Splits at each bar: for "a|bc" the first pass takes "a" and moves start to 2, the second finds
// no bar, takes "bc" and moves start to 5, past the end. An empty text gives an empty tuple.
py::tuple choices_of(std::string_view text) {
    py::list choices;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further bar find returns npos, the largest size_t, so min falls back to the
        // end of the text.
        const std::size_t bar = std::min(text.find('|', start), text.size());
        choices.append(py::str(std::string(text.substr(start, bar - start))));
        start = bar + 1;
    }
    return py::tuple(choices);
}

py::tuple option_records(const py::object& record_type) {
    // Defaults are read from a freshly constructed record, so the table follows its initialisers
    // and holds no second copy of them.
    const AnalysisOptions defaults;
    py::list records;
    for (const OptionSpec& spec : option_table) {
        // spec.field is a variant of member pointers; visit picks the one in use, and py::cast
        // converts the member by its own type.
        const py::object value = std::visit([&](auto member) { return py::cast(defaults.*member); }, spec.field);
        // The kind is found by the variant's index, so option_kind_names must list its names in
        // the order of the variant's alternatives.
        records.append(record_type(
            py::arg("key") = std::string(spec.key), py::arg("kind") = std::string(option_kind_names[spec.field.index()]),
            py::arg("default") = value, py::arg("doc") = std::string(spec.doc), py::arg("minimum") = bound(spec.minimum),
            py::arg("maximum") = bound(spec.maximum), py::arg("minimum_included") = spec.minimum_included,
            py::arg("choices") = choices_of(spec.choices),
            py::arg("replaces") = spec.replaces.empty() ? py::object(py::none())
                                                          : py::object(py::str(std::string(spec.replaces)))));
    }
    return py::tuple(records);
}

}  // namespace

void register_option_table(py::module_& module) {
    // Giving namedtuple this module's name lets pickle find the class again as OptionRecord, the
    // attribute set below.
    const py::object record_type = py::module_::import("collections").attr("namedtuple")(
        "OptionRecord",
        py::make_tuple("key", "kind", "default", "doc", "minimum", "maximum", "minimum_included", "choices",
                       "replaces"),
        py::arg("module") = module.attr("__name__"));
    record_type.attr("__doc__") =
        "One analysis option: key; kind (boolean, integer, number, string, integer list, string list); the "
        "core's default; a one-line doc; the values the core accepts: numbers from minimum to maximum (None: "
        "unbounded; the minimum itself only when minimum_included; a bounded number must be finite), texts among "
        "choices (empty: any); replaces: the key this one wins over when both are given.";
    module.attr("OptionRecord") = record_type;
    module.def(
        "option_table", [record_type] { return option_records(record_type); },
        "The analysis options in the order the core reads them, one OptionRecord per key.");
}

}  // namespace zel_cpp
