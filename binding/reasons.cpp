/*
 * Hands the calling thread's failure record to Python, as words or as a number. Both functions
 * only read the record, so asking twice gives the same answer until a wrapper run through Cleared
 * empties it. An empty text means no failure, whatever errnum holds.
 */
#include "binding/reasons.h"

namespace binding {

const char kLastErrorDoc[] =
    "last_error()\n--\n\n"
    "Why this module's last call on this thread failed, in words: a str, with\n"
    "\"(errno N)\" at its end when the operating system gave an error number;\n"
    "None when that call did not fail. Every other function of the module clears\n"
    "it when it starts.";

const char kLastErrnoDoc[] =
    "last_errno()\n--\n\n"
    "The operating system's error number (errno) of this module's last failed\n"
    "call on this thread; 0 when it had none or the call did not fail.";

PyObject* LastError(PyObject*, PyObject*) {
    const vel::Failure& failure = vel::LastFailure();
    if (failure.text[0] == 0) Py_RETURN_NONE;
    if (failure.errnum == 0) return PyUnicode_DecodeFSDefault(failure.text);
    PyObject* text = PyUnicode_DecodeFSDefault(failure.text);
    if (text == nullptr) return nullptr;
    // With errnum 2, the text "file not found: a.avi" becomes "file not found: a.avi (errno 2)".
    PyObject* result = PyUnicode_FromFormat("%U (errno %d)", text, failure.errnum);
    Py_DECREF(text);
    return result;
}

PyObject* LastErrno(PyObject*, PyObject*) {
    const vel::Failure& failure = vel::LastFailure();
    return PyLong_FromLong(failure.text[0] ? failure.errnum : 0);
}

}  // namespace binding
