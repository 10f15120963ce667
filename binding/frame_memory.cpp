// The frame arrays' memory (frame_memory.h): a small buffer type over a
// mapping from platform/media/bulk_table.h, kept in a cache of its own.
#include "binding/frame_memory.h"

#include <new>

#include "platform/media/bulk_table.h"

namespace binding {

namespace {

media::TableCache& Kept() {
    // Never destroyed: arrays may outlive the module's statics at exit.
    static media::TableCache* cache = new media::TableCache(kFrameMemoryKept, kFrameMemoryKeptBytes, true);
    return *cache;
}

struct FrameMemory {
    PyObject_HEAD
    void* at;
    size_t bytes;   // the buffer's length
    size_t mapped;  // what was asked of MapFrom: at least kMapFrom
};

int GetBuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* m = reinterpret_cast<FrameMemory*>(self);
    return PyBuffer_FillInfo(view, self, m->at, Py_ssize_t(m->bytes), 0, flags);
}

void Dealloc(PyObject* self) {
    auto* m = reinterpret_cast<FrameMemory*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (m->at) media::UnmapTo(Kept(), m->at, m->mapped, true);
    PyObject_Free(self);
    Py_DECREF(type);  // a heap type: each of its objects holds a reference
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(GetBuffer)},
    {Py_tp_doc, const_cast<char*>("Writable memory for a batch of frames (see vidreel._frame_memory).")},
    {0, nullptr},
};

PyType_Spec kSpec = {"vidreel._FrameMemory", int(sizeof(FrameMemory)), 0, Py_TPFLAGS_DEFAULT, kSlots};

// The type, made at the first call (the interpreter lock held); it lives as
// long as the process.
PyTypeObject* FrameMemoryType() {
    static PyObject* type = nullptr;
    if (!type) type = PyType_FromSpec(&kSpec);
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyObject* NewFrameMemory(size_t bytes) {
    PyTypeObject* type = FrameMemoryType();
    if (!type) return nullptr;
    if (bytes == 0 || bytes > size_t(PY_SSIZE_T_MAX) / 2) {
        PyErr_Format(PyExc_ValueError, "frame memory takes 1 to %zd bytes, not %zu", PY_SSIZE_T_MAX / 2, bytes);
        return nullptr;
    }
    const size_t mapped = bytes < media::kMapFrom ? media::kMapFrom : bytes;
    void* at = nullptr;
    try {
        // Small pages: a fresh huge-page mapping may wait on the kernel's
        // compaction (seen from 15 to 600 ms per 276 MB); small ones cost a
        // steady ~50 ms, and a reused mapping costs none.
        at = media::MapFrom(Kept(), mapped, false);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* m = PyObject_New(FrameMemory, type);
    if (!m) {
        media::UnmapTo(Kept(), at, mapped);
        return nullptr;
    }
    m->at = at;
    m->bytes = bytes;
    m->mapped = mapped;
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace binding
