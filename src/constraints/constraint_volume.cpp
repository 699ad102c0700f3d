/*
 * Scales a caller's value by whether a point lies inside a linked volume or a liquid's surface
 * grid. ResolveLinks picks one of the two sources, and TakeMembers derives from the volume link
 * the pointers that evaluations walk. Evaluate lets a missing source pass and otherwise hands the
 * factor from Measure to MultiplyInto. If a multi-volume gains or loses members, Prepare has to
 * run before the next evaluation, because the list is a snapshot.
 */
#include "constraints/constraint_volume.h"

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "core/volume_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

VolumeConstraint::~VolumeConstraint() {
  volume_ = nullptr;
  liquid_ = nullptr;
  single_ = nullptr;
  curve_ = nullptr;
}

bool VolumeConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  curve_ = handle_.GetSpline(kParamDistanceCurve);
  scaleByDistance_ = handle_.GetBool(kParamScaleByDistance, false);
  const GridSpace* domain = GetSceneSettings();
  // The offset is entered in cells: 1.0 with a cell size of 0.1 gives 0.1. Without scene settings
  // it becomes 0.
  iso_ = handle_.GetDouble(kParamIsoOffset, 0.0) * (domain ? double(domain->cellSize) : 0.0);
  return true;
}

void VolumeConstraint::SetVolume(iBase* volume) {
  volume_ = volume;
  liquid_ = nullptr;
  TakeMembers();
}

void VolumeConstraint::SetLiquid(iGridSolverAccess* solver) {
  volume_ = nullptr;
  liquid_ = solver;
  TakeMembers();
}

void VolumeConstraint::TakeMembers() {
  single_ = nullptr;
  members_.clear();
  // A null volume leaves multi_ false and single_ null, which Evaluate treats as not linked.
  multi_ = volume_ && volume_->GetTypeId() == kTypeMultiVolume;
  if (!volume_) return;
  if (!multi_) {
    single_ = dynamic_cast<const iVolumeAccess*>(volume_);
    return;
  }
  if (const auto* group = dynamic_cast<const iMemberGroup*>(volume_)) {
    std::vector<iBase*> all;
    group->AppendMembers(all);
    for (iBase* m : all)
      if (const auto* v = dynamic_cast<const iVolumeAccess*>(m)) members_.push_back(v);
  }
}

bool VolumeConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* link = handle_.GetObjectLink(kParamLink, nullptr);
  SetVolume(nullptr);
  if (!link) return false;
  if (iBase* volume = FindInScene(scene_, link, kCategoryGeometry, kDataBitVolume)) {
    SetVolume(volume);
    return true;
  }
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene_, link));
  if (solver && solver->GetSurfaceGrid()) {
    SetLiquid(solver);
    return true;
  }
  return false;
}

void VolumeConstraint::ReleaseLinks() {
  SetVolume(nullptr);
  iBase::ReleaseLinks();
}

void VolumeConstraint::Prepare(void*) { TakeMembers(); }

double VolumeConstraint::MeasureVolume(const iVolumeAccess& v, const Vec3D<double>& p) const {
  if (!v.IsInside(p, float(iso_))) return 0.0;
  return scaleByDistance_ ? v.GetNormalisedDistance(p) : 1.0;
}

double VolumeConstraint::Measure(const Vec3D<double>& p) const {
  if (liquid_) {
    const EGrid<double, double>* g = liquid_->GetSurfaceGrid();
    if (!g || !g->HasCells()) return 1.0;
    const GridSpace& s = g->placement;
    // Samples sit at cell centres, hence the half-cell shift: x = 0.25 with origin 0 and cells of
    // 0.1 becomes 2.5 - 0.5 = 2, the centre of cell 2.
    const Vec3D<double> c = Mul(p - s.scaledOrigin, s.invCellSize) - Vec3D<double>(0.5, 0.5, 0.5);
    const double d = g->SampleSmooth(c.x, c.y, c.z) - iso_;
    // A point exactly on the surface counts as outside.
    return float(d) >= 0.0f ? 0.0 : 1.0;
  }
  if (multi_) {
    // The first member that contains the point decides, so where members overlap their order
    // matters.
    for (const iVolumeAccess* m : members_)
      if (m->IsInside(p, float(iso_))) return scaleByDistance_ ? m->GetNormalisedDistance(p) : 1.0;
    return 0.0;
  }
  return single_ ? MeasureVolume(*single_, p) : 1.0;
}

bool VolumeConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  if (liquid_) {
    const EGrid<double, double>* g = liquid_->GetSurfaceGrid();
    if (!g || !g->HasCells()) return true;
  } else if (multi_) {
    // Measure would return 0 for an empty list, so this case is settled here and leaves the value
    // unchanged.
    if (members_.empty()) return value != 0.0;
  } else if (!single_) {
    return true;
  }
  return MultiplyInto(Measure(position), value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
