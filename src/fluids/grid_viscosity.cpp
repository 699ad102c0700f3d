#include "fluids/grid_viscosity.h"

#include "core/scene_queries.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Grid_Viscosity::Grid_Viscosity(BaseObject* host, TolumScene* scene) : iObject(host, scene), cg_(host, scene) {
  SetIterationCount(5);
}

Grid_Viscosity::Grid_Viscosity(const Grid_Viscosity& other)
    : iObject(other), owner_(other.owner_), channel_(other.channel_), mu_(other.mu_), cg_(other.cg_) {
  for (std::size_t c = 0; c < 3; ++c)
    solidVelocity_[c] = other.solidVelocity_[c] ? EGrid<double, double>::Clone(*other.solidVelocity_[c]) : nullptr;
  offsets_[0] = other.offsets_[0];
  offsets_[1] = other.offsets_[1];
}

Grid_Viscosity& Grid_Viscosity::operator=(const Grid_Viscosity& other) {
  if (this == &other) return *this;
  Grid_Viscosity copy(other);
  iObject::operator=(other);
  owner_ = other.owner_;
  channel_ = other.channel_;
  mu_ = other.mu_;
  cg_ = other.cg_;
  DeleteGrids();
  std::swap(solidVelocity_, copy.solidVelocity_);
  offsets_[0] = other.offsets_[0];
  offsets_[1] = other.offsets_[1];
  return *this;
}

Grid_Viscosity::~Grid_Viscosity() { DeleteGrids(); }

void Grid_Viscosity::DeleteGrids() {
  for (EGrid<double, double>*& g : solidVelocity_) gDelete(g);
}

void Grid_Viscosity::Reset() {
  cg_.Reset();
  for (EGrid<double, double>* g : solidVelocity_)
    if (g) g->Fill(0.0);
}

void Grid_Viscosity::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  cg_.FreeData(all);
  DeleteGrids();
}

bool Grid_Viscosity::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  cg_.ReadParameters(flags);
  mu_ = kScale * handle_.GetDouble(kParamViscosity, 0.0);
  return true;
}

bool Grid_Viscosity::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  cg_.SetOwner(owner_);
  cg_.ResolveLinks(flags);
  BaseDocument* doc = GetScene() ? GetScene()->GetDocument() : nullptr;
  channel_ = FindScalarChannel(GetScene(), handle_.GetLink(kParamViscosityChannel, doc));
  return true;
}

void Grid_Viscosity::ReleaseLinks() {
  owner_ = nullptr;
  channel_ = nullptr;
  iObject::ReleaseLinks();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
