// The module "filmscan": the movie reader and movie inspection for Python,
// the functions of reader_wrap.cpp placed by the method table.
#include "binding/binding.h"
#include "binding/reasons.h"
#include "filmscan/reader_wrap.h"

namespace {

// Binds the wrapper functions into the Python module filmscan. The import calls PyInit_filmscan,
// which hands kModule to binding::CreateModule; kModule points at this table, which CPython reads
// from the top until it meets the entry of null pointers, so new rows go before that one.
PyMethodDef kMethods[] = {
    BINDING_METHOD(DoQTInit),
    BINDING_METHOD(QTCleanUp),
    BINDING_METHOD(DumpMovieInterestingTimes),
    BINDING_METHOD(GetMovieFrameCount),
    BINDING_METHOD(QTMovieReader_qtMovie_get),
    BINDING_METHOD(QTMovieReader_width_get),
    BINDING_METHOD(QTMovieReader_height_get),
    BINDING_METHOD(QTMovieReader_duration_get),
    BINDING_METHOD(QTMovieReader_frames_get),
    BINDING_METHOD(QTMovieReader_vimg_get),
    BINDING_METHOD(QTMovieReader_currentTime_get),
    BINDING_METHOD(new_QTMovieReader),
    BINDING_METHOD(delete_QTMovieReader),
    BINDING_METHOD(SetupQTMovieReader),
    BINDING_METHOD(DisposeQTMovieReader),
    BINDING_METHOD(QTMR_goto),
    BINDING_METHOD(QTMR_next),
    BINDING_METHOD(QTMR_prev),
    BINDING_METHOD(QTMR_GetTime),
    BINDING_METHOD(_setup_reader),
    BINDING_METHOD(_frame_times),
    BINDING_METHOD(_stream_facts),
    BINDING_METHOD(_read_frames),
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module has no state of its own per instance and relies on globals,
// such as the movie cells of reader_wrap.cpp; CPython then takes it as not fit for
// subinterpreters.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "filmscan", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The part after PyInit_ must equal the name the module is imported by, or the import finds no
// entry point.
PyMODINIT_FUNC PyInit_filmscan() { return binding::CreateModule(&kModule, nullptr); }
