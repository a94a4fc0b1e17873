#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "module/conversions.hpp"
#include "module/option_table.hpp"
#include "module/value_readers.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

// A missing key or None means the default.
bool given(const py::dict& options, const char* key) {
    return options.contains(key) && !options[key].is_none();
}

double option_double(const py::dict& options, const char* key, double fallback) {
    return given(options, key) ? read_double(options[key]) : fallback;
}

std::int32_t option_int(const py::dict& options, const char* key, std::int32_t fallback) {
    return given(options, key) ? read_int32(options[key]) : fallback;
}

bool option_bool(const py::dict& options, const char* key, bool fallback) {
    return given(options, key) ? read_bool(options[key]) : fallback;
}

std::string option_string(const py::dict& options, const char* key, const std::string& fallback) {
    return given(options, key) ? read_text(options[key]) : fallback;
}

std::vector<std::int32_t> option_int_list(const py::dict& options, const char* key,
                                          const std::vector<std::int32_t>& fallback) {
    return given(options, key) ? read_int_list(options[key]) : fallback;
}

// A str is split at commas (pieces kept as written, empty pieces dropped);
// any other value is read as a list of texts.
std::vector<std::string> option_string_list(const py::dict& options, const char* key,
                                            const std::vector<std::string>& fallback) {
    if (!given(options, key)) return fallback;
    const py::object value = options[key];
    if (!PyUnicode_Check(value.ptr())) return read_text_list(value);
    const std::string text = read_text(value);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

// The keys in the table's order, each read by the reader of its kind; a key
// another one replaces is not read when that one is given.
AnalysisOptions parse_options(const py::dict& options) {
    AnalysisOptions parsed;
    std::string_view replaced;
    for (const OptionSpec& spec : option_table) {
        if (spec.key == replaced) continue;
        const std::string key(spec.key);
        if (!spec.replaces.empty() && given(options, key.c_str())) replaced = spec.replaces;
        std::visit(
            [&](auto member) {
                auto& value = parsed.*member;
                using Value = std::remove_reference_t<decltype(value)>;
                const char* name = key.c_str();
                if constexpr (std::is_same_v<Value, bool>) value = option_bool(options, name, value);
                else if constexpr (std::is_same_v<Value, std::int32_t>) value = option_int(options, name, value);
                else if constexpr (std::is_same_v<Value, double>) value = option_double(options, name, value);
                else if constexpr (std::is_same_v<Value, std::string>) value = option_string(options, name, value);
                else if constexpr (std::is_same_v<Value, std::vector<std::int32_t>>) {
                    value = option_int_list(options, name, value);
                } else {
                    static_assert(std::is_same_v<Value, std::vector<std::string>>);
                    value = option_string_list(options, name, value);
                }
            },
            spec.field);
    }
    return parsed;
}

}  // namespace zel_cpp
