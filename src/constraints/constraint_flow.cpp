#include "constraints/constraint_flow.h"

#include <cmath>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// ---- FlowConstraint

FlowConstraint::~FlowConstraint() { DropSource(); }

void FlowConstraint::DropSource() {
  field_ = StaggeredVelocity{};
  surface_ = nullptr;
}

bool FlowConstraint::ResolveLinks(int flags) {
  ports_ = iPortData();
  DropSource();
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* link = handle_.GetObjectLink(kParamLink, nullptr);
  if (!link) return false;
  if (iBase* channel = FindVectorChannel(scene_, link)) ports_.SetPort(kPortChannel, channel);
  else if (iBase* solver = FindSolverObject(scene_, link)) ports_.SetPort(kPortSolver, solver);
  return true;
}

void FlowConstraint::ReleaseLinks() {
  ports_ = iPortData();
  DropSource();
  iBase::ReleaseLinks();
}

void FlowConstraint::SetChannel(VectorChannelD* channel) {
  ports_ = iPortData();
  DropSource();
  ports_.SetPort(kPortChannel, static_cast<iBase*>(channel));
}

void FlowConstraint::SetSolver(iBase* solver) {
  ports_ = iPortData();
  DropSource();
  ports_.SetPort(kPortSolver, solver);
}

void FlowConstraint::SyncDirtyState() {
  iBase::SyncDirtyState();
  if (IsDirty()) return;
  if (auto* channel = static_cast<iBase*>(ports_.GetPort(kPortChannel)); channel && channel->IsDirty())
    MarkDirty(false);
}

void FlowConstraint::Prepare(void*) {
  DropSource();
  VectorChannelD* channel = nullptr;
  const iGridSolverAccess* solver = nullptr;
  if (auto* linked = static_cast<iBase*>(ports_.GetPort(kPortChannel))) {
    channel = dynamic_cast<VectorChannelD*>(linked);
  } else if (auto* linked = static_cast<iBase*>(ports_.GetPort(kPortSolver))) {
    auto* access = dynamic_cast<iGridSolverAccess*>(linked);
    if (access) channel = access->GetVelocityChannel();
    solver = access;
  }
  if (!ChannelHasSourceGrid(channel)) {
    SetState(kStateDataReady, false);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    const EGrid<double, double>* g = channel->GetSourceGrid(k);
    field_.grids[k] = g && g->HasCells() ? g : nullptr;
  }
  const GridSpace& s = field_.grids[0]->placement;
  origin_ = s.scaledOrigin;
  invCellSize_ = s.invCellSize;
  max_ = s.scaledMax;
  // A level set without cells cannot tell inside from outside: the whole grid counts, as for a gas.
  const EGrid<double, double>* surface = solver ? solver->GetSurfaceGrid() : nullptr;
  if (surface && surface->HasCells()) {
    surface_ = surface;
    surfaceOffset_ = GetCellSampleOffset(*surface);
  }
  SetState(kStateDataReady, true);
}

bool FlowConstraint::Locate(const Vec3D<double>& p, Vec3D<double>& c) const {
  // The channel's own containment test (its first grid's box, upper faces open), without the
  // virtual hop per evaluation; NaN is outside.
  for (int a = 0; a < 3; ++a)
    if (!(origin_[a] <= p[a] && p[a] < max_[a])) return false;
  c = Mul(p - origin_, invCellSize_);
  if (surface_) {
    const Vec3D<double> s = c - surfaceOffset_;
    if (float(surface_->SampleSmooth(s.x, s.y, s.z)) >= 0.0f) return false;
  }
  return true;
}

// ---- RotationConstraint

bool RotationConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  absolute_ = handle_.GetBool(kParamAbsolute, true);
  return true;
}

double RotationConstraint::Measure(const Vec3D<double>& c) const {
  const Vec3D<double> omega = VelocityGrid::Curl(field_, c);
  if (mode_ == kModeHelicity) return omega.x * U(c) + omega.y * V(c) + omega.z * W(c);
  return std::sqrt(omega.x * omega.x + omega.y * omega.y + omega.z * omega.z);
}

bool RotationConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  if (!HasState(kStateDataReady)) return true;
  Vec3D<double> c;
  if (!HasSource() || !Locate(position, c)) return false;
  double m = Measure(c);
  if (absolute_) m = std::fabs(m);
  return MultiplyInto(m, value);
}

// ---- StrainConstraint

bool StrainConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  absolute_ = handle_.GetBool(kParamAbsolute, true);
  const GridSpace* domain = GetSceneSettings();
  SetScales(domain ? double(domain->cellSize) : 0.0, frameTime_ ? frameTime_->step : 0.0);
  return true;
}

void StrainConstraint::SetScales(double h, double dt) {
  // A scene without a cell size or a time step measures nothing rather than spreading infinities.
  k_ = h > 0.0 ? 1.0 / (h * 4.0) : 0.0;
  t_ = dt > 0.0 ? h * h / dt : 0.0;
  invSqrt2_ = 1.0 / std::sqrt(2.0);
}

namespace {

using gridimpl::AxisSample;

// The axis rules of component k's samples at cell coordinates c, each coordinate worked out once
// and shared by the samples that use it; every sample reads as SampleSmooth at the same
// coordinates. On k's own axis: c, c + 1 (the cell's two k faces), c +- 1/2 (across the cell); on
// each other axis: c - 1/2 (the face row), then a cell up and down from it.
struct FaceAxes {
  AxisSample near, far, hi, lo;
  AxisSample mid[3], up[3], down[3];

  FaceAxes(const EGrid<double, double>& g, int k, const Vec3D<double>& c, bool normal, bool shear) {
    const std::int32_t n[3] = {g.nx, g.ny, g.nz};
    if (normal) {
      hi = AxisSample::At(c[k] + 0.5, n[k]);
      lo = AxisSample::At(c[k] - 0.5, n[k]);
    }
    if (shear) {
      near = AxisSample::At(c[k], n[k]);
      far = AxisSample::At(c[k] + 1.0, n[k]);
    }
    for (int a = 0; a < 3; ++a) {
      if (a == k) continue;
      const double s = c[a] - 0.5;
      mid[a] = AxisSample::At(s, n[a]);
      if (shear) {
        up[a] = AxisSample::At(s + 1.0, n[a]);
        down[a] = AxisSample::At(s - 1.0, n[a]);
      }
    }
  }
};

// Component k's change across the cell along its own axis, per cell.
double NormalChange(const EGrid<double, double>& g, int k, const FaceAxes& x) {
  AxisSample q[3];
  for (int a = 0; a < 3; ++a) q[a] = x.mid[a];
  q[k] = x.hi;
  const double high = gridimpl::SampleAxes(g, q);
  q[k] = x.lo;
  return high - gridimpl::SampleAxes(g, q);
}

// Component k's change across two cells along `along`, summed over the cell's two k faces.
double AcrossChange(const EGrid<double, double>& g, int k, int along, const FaceAxes& x) {
  AxisSample q[3];
  const int third = 3 - k - along;
  q[third] = x.mid[third];
  auto at = [&](const AxisSample& face, const AxisSample& step) {
    q[k] = face;
    q[along] = step;
    return gridimpl::SampleAxes(g, q);
  };
  return at(x.near, x.up[along]) + at(x.far, x.up[along]) - at(x.near, x.down[along]) - at(x.far, x.down[along]);
}

}  // namespace

double StrainConstraint::Normal(int a, const Vec3D<double>& c) const {
  const EGrid<double, double>* g = field_.grids[a];
  if (!g) return 0.0;
  return NormalChange(*g, a, FaceAxes(*g, a, c, true, false)) * field_.grids[0]->placement.invCellSize.x;
}

double StrainConstraint::Shear(int a, int b, const Vec3D<double>& c) const {
  auto across = [&](int k, int along) {
    const EGrid<double, double>* g = field_.grids[k];
    return g ? AcrossChange(*g, k, along, FaceAxes(*g, k, c, false, true)) : 0.0;
  };
  return 0.5 * k_ * (across(a, b) + across(b, a));
}

double StrainConstraint::EvaluateStrain(const Vec3D<double>& c) const {
  switch (mode_) {
    case kModeMean: {
      const double xx = t_ * Normal(0, c), yy = t_ * Normal(1, c), zz = t_ * Normal(2, c);
      return (xx + yy + zz) * (1.0 / 3.0);
    }
    case kModeShear: {
      // The whole tensor: each component's rules once for its normal and its two shear terms.
      double normal[3] = {}, across[3][3] = {};  // across[k][along]
      const double inv = field_.grids[0]->placement.invCellSize.x;
      for (int k = 0; k < 3; ++k) {
        const EGrid<double, double>* g = field_.grids[k];
        if (!g) continue;
        const FaceAxes x(*g, k, c, true, true);
        normal[k] = NormalChange(*g, k, x) * inv;
        for (int along = 0; along < 3; ++along)
          if (along != k) across[k][along] = AcrossChange(*g, k, along, x);
      }
      auto shear = [&](int a, int b) { return 0.5 * k_ * (across[a][b] + across[b][a]); };
      const double xx = t_ * normal[0], yy = t_ * normal[1], zz = t_ * normal[2];
      const double m0 = (xx + yy + zz) * (1.0 / 3.0);
      const double xy = t_ * shear(0, 1), xz = t_ * shear(0, 2), yz = t_ * shear(1, 2);
      const double dx = xx - m0, dy = yy - m0, dz = zz - m0;
      return std::sqrt(dx * dx + dy * dy + dz * dz + 2.0 * xy * xy + 2.0 * xz * xz + 2.0 * yz * yz) * invSqrt2_;
    }
    case kModeXX: return t_ * Normal(0, c);
    case kModeYY: return t_ * Normal(1, c);
    case kModeZZ: return t_ * Normal(2, c);
    case kModeXY: return t_ * Shear(0, 1, c);
    case kModeXZ: return t_ * Shear(0, 2, c);
    case kModeYZ: return t_ * Shear(1, 2, c);
    default: return 0.0;
  }
}

bool StrainConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  if (!HasState(kStateDataReady)) return true;
  Vec3D<double> c;
  double s = HasSource() && Locate(position, c) ? EvaluateStrain(c) : 0.0;
  if (absolute_) s = std::fabs(s);
  return MultiplyInto(s, value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
