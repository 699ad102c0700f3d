// Reading what a view was asked to draw.
#pragma once

#include <string>
#include <vector>

#include "host/base_draw.h"

namespace hostkit {

using hostimpl::DrawKind;
using hostimpl::DrawRecord;
using hostimpl::DrawSpace;

// A camera at eye looking at target, world y up (z up when looking straight along y).
hostimpl::ViewCamera LookAtCamera(const Vector& eye, const Vector& target, LONG width = 640, LONG height = 480,
                                  Real focal = 36.0);

std::vector<DrawRecord> Drawn(const BaseDraw& bd, DrawKind kind);
std::size_t CountDrawn(const BaseDraw& bd, DrawKind kind);
// Texture records with four corners.
std::vector<DrawRecord> TexturedQuads(const BaseDraw& bd);

// The record's points in world space and in screen space (pixel x, y and camera depth).
std::vector<Vector> WorldPoints(const BaseDraw& bd, const DrawRecord& r);
std::vector<Vector> ScreenPoints(const BaseDraw& bd, const DrawRecord& r);
// The texts written into a texture record's bitmap, one per call, in order.
std::vector<std::string> TextureTexts(const DrawRecord& r);

// Draws the document's objects into `bd` as an editor view does: every object, depth first, in the
// object pass, then in the handle pass those whose object pass did not answer DRAWRESULT_SKIP.
// Each call gets the object's global matrix as the drawing matrix and in its draw help.
void DrawDocument(BaseDocument* doc, BaseDraw& bd);

const char* KindName(DrawKind kind);
// One line for failure messages: kind, points, pen, transparency, flags, pass.
std::string Describe(const DrawRecord& r);

}  // namespace hostkit
