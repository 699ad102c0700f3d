// Polygon and line objects as Wavefront OBJ text, for programs that hand meshes to other tools.
//
//   if (!WriteObjFile(std::filesystem::path("geometry/Mesher_0003.obj"), poly, poly->GetMg(), "Mesher"))
//     std::puts(hostimpl::SystemReason().c_str());
//
// The file holds "o <name>", one "v x y z" line per point (the point taken through `mg`), then one
// "f" line per polygon with 1-based point numbers: three for a triangle (c == d), else four.
// Numbers are written with 17 significant digits, so reading them back gives the same doubles.
// A line object gives one "l" line per segment instead of faces, its points in order (a closed
// segment repeats its first point as its last, as the line object holds it).
#pragma once

#include <filesystem>
#include <string>

#include "host/base_object.h"

// FALSE when the file cannot be written (the system's reason stays in errno).
Bool WriteObjFile(const std::filesystem::path& file, const PolygonObject* op, const Matrix& mg,
                  const std::string& name);

// FALSE as above, or when the segments do not cover the points (nothing is written then).
Bool WriteObjPolylines(const std::filesystem::path& file, const LineObject* op, const Matrix& mg,
                       const std::string& name);
