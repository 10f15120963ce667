// The one place where native objects and errors cross into Python.
//
// Native objects travel as handle strings: "_", the 8 bytes of the address as
// 16 lowercase hex digits in memory (little-endian) order, then the type tag,
// e.g. "_c8b2a10000000000_p_VelImage". None stands for a null pointer, and so
// does the string "NULL". An object whose attribute `this` is a handle string
// converts like that string.
//
// Handles are checked: every object handed out is entered in the process's
// live-object table (binding/registry.h) and every handle taken is looked up
// there, so a released, forged or other-type handle raises TypeError
// "Type error. Expected <tag>: no live <type> at 0x<address>".
//
// Every wrapper looks alike: parse the tuple with a format ending in ":<name>",
// convert handle arguments left to right (each helper sets the Python error and
// returns false on failure), call the native operation inside Run (the
// objects' locks held, the interpreter lock released for long work), wrap.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "binding/registry.h"

namespace binding {

struct HandleType {
    const char* tag;              // "_p_VelImage"
    const char* typeText;         // "VelImage *", never shown to Python
    const char* const* accepted;  // own tag first, then equivalents; null-terminated
    registry::Kind kind;          // what a live object of this type is in the table
};

enum : int { HANDLE_RAISE = 1, HANDLE_DISOWN = 2 };

// _p_VelImage with its own tag only: the image type that vidreel, filmscan and
// pixelfile share (pixelcore's also takes _p_IplImage).
extern const HandleType kVelImageType;

// Decodes a handle string, without looking the address up. 0 on success, -1
// on failure. A null object (optional argument not given) leaves *pointer as
// it was. With HANDLE_RAISE a failure sets TypeError "Type error. Expected
// <tag>" ("Expected a pointer" when type is null).
int HandleToPointer(PyObject* object, void** pointer, const HandleType* type, int flags);

// A new reference: None for null, else the handle string.
PyObject* PointerToHandle(const void* pointer, const HandleType* type);

// A live object named by a handle argument; entry is null for a null handle.
struct HeldBase {
    registry::Ref entry;
    const HandleType* type = nullptr;
};
template <class T>
struct Held : HeldBase {
    T* get() const { return entry ? static_cast<T*>(entry->address) : nullptr; }
    T* operator->() const { return get(); }
    explicit operator bool() const { return entry != nullptr; }
};

// Raises the type error of `type` for the object at address: no live one there.
bool RaiseNotLive(const HandleType& type, const void* address);

// Decodes the handle and looks it up: a null handle gives an empty Held; an
// address that holds no live object of type's kind fails (with HANDLE_RAISE the
// type error is set).
bool LookUp(PyObject* object, HeldBase* out, const HandleType& type, int flags);

// Convert a handle argument of `type`; null (None, "NULL") is accepted.
template <class T>
bool ToObject(PyObject* object, Held<T>* out, const HandleType& type, int flags = HANDLE_RAISE) {
    return LookUp(object, out, type, flags);
}

// Raises the type error of `type` (used when a null record must be read).
bool RaiseTypeError(const HandleType& type);

// Convert a handle argument that must name a record: null raises the type error.
template <class T>
bool ToRecord(PyObject* object, Held<T>* out, const HandleType& type) {
    if (!ToObject(object, out, type)) return false;
    if (!*out) return RaiseTypeError(type);
    return true;
}

// Parses a tuple of one handle argument with format and converts it; the
// Record form refuses null with the type error.
template <class T>
bool ParseOneHandle(PyObject* args, const char* format, Held<T>* out, const HandleType& type) {
    PyObject* object;
    return PyArg_ParseTuple(args, format, &object) && ToObject(object, out, type);
}
template <class T>
bool ParseOneRecord(PyObject* args, const char* format, Held<T>* out, const HandleType& type) {
    PyObject* object;
    return PyArg_ParseTuple(args, format, &object) && ToRecord(object, out, type);
}

// Enters a new object in the table (owned by `owner` when given) and returns
// its handle. Null object: None. When the entry cannot be made, the object is
// released and MemoryError raised.
PyObject* NewHandle(void* object, const HandleType& type, registry::Release release,
                    const registry::Ref& owner = nullptr);

// The release of a plain record from malloc or calloc (ROI records, rectangles).
void FreeRecord(void* record, int flags);

// The dispose and delete functions: takes the object out of the table, its
// release to run with flags once no call uses it. A null handle does nothing;
// a handle of an object that belongs to a reader is refused with the type error.
// Drops held's reference; releases run without the interpreter lock.
bool ReleaseObject(HeldBase& held, int flags);

// How long the work of a call takes: Quick work (reading fields) keeps the
// interpreter lock unless it must wait for an object; Long work (decoding,
// files, pixel loops) runs with it released.
enum class Gil { Quick, Long };

// The objects' locks, taken in one fixed order (by address), each once.
class Locks {
public:
    void Add(const HeldBase& held);
    bool TryLock();  // all or none
    void Lock();
    void Unlock();
    const HeldBase* FirstDead() const;

private:
    std::mutex* mutexes_[4] = {};
    const HeldBase* held_[4] = {};
    int count_ = 0;
    int heldCount_ = 0;
};

// Runs work (which must not touch Python) with the objects locked. False with
// the type error set when one of them was released before its turn came.
template <class Work, class... Objects>
bool Run(Gil gil, Work&& work, const Objects&... objects) {
    static_assert(sizeof...(Objects) <= 4, "Locks holds four objects");
    Locks locks;
    (locks.Add(objects), ...);
    PyThreadState* saved = nullptr;
    if (gil == Gil::Long || !locks.TryLock()) {
        saved = PyEval_SaveThread();
        locks.Lock();
    }
    const HeldBase* dead = locks.FirstDead();
    if (!dead) work();
    locks.Unlock();
    if (saved) PyEval_RestoreThread(saved);
    if (dead) return RaiseNotLive(*dead->type, dead->entry->address);
    return true;
}

// A number as Python sees it: float for floating values, else int.
template <class Value>
PyObject* Number(Value value) {
    if constexpr (std::is_floating_point_v<Value>)
        return PyFloat_FromDouble(value);
    else
        return PyLong_FromLong(long(value));
}

// The wrapper of a call that takes one object and answers a number: parses the
// tuple (one handle), runs call(object) under the object's lock and wraps its
// answer. A null handle is answered with whenNull, or refused with the type
// error when there is none.
template <class T, class Call>
PyObject* AnswerOf(PyObject* args, const char* format, const HandleType& type, Gil gil,
                   Call call, std::optional<std::invoke_result_t<Call, T*>> whenNull = {}) {
    Held<T> object;
    std::invoke_result_t<Call, T*> answer{};
    if (!ParseOneHandle(args, format, &object, type)) return nullptr;
    if (!object) {
        if (!whenNull) return RaiseTypeError(type), nullptr;
        return Number(*whenNull);
    }
    if (!Run(gil, [&] { answer = call(object.get()); }, object)) return nullptr;
    return Number(answer);
}

// A reader's number-answering calls, the reader's handle type given once:
// answers(args, format, gil, call[, whenNull]) is AnswerOf on that type.
template <class T>
struct Answers {
    const HandleType& type;
    template <class Call>
    PyObject* operator()(PyObject* args, const char* format, Gil gil, Call call,
                         std::optional<std::invoke_result_t<Call, T*>> whenNull = {}) const {
        return AnswerOf<T>(args, format, type, gil, call, whenNull);
    }
};

// One Python function in three spellings from its name: BINDING_FUNCTION in the
// header declares the wrapper py_<name> and its docstring doc_<name>,
// BINDING_DOC defines the docstring beside the wrapper, and BINDING_METHOD is
// the function's row of the module's method table.
#define BINDING_FUNCTION(name)                       \
    PyObject* py_##name(PyObject* self, PyObject* args); \
    extern const char doc_##name[]
#define BINDING_DOC(name, text)      \
    extern const char doc_##name[]; \
    const char doc_##name[] = PyDoc_STR(text)
#define BINDING_METHOD(name) {#name, binding::Cleared<py_##name>, METH_VARARGS, doc_##name}

// Integer constants of a module, ended by {nullptr, 0}.
struct Constant {
    const char* name;
    long value;
};
#define BINDING_INT_CONSTANT(name) {#name, long(name)}
#define BINDING_END_OF_CONSTANTS {nullptr, 0}

// False with the Python error set when a constant cannot be made or stored.
bool InstallConstants(PyObject* dict, const Constant* table);

// Creates the module from def and installs constants (table may be null); null
// with the error set when either fails, so the import fails with it.
PyObject* CreateModule(PyModuleDef* def, const Constant* table);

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

inline PyObject* Int(long v) { return PyLong_FromLong(v); }
inline PyObject* Float(double v) { return PyFloat_FromDouble(v); }

// One getter per field: py_<Record>_<field>_get takes one record handle of
// recordType, copies the field under the object's lock and returns wrap(field).
#define BINDING_FIELD_GETTER(Record, recordType, field, wrap)                            \
    PyObject* py_##Record##_##field##_get(PyObject*, PyObject* args) {                  \
        binding::Held<Record> record;                                                   \
        if (!binding::ParseOneRecord(args, "O:" #Record "_" #field "_get", &record,       \
                                     recordType))                                       \
            return nullptr;                                                             \
        std::remove_reference_t<decltype(record->field)> value{};                         \
        if (!binding::Run(                                                              \
                binding::Gil::Quick,                                                    \
                [&] { std::memcpy(&value, &record->field, sizeof value); }, record))    \
            return nullptr;                                                             \
        return wrap(value);                                                             \
    }

}  // namespace binding
