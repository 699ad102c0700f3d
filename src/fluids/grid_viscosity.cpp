#include "fluids/grid_viscosity.h"

#include <algorithm>
#include <cmath>

#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "geometry/volume_fractions.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/grid_boundary.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using FloatGrid = EGrid<float, double>;

VecInt3D Unit(int axis) {
  VecInt3D e;
  e[axis] = 1;
  return e;
}

bool Inside(const VecInt3D& p, const VecInt3D& n) {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < n.x && p.y < n.y && p.z < n.z;
}

// A fraction at p; a missing grid, or a p outside it, reads 1.
double Fraction(const FloatGrid* g, const VecInt3D& p) {
  return g && Inside(p, g->Resolution()) ? static_cast<double>(g->At(p.x, p.y, p.z)) : 1.0;
}

// Viscosities below 0 would make the system indefinite; NaN says nothing.
double Admissible(double mu) { return mu > 0.0 && std::isfinite(mu) ? mu : 0.0; }

}  // namespace

Grid_Viscosity::Grid_Viscosity(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), cg_(host, scene), states_(host, scene) {
  SetIterationCount(kPhases);
}

Grid_Viscosity::Grid_Viscosity(const Grid_Viscosity& other)
    : iObject(other),
      owner_(other.owner_),
      channel_(other.channel_),
      mu_(other.mu_),
      cg_(other.cg_),
      states_(other.states_),
      toldNegative_(other.toldNegative_) {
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
  fractions_ = nullptr;  // the other solver's set; the owner hands its own before every step
  mu_ = other.mu_;
  cg_ = other.cg_;
  states_ = other.states_;
  toldNegative_ = other.toldNegative_;
  DeleteGrids();
  std::swap(solidVelocity_, copy.solidVelocity_);
  offsets_[0] = other.offsets_[0];
  offsets_[1] = other.offsets_[1];
  view_ = View{};
  return *this;
}

Grid_Viscosity::~Grid_Viscosity() { DeleteGrids(); }

void Grid_Viscosity::DeleteGrids() {
  for (EGrid<double, double>*& g : solidVelocity_) gDelete(g);
}

void Grid_Viscosity::Reset() {
  cg_.Reset();
  states_.Reset();
  for (EGrid<double, double>* g : solidVelocity_)
    if (g) g->Fill(0.0);
}

void Grid_Viscosity::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  cg_.FreeData(all);
  states_.FreeData(all);
  DeleteGrids();
  cellMu_.clear();
  cellMu_.shrink_to_fit();
  volumes_.clear();
  view_ = View{};
}

bool Grid_Viscosity::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  states_.ReadParameters(flags);
  cg_.ReadParameters(flags);
  const double value = handle_.GetDouble(kParamViscosity, 0.0);
  mu_ = kScale * value;
  if (!(value >= 0.0) || !std::isfinite(mu_)) {
    mu_ = 0.0;
    if (!toldNegative_) {
      String name;
      handle_.GetName(name);
      GePrint("Tolum: " + name + ": a viscosity below 0 counts as 0");
    }
    toldNegative_ = true;
  } else {
    toldNegative_ = false;
  }
  return true;
}

bool Grid_Viscosity::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  states_.SetSolver(dynamic_cast<iFluidStepOwner*>(owner_));
  states_.ResolveLinks(flags);
  cg_.SetOwner(owner_);
  cg_.ResolveLinks(flags);
  BaseDocument* doc = GetScene() ? GetScene()->GetDocument() : nullptr;
  channel_ = FindScalarChannel(GetScene(), handle_.GetLink(kParamViscosityChannel, doc));
  return true;
}

void Grid_Viscosity::ReleaseLinks() {
  owner_ = nullptr;
  channel_ = nullptr;
  states_.ReleaseLinks();
  iObject::ReleaseLinks();
}

Grid_Viscosity::View Grid_Viscosity::MakeView() const {
  View v;
  auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
  VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  if (!velocity) return v;
  for (int c = 0; c < 3; ++c) {
    v.face[c] = velocity->GetGrid(c);
    v.state[c] = states_.GetStateGrid(c);
    v.solid[c] = solidVelocity_[std::size_t(c)];
    if (!v.face[c] || !v.face[c]->cells) return v;
  }
  v.cells = v.face[0]->Resolution() - Unit(0);
  for (int c = 0; c < 3; ++c) {
    const VecInt3D n = v.cells + Unit(c);
    if (v.face[c]->Resolution() != n) return v;
    if (v.state[c] && v.state[c]->Resolution() != n) v.state[c] = nullptr;
    if (v.solid[c] && v.solid[c]->Resolution() != n) v.solid[c] = nullptr;
  }
  // Fractions on other cells than the velocity's would be read at the wrong faces: such a grid
  // counts as missing.
  auto matching = [](const FloatGrid* g, const VecInt3D& n) { return g && g->cells && g->Resolution() == n ? g : nullptr; };
  if (fractions_) {
    v.cellFraction = matching(fractions_->GetFractionGrid(0, Grid_VolumeFractions::kKindCell), v.cells);
    for (int a = 0; a < 3; ++a) {
      v.faceVolume[a] = matching(fractions_->GetFractionGrid(a, Grid_VolumeFractions::kKindFaceVolume), v.cells + Unit(a));
      // Key 0: edges along z (between x and y faces), 1 along y, 2 along x.
      const VecInt3D stagger = a == 0 ? VecInt3D(1, 1, 0) : a == 1 ? VecInt3D(1, 0, 1) : VecInt3D(0, 1, 1);
      v.edge[a] = matching(fractions_->GetFractionGrid(a, Grid_VolumeFractions::kKindEdge), v.cells + stagger);
    }
  }
  const double dx = static_cast<double>(v.face[0]->placement.cellSize);
  const double dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  v.c = dx > 0.0 ? dt / (dx * dx) : 0.0;
  v.valid = dx > 0.0;
  return v;
}

void Grid_Viscosity::Prepare(int flags) {
  if (!owner_ || !IsPositiveOrLinked()) {
    SetState(kStateDataReady, false);
    return;
  }
  switch (iterationIndex_) {
    case 0:
      FreeData(false);
      failed_ = false;
      states_.Prepare(0);
      failed_ = !states_.HasState(kStateDataReady);
      break;
    case 1: {
      auto* access = dynamic_cast<iFluidStepOwner*>(owner_);
      VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
      for (int c = 0; c < 3 && !failed_; ++c) {
        const EGrid<double, double>* face = velocity ? velocity->GetGrid(c) : nullptr;
        EGrid<double, double>*& g = solidVelocity_[std::size_t(c)];
        gDelete(g);
        g = face && face->HasCells() ? EGrid<double, double>::NewScratch(face, c) : nullptr;
        failed_ = !g;
      }
      if (failed_) break;
      view_ = MakeView();
      failed_ = !view_.valid;
      if (failed_) break;
      offsets_[0] = solidVelocity_[0]->count;
      offsets_[1] = offsets_[0] + solidVelocity_[1]->count;
      cg_.SetRequestedRows(std::size_t(offsets_[1] + solidVelocity_[2]->count));
      cg_.Prepare(0);
      failed_ = !cg_.HasState(kStateDataReady);
      cellMu_.assign(std::size_t(std::int64_t(view_.cells.x) * view_.cells.y * view_.cells.z), 0.0);
      volumes_.clear();
      CollectLinkedVolumes(GetScene(), nullptr, volumes_, true);
      break;
    }
    default:
      if (!failed_) {
        view_ = MakeView();
        failed_ = !view_.valid || !view_.state[0] || !view_.state[1] || !view_.state[2] || !view_.solid[0] ||
                  !view_.solid[1] || !view_.solid[2];
      }
      break;
  }
  SetState(kStateDataReady, !failed_);
}

void Grid_Viscosity::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || failed_) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  switch (iterationIndex_) {
    case 0: states_.Execute(data); break;
    case 1:
      SolidVelocities(slab);
      CellViscosities(slab);
      break;
    case 2:
      for (std::int32_t a = 0; a < 3; ++a) {
        const OwnedZLayers own = OwnedLayers(slab, view_.face[a]->nz);
        Assemble(a, own.begin, own.end);
      }
      break;
    case 3:
      if (slab.threadIndex == 0) cg_.Execute(data);
      break;
    case 4: WriteBack(slab); break;
    default: break;
  }
}

void Grid_Viscosity::Finish() {
  if (iterationIndex_ == kPhases - 1) FreeData(false);
}

void Grid_Viscosity::SolidVelocities(const MPdata& slab) {
  const View& v = view_;
  const Grid<unsigned char>* const* st = v.state;
  if (!st[0] || !st[1] || !st[2]) return;
  const GridSpace& s = v.face[0]->placement;
  const double dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  const double cell = static_cast<double>(s.cellSize);
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(slab.slabStart[a], 2);
    hi[a] = std::min(slab.slabEnd[a], v.cells[a] - 1);
  }
  for (std::int32_t k = lo.z; k < hi.z; ++k) {
    if (slab.parentThread && slab.parentThread->TestBreak()) return;
    for (std::int32_t j = lo.y; j < hi.y; ++j)
      for (std::int32_t i = lo.x; i < hi.x; ++i) {
        if (st[0]->At(i, j, k) != Grid_Cellstates::kClosed && st[1]->At(i, j, k) != Grid_Cellstates::kClosed &&
            st[2]->At(i, j, k) != Grid_Cellstates::kClosed)
          continue;
        const Vec3D<double> p(s.scaledOrigin.x + (i + 0.5) * s.cellSizeAxis.x,
                              s.scaledOrigin.y + (j + 0.5) * s.cellSizeAxis.y,
                              s.scaledOrigin.z + (k + 0.5) * s.cellSizeAxis.z);
        Vec3D<double> velocity;
        if (dt > 0.0)
          for (const VolumeBase* volume : volumes_) {
            const Mesh* mesh = VolumeSourceMesh(volume);
            if (!volume->IsEnabledState() || !mesh || mesh->IsStaticRigidBody()) continue;
            if (!(volume->SampleDistance(p) < cell)) continue;
            Vec3D<double> linear, angular, tangential, copy;
            mesh->GetRigidMotionAtPoint(p, linear, angular, tangential, copy);
            velocity = (linear + tangential) / dt;  // the last such volume wins
          }
        for (int c = 0; c < 3; ++c) v.solid[c]->At(i, j, k) = velocity[c];
      }
  }
}

void Grid_Viscosity::CellViscosities(const MPdata& slab) {
  const View& v = view_;
  const OwnedZLayers own = OwnedLayers(slab, v.cells.z);
  auto* channel = dynamic_cast<ScalarChannelD*>(channel_);
  const GridSpace& s = v.face[0]->placement;
  const double mu = Admissible(mu_);
  for (std::int32_t k = own.begin; k < own.end; ++k)
    for (std::int32_t j = 0; j < v.cells.y; ++j)
      for (std::int32_t i = 0; i < v.cells.x; ++i) {
        double value = mu;
        if (channel_) {
          // Another grid may lie on other cells: sampled at this cell's centre, clamped to it.
          const Vec3D<double> p(s.scaledOrigin.x + (i + 0.5) * s.cellSizeAxis.x,
                                s.scaledOrigin.y + (j + 0.5) * s.cellSizeAxis.y,
                                s.scaledOrigin.z + (k + 0.5) * s.cellSizeAxis.z);
          value = Admissible(channel ? channel->Sample(p) : 0.0);
        }
        cellMu_[std::size_t((std::int64_t(k) * v.cells.y + j) * v.cells.x + i)] = value;
      }
}

void Grid_Viscosity::Assemble(std::int32_t a, std::int32_t zBegin, std::int32_t zEnd) {
  const View& v = view_;
  const EGrid<double, double>& face = *v.face[a];
  const Grid<unsigned char>& state = *v.state[a];
  const VecInt3D n = face.Resolution();
  const VecInt3D cells = v.cells;
  const std::int64_t base[3] = {0, offsets_[0], offsets_[1]};
  SparseMatrix& matrix = cg_.GetMatrix();
  std::vector<double>& rhs = cg_.GetRhs();
  const VecInt3D ea = Unit(a);

  auto cellMu = [&](VecInt3D p) {
    for (int d = 0; d < 3; ++d) p[d] = std::clamp(p[d], 0, cells[d] - 1);
    return cellMu_[std::size_t((std::int64_t(p.z) * cells.y + p.y) * cells.x + p.x)];
  };
  // (column, value) pairs of one row, sorted and stored once the row is complete.
  struct Entry {
    std::uint32_t column;
    double value;
  };
  Entry row[16];

  for (std::int32_t k = std::max(zBegin, 1); k < zEnd; ++k)
    for (std::int32_t j = 1; j < n.y; ++j)
      for (std::int32_t i = 1; i < n.x; ++i) {
        if (state.At(i, j, k) != Grid_Cellstates::kFluid) continue;
        const VecInt3D p(i, j, k);
        const std::int64_t r = base[a] + face.Index(i, j, k);
        int count = 0;
        double diagonal = Fraction(v.faceVolume[a], p);
        double b = diagonal * face.At(i, j, k);
        // A neighbour of component c at q with coefficient s * gamma in this row's equation.
        auto couple = [&](int c, const VecInt3D& q, double entry) {
          if (entry == 0.0) return;
          const Grid<unsigned char>* st = v.state[c];
          if (!Inside(q, st->Resolution())) return;
          switch (st->At(q.x, q.y, q.z)) {
            case Grid_Cellstates::kFluid:
              row[count++] = {std::uint32_t(base[c] + v.face[c]->Index(q.x, q.y, q.z)), entry};
              break;
            case Grid_Cellstates::kClosed: b -= entry * v.solid[c]->At(q.x, q.y, q.z); break;
            default: break;  // air: stress free
          }
        };
        // Normal stress at the cells on either side of the face.
        const double plus = 2.0 * v.c * cellMu(p) * Fraction(v.cellFraction, p);
        const double minus = 2.0 * v.c * cellMu(p - ea) * Fraction(v.cellFraction, p - ea);
        diagonal += plus + minus;
        couple(a, p + ea, -plus);
        couple(a, p - ea, -minus);
        // Shear on the four edges of the face, toward each other axis o.
        for (int o = 0; o < 3; ++o) {
          if (o == a) continue;
          const VecInt3D eo = Unit(o);
          const FloatGrid* edges = v.edge[a + o - 1];
          auto edgeMu = [&](const VecInt3D& q) {
            return 0.25 * (cellMu(q) + cellMu(q - ea) + cellMu(q - eo) + cellMu(q - ea - eo));
          };
          const double up = v.c * edgeMu(p + eo) * Fraction(edges, p + eo);
          const double down = v.c * edgeMu(p) * Fraction(edges, p);
          diagonal += up + down;
          couple(a, p + eo, -up);
          couple(a, p - eo, -down);
          couple(o, p + eo, -up);
          couple(o, p + eo - ea, up);
          couple(o, p, down);
          couple(o, p - ea, -down);
        }
        row[count++] = {std::uint32_t(r), diagonal};
        std::sort(row, row + count, [](const Entry& x, const Entry& y) { return x.column < y.column; });
        std::vector<std::uint32_t>& columns = matrix.index[std::size_t(r)];
        std::vector<double>& values = matrix.value[std::size_t(r)];
        columns.resize(std::size_t(count));
        values.resize(std::size_t(count));
        for (int e = 0; e < count; ++e) {
          columns[std::size_t(e)] = row[e].column;
          values[std::size_t(e)] = row[e].value;
        }
        rhs[std::size_t(r)] = b;
      }
}

void Grid_Viscosity::WriteBack(const MPdata& slab) {
  const View& v = view_;
  const std::vector<double>& x = cg_.GetSolution();
  const SparseMatrix& matrix = cg_.GetMatrix();
  const std::int64_t base[3] = {0, offsets_[0], offsets_[1]};
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(slab.slabStart[a], 1);
    hi[a] = std::min(slab.slabEnd[a], v.cells[a] - 1);
  }
  for (int c = 0; c < 3; ++c) {
    EGrid<double, double>& face = *v.face[c];
    const Grid<unsigned char>& state = *v.state[c];
    for (std::int32_t k = lo.z; k < hi.z; ++k)
      for (std::int32_t j = lo.y; j < hi.y; ++j)
        for (std::int32_t i = lo.x; i < hi.x; ++i) {
          double& u = face.At(i, j, k);
          switch (state.At(i, j, k)) {
            case Grid_Cellstates::kFluid: {
              // A face with no liquid around it has an empty equation: it keeps its velocity.
              const std::size_t r = std::size_t(base[c] + face.Index(i, j, k));
              if (r < x.size() && matrix.Get(r, r) != 0.0) u = x[r];
              break;
            }
            case Grid_Cellstates::kClosed: u = v.solid[c]->At(i, j, k); break;
            default: break;
          }
        }
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
