// @brief The solid-wall condition on a staggered velocity field (`VelocityConstrain`): every face
// that solids close completely takes a blend of the wall's velocity and the fluid's tangential
// velocity there. Beside it, the readers of a full velocity vector at a face of the staggered
// grid.
//
// Two passes on the solver's pool: the first writes the constrained values into copies of the
// face grids, the second copies them back, so no worker reads a face another one changed:
//
//   constraint.SetOwner(solver);             // an iFluidStepOwner
//   pool.RunPreparedJobs(constraint);        // copy, constrain, copy back, free the copies
#pragma once

#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class VolumeBase;

// Face kinds: the low faces 0 (-x), 1 (-y), 2 (-z), the high faces 3 (+x), 4 (+y), 5 (+z); any
// other kind is the cell centre.
Vec3D<double> VelocityAtFace(VelocityChannel& channel, double i, double j, double k, int kind);
// a, b, c: the flat index of one cell (i, j, k) in the u, v and w grids. Not range-tested: the
// caller keeps the cell where every named neighbour exists.
Vec3D<double> VelocityAtFaceYMinus(VelocityChannel& channel, std::int64_t a, std::int64_t b, std::int64_t c);
Vec3D<double> VelocityAtFaceYPlus(VelocityChannel& channel, std::int64_t a, std::int64_t b, std::int64_t c);
Vec3D<double> VelocityAtFaceZMinus(VelocityChannel& channel, std::int64_t a, std::int64_t b, std::int64_t c);
Vec3D<double> VelocityAtFaceZPlus(VelocityChannel& channel, std::int64_t a, std::int64_t b, std::int64_t c);

class VelocityConstrain : public iObject {
 public:
  enum : LONG {
    kParamTangentialBlend = 1035,
    kParamBoundaryNormal = 1036,
    kParamFollowColliders = 1047,
  };

  VelocityConstrain();
  VelocityConstrain(BaseObject* host, TolumScene* scene);
  VelocityConstrain(const VelocityConstrain& other);
  VelocityConstrain& operator=(const VelocityConstrain&) = delete;
  ~VelocityConstrain() override;

  bool ReadParameters(int flags) override;
  // Colliders: every enabled solid volume of the scene.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Reset() override;
  void FreeData(bool all) override;
  // Copies the owner's face grids; not ready without an owner or its grids.
  void Prepare(int flags) override;
  // The next pass, its z layers cut into fixed chunks that the pool's workers take.
  bool NextIteration() override;
  // Iteration 0 constrains the closed faces of the chunks the worker takes into the copies,
  // iteration 1 writes their faces back (an MPdata record: its x and y extent).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override { FreeData(false); }
  iBase* Clone() const override { return CloneAs(*this); }

  void SetOwner(iObject* owner) { owner_ = owner; }
  iObject* GetOwner() const { return owner_; }
  void SetBlend(double blend) { blend_ = blend; }
  double GetBlend() const { return blend_; }
  void SetBoundaryNormal(bool on) { boundaryNormal_ = on; }
  bool UsesBoundaryNormal() const { return boundaryNormal_; }
  void SetFollowColliders(bool on) { followColliders_ = on; }
  bool FollowsColliders() const { return followColliders_; }
  std::vector<VolumeBase*>& GetColliders() { return colliders_; }

 private:
  iFluidStepOwner* Access() const { return dynamic_cast<iFluidStepOwner*>(owner_); }
  void ConstrainFaces(int component, const VecInt3D& lo, const VecInt3D& hi);
  void CopyBack(int component, const VecInt3D& lo, const VecInt3D& hi);
  // The face range of a component's grid within a slab.
  static void FaceRange(const EGrid<double, double>& g, int component, const VecInt3D& lo, const VecInt3D& hi,
                        VecInt3D& from, VecInt3D& to);
  void DeleteSaved();

  iObject* owner_ = nullptr;
  std::vector<VolumeBase*> colliders_;
  bool boundaryNormal_ = false;
  bool followColliders_ = false;
  double blend_ = 0.0;
  std::vector<EGrid<double, double>*> saved_;  // owned, x, y, z
  LayerChunks layers_;                          // of the pass under way
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
