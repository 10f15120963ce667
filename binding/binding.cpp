// Handle strings, handle conversion and constant installation.
#include "binding/binding.h"

#include <cstring>
#include <functional>

namespace binding {

namespace {
// TagAccepted walks this list until the null, so the null must stay last.
const char* const kVelImageTags[] = {"_p_VelImage", nullptr};
}  // namespace

const HandleType kVelImageType = {"_p_VelImage", "VelImage *", kVelImageTags,
                                  registry::Kind::Image};

namespace {

constexpr int kAddressDigits = 2 * sizeof(void*);
const char kHexDigits[] = "0123456789abcdef";

// Only lowercase digits count, as PointerToHandle writes them; 'A' gives -1 and makes the handle
// malformed.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool TagAccepted(const HandleType& type, const char* tag) {
    for (const char* const* t = type.accepted; *t; ++t)
        if (std::strcmp(*t, tag) == 0) return true;
    return false;
}

// Decodes "_<16 hex digits><tag>"; false when the address part is malformed or
// the tag is not accepted.
bool DecodeHandle(const char* text, Py_ssize_t length, void** pointer, const HandleType* type) {
    // With 8-byte pointers this asks for 17 characters, which keeps the digit loop below inside
    // the text.
    if (length < 1 + kAddressDigits) return false;
    unsigned char bytes[sizeof(void*)];
    for (int i = 0; i < int(sizeof(void*)); ++i) {
        const int hi = HexValue(text[1 + 2 * i]);
        const int lo = HexValue(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        // The first digit pair is the byte at the lowest address, so "c8b2a10000000000" becomes
        // the bytes c8 b2 a1 and five zeros, which a little-endian machine reads as 0xa1b2c8.
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    const char* tag = text + 1 + kAddressDigits;
    if (HexValue(*tag) >= 0) return false;  // an address of more than the pointer's digits
    if (std::strlen(tag) != size_t(length - 1 - kAddressDigits)) return false;  // embedded NUL
    if (type && !TagAccepted(*type, tag)) return false;
    // *pointer is written only after every check has passed, so a failed decode leaves it as it
    // was.
    std::memcpy(pointer, bytes, sizeof bytes);
    return true;
}

int Fail(const HandleType* type, int flags) {
    if (flags & HANDLE_RAISE) {
        // Replaces a pending AttributeError from the lookup of `this`.
        if (type)
            PyErr_Format(PyExc_TypeError, "Type error. Expected %s", type->tag);
        else
            PyErr_SetString(PyExc_TypeError, "Expected a pointer");
    }
    return -1;
}

}  // namespace

int HandleToPointer(PyObject* object, void** pointer, const HandleType* type, int flags) {
    if (!object) return 0;
    if (object == Py_None) {
        *pointer = nullptr;
        return 0;
    }
    PyObject* text = object;
    PyObject* fromThis = nullptr;
    if (!PyUnicode_Check(object)) {
        fromThis = PyObject_GetAttrString(object, "this");
        if (!fromThis || !PyUnicode_Check(fromThis)) {
            Py_XDECREF(fromThis);
            if (flags & HANDLE_RAISE) PyErr_Clear();
            return Fail(type, flags);
        }
        text = fromThis;
    }
    Py_ssize_t length = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text, &length);
    int result = -1;
    if (!chars) {
        PyErr_Clear();  // not encodable: not a handle
    } else if (chars[0] != '_') {
        // Text without a leading underscore has one valid spelling, "NULL"; anything else keeps
        // result at -1 and ends in Fail.
        if (length == 4 && std::memcmp(chars, "NULL", 4) == 0) {
            *pointer = nullptr;
            result = 0;
        }
    } else if (DecodeHandle(chars, length, pointer, type)) {
        result = 0;
    }
    // A bare handle string has nowhere to store thisown, so HANDLE_DISOWN has no effect on it.
    if (result == 0 && fromThis && (flags & HANDLE_DISOWN)) {
        PyObject* zero = PyLong_FromLong(0);
        const int set = zero ? PyObject_SetAttrString(object, "thisown", zero) : -1;
        Py_XDECREF(zero);
        if (set != 0) {
            Py_DECREF(fromThis);
            return -1;  // the attribute error stays set
        }
    }
    // chars points into the string that fromThis holds, so this reference can go only after
    // decoding.
    Py_XDECREF(fromThis);
    return result == 0 ? 0 : Fail(type, flags);
}

PyObject* PointerToHandle(const void* pointer, const HandleType* type) {
    if (!pointer) Py_RETURN_NONE;
    char text[1 + kAddressDigits + 64];
    unsigned char bytes[sizeof(void*)];
    std::memcpy(bytes, &pointer, sizeof bytes);
    text[0] = '_';
    for (int i = 0; i < int(sizeof bytes); ++i) {
        text[1 + 2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 + 2 * i] = kHexDigits[bytes[i] & 15];
    }
    // With 8-byte pointers the digits fill indexes 1 to 16, and the terminator at 17 ends the text
    // before the tag is appended.
    text[1 + kAddressDigits] = '\0';
    std::string handle(text);
    handle += type->tag;
    return PyUnicode_FromStringAndSize(handle.data(), Py_ssize_t(handle.size()));
}

bool InstallConstants(PyObject* dict, const Constant* table) {
    for (const Constant* c = table; c && c->name; ++c) {
        PyObject* value = PyLong_FromLong(c->value);
        const int stored = value ? PyDict_SetItemString(dict, c->name, value) : -1;
        Py_XDECREF(value);
        if (stored != 0) return false;
    }
    return true;
}

PyObject* CreateModule(PyModuleDef* def, const Constant* table) {
    PyObject* module = PyModule_Create2(def, PYTHON_API_VERSION);
    if (!module) return nullptr;
    if (!InstallConstants(PyModule_GetDict(module), table) ||
        PyModule_AddStringConstant(module, "__version__", VEL_VERSION) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// The type's name as the tag spells it: "_p_VelImage" -> "VelImage".
static const char* TypeName(const HandleType& type) {
    return std::strncmp(type.tag, "_p_", 3) == 0 ? type.tag + 3 : type.tag;
}

bool RaiseNotLive(const HandleType& type, const void* address) {
    PyErr_Format(PyExc_TypeError, "Type error. Expected %s: no live %s at %p", type.tag,
                 TypeName(type), address);
    return false;
}

bool LookUp(PyObject* object, HeldBase* out, const HandleType& type, int flags) {
    void* pointer = nullptr;
    out->type = &type;
    if (HandleToPointer(object, &pointer, &type, flags) != 0) return false;
    if (!pointer) {
        out->entry.reset();
        return true;
    }
    // The decoded address is only a key here and is not read through. The reference then keeps the
    // entry alive for the caller even if another thread removes it from the table.
    out->entry = registry::Find(pointer);
    if (out->entry && out->entry->kind == type.kind) return true;
    out->entry.reset();
    if (flags & HANDLE_RAISE) RaiseNotLive(type, pointer);
    return false;
}

PyObject* NewHandle(void* object, const HandleType& type, registry::Release release,
                    const registry::Ref& owner) {
    if (!object) Py_RETURN_NONE;
    if (!registry::Add(object, type.kind, release, owner)) {
        if (release) release(object, ~0);
        return PyErr_NoMemory();
    }
    return PointerToHandle(object, &type);
}

bool ReleaseObject(HeldBase& held, int flags) {
    if (!held.entry) return true;
    if (held.entry->owner) {
        PyErr_Format(PyExc_TypeError,
                     "Type error. Expected %s: the %s at %p belongs to its reader and goes "
                     "with it; it cannot be released on its own",
                     held.type->tag, TypeName(*held.type), held.entry->address);
        return false;
    }
    // Of two threads releasing the same object, only the first finds it in the table; the second
    // gets the not-live error.
    if (!registry::Remove(held.entry, flags)) return RaiseNotLive(*held.type, held.entry->address);
    // The release (closing a file, freeing pixels) may run here, when no other
    // call uses the object: without the interpreter lock.
    PyThreadState* saved = PyEval_SaveThread();
    held.entry.reset();
    PyEval_RestoreThread(saved);
    return true;
}

void Locks::Add(const HeldBase& held) {
    if (!held.entry) return;
    // Every object is kept for FirstDead even when its mutex is already listed: two frame images
    // of one reader give two held objects but one mutex, which a thread must not lock twice. The
    // arrays have room for four objects per call.
    held_[heldCount_++] = &held;
    std::mutex* m = &held.entry->Lock();
    if (std::find(mutexes_, mutexes_ + count_, m) != mutexes_ + count_) return;
    mutexes_[count_++] = m;
    // Two calls naming the same objects in opposite order still lock them in the same order, so
    // they cannot deadlock. std::less gives unrelated pointers a total order, which plain < need
    // not do.
    std::sort(mutexes_, mutexes_ + count_, std::less<std::mutex*>());
}

bool Locks::TryLock() {
    for (int i = 0; i < count_; ++i) {
        // When mutex 2 is busy, i counts down and unlocks 1, then 0, so a failed try holds nothing
        // when Run goes on to Lock.
        if (!mutexes_[i]->try_lock()) {
            while (i-- > 0) mutexes_[i]->unlock();
            return false;
        }
    }
    return true;
}

// This may block, so Run gives up the interpreter lock first; otherwise a wait here would stop the
// other Python threads.
void Locks::Lock() {
    for (int i = 0; i < count_; ++i) mutexes_[i]->lock();
}

void Locks::Unlock() {
    for (int i = count_; i-- > 0;) mutexes_[i]->unlock();
}

// The answer counts only once the locks are held, because another thread may remove an object
// while this call waits for its turn. The held reference keeps the entry readable even then.
const HeldBase* Locks::FirstDead() const {
    for (int i = 0; i < heldCount_; ++i)
        if (!held_[i]->entry->Live()) return held_[i];
    return nullptr;
}

bool RaiseTypeError(const HandleType& type) {
    PyErr_Format(PyExc_TypeError, "Type error. Expected %s", type.tag);
    return false;
}

bool ToLong(PyObject* object, long* out) {
    // PyLong_AsLong takes int and objects with __index__, and raises TypeError
    // for None, str and float, as the interpreter's own conversion does.
    const long v = PyLong_AsLong(object);
    // -1 is also a valid value, so only a pending Python error tells a failure from the integer
    // -1.
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

int ConvertPath(PyObject* object, void* pathArg) {
    auto* arg = static_cast<PathArg*>(pathArg);
    if (!object) {  // cleanup call after a later argument failed
        // Py_CLEAR also nulls the field, so the PathArg destructor does not drop the reference a
        // second time.
        Py_CLEAR(arg->bytes);
        return 1;
    }
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(object, &bytes)) return 0;
    Py_XSETREF(arg->bytes, bytes);
    // Unlike a plain 1, this value asks the argument parser to call again with a null object if a
    // later argument fails.
    return Py_CLEANUP_SUPPORTED;
}

}  // namespace binding
