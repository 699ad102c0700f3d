// @brief Writes a stored particle image into one of the host's image buffers: composited over
// the host's colour (four channels, not replacing) or written as it is, Z depth remapped through
// the camera's depth-of-field range.
#pragma once

#include "host/render.h"
#include "krakatoa/krakatoa_renderer.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// The host rectangle (left, top, right, bottom) holds the stored image inset by the borders; rows
// and columns outside it stay. False only when the line memory cannot be had.
bool CopyImageToBuffer(const RayCamera* camera, VPBuffer* buffer, const Krakatoa_Renderer& renderer, LONG left,
                       LONG top, LONG right, LONG bottom, LONG lineWidth, LONG borderX, LONG borderY, LONG kind,
                       bool replace);

// A Z depth through the depth-of-field range: 0 in the sharp zone, rising to 1 in front of it and
// behind it; a range of zero width is a step.
float RemapDepth(float v, const RayCamera& camera);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
