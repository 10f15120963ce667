// The one place where native objects and errors cross into Python.
//
// Native objects travel as handle strings: "_", the 8 bytes of the address as
// 16 lowercase hex digits in memory (little-endian) order, then the type tag,
// e.g. "_c8b2a10000000000_p_VelImage". None stands for a null pointer, and so
// does the string "NULL". An object whose attribute `this` is a handle string
// converts like that string.
//
// Every wrapper looks alike: parse the tuple with a format ending in
// ":<name>", convert handle arguments left to right with the helpers below
// (each sets the Python error and returns false on failure), call, wrap.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

namespace binding {

struct HandleType {
    const char* tag;              // "_p_VelImage"
    const char* typeText;         // "VelImage *", never shown to Python
    const char* const* accepted;  // own tag first, then equivalents; null-terminated
};

enum : int { HANDLE_RAISE = 1, HANDLE_DISOWN = 2 };

// _p_VelImage with its own tag only: the image type that vidreel, filmscan and
// pixelfile share (pixelcore's also takes _p_IplImage).
extern const HandleType kVelImageType;

// 0 on success, -1 on failure. A null object (optional argument not given)
// leaves *pointer as it was. With HANDLE_RAISE a failure sets TypeError
// "Type error. Expected <tag>" ("Expected a pointer" when type is null).
int HandleToPointer(PyObject* object, void** pointer, const HandleType* type, int flags);

// A new reference: None for null, else the handle string.
PyObject* PointerToHandle(const void* pointer, const HandleType* type, int own = 0);

struct Constant {
    int kind;          // 1 integer, 2 floating, 3 text, 4 pointer, 5 packed; 0 ends
    const char* name;
    long lvalue;
    double dvalue;
    const void* pvalue;
    const HandleType* type;
};

// Table rows: an integer constant under its own C name, and the end of a table.
#define BINDING_INT_CONSTANT(name) {1, #name, long(name), 0.0, nullptr, nullptr}
#define BINDING_END_OF_CONSTANTS {0, nullptr, 0, 0.0, nullptr, nullptr}

void InstallConstants(PyObject* dict, const Constant* table);

// Creates the module from def and installs constants (table may be null).
PyObject* CreateModule(PyModuleDef* def, const Constant* table);

// Convert a handle argument of `type`; null (None, "NULL") is accepted.
template <class T>
bool ToPointer(PyObject* object, T** out, const HandleType& type, int flags = HANDLE_RAISE) {
    void* p = nullptr;
    if (HandleToPointer(object, &p, &type, flags) != 0) return false;
    *out = static_cast<T*>(p);
    return true;
}

// Raises the type error of `type` (used when a null record must be read).
bool RaiseTypeError(const HandleType& type);

// Convert a handle argument that must name a record: null raises the type error.
template <class T>
bool ToRecord(PyObject* object, T** out, const HandleType& type) {
    if (!ToPointer(object, out, type)) return false;
    if (*out == nullptr) return RaiseTypeError(type);
    return true;
}

// Parses a tuple of one handle argument with format and converts it; the
// Record form refuses null with the type error.
template <class T>
bool ParseOneHandle(PyObject* args, const char* format, T** out, const HandleType& type) {
    PyObject* object;
    *out = nullptr;
    return PyArg_ParseTuple(args, format, &object) && ToPointer(object, out, type);
}
template <class T>
bool ParseOneRecord(PyObject* args, const char* format, T** out, const HandleType& type) {
    PyObject* object;
    return PyArg_ParseTuple(args, format, &object) && ToRecord(object, out, type);
}

// The interpreter's integer conversion of an object (None, str, float raise
// TypeError); false with the error set when it fails or overflows a C long.
bool ToLong(PyObject* object, long* out);

// O& converter for file names: str, bytes or os.PathLike through the file-system
// encoding; embedded NUL raises ValueError. Holds the bytes object; use
// PathArg::c_str() after parsing. The destructor drops the reference.
struct PathArg {
    PyObject* bytes = nullptr;
    ~PathArg() { Py_XDECREF(bytes); }
    const char* c_str() const { return PyBytes_AS_STRING(bytes); }
};
int ConvertPath(PyObject* object, void* pathArg);  // for "O&"

inline PyObject* None() { Py_RETURN_NONE; }
inline PyObject* Int(long v) { return PyLong_FromLong(v); }
inline PyObject* Float(double v) { return PyFloat_FromDouble(v); }

}  // namespace binding
