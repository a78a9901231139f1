// The extension module tirzel._tirzel; the package tirzel re-exports it.
#include "binding.h"

#include <cerrno>
#include <new>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace tzlpy {
namespace {

// Owned for the life of the process: no reference is dropped after the interpreter ends.
py::handle gRequestError, gClosedError;

}  // namespace

// error_already_set takes over the Python error pending at that moment, so the error must be set
// before the throw, with the GIL held. The other helpers here follow the same order.
[[noreturn]] void ThrowClosed(const char* what) {
    PyErr_SetString(gClosedError.ptr(), what);
    throw py::error_already_set();
}

[[noreturn]] void ThrowRequestError(const std::string& message) {
    PyErr_SetString(gRequestError.ptr(), message.c_str());
    throw py::error_already_set();
}

// The pair becomes the constructor arguments, so Python fills in errno and picks the matching
// subclass: ECONNREFUSED, for example, arrives as ConnectionRefusedError.
[[noreturn]] void ThrowOSError(int errnoValue, const std::string& message) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(errnoValue, message).ptr());
    throw py::error_already_set();
}

// Must run on the thread where the call failed, before another library call can replace the error
// details. The tests go from specific to general: memory, bad argument or unknown host,
// permission, then OSError for the rest.
[[noreturn]] void ThrowLastError(int result, const std::string& context) {
    std::string message = context + tzl_last_error_text();
    int number = tzl_last_error_number();
    if (result == TZL_E_NO_MEMORY) throw std::bad_alloc();
    if (result == TZL_E_ARGUMENT || number == EAI_NONAME) throw py::value_error(message);
    if (result == TZL_E_PERMISSION || number == EACCES || number == EPERM) {
        // A refusal reported without a system number still gets an errno: 0 is replaced by EACCES.
        PyErr_SetObject(PyExc_PermissionError, py::make_tuple(number ? number : EACCES, message).ptr());
        throw py::error_already_set();
    }
    ThrowOSError(number, message);
}

// With a message alone the exception's errno is None, unlike the permission error raised in
// ThrowLastError.
[[noreturn]] void ThrowPermission(const std::string& message) {
    PyErr_SetString(PyExc_PermissionError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void ThrowTimeout(const std::string& message) {
    PyErr_SetString(PyExc_TimeoutError, message.c_str());
    throw py::error_already_set();
}

}  // namespace tzlpy

PYBIND11_MODULE(_tirzel, m) {
    using namespace tzlpy;
    m.doc() = "TirzelLib for Python: the compiled part of the package tirzel.";
    // The temporary exception object drops its reference at the end of the statement, and a
    // py::handle holds none of its own; inc_ref() supplies the one that keeps the global valid.
    gRequestError = py::exception<void>(m, "RequestError", PyExc_Exception).inc_ref();
    gRequestError.attr("__doc__") = "The server did not recognise a request, or another reply ended the wait.";
    gClosedError = py::exception<void>(m, "ClosedError", PyExc_RuntimeError).inc_ref();
    gClosedError.attr("__doc__") = "The client or server was used after close().";
    for (const char* name : {"RequestError", "ClosedError"}) m.attr(name).attr("__module__") = "tirzel";
    InstallTraceSink();
    // The first call, so the types are built during import and later callers find them ready.
    TupleTypes& tuples = Tuples();
    m.attr("RigidBody") = tuples.rigidBody;
    m.attr("Model") = tuples.model;
    m.attr("Host") = tuples.host;
    m.attr("Stats") = tuples.stats;
    BindFrame(m);
    BindClient(m);
    BindServer(m);
    BindPcap(m);
    // Closing needs a working interpreter, since a server's Close() releases the GIL and drains
    // traces; atexit handlers run early enough for that.
    m.def("_close_all", [] {
        CloseAllClients();
        CloseAllServers();
    }, "Closes every client and server still open (registered with atexit).");
    m.def("_drain_traces", &DrainTraces, "Hands queued library traces to the 'tirzel' logger now.");
    unsigned char version[4];
    TirzelHelper::TirzelVersion(version);
    // pybind11 turns unsigned char into a Python int, whereas plain char would give a
    // one-character str.
    m.attr("library_version") = py::make_tuple(version[0], version[1], version[2], version[3]);
}
