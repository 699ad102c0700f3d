// The "One-Way Fluid Coupling" tag: carries its object with a fluid container's flow every time the
// host executes the document. The object floats, sinks, drifts and turns with the flow's vorticity,
// and falls freely while above a liquid; nothing of the object reaches the simulation.
//
//   C4D_Couple_Tag* t = ...;                 // the tag's data
//   Matrix m = op->GetMg();
//   t->Advance(solver, liquid, gravity, dt, CoupleSettings::Read(bc), m);   // m moved in place
#pragma once

#include <cstdint>

#include "core/carried_tag.h"
#include "core/velocity_grid.h"
#include "host/base_time.h"
#include "host/node_data.h"
#include "host/vector_math.h"

class BaseContainer;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iBase;

struct CoupleSettings {
  double rotation = 1.0;   // 2002: vorticity to rotation
  double drag = 0.1;       // 2004: the flow is followed with weight (1 - drag) x submersion
  double buoyancy = 0.1;   // 2005: the submerged part of gravity scaled by (1 - buoyancy)
  double inertia = 0.0;    // 2006: momentum kept when submerged
  static CoupleSettings Read(const BaseContainer& bc);
};

// The curl of the cell-centred flow around cell (i, j, k), central differences over two cells;
// zero where the 3x3x3 block does not lie inside every component grid.
Vec3D<double> SampleVorticity(const StaggeredVelocity& field, std::int32_t i, std::int32_t j, std::int32_t k);

class C4D_Couple_Tag : public TagData, public iCarriedTag {
 public:
  enum : LONG {
    kButtonStore = 2000,
    kParamContainer = 2001,
    kParamRotation = 2002,
    kParamUnused = 2003,
    kParamDrag = 2004,
    kParamBuoyancy = 2005,
    kParamInertia = 2006,
  };

  Bool Init(GeListNode* node) override;
  // The initial matrix only: the previous one follows the object.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // Menu preparation and the store button take the object's matrix as the initial one.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // One step per document time: a second execution at the same time moves nothing.
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;

  // One coupling step of `global` through the solver's grids (false, unchanged, without them).
  bool Advance(iBase* solver, bool liquid, const Vec3D<double>& gravity, double dt, const CoupleSettings& k,
               Matrix& global);

  // Once it moved its object, where the object stands and where it stood before are the tag's,
  // which no cache holds.
  bool CarriesState() const override { return stepped_; }
  // Both matrices and the time of the last step.
  void DigestKept(StateDigest& digest) const override;
  // The container of link 2001.
  BaseObject* FollowedObject(const BaseTag* tag, BaseDocument* doc) const override;

  const Matrix& InitialMatrix() const { return initial_; }
  const Matrix& PreviousMatrix() const { return previous_; }
  void SetMatrices(const Matrix& initial, const Matrix& previous) {
    initial_ = initial;
    previous_ = previous;
  }

 private:
  Matrix initial_;
  Matrix previous_;
  BaseTime lastTime_;
  bool stepped_ = false;  // lastTime_ holds the time of the last step
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
