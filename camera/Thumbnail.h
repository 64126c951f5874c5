// A small JPEG of a picture, for the event a camera tells its users of.
#pragma once

#include <cstdint>
#include <vector>

#include "camera/TestPattern.h"

namespace ktcam {

// The picture scaled to `width` pixels wide (height in proportion, even) as
// a baseline JPEG; false when FFmpeg could not make it.
bool MakeThumbnail(const tagYuvPlanes& picture, int width, std::vector<uint8_t>& jpeg);

}  // namespace ktcam
