// Conversions of names and integers between Python values and the bytes
// and 32-bit numbers of the wire, with errors that name the bad value.
#include "binding.h"

namespace tzlpy {
namespace {

std::string TypeName(const py::handle& value) { return py::type::of(value).attr("__name__").cast<std::string>(); }

}  // namespace

py::str NameToPython(const char* bytes, std::size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes, static_cast<py::ssize_t>(size), "surrogateescape");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str NameToPython(const std::string& bytes) { return NameToPython(bytes.data(), bytes.size()); }

std::string NameFromPython(const py::handle& value, const std::string& what) {
    if (!py::isinstance<py::str>(value))
        throw py::type_error(what + " must be str, not " + TypeName(value));
    PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (!encoded) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    return bytes;
}

// Anything with __index__ is an int here (numpy's integers too); a float is not.
long long IntInRange(const py::handle& value, const std::string& what, long long low, long long high) {
    if (!PyIndex_Check(value.ptr()))
        throw py::type_error(what + " must be int, not " + TypeName(value));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || result < low || result > high)
        throw py::value_error(what + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
                              ", not " + py::repr(number).cast<std::string>());
    return result;
}

}  // namespace tzlpy
