#include "solvers/pressure_projection.h"

#include <algorithm>
#include <cmath>

#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "solvers/grid_boundary.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

bool HasCoefficients(const Grid_GaussSolver::GaussVoxel& v) {
  for (double a : v.a)
    if (a != 0.0) return true;
  return false;
}

}  // namespace

Grid_Incompressibility::Grid_Incompressibility() { SetIterationCount(kPhases); }

Grid_Incompressibility::Grid_Incompressibility(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), cg_(host, scene), gauss_(host, scene) {
  SetIterationCount(kPhases);
}

bool Grid_Incompressibility::NextIteration() {
  if (iterationIndex_ == 3 && solverChoice_ == kGaussSeidel) {
    if (gauss_.AdvanceColour()) return true;
    if (gauss_.NextIteration()) return true;
  }
  bool more = iObject::NextIteration();
  if (more && iterationIndex_ == 2) {
    if (removeMean_)
      ComputeMeanDivergence();
    else
      more = iObject::NextIteration();
  }
  // Every phase but the solve goes over the cells' z layers in fixed chunks.
  if (more && iterationIndex_ != 3) {
    const View v = MakeView();
    layers_.Set(0, v.valid ? v.cells.z : 0);
  }
  return more;
}

void Grid_Incompressibility::Reset() {
  cg_.Reset();
  gauss_.Reset();
}

void Grid_Incompressibility::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  cg_.FreeData(all);
  gauss_.FreeData(all);
}

bool Grid_Incompressibility::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  solverChoice_ = handle_.GetLong(kParamLinearSolver, 0);
  tolerance_ = 0.01;
  density_ = handle_.GetDouble(kParamDensity, 0.0);
  removeMean_ = handle_.GetBool(kParamRemoveMean, false);
  cg_.ReadParameters(flags);
  gauss_.ReadParameters(flags);
  cg_.SetClearOnReset(true);
  gauss_.SetClearOnReset(true);
  return true;
}

bool Grid_Incompressibility::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !owner_) return false;
  TolumScene* scene = GetScene();
  BaseDocument* doc = scene ? scene->GetDocument() : nullptr;
  timeWindow_ = dynamic_cast<Duration*>(FindSettingsObject(scene, handle_.GetLink(kParamTimeWindow, doc)));
  densityChannel_ = dynamic_cast<ScalarChannelD*>(FindScalarChannel(scene, handle_.GetLink(kParamDensityChannel, doc)));
  cg_.SetOwner(owner_);
  gauss_.SetOwner(owner_);
  cg_.ResolveLinks(flags);
  gauss_.ResolveLinks(flags);
  solids_.clear();
  std::vector<VolumeBase*> volumes;
  CollectLinkedVolumes(scene, nullptr, volumes, true);
  bool dynamicBody = false;
  for (VolumeBase* v : volumes) {
    const Mesh* mesh = VolumeSourceMesh(v);
    if (mesh && mesh->IsStaticRigidBody()) continue;
    solids_.push_back(v);
    dynamicBody = dynamicBody || (mesh && mesh->IsDynamicRigidBody());
  }
  // Bodies add to the matrix, which only the conjugate-gradient solver has.
  if (dynamicBody && solverChoice_ == kGaussSeidel) solverChoice_ = kConjugateGradient;
  return !solids_.empty();
}

void Grid_Incompressibility::ReleaseLinks() {
  owner_ = nullptr;
  densityChannel_ = nullptr;
  solids_.clear();
  timeWindow_ = nullptr;
  cg_.FreeData(false);
  gauss_.FreeData(false);
  iObject::ReleaseLinks();
}

bool Grid_Incompressibility::TimeWindowActive() const {
  if (!timeWindow_ || !timeWindow_->IsEnabledState()) return true;
  double factor = 0.0;
  return timeWindow_->Factor(GetFrameTime() ? GetFrameTime()->simulatedTime : 0.0, factor);
}

Grid_Incompressibility::View Grid_Incompressibility::MakeView() const {
  View v;
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  if (!access) return v;
  v.velocity = access->GetVelocityChannel();
  Grid_VolumeFractions* fractions = access->GetSolidFractions();
  if (!v.velocity || !fractions) return v;
  for (int c = 0; c < 3; ++c) {
    v.face[c] = v.velocity->GetGrid(c);
    v.open[c] = fractions->GetFractionGrid(c, Grid_VolumeFractions::kKindFace);
    if (!v.face[c] || !v.face[c]->cells || !v.open[c] || v.open[c]->Resolution() != v.face[c]->Resolution()) return v;
  }
  v.cells = v.face[0]->Resolution() - VecInt3D(1, 0, 0);
  if (v.face[1]->Resolution() != v.cells + VecInt3D(0, 1, 0) || v.face[2]->Resolution() != v.cells + VecInt3D(0, 0, 1))
    return v;
  auto matches = [&v](const auto* g) { return g && g->cells && g->Resolution() == v.cells ? g : nullptr; };
  v.cellOpen = matches(fractions->GetFractionGrid(0, Grid_VolumeFractions::kKindCell));
  ScalarChannelD* source = access->GetDivergenceSource();
  v.source = matches(source ? source->GetGrid(0) : nullptr);
  v.density = densityChannel_ ? matches(densityChannel_->GetGrid(0)) : nullptr;
  v.cs = static_cast<double>(v.face[0]->placement.cellSize);
  v.dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  v.rho0 = densityChannel_ ? 1.0 : density_;
  v.valid = v.cs > 0.0;
  return v;
}

double Grid_Incompressibility::FaceDensity(const View& v, std::int64_t a, std::int64_t b) const {
  return v.density ? 0.5 * (v.density->cells[a] + v.density->cells[b]) : 1.0;
}

double& Grid_Incompressibility::Rhs(std::int64_t cell) {
  return solverChoice_ == kGaussSeidel ? gauss_.GetRhs()->cells[cell] : cg_.GetRhs()[std::size_t(cell)];
}

double Grid_Incompressibility::Pressure(std::int64_t cell) const {
  if (solverChoice_ == kGaussSeidel) {
    const Grid<double>* p = const_cast<Grid_GaussSolver&>(gauss_).GetPressure();
    return p && cell >= 0 && cell < p->count ? p->cells[cell] : 0.0;
  }
  const auto& x = const_cast<Grid_CGSolver&>(cg_).GetSolution();
  return cell >= 0 && std::size_t(cell) < x.size() ? x[std::size_t(cell)] : 0.0;
}

bool Grid_Incompressibility::SolverReady() const {
  return solverChoice_ == kGaussSeidel ? gauss_.HasState(kStateDataReady) : cg_.HasState(kStateDataReady);
}

void Grid_Incompressibility::Prepare(int flags) {
  if (!owner_) return;
  if (!TimeWindowActive()) {
    SetState(kStateDataReady, false);
    return;
  }
  const View v = MakeView();
  switch (iterationIndex_) {
    case 0: {
      const std::int64_t cells = v.valid ? std::int64_t(v.cells.x) * v.cells.y * v.cells.z : 0;
      layerSums_.assign(std::size_t(std::max(v.cells.z, 0)), 0.0);
      layerCounts_.assign(layerSums_.size(), 0);
      meanCorrection_ = 0.0;
      if (solverChoice_ == kGaussSeidel) {
        cg_.FreeData(false);
        if (Grid<double>* p = gauss_.GetPressure()) p->FillCells(0.0);
        gauss_.SetRequestedResolution(v.cells);
        gauss_.Prepare(0);
        SetState(kStateDataReady, v.valid && gauss_.HasState(kStateDataReady));
      } else {
        gauss_.FreeData(false);
        std::fill(cg_.GetSolution().begin(), cg_.GetSolution().end(), 0.0);
        cg_.SetRequestedRows(std::size_t(cells));
        cg_.Prepare(0);
        SetState(kStateDataReady, v.valid && cg_.HasState(kStateDataReady));
      }
      break;
    }
    case 5: {
      bodyForces_.clear();
      bool twice = false;
      for (VolumeBase* vol : solids_) {
        const Mesh* mesh = VolumeSourceMesh(vol);
        if (!vol->IsEnabledState() || !mesh || !mesh->IsDynamicRigidBody()) continue;
        twice = twice || !bodyForces_.emplace(vol, ForceRecords(std::size_t(std::max(v.cells.z, 0)))).second;
      }
      SetState(kStateDataReady, !twice && !bodyForces_.empty() && v.valid && SolverReady());
      break;
    }
    // The steps after the first write into the solver's grids: without them (refused) none runs.
    default: SetState(kStateDataReady, v.valid && SolverReady()); break;
  }
}

void Grid_Incompressibility::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  if (iterationIndex_ == 3) {
    if (solverChoice_ == kGaussSeidel)
      gauss_.Execute(data);
    else if (slab.threadIndex == 0)
      cg_.Execute(data);
    return;
  }
  layers_.TakeBoxes(slab, [&](const VecInt3D& lo, const VecInt3D& hi) {
    switch (iterationIndex_) {
      case 0:
        if (!solids_.empty()) PrepareSolids(lo, hi);
        break;
      case 1: ComputeDivergence(lo, hi); break;
      case 2: {
        const View v = MakeView();
        RemoveMeanDivergence(VecInt3D(0, 0, lo.z), VecInt3D(v.cells.x, v.cells.y, hi.z));
        break;
      }
      case 4: {
        const View v = MakeView();
        ApplyPressureGradient(VecInt3D(0, 0, lo.z), VecInt3D(v.cells.x, v.cells.y, hi.z));
        break;
      }
      case 5:
        if (!solids_.empty()) FinishSolids(lo, hi);
        break;
      default: break;
    }
  });
}

void Grid_Incompressibility::Finish() {
  if (iterationIndex_ != 5) return;
  for (auto& [volume, records] : bodyForces_) {
    Mesh* mesh = VolumeSourceMesh(volume);
    if (!mesh) continue;
    std::array<double, 6> sum{};
    for (const auto& r : records)
      for (int i = 0; i < 6; ++i) sum[i] += r[i];
    const double* forceScale = mesh->GetFluidForceScale();
    const double* torqueScale = mesh->GetFluidTorqueScale();
    if (forceScale) mesh->ApplyRigidForce(Vec3D<double>(sum[0], sum[1], sum[2]) * -*forceScale, false);
    if (torqueScale) mesh->ApplyRigidTorque(Vec3D<double>(sum[3], sum[4], sum[5]) * -*torqueScale, false);
  }
  bodyForces_.clear();
}

void Grid_Incompressibility::ComputeDivergence(const VecInt3D& lo, const VecInt3D& hi) {
  const View v = MakeView();
  if (!v.valid) return;
  const bool gs = solverChoice_ == kGaussSeidel;
  const std::int64_t cellCount = std::int64_t(v.cells.x) * v.cells.y * v.cells.z;
  if (gs ? (!gauss_.GetRhs() || gauss_.GetRhs()->Resolution() != v.cells)
         : std::int64_t(cg_.GetRhs().size()) != cellCount)
    return;
  if (layerSums_.size() != std::size_t(v.cells.z)) return;
  const EGrid<double, double>&U = *v.face[0], &V = *v.face[1], &W = *v.face[2];
  const EGrid<float, double>&FU = *v.open[0], &FV = *v.open[1], &FW = *v.open[2];
  const std::int64_t nx = v.cells.x, sl = std::int64_t(v.cells.x) * v.cells.y;
  const double m = v.dt / (v.cs * v.cs * v.rho0);
  SparseMatrix& a = cg_.GetMatrix();
  for (LONG k = std::max(lo.z, LONG(1)); k < std::min(hi.z, v.cells.z - 1); ++k)
    for (LONG j = std::max(lo.y, LONG(1)); j < std::min(hi.y, v.cells.y - 1); ++j)
      for (LONG i = std::max(lo.x, LONG(1)); i < std::min(hi.x, v.cells.x - 1); ++i) {
        const std::int64_t u0 = U.Index(i, j, k), v0 = V.Index(i, j, k), w0 = W.Index(i, j, k);
        const std::int64_t u1 = u0 + 1, v1 = v0 + V.nx, w1 = w0 + W.slice;
        const double f[6] = {FU.cells[u0], FU.cells[u1], FV.cells[v0], FV.cells[v1], FW.cells[w0], FW.cells[w1]};
        if (!(f[0] > 0.0 || f[1] > 0.0 || f[2] > 0.0 || f[3] > 0.0 || f[4] > 0.0 || f[5] > 0.0)) continue;
        const std::int64_t c = i + nx * (j + std::int64_t(v.cells.y) * k);
        const double expansion = v.source ? (v.cellOpen ? v.cellOpen->cells[c] : 1.0) * v.source->cells[c] : 0.0;
        const double div = expansion - ((f[3] * V.cells[v1] - f[2] * V.cells[v0]) + (f[1] * U.cells[u1] - f[0] * U.cells[u0]) +
                                        (f[5] * W.cells[w1] - f[4] * W.cells[w0])) /
                                           v.cs;
        Rhs(c) += div;
        layerSums_[std::size_t(k)] += div;
        ++layerCounts_[std::size_t(k)];
        const std::int64_t nb[6] = {c - 1, c + 1, c - nx, c + nx, c - sl, c + sl};
        double coef[6];
        for (int q = 0; q < 6; ++q) coef[q] = f[q] * m / FaceDensity(v, c, nb[q]);
        if (gs) {
          std::copy(coef, coef + 6, gauss_.GetCoefficients()->cells[c].a);
        } else {
          for (int q : {1, 0, 3, 2, 5, 4}) {
            a.AddEntry(std::size_t(c), std::size_t(c), coef[q]);
            a.AddEntry(std::size_t(c), std::size_t(nb[q]), -coef[q]);
          }
        }
      }
}

void Grid_Incompressibility::ComputeMeanDivergence() {
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::size_t k = 0; k < layerSums_.size(); ++k) {
    sum += layerSums_[k];
    count += layerCounts_[k];
  }
  meanCorrection_ = sum != 0.0 && count > 0 ? -sum / double(count) : 0.0;
}

void Grid_Incompressibility::RemoveMeanDivergence(const VecInt3D& lo, const VecInt3D& hi) {
  if (meanCorrection_ == 0.0) return;
  const View v = MakeView();
  if (!v.valid) return;
  const std::int64_t nx = v.cells.x, ny = v.cells.y;
  const bool gs = solverChoice_ == kGaussSeidel;
  // Only rows of cells that take part: a row without entries keeps its residual for ever, and the
  // conjugate gradient could never converge.
  for (LONG k = std::max(lo.z, LONG(0)); k < std::min(hi.z, v.cells.z); ++k)
    for (LONG j = 0; j < v.cells.y; ++j)
      for (LONG i = 0; i < v.cells.x; ++i) {
        const std::int64_t c = i + nx * (j + ny * k);
        const bool takesPart = gs ? HasCoefficients(gauss_.GetCoefficients()->cells[c])
                                  : !cg_.GetMatrix().index[std::size_t(c)].empty();
        if (takesPart) Rhs(c) += meanCorrection_;
      }
}

void Grid_Incompressibility::ApplyPressureGradient(const VecInt3D& lo, const VecInt3D& hi) {
  const View v = MakeView();
  if (!v.valid) return;
  const std::int32_t nx = v.cells.x, ny = v.cells.y, nz = v.cells.z;
  const std::int64_t stride[3] = {1, nx, std::int64_t(nx) * ny};
  const double g = v.dt / v.rho0 / v.cs;
  const std::int32_t kBegin = std::max(lo.z, LONG(0)), kEnd = std::min(hi.z, LONG(nz));
  // Face f of axis a lies between cells f - 1 and f; each face is written here once, the lower
  // cell's contribution first.
  for (int a = 0; a < 3; ++a) {
    EGrid<double, double>& face = *v.face[a];
    const EGrid<float, double>& open = *v.open[a];
    const std::int32_t n = v.cells[a];
    // x and y faces follow the cells of the owned layers, z faces are owned by their own layer.
    const std::int32_t zFrom = a == 2 ? std::max(kBegin, 1) : kBegin;
    const std::int32_t zTo = a == 2 ? std::min(kEnd, nz) : std::min(kEnd, nz - 1);
    for (std::int32_t k = zFrom; k < zTo; ++k)
      for (std::int32_t j = 0; j < (a == 1 ? ny : ny - 1); ++j)
        for (std::int32_t i = 0; i < (a == 0 ? nx : nx - 1); ++i) {
          const std::int32_t idx[3] = {i, j, k};
          const std::int32_t f = idx[a];
          if (f < 1 || f > n - 1) continue;
          const bool lowCell = f >= 2, highCell = f <= n - 2;
          if (!lowCell && !highCell) continue;
          double& value = face.At(i, j, k);
          if (open.At(i, j, k) <= 0.0f) {
            value = 0.0;
            continue;
          }
          const std::int64_t c = i + std::int64_t(nx) * (j + std::int64_t(ny) * k), below = c - stride[a];
          const double scale = g / FaceDensity(v, below, c);
          if (lowCell) value += Pressure(below) * scale;
          if (highCell) value -= Pressure(c) * scale;
        }
  }
}

void Grid_Incompressibility::PrepareSolids(const VecInt3D& lo, const VecInt3D& hi) {
  const View v = MakeView();
  if (!v.valid || !(v.dt > 0.0)) return;
  const bool cg = solverChoice_ == kConjugateGradient;
  const EGrid<double, double>& U = *v.face[0];
  const EGrid<float, double>&FU = *v.open[0], &FV = *v.open[1], &FW = *v.open[2];
  const GridSpace& s = U.placement;
  const std::int64_t nx = v.cells.x, sl = std::int64_t(v.cells.x) * v.cells.y;
  for (LONG k = std::max(lo.z, LONG(1)); k < std::min(hi.z, v.cells.z - 2); ++k)
    for (LONG j = std::max(lo.y, LONG(1)); j < std::min(hi.y, v.cells.y - 2); ++j)
      for (LONG i = std::max(lo.x, LONG(1)); i < std::min(hi.x, v.cells.x - 2); ++i) {
        const Vec3D<double> p = CellCentre(s, i, j, k);
        const std::int64_t c = i + nx * (j + std::int64_t(v.cells.y) * k);
        const std::int64_t u0 = FU.Index(i, j, k), v0 = FV.Index(i, j, k), w0 = FW.Index(i, j, k);
        // Solid parts of the faces: x high, x low, y high, y low, z high, z low.
        const double solid[6] = {1.0 - FU.cells[u0 + 1], 1.0 - FU.cells[u0], 1.0 - FV.cells[v0 + FV.nx],
                                 1.0 - FV.cells[v0],     1.0 - FW.cells[w0 + FW.slice], 1.0 - FW.cells[w0]};
        const std::int64_t nb[6] = {c + 1, c - 1, c + nx, c - nx, c + sl, c - sl};
        double acc = 0.0;
        for (const VolumeBase* vol : solids_) {
          const Mesh* mesh = VolumeSourceMesh(vol);
          if (!vol->IsEnabledState() || !mesh || !(vol->SampleDistance(p) < v.cs)) continue;
          const Vec3D<double> r = p - Vec3D<double>(0.5 * v.cs, 0.5 * v.cs, 0.5 * v.cs) - mesh->GetPivot();
          const Vec3D<double> n = Vec3D<double>(solid[0] - solid[1], solid[2] - solid[3], solid[4] - solid[5]) / v.cs;
          if (n.x != 0.0 || n.y != 0.0 || n.z != 0.0) {
            Vec3D<double> linear, angular;
            mesh->GetRigidVelocities(linear, angular);
            linear = linear / v.dt;
            angular = angular / v.dt;
            acc -= Dot(linear, n) + Dot(angular, Cross(r, n));
          }
          if (cg && mesh->IsDynamicRigidBody()) {
            const double inverseMass = mesh->GetInverseMass();
            for (int q = 0; q < 6; ++q) {
              if (!(solid[q] > 0.0)) continue;
              const double value = inverseMass * solid[q] / v.cs * v.dt / density_;
              cg_.GetMatrix().AddEntry(std::size_t(c), std::size_t(c), value);
              cg_.GetMatrix().AddEntry(std::size_t(c), std::size_t(nb[q]), -value);
            }
          }
        }
        if (acc != 0.0) Rhs(c) += acc;
      }
}

void Grid_Incompressibility::FinishSolids(const VecInt3D& lo, const VecInt3D& hi) {
  const View v = MakeView();
  if (!v.valid) return;
  const EGrid<float, double>&FU = *v.open[0], &FV = *v.open[1], &FW = *v.open[2];
  const GridSpace& s = v.face[0]->placement;
  const std::int64_t nx = v.cells.x, sl = std::int64_t(v.cells.x) * v.cells.y;
  const double h = v.dt / density_ / v.cs;
  for (LONG k = std::max(lo.z, LONG(1)); k < std::min(hi.z, v.cells.z - 1); ++k)
    for (LONG j = std::max(lo.y, LONG(1)); j < std::min(hi.y, v.cells.y - 1); ++j)
      for (LONG i = std::max(lo.x, LONG(1)); i < std::min(hi.x, v.cells.x - 1); ++i) {
        const Vec3D<double> p = CellCentre(s, i, j, k);
        const std::int64_t c = i + nx * (j + std::int64_t(v.cells.y) * k);
        for (auto& [vol, records] : bodyForces_) {
          const Mesh* mesh = VolumeSourceMesh(vol);
          if (!mesh || !(vol->SampleDistance(p) <= v.cs)) continue;
          const Vec3D<double> r = p - mesh->GetPivot();
          const double pc = Pressure(c);
          const Vec3D<double> dp((pc - Pressure(c - 1)) * (1.0 - FU.At(i, j, k)),
                                 (pc - Pressure(c - nx)) * (1.0 - FV.At(i, j, k)),
                                 (pc - Pressure(c - sl)) * (1.0 - FW.At(i, j, k)));
          const Vec3D<double> torque = Cross(dp, r);
          auto& rec = records[std::size_t(k)];
          rec[0] += dp.x * h, rec[1] += dp.y * h, rec[2] += dp.z * h;
          rec[3] += torque.x * h, rec[4] += torque.y * h, rec[5] += torque.z * h;
        }
      }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
