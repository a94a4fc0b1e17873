#include "module/value_readers.hpp"

#include <cstring>
#include <limits>

namespace py = pybind11;

namespace zel_cpp {

namespace {

bool has_type_name(py::handle value, std::initializer_list<const char*> names) {
    if (PyType_Check(value.ptr())) return false;
    const char* type_name = Py_TYPE(value.ptr())->tp_name;
    for (const char* name : names) {
        if (std::strcmp(type_name, name) == 0) return true;
    }
    return false;
}

// The container kinds accepted wherever a list is expected.
bool is_list_like(py::handle value) {
    PyObject* object = value.ptr();
    if (PySequence_Check(object) != 0) {
        return !PyUnicode_Check(object) && !PyBytes_Check(object);
    }
    return PyGen_Check(object) != 0 || PyAnySet_Check(object) != 0 ||
           has_type_name(value, {"dict_keys", "dict_values", "dict_items", "map", "zip"});
}

template <typename Element, typename Reader>
std::vector<Element> read_list(py::handle value, const char* cpp_type, Reader read_element) {
    if (!is_list_like(value)) throw_cast_error(value, cpp_type);
    std::vector<Element> elements;
    if (PyList_CheckExact(value.ptr())) {
        elements.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value.ptr())));
        for_each_list_item(value, [&](py::handle element) { elements.push_back(read_element(element)); });
        return elements;
    }
    if (PySequence_Check(value.ptr()) != 0) {
        const Py_ssize_t length = PySequence_Size(value.ptr());
        if (length > 0) elements.reserve(static_cast<std::size_t>(length));
        else PyErr_Clear();
    }
    for (py::handle element : py::reinterpret_borrow<py::iterable>(value)) {
        elements.push_back(read_element(element));
    }
    return elements;
}

}  // namespace

void throw_cast_error(py::handle value, const char* cpp_type) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(value)).cast<std::string>() + " to C++ type '" + cpp_type +
                         "'");
}

std::int32_t read_int32(py::handle value) {
    PyObject* object = value.ptr();
    if (PyLong_CheckExact(object)) {
        // The common case, without the detour through the index protocol.
        int overflow = 0;
        const long long wide = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && wide >= std::numeric_limits<std::int32_t>::min() &&
            wide <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(wide);
        }
        throw_cast_error(value, "int");
    }
    if (PyFloat_Check(object)) throw_cast_error(value, "int");
    py::object integer;
    if (PyIndex_Check(object)) {
        integer = py::reinterpret_steal<py::object>(PyNumber_Index(object));
    } else if (has_type_name(value, {"numpy.bool", "numpy.bool_"})) {
        integer = py::reinterpret_steal<py::object>(PyNumber_Long(object));
    }
    if (!integer) {
        PyErr_Clear();
        throw_cast_error(value, "int");
    }
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow != 0 || (wide == -1 && PyErr_Occurred() != nullptr) ||
        wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Clear();
        throw_cast_error(value, "int");
    }
    return static_cast<std::int32_t>(wide);
}

double read_double(py::handle value) { return py::cast<double>(value); }

bool read_bool(py::handle value) { return py::cast<bool>(value); }

std::string read_text(py::handle value) { return py::cast<std::string>(value); }

std::vector<std::int32_t> read_int_list(py::handle value) {
    return read_list<std::int32_t>(value, "list[int]", read_int32);
}

std::vector<std::string> read_text_list(py::handle value) {
    return read_list<std::string>(value, "list[str]", read_text);
}

}  // namespace zel_cpp
