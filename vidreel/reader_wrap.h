// The reader's Python functions and the library's start and stop; the
// module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

BINDING_FUNCTION(new_CAVIFileReader);
BINDING_FUNCTION(delete_CAVIFileReader);
BINDING_FUNCTION(CAVIFileReader_GetFrameN);
BINDING_FUNCTION(CAVIFileReader_GetFrameAt);
BINDING_FUNCTION(CAVIFileReader_IsOpen);
BINDING_FUNCTION(CAVIFileReader_Width);
BINDING_FUNCTION(CAVIFileReader_Height);
BINDING_FUNCTION(CAVIFileReader_Frames);
BINDING_FUNCTION(CAVIFileReader_FPS);
BINDING_FUNCTION(CAVIFileReader_Duration);
BINDING_FUNCTION(CAVIFileReader_Current);
BINDING_FUNCTION(AVIFileInit);
BINDING_FUNCTION(AVIFileExit);

// The Python package's private entry points (names with a leading underscore).
BINDING_FUNCTION(_new_reader);
BINDING_FUNCTION(_frame_times);
BINDING_FUNCTION(_stream_facts);
BINDING_FUNCTION(_read_frames);
BINDING_FUNCTION(_frame_memory);
