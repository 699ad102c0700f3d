// @brief What nodes below the geometry layer read of a mesh node (`Mesh`, type 95): its vertices
// in simulation space as the node last imported them. The mesh node implements it:
//
//   if (auto* m = dynamic_cast<const iMeshVertexSource*>(FindMeshObject(scene, link)))
//     tree.BuildFromPoints(m->GetMeshVertices(), nullptr, m->GetMeshVertexCount(), 0, 16, threads, 1);
#pragma once

#include <cstdint>

#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iMeshVertexSource {
 public:
  // Valid until the node's next import; null when there are none.
  virtual const Vec3D<double>* GetMeshVertices() const = 0;
  virtual std::int32_t GetMeshVertexCount() const = 0;

 protected:
  ~iMeshVertexSource() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
