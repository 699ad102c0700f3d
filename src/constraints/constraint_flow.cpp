#include "constraints/constraint_flow.h"

#include <cmath>
#include <type_traits>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using gridimpl::AxisSample;

// Two doubles in one register: lane by lane the same operations as the scalar code, so the same
// bits.
using Pair = double __attribute__((vector_size(16)));

// The axis samples of one point of component K: `own` on its own axis, `a` and `b` on the next two
// (cyclic).
struct Axes {
  AxisSample own, a, b;
};

// The sample's axis in grid axis `axis`.
template <int K>
[[gnu::always_inline]] inline const AxisSample& OnAxis(const Axes& p, int axis) {
  const int r = (axis - K + 3) % 3;
  return r == 0 ? p.own : (r == 1 ? p.a : p.b);
}

// SampleSmooth of component K at two points, one per lane: gridimpl's corner blend (the same
// operations in the same order) on both at once.
template <int K>
[[gnu::always_inline]] inline Pair Blend2(const EGrid<double, double>& g, const Axes& p, const Axes& q) {
  if (!g.cells) return Pair{0.0, 0.0};
  const std::int64_t sx = g.nx > 1 ? 1 : 0, sy = g.ny > 1 ? g.nx : 0, sz = g.nz > 1 ? g.slice : 0;
  const AxisSample &px = OnAxis<K>(p, 0), &py = OnAxis<K>(p, 1), &pz = OnAxis<K>(p, 2);
  const AxisSample &qx = OnAxis<K>(q, 0), &qy = OnAxis<K>(q, 1), &qz = OnAxis<K>(q, 2);
  const double* c = g.cells + g.Index(px.i, py.i, pz.i);
  const double* d = g.cells + g.Index(qx.i, qy.i, qz.i);
  auto corner = [&](std::int64_t o) { return Pair{c[o], d[o]}; };
  const Pair tx = {px.f, qx.f}, ty = {py.f, qy.f}, tz = {pz.f, qz.f};
  const Pair ux = 1.0 - tx, uy = 1.0 - ty, uz = 1.0 - tz;
  const Pair c00 = corner(0) * ux + corner(sx) * tx;
  const Pair c10 = corner(sy) * ux + corner(sy + sx) * tx;
  const Pair c01 = corner(sz) * ux + corner(sz + sx) * tx;
  const Pair c11 = corner(sz + sy) * ux + corner(sz + sy + sx) * tx;
  const Pair c0 = c00 * uy + c10 * ty;
  const Pair c1 = c01 * uy + c11 * ty;
  return c0 * uz + c1 * tz;
}

// One point's sample.
template <int K>
[[gnu::always_inline]] inline double Blend1(const EGrid<double, double>& g, const Axes& p) {
  return Blend2<K>(g, p, p)[0];
}

}  // namespace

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

namespace {

// What VelocityGrid::Curl and the face samples read of component K at cell coordinates c, with
// the axis rules of each coordinate worked out once for the curl's four samples and the face
// value; each axis fixed at compile time, so the samples live in registers. `dA` and `dB` are the
// change along the next two axes (cyclic), `face` the component at c; each only when asked.
template <int K>
void ComponentRotation(const EGrid<double, double>* g, const Vec3D<double>& c, bool curl, bool withFace, double& dA,
                       double& dB, double& face) {
  constexpr int A = (K + 1) % 3, B = (K + 2) % 3;
  dA = dB = face = 0.0;
  if (!g || !g->cells) return;
  const std::int32_t size[3] = {g->nx, g->ny, g->nz};
  const AxisSample own = AxisSample::At(c[K], size[K]);
  const AxisSample midA = AxisSample::At(c[A] - 0.5, size[A]), midB = AxisSample::At(c[B] - 0.5, size[B]);
  if (withFace) face = Blend1<K>(*g, {own, midA, midB});
  if (!curl) return;
  const AxisSample hiA = AxisSample::At((c[A] + 0.5) - 0.5, size[A]), loA = AxisSample::At((c[A] - 0.5) - 0.5, size[A]);
  const AxisSample hiB = AxisSample::At((c[B] + 0.5) - 0.5, size[B]), loB = AxisSample::At((c[B] - 0.5) - 0.5, size[B]);
  const Pair alongA = Blend2<K>(*g, {own, hiA, midB}, {own, loA, midB});
  const Pair alongB = Blend2<K>(*g, {own, midA, hiB}, {own, midA, loB});
  dA = alongA[0] - alongA[1];
  dB = alongB[0] - alongB[1];
}

}  // namespace

double RotationConstraint::Measure(const Vec3D<double>& c) const {
  // VelocityGrid::Curl's range: (0,0,0) unless 1 <= c <= n - 2 on every axis, NaN outside.
  const EGrid<double, double>* first = field_.grids[0];
  bool curl = first != nullptr;
  for (int a = 0; curl && a < 3; ++a)
    curl = c[a] >= 1.0 && c[a] <= double(first->placement.resolution[a]) - 2.0;
  const bool helicity = mode_ == kModeHelicity;
  double d[3][3], face[3];  // d[k][a]: component k's change along axis a
  ComponentRotation<0>(field_.grids[0], c, curl, helicity, d[0][1], d[0][2], face[0]);
  ComponentRotation<1>(field_.grids[1], c, curl, helicity, d[1][2], d[1][0], face[1]);
  ComponentRotation<2>(field_.grids[2], c, curl, helicity, d[2][0], d[2][1], face[2]);
  Vec3D<double> omega;
  if (curl) {
    const double inv = double(first->placement.invCellSizeF);
    omega = Vec3D<double>((d[2][1] - d[1][2]) * inv, (d[0][2] - d[2][0]) * inv, (d[1][0] - d[0][1]) * inv);
  }
  if (helicity) return omega.x * face[0] + omega.y * face[1] + omega.z * face[2];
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

// The axis rules of component K's samples at cell coordinates c, each coordinate worked out once
// and shared by the samples that use it; every sample reads as SampleSmooth at the same
// coordinates. On K's own axis: c, c + 1 (the cell's two K faces), c +- 1/2 (across the cell); on
// each other axis: c - 1/2 (the face row), then a cell up and down from it. A and B are the next
// two axes (cyclic); all fixed at compile time, so the samples live in registers.
template <int K>
struct FaceAxes {
  static constexpr int A = (K + 1) % 3, B = (K + 2) % 3;
  AxisSample near, far, hi, lo, midA, midB, upA, upB, downA, downB;

  [[gnu::always_inline]] FaceAxes(const EGrid<double, double>& g, const Vec3D<double>& c, bool normal, bool shear) {
    const std::int32_t n[3] = {g.nx, g.ny, g.nz};
    if (normal) {
      hi = AxisSample::At(c[K] + 0.5, n[K]);
      lo = AxisSample::At(c[K] - 0.5, n[K]);
    }
    if (shear) {
      near = AxisSample::At(c[K], n[K]);
      far = AxisSample::At(c[K] + 1.0, n[K]);
    }
    const double sA = c[A] - 0.5, sB = c[B] - 0.5;
    midA = AxisSample::At(sA, n[A]);
    midB = AxisSample::At(sB, n[B]);
    if (shear) {
      upA = AxisSample::At(sA + 1.0, n[A]);
      downA = AxisSample::At(sA - 1.0, n[A]);
      upB = AxisSample::At(sB + 1.0, n[B]);
      downB = AxisSample::At(sB - 1.0, n[B]);
    }
  }

  // The component's change across the cell along its own axis, per cell.
  double NormalChange(const EGrid<double, double>& g) const {
    const Pair r = Blend2<K>(g, {hi, midA, midB}, {lo, midA, midB});
    return r[0] - r[1];
  }
  // Its change across two cells along A or B, summed over the cell's two K faces.
  double AcrossA(const EGrid<double, double>& g) const {
    const Pair up = Blend2<K>(g, {near, upA, midB}, {far, upA, midB});
    const Pair down = Blend2<K>(g, {near, downA, midB}, {far, downA, midB});
    return up[0] + up[1] - down[0] - down[1];
  }
  double AcrossB(const EGrid<double, double>& g) const {
    const Pair up = Blend2<K>(g, {near, midA, upB}, {far, midA, upB});
    const Pair down = Blend2<K>(g, {near, midA, downB}, {far, midA, downB});
    return up[0] + up[1] - down[0] - down[1];
  }
};

template <int K>
double NormalChangeOf(const EGrid<double, double>& g, const Vec3D<double>& c) {
  return FaceAxes<K>(g, c, true, false).NormalChange(g);
}

// Component K's change along `along` (another axis).
template <int K>
double AcrossChangeOf(const EGrid<double, double>& g, int along, const Vec3D<double>& c) {
  const FaceAxes<K> x(g, c, false, true);
  return along == FaceAxes<K>::A ? x.AcrossA(g) : x.AcrossB(g);
}

template <class F>
double ForComponent(int k, F f) {
  if (k == 0) return f(std::integral_constant<int, 0>{});
  if (k == 1) return f(std::integral_constant<int, 1>{});
  return f(std::integral_constant<int, 2>{});
}

}  // namespace

double StrainConstraint::Normal(int a, const Vec3D<double>& c) const {
  const EGrid<double, double>* g = field_.grids[a];
  if (!g) return 0.0;
  const double change = ForComponent(a, [&](auto k) { return NormalChangeOf<k()>(*g, c); });
  return change * field_.grids[0]->placement.invCellSize.x;
}

double StrainConstraint::Shear(int a, int b, const Vec3D<double>& c) const {
  auto across = [&](int k, int along) {
    const EGrid<double, double>* g = field_.grids[k];
    return g ? ForComponent(k, [&](auto kk) { return AcrossChangeOf<kk()>(*g, along, c); }) : 0.0;
  };
  return 0.5 * k_ * (across(a, b) + across(b, a));
}

namespace {

// Component K's normal change per world unit and its changes along the next two axes, each
// component's rules once for its three terms; a missing component leaves them 0.
template <int K>
void ComponentStrain(const EGrid<double, double>* g, const Vec3D<double>& c, double inv, double& normal,
                     double& acrossA, double& acrossB) {
  if (!g) return;
  const FaceAxes<K> x(*g, c, true, true);
  normal = x.NormalChange(*g) * inv;
  acrossA = x.AcrossA(*g);
  acrossB = x.AcrossB(*g);
}

}  // namespace

double StrainConstraint::EvaluateStrain(const Vec3D<double>& c) const {
  switch (mode_) {
    case kModeMean: {
      const double xx = t_ * Normal(0, c), yy = t_ * Normal(1, c), zz = t_ * Normal(2, c);
      return (xx + yy + zz) * (1.0 / 3.0);
    }
    case kModeShear: {
      // The whole tensor.
      double normal[3] = {}, across[3][3] = {};  // across[k][along]
      const double inv = field_.grids[0]->placement.invCellSize.x;
      ComponentStrain<0>(field_.grids[0], c, inv, normal[0], across[0][1], across[0][2]);
      ComponentStrain<1>(field_.grids[1], c, inv, normal[1], across[1][2], across[1][0]);
      ComponentStrain<2>(field_.grids[2], c, inv, normal[2], across[2][0], across[2][1]);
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
