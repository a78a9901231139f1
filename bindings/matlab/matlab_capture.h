// tirzel.readCapture: a capture of `tirzel-inspect record` as arrays, one
// row per frame number on the frame clock, read with the tools' capture
// reader and frame clock so that a frame has the same number, time and
// values here as in an export.
#pragma once

#include <cstddef>
#include <string>

#include <mex.h>

namespace tirzel_matlab {

/** The struct of tirzel.readCapture for part `segment` (from 1) of the
 *  capture, at `rate` frames per second (0: fitted).  Null with *problem
 *  set when the file cannot be read, holds no frame or has no such part. */
mxArray* ReadCapture(const std::string& path, std::size_t segment, double rate, std::string* problem);

}  // namespace tirzel_matlab
