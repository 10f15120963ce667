// Loading image files with the decoding done in a separate process of ours,
// pixelfile-decoder (installed beside the module), so that a decoder that
// crashes, aborts, runs out of memory or loops on a hostile file costs that
// load and nothing else.
//
// LoadVelImageWalled reads the file, makes the cheap header checks that need
// no FreeImage plug-in (the format's signature; the sizes our own header
// readers find against the image record and the file's size) and hands the
// bytes to an idle decoder, which runs LoadVelImage (or, for JPEG and PNG,
// our own direct decode) under an address-space limit and answers with the
// rows in shared memory, copied once into the new image. A decoder that dies
// or runs out of time is killed and reaped, and the load answers null with
// the reason recorded; the next load starts a new decoder.
//
// Decoders are started on first use and kept for the next load, one for
// each load running at once (idle ones kept up to the number of cores). The
// waiting thread blocks in poll(), so the binding releases the interpreter
// lock around the call. A fork()ed child drops the parent's decoders.
//
// Settings, read at every load from the environment:
//   VEL_IMAGE_DECODER_TIMEOUT  seconds one file may take (default 10; 0: no limit)
//   VEL_IMAGE_DECODER_MEMORY   the decoder's address-space limit in MiB
//                              (default 4096; 0: no limit)
#pragma once

#include <cstdint>

#include "core/velimage.h"

// As LoadVelImage (imagefile.h), with the decoding in a decoder process.
VelImage* LoadVelImageWalled(const char* fileName, int32_t format = VELIMAGE_BGR24,
                             int32_t align = 4, int32_t origin = VELIMAGE_ORIGIN_TL);

// Test builds (VEL_TEST_HOOKS): the count-th load from now, on whichever
// thread, asks its decoder to crash (1), hang (2) or abort (3) on the file;
// kind 0 disarms.
void ArmDecoderFault(int kind, int count);
