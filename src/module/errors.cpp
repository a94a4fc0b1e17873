#include <cstring>
#include <stdexcept>

#include "module/conversions.hpp"

namespace zel_cpp {

// Messages may quote a caller's text verbatim ("unsupported cage type: "
// followed by the entry), and a bytes entry need not be UTF-8. The stock
// translation would then lose the message (a bare ValueError); undecodable
// bytes are shown as \xNN escapes instead.
void translate_invalid_argument(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::invalid_argument& invalid) {
        const char* text = invalid.what();
        PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                                 "backslashreplace");
        if (message == nullptr) return;  // MemoryError is already set
        PyErr_SetObject(PyExc_ValueError, message);
        Py_DECREF(message);
    }
}

}  // namespace zel_cpp
