// filmscan's Python functions, placed by the module's method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

BINDING_FUNCTION(DoQTInit);
BINDING_FUNCTION(QTCleanUp);
BINDING_FUNCTION(DumpMovieInterestingTimes);
BINDING_FUNCTION(GetMovieFrameCount);
BINDING_FUNCTION(QTMovieReader_qtMovie_get);
BINDING_FUNCTION(QTMovieReader_width_get);
BINDING_FUNCTION(QTMovieReader_height_get);
BINDING_FUNCTION(QTMovieReader_duration_get);
BINDING_FUNCTION(QTMovieReader_frames_get);
BINDING_FUNCTION(QTMovieReader_vimg_get);
BINDING_FUNCTION(QTMovieReader_currentTime_get);
BINDING_FUNCTION(new_QTMovieReader);
BINDING_FUNCTION(delete_QTMovieReader);
BINDING_FUNCTION(SetupQTMovieReader);
BINDING_FUNCTION(DisposeQTMovieReader);
BINDING_FUNCTION(QTMR_goto);
BINDING_FUNCTION(QTMR_next);
BINDING_FUNCTION(QTMR_prev);
BINDING_FUNCTION(QTMR_GetTime);

// The Python package's private entry points (names with a leading underscore).
BINDING_FUNCTION(_setup_reader);
BINDING_FUNCTION(_frame_times);
BINDING_FUNCTION(_stream_facts);
BINDING_FUNCTION(_read_frames);
