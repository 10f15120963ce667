// Why a module's last call failed, for Python: every method-table row runs its
// wrapper through Cleared<>, which empties this thread's failure record first,
// so last_error() tells about the last call only and says None after a success.
//
// A row: {"Name", binding::Cleared<py_Name>, METH_VARARGS, doc_Name}. The two
// functions of the record end each table: BINDING_REASON_METHODS.
#pragma once

#include "binding/binding.h"
#include "core/failure.h"

namespace binding {

template <PyObject* (*Wrapper)(PyObject*, PyObject*)>
PyObject* Cleared(PyObject* self, PyObject* args) {
    vel::ClearFailure();
    return Wrapper(self, args);
}

// last_error() -> None, or the reason in words ("... (errno 2)" when the OS gave one).
PyObject* LastError(PyObject* self, PyObject* unused);
// last_errno() -> the OS error number of the last failure, 0 when there is none.
PyObject* LastErrno(PyObject* self, PyObject* unused);

extern const char kLastErrorDoc[];
extern const char kLastErrnoDoc[];

}  // namespace binding

#define BINDING_REASON_METHODS                                                       \
    {"last_error", binding::LastError, METH_NOARGS, binding::kLastErrorDoc},          \
    {"last_errno", binding::LastErrno, METH_NOARGS, binding::kLastErrnoDoc}
