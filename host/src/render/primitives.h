// The parametric objects the host offers besides plug-ins: plane, cube and sphere, generators of
// one polygon object each, and the spline primitives, whose contour is a spline.
#pragma once

#include <vector>

#include "host/node_data.h"
#include "host/render.h"

namespace hostimpl {

struct PrimitiveType {
  LONG id;
  const char* name;
  DataAllocator alloc;
};

const std::vector<PrimitiveType>& PrimitiveTypes();

// Plug-in data of the other built-ins: point light and camera (their defaults), the standard
// material (Lambert), the instance object, the phong tag and the mix shader.
NodeData* AllocLightData();
NodeData* AllocCameraData();
NodeData* AllocStandardMaterial();
NodeData* AllocTextureTagData();
NodeData* AllocInstanceData();
NodeData* AllocPhongTagData();
NodeData* AllocMixShaderData();
// The spline primitives' data: a circle as their contour.
NodeData* AllocSplinePrimitiveData();
// Lambert of a surface colour under every light of the render, with shadows.
Vector ShadeLambert(const VolumeData& vd, const Vector& colour);

}  // namespace hostimpl
