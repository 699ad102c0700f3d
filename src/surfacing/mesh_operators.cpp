/*
 * Three operators work on the vertices of a linked mesh: one stores curvature, one smooths
 * positions and normals, and one stores vertex normals. The shared base resolves the links, finds
 * the triangle mesh behind the source and divides the vertices among the workers. In each operator
 * Prepare builds the tables and sets kStateDataReady, Execute handles one worker's vertex range,
 * and Finish empties the tables and clears the state. Execute compares the mesh's vertex count
 * with the size of a prepared table and does nothing when they differ. Values that depend on
 * neighbours are read from sums or copies completed beforehand, so the order in which vertices are
 * handled does not change the result.
 */
#include "surfacing/mesh_operators.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume_mesh.h"
#include "surfacing/implicit_mesher.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kCurvatureId = ParticlePropertyId::Curvature;
constexpr std::int32_t kNormalId = ParticlePropertyId::Normal;

template <class T>
void AppendOnce(std::vector<T>& list, T value) {
  // The linear search keeps the entries in the order they were first seen.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Fresh zeroes: nothing of an earlier step survives into this one.
template <class T>
void Zeroed(std::vector<T>& v, std::size_t n) {
  v.assign(n, T{});
}

}  // namespace

// ---- Mesh algorithms

void MeshAdjacency::Clear() {
  vertexNeighbours = {};
  vertexTriangles = {};
  edges = {};
  vertexEdges = {};
  edgeTriangles = {};
}

// Builds the lists in order of dependence: neighbours and triangles per vertex, then edges from
// the neighbours, then triangles per edge. The triangle indices must lie within the vertex array,
// and corners says how many of each triangle's three indices are used. A single triangle (0, 1, 2)
// gives the edges (0, 1), (0, 2) and (1, 2), each with that triangle.
void BuildVertexNeighbours(MeshAdjacency& adj, const std::vector<Vec3D<double>>& vertices,
                           const std::vector<VecInt3D>& triangles, int corners) {
  const std::size_t n = vertices.size();
  adj.Clear();
  adj.vertexNeighbours.resize(n);
  for (const VecInt3D& t : triangles)
    for (int i = 0; i < corners; ++i)
      for (int j = 0; j < corners; ++j)
        if (j != i) AppendOnce(adj.vertexNeighbours[std::size_t(t[i])], std::int32_t(t[j]));
  adj.vertexTriangles.resize(n);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (int i = 0; i < corners; ++i) adj.vertexTriangles[std::size_t(triangles[t][i])].push_back(std::int32_t(t));
  adj.vertexEdges.resize(n);
  // Both ends list each other as neighbours, so the edge is created only from the lower index and
  // then entered at both ends. The strict comparison also drops a vertex that a degenerate
  // triangle lists as its own neighbour.
  for (std::size_t v = 0; v < n; ++v)
    for (const std::int32_t w : adj.vertexNeighbours[v])
      if (std::int32_t(v) < w) {
        const auto e = std::int32_t(adj.edges.size());
        adj.edges.push_back({std::int32_t(v), w});
        adj.vertexEdges[v].push_back(e);
        adj.vertexEdges[std::size_t(w)].push_back(e);
      }
  adj.edgeTriangles.resize(adj.edges.size());
  // A triangle lies on the edge if it is listed at v and also contains w. The break stops a
  // triangle that repeats w from being added twice in one visit.
  for (std::size_t e = 0; e < adj.edges.size(); ++e) {
    const auto [v, w] = adj.edges[e];
    for (const std::int32_t t : adj.vertexTriangles[std::size_t(v)]) {
      const VecInt3D& tri = triangles[std::size_t(t)];
      for (int c = corners - 1; c >= 0; --c)
        if (tri[c] == w) {
          adj.edgeTriangles[e].push_back(t);
          break;
        }
    }
  }
}

// Sums (xj - xi) * cot(theta) over the triangles on each edge at i, theta being the angle opposite
// that edge, and divides by a third of the area around the vertex. An edge opposite a right angle
// adds almost nothing, and one opposite 60 degrees adds about 0.577 times its vector. Only
// areas[i] is written, so workers with separate vertex ranges do not touch each other's entries.
void ComputeVertexCurvatureVector(Vec3D<double>& K, std::int32_t i, std::vector<double>& areas,
                                  const MeshAdjacency& adj, const std::vector<Vec3D<double>>& X,
                                  const std::vector<VecInt3D>& T) {
  K = Vec3D<double>();
  areas[std::size_t(i)] = 0.0;
  for (const std::int32_t e : adj.vertexEdges[std::size_t(i)]) {
    const auto [v, w] = adj.edges[std::size_t(e)];
    const std::int32_t j = v == i ? w : v;
    for (const std::int32_t t : adj.edgeTriangles[std::size_t(e)]) {
      const VecInt3D& tri = T[std::size_t(t)];
      // Looks for the corner that is not on the edge. A triangle that repeats one of the edge's
      // vertices may have none, and is then skipped.
      int k = 0;
      while (k < 3 && (tri[k] == v || tri[k] == w)) ++k;
      if (k == 3) continue;
      const Vec3D<double>& O = X[std::size_t(tri[k])];
      const Vec3D<double> u = X[std::size_t(tri[(k + 1) % 3])] - O;
      const Vec3D<double> s = X[std::size_t(tri[(k + 2) % 3])] - O;
      const double lengths = Length(u) * Length(s);
      double theta = 0.0;
      // Rounding can push the quotient past 1, where acos returns NaN. The limit also keeps the
      // sine away from zero: at 0.99999999 it is about 0.00014, so the cotangent stays near 7071.
      if (lengths != 0.0) theta = std::acos(std::clamp(Dot(u, s) / lengths, -0.99999999, 0.99999999));
      K = K + (X[std::size_t(j)] - X[std::size_t(i)]) * (std::cos(theta) / (std::sin(theta) + 1e-16));
    }
  }
  double A = 0.0;
  for (const std::int32_t t : adj.vertexTriangles[std::size_t(i)]) {
    const VecInt3D& tri = T[std::size_t(t)];
    const Vec3D<double>& a = X[std::size_t(tri[0])];
    A += Length(Cross(X[std::size_t(tri[1])] - a, X[std::size_t(tri[2])] - a)) / 2.0;
  }
  // Written as a negated comparison so that a NaN area is replaced too. The floor keeps the
  // division below finite for a vertex without triangles.
  if (!(A >= 1e-18)) A = 1e-18;
  A = A / 3.0;
  // The stored area serves again as this vertex's weight when the curvature is smoothed.
  areas[std::size_t(i)] = A;
  K = K * (1.0 / A);
}

// Replaces v by the weighted mean of vertex i and its neighbours, and leaves it alone when the
// weights add up to zero. Weights 1, 1, 2 with values 4, 8, 2 give 16 / 4 = 4.
void SmoothVertexValue(double& v, std::int32_t i, const std::vector<double>& values, const std::vector<double>& weights,
                       const MeshAdjacency& adj) {
  double W = weights[std::size_t(i)], S = weights[std::size_t(i)] * values[std::size_t(i)];
  for (const std::int32_t j : adj.vertexNeighbours[std::size_t(i)]) {
    W += weights[std::size_t(j)];
    S += weights[std::size_t(j)] * values[std::size_t(j)];
  }
  if (W != 0.0) v = S / W;
}

void BuildSmoothingNeighbours(const std::vector<Vec3D<double>>& X, const std::vector<VecInt3D>& T,
                              std::vector<std::vector<std::uint32_t>>& N, std::vector<double>& W) {
  N.assign(X.size(), {});
  W.assign(X.size(), 0.0);
  for (const VecInt3D& t : T) {
    const auto a = std::size_t(t.x), b = std::size_t(t.y), c = std::size_t(t.z);
    // Each corner records only the next one around the triangle. On a closed, consistently wound
    // mesh the triangle across an edge runs along it the other way, so each end gets the other
    // exactly once. On an open border only one end does.
    N[a].push_back(std::uint32_t(b));
    N[b].push_back(std::uint32_t(c));
    N[c].push_back(std::uint32_t(a));
    // The cross product's length is twice the triangle's area, so each corner receives two thirds
    // of the area. A right triangle with legs 3 and 2 adds 6 / 3 = 2 to each corner.
    const double d = Length(Cross(X[b] - X[a], X[c] - X[a])) / 3.0;
    W[a] += d;
    W[b] += d;
    W[c] += d;
  }
}

void SmoothVertexVector(Vec3D<double>& v, std::int32_t i, const std::vector<Vec3D<double>>& S,
                        const std::vector<std::vector<std::uint32_t>>& N, const std::vector<double>& W) {
  double total = 0.0;
  Vec3D<double> sum;
  auto add = [&](std::size_t k) {
    // The small addition keeps a vertex with only zero-area triangles from having no weight. If
    // all the weights are zero, the result is the plain average.
    const double w = W[k] + 1e-8;
    if (w == 0.0) return;
    total += w;
    sum = sum + S[k] * w;
  };
  add(std::size_t(i));
  for (const std::uint32_t j : N[std::size_t(i)]) add(j);
  if (total != 0.0) v = sum * (1.0 / total);
}

// ---- The common base

bool MeshOperatorBase::ResolveLinks(int flags) {
  // Fails only when the base fails or the scene or the source link is missing. A linked object
  // that offers no mesh still succeeds with an empty source port, and PrepareStart then stops the
  // work.
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseList2D* source = handle_.GetLink(kParamSource, doc);
  if (!source) return false;
  // A mesh on the linked object takes precedence, and a volume is looked up only when there is
  // none. Multi-volumes are not accepted as a source.
  iBase* mesh = scene_->FindObject(source, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeAny);
  if (!mesh) {
    iBase* volume = scene_->FindObject(source, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny);
    if (volume && volume->GetTypeId() != kTypeMultiVolume) mesh = volume;
  }
  ports_.SetPort(kPortSource, mesh);
  if (BaseList2D* window = handle_.GetLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, scene_->FindObject(window, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
  // Cleared before the list is read, so constraints from an earlier resolve do not remain when the
  // list is gone.
  ports_.constraints.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints))
    CollectConstraints(scene_, list, ports_.constraints);
  return true;
}

void MeshOperatorBase::ReleaseLinks() {
  ports_ = MeshOperatorPortData();
  iObject::ReleaseLinks();
}

// Chooses by type id and then confirms with a cast, returning null for an empty port or another
// type. A volume mesh has no mesh of its own here and passes on its source's, so ResolveLinks can
// accept a volume for which this still returns null.
TriMesh* MeshOperatorBase::SourceMesh() const {
  auto* source = static_cast<iBase*>(ports_.GetPort(kPortSource));
  if (!source) return nullptr;
  switch (source->GetTypeId()) {
    case kTypeMesh:
      if (auto* m = dynamic_cast<Mesh*>(source)) return &m->GetMesh();
      return nullptr;
    case kTypeVolumeMesh:
      if (auto* v = dynamic_cast<VolumeMesh*>(source))
        if (Mesh* m = v->GetSourceMesh()) return &m->GetMesh();
      return nullptr;
    case kTypeImplicitMesher:
      if (auto* m = dynamic_cast<ImplicitMesher*>(source)) return &m->GetMesh();
      return nullptr;
    default: return nullptr;
  }
}

// A null result means there is nothing to do. The ready state is cleared on those paths, so
// Execute returns at once instead of using tables from an earlier step. Without an enabled time
// window the factor stays 1.
TriMesh* MeshOperatorBase::PrepareStart() {
  timeFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    if (!window->Factor(now, timeFactor_)) {
      timeFactor_ = 0.0;
      SetState(kStateDataReady, false);
      return nullptr;
    }
  }
  TriMesh* mesh = SourceMesh();
  if (!mesh || mesh->GetVertexCount() == 0) {
    SetState(kStateDataReady, false);
    return nullptr;
  }
  return mesh;
}

void MeshOperatorBase::SplitVertices(std::int32_t count) {
  // The range arrays have kMaxWorkers entries, so the thread count is held between 1 and that
  // size.
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Entries that SplitRange leaves untouched remain 0 to 0, which WorkerRange treats as empty.
  starts_.fill(0);
  ends_.fill(0);
  SplitRange(starts_.data(), ends_.data(), count, 0, threads);
}

// A false result tells the caller to leave the vertex unchanged. The factor starts from the time
// window's value, which the constraints may then change, and with constraints present a factor of
// zero also counts as a rejection.
bool MeshOperatorBase::VertexFactor(const Vec3D<double>& p, LONG thread, double& factor) {
  factor = timeFactor_;
  if (ports_.constraints.empty()) return true;
  return EvaluateConstraints(this, ports_.constraints, p, factor, thread) && factor != 0.0;
}

bool MeshOperatorBase::AnyLinkedDirty() const {
  for (LONG port : {kPortSource, kPortTimeWindow})
    if (auto* obj = static_cast<iBase*>(ports_.GetPort(port)); obj && obj->IsDirty()) return true;
  return AnyObjectDirty(ports_.constraints);
}

void MeshOperatorBase::MarkLinkedDirty() {
  MarkDirty(false);
  for (LONG port : {kPortSource, kPortTimeWindow})
    if (auto* obj = static_cast<iBase*>(ports_.GetPort(port))) obj->MarkDirty(false);
  MarkObjectsDirty(ports_.constraints);
}

namespace {

// The worker's vertex range, cut to the mesh; empty for an index outside the ranges.
bool WorkerRange(const std::array<std::int32_t, MeshOperatorBase::kMaxWorkers>& starts,
                 const std::array<std::int32_t, MeshOperatorBase::kMaxWorkers>& ends, LONG t, std::int32_t count,
                 std::int32_t& begin, std::int32_t& end) {
  // The index is tested before the arrays are read, and the end is cut to the current vertex
  // count.
  if (t < 0 || t >= MeshOperatorBase::kMaxWorkers) return false;
  begin = std::max(starts[std::size_t(t)], 0);
  end = std::min(ends[std::size_t(t)], count);
  return begin < end;
}

}  // namespace

// ---- Curvature

MeshCurvatureOperator::MeshCurvatureOperator() : MeshOperatorBase(nullptr, nullptr) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  // The first pass stores the raw curvature of the vertices, and the second averages it over
  // neighbours. They cannot be merged, because the average needs the neighbours' magnitudes to be
  // complete.
  SetIterationCount(2);
}

MeshCurvatureOperator::MeshCurvatureOperator(BaseObject* host, TolumScene* scene) : MeshOperatorBase(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(2);
}

bool MeshCurvatureOperator::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  smooth_ = handle_.GetBool(kParamSetting, true);
  return true;
}

void MeshCurvatureOperator::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  if (AnyLinkedDirty() || (scene_ && scene_->HasSceneState(kSceneTimeChanged))) MarkLinkedDirty();
}

void MeshCurvatureOperator::Prepare(int) {
  if (!IsDirty()) return;
  TriMesh* mesh = PrepareStart();
  if (!mesh) return;
  const auto n = std::size_t(mesh->GetVertexCount());
  // The size of areas_ doubles as the prepared vertex count, which Execute compares with the mesh.
  // The zeroes matter as well: a vertex the constraints reject keeps area 0 and so has no weight
  // in its neighbours' averages.
  Zeroed(areas_, n);
  Zeroed(magnitudes_, smooth_ ? n : 0);
  Zeroed(factors_, smooth_ ? n : 0);
  BuildVertexNeighbours(adjacency_, mesh->GetVertices(), mesh->GetTriangles(), 3);
  SplitVertices(std::int32_t(n));
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

void MeshCurvatureOperator::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  TriMesh* mesh = SourceMesh();
  if (!mesh || std::size_t(mesh->GetVertexCount()) != areas_.size() || mesh->GetProperties().size() < areas_.size())
    return;
  std::int32_t begin, end;
  if (!WorkerRange(starts_, ends_, data.threadIndex, mesh->GetVertexCount(), begin, end)) return;
  const auto& X = mesh->GetVertices();
  const auto& T = mesh->GetTriangles();
  auto& P = mesh->GetProperties();
  // Without smoothing no magnitudes are kept, so a further pass computes the curvature again
  // instead of averaging.
  const bool firstPass = GetIterationIndex() <= 0 || !smooth_;
  for (std::int32_t i = begin; i < end; ++i) {
    const auto v = std::size_t(i);
    if (firstPass) {
      double factor;
      if (!VertexFactor(X[v], data.threadIndex, factor)) continue;
      Vec3D<double> K;
      ComputeVertexCurvatureVector(K, i, areas_, adjacency_, X, T);
      const double m = Length(K);
      P[v].SetScalar(m * factor, kCurvatureId);
      if (smooth_) {
        // The magnitude is kept without the factor, since the second pass applies the factor after
        // averaging. With factor 0.5, a raw value of 4 is stored on the mesh as 2. If the raw
        // average then comes to 6, the final value is 3.
        magnitudes_[v] = m;
        factors_[v] = factor;
      }
      continue;
    }
    // Vertices the first pass rejected keep their values in this one too.
    if (factors_[v] == 0.0 || !P[v].HasProperty(kCurvatureId)) continue;
    double value = P[v].GetScalar(0.0, kCurvatureId);
    // Reads the magnitudes of the first pass and not the mesh properties, which other workers are
    // overwriting during this pass.
    SmoothVertexValue(value, i, magnitudes_, areas_, adjacency_);
    P[v].SetScalarIfPresent(value * factors_[v], kCurvatureId);
  }
}

void MeshCurvatureOperator::Finish() {
  magnitudes_ = {};
  factors_ = {};
  areas_ = {};
  adjacency_.Clear();
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

// ---- Smoothing

MeshSmoothingOperator::MeshSmoothingOperator() : MeshOperatorBase(nullptr, nullptr) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(1);
}

MeshSmoothingOperator::MeshSmoothingOperator(BaseObject* host, TolumScene* scene) : MeshOperatorBase(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(1);
}

bool MeshSmoothingOperator::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  iterations_ = handle_.GetLong(kParamSetting, 1);
  passes_ = 0;
  return true;
}

void MeshSmoothingOperator::SyncDirtyState() {
  iObject::SyncDirtyState();
  // An operator that is already dirty also gets here, so its source, time window and constraints
  // are marked along with it. The curvature operator returns early in that case.
  if (IsDirty() || AnyLinkedDirty() || (scene_ && scene_->HasSceneState(kSceneTimeChanged))) MarkLinkedDirty();
}

void MeshSmoothingOperator::TakeSnapshot(const TriMesh& mesh) {
  const auto& X = mesh.GetVertices();
  const auto& P = mesh.GetProperties();
  positionSnapshot_ = X;
  // The first vertex decides for the whole mesh. An empty normalSnapshot_ is later taken to mean
  // that there are no normals to smooth.
  const bool normals = !P.empty() && P[0].HasProperty(kNormalId);
  normalSnapshot_.clear();
  if (normals) {
    normalSnapshot_.resize(X.size());
    for (std::size_t i = 0; i < X.size() && i < P.size(); ++i)
      P[i].GetVectorInto(normalSnapshot_[i], Vec3D<double>(), kNormalId);
  }
  ++snapshots_;
}

void MeshSmoothingOperator::Prepare(int) {
  if (!IsDirty()) return;
  passes_ = 0;
  snapshots_ = 0;
  TriMesh* mesh = PrepareStart();
  if (!mesh) return;
  TakeSnapshot(*mesh);
  // Neighbours and weights are built once from the starting positions and serve all the passes,
  // while the position snapshot is renewed between them.
  BuildSmoothingNeighbours(mesh->GetVertices(), mesh->GetTriangles(), neighbours_, weights_);
  SplitVertices(mesh->GetVertexCount());
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

// Returns whether another pass should run, and counts it. With three iterations it returns true
// three times, then false, and sets the counter back to zero. It also ends when the mesh is gone
// or its vertex count no longer matches the snapshot.
bool MeshSmoothingOperator::NextIteration() {
  TriMesh* mesh = SourceMesh();
  // Fewer than one iteration asks for no pass: without this test the count would never be met.
  if (!mesh || passes_ >= iterations_ || std::size_t(mesh->GetVertexCount()) != positionSnapshot_.size()) {
    passes_ = 0;
    return false;
  }
  // The first pass uses the snapshot from Prepare. Later ones need a new copy, or they would
  // repeat the first pass on the old positions.
  if (passes_ > 0) TakeSnapshot(*mesh);
  ++passes_;
  return true;
}

// Reads positions from the snapshot and writes to the mesh, so a vertex never sees a neighbour
// that was already moved in the same pass. The constraints are evaluated at the snapshot position
// for the same reason.
void MeshSmoothingOperator::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  TriMesh* mesh = SourceMesh();
  if (!mesh || std::size_t(mesh->GetVertexCount()) != positionSnapshot_.size()) return;
  std::int32_t begin, end;
  if (!WorkerRange(starts_, ends_, data.threadIndex, mesh->GetVertexCount(), begin, end)) return;
  auto& X = mesh->GetVertices();
  auto& P = mesh->GetProperties();
  const bool normals = !normalSnapshot_.empty();
  for (std::int32_t i = begin; i < end; ++i) {
    const auto v = std::size_t(i);
    double factor;
    if (!VertexFactor(positionSnapshot_[v], data.threadIndex, factor)) continue;
    Vec3D<double> p = positionSnapshot_[v];
    SmoothVertexVector(p, i, positionSnapshot_, neighbours_, weights_);
    // The factor blends between the old position and the mean: with 0 as the old value, 4 as the
    // mean and a factor of 0.25, the vertex moves to 1.
    X[v] = positionSnapshot_[v] + (p - positionSnapshot_[v]) * factor;
    if (!normals || v >= P.size()) continue;
    Vec3D<double> n;
    P[v].GetVectorInto(n, Vec3D<double>(), kNormalId);
    SmoothVertexVector(n, i, normalSnapshot_, neighbours_, weights_);
    P[v].SetVectorIfPresent(normalSnapshot_[v] + (n - normalSnapshot_[v]) * factor, kNormalId);
  }
}

void MeshSmoothingOperator::Finish() {
  positionSnapshot_ = {};
  normalSnapshot_ = {};
  neighbours_ = {};
  weights_ = {};
  // Runs after the position changes, and only when the source is an ImplicitMesher.
  if (auto* mesher = dynamic_cast<ImplicitMesher*>(static_cast<iBase*>(ports_.GetPort(kPortSource))))
    mesher->UpdateOutputObject();
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

// ---- Vertex normals

MeshVertexNormalsOperator::MeshVertexNormalsOperator() : MeshOperatorBase(nullptr, nullptr) {
  SetClassDefaults(1u << kStageVolumes, -5);
}

MeshVertexNormalsOperator::MeshVertexNormalsOperator(BaseObject* host, TolumScene* scene)
    : MeshOperatorBase(host, scene) {
  SetClassDefaults(1u << kStageVolumes, -5);
}

bool MeshVertexNormalsOperator::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageVolumes, 20);
  return iObject::ReadParameters(flags);
}

bool MeshVertexNormalsOperator::ResolveLinks(int flags) {
  if (!MeshOperatorBase::ResolveLinks(flags)) return false;
  ports_.constraints.clear();  // the normals are not gated
  return true;
}

void MeshVertexNormalsOperator::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  bool changed = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  for (LONG port : {kPortSource, kPortTimeWindow})
    if (auto* obj = static_cast<iBase*>(ports_.GetPort(port)); obj && obj->IsDirty()) changed = true;
  if (!changed) return;
  MarkDirty(false);
  MarkContainerDirty(std::vector<std::pair<LONG, iBase*>>{
      {kPortSource, static_cast<iBase*>(ports_.GetPort(kPortSource))},
      {kPortTimeWindow, static_cast<iBase*>(ports_.GetPort(kPortTimeWindow))}});
}

// The triangle normals are summed here and not in Execute, because triangles sharing a vertex add
// to the same entry and workers would collide there. Execute then only scales each finished sum to
// unit length.
void MeshVertexNormalsOperator::Prepare(int) {
  if (!IsDirty()) return;
  TriMesh* mesh = PrepareStart();
  if (!mesh) return;
  const auto& X = mesh->GetVertices();
  Zeroed(sums_, X.size());
  for (const VecInt3D& t : mesh->GetTriangles()) {
    const Vec3D<double> m = TriangleNormal(X[std::size_t(t.x)], X[std::size_t(t.y)], X[std::size_t(t.z)]);
    for (int c = 0; c < 3; ++c) sums_[std::size_t(t[c])] = sums_[std::size_t(t[c])] + m;
  }
  SplitVertices(mesh->GetVertexCount());
  SetState(kStateDataReady, true);
}

void MeshVertexNormalsOperator::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  TriMesh* mesh = SourceMesh();
  if (!mesh || std::size_t(mesh->GetVertexCount()) != sums_.size()) return;
  std::int32_t begin, end;
  if (!WorkerRange(starts_, ends_, data.threadIndex, mesh->GetVertexCount(), begin, end)) return;
  auto& P = mesh->GetProperties();
  // Stops at the shorter of the worker's range and the property array, so vertices without a
  // property entry are passed over.
  for (std::int32_t i = begin; i < end && std::size_t(i) < P.size(); ++i) {
    const Vec3D<double>& s = sums_[std::size_t(i)];
    const double length = Length(s);
    // Normals that cancel (or a vertex without triangles) have no direction: store none rather
    // than the NaNs of 1 / 0.
    const Vec3D<double> n = length > 0.0 ? s * (1.0 / length) : Vec3D<double>();
    P[std::size_t(i)].SetVector(n, kNormalId);
  }
}

// With the sums emptied and the ready state cleared, Execute does nothing until Prepare has run
// again.
void MeshVertexNormalsOperator::Finish() {
  sums_ = {};
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
