// @brief Operators on the triangle mesh of a linked geometry node (a `Mesh`, a `VolumeMesh`'s mesh
// or an `ImplicitMesher`'s output), after the mesh was built for the step:
//
//   "MOP::Curvature" (`MeshCurvatureOperator`, type 67): the cotangent mean-curvature magnitude
//     |K| per vertex into scalar 13 ("PP::Curvature"), optionally one area-weighted smoothing pass;
//   "MOP::Smoother" (`MeshSmoothingOperator`, type 67): moves every vertex (and its normal 34,
//     "PP::Normal", when the mesh has normals) towards the weighted average of its neighbours,
//     each iteration from a fresh snapshot;
//   `MeshVertexNormalsOperator` (type 68): area-weighted vertex normals into property 34.
//
// All three are gated per vertex by an optional time window (link 1002) and the curvature and
// smoothing operators by their constraint list (2502). Each worker writes only the vertices of
// its own range and reads only what no worker writes in that pass, so results do not depend on
// the worker count.
//
//   MeshAdjacency adj;
//   BuildVertexNeighbours(adj, mesh.GetVertices(), mesh.GetTriangles());
//   Vec3D<double> K;
//   ComputeVertexCurvatureVector(K, i, areas, adj, mesh.GetVertices(), mesh.GetTriangles());
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "geometry/tri_mesh.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// A mesh's connectivity; element lists in order of insertion.
struct MeshAdjacency {
  std::vector<std::vector<std::int32_t>> vertexNeighbours;  // the other corners, each once
  std::vector<std::vector<std::int32_t>> vertexTriangles;   // in triangle order
  std::vector<std::array<std::int32_t, 2>> edges;           // (v, w), v < w
  std::vector<std::vector<std::int32_t>> vertexEdges;       // in edge order
  std::vector<std::vector<std::int32_t>> edgeTriangles;     // triangles holding both ends

  void Clear();
};

void BuildVertexNeighbours(MeshAdjacency& adjacency, const std::vector<Vec3D<double>>& vertices,
                           const std::vector<VecInt3D>& triangles, int corners = 3);
// K = Σ over the edges (i, j) and their triangles of (X[j] - X[i]) cot(opposite angle), divided by
// a third of the area around i (at least 1e-18 / 3), which goes into areas[i]. |K| is twice the
// mean curvature times two: 4/r on a sphere.
void ComputeVertexCurvatureVector(Vec3D<double>& K, std::int32_t i, std::vector<double>& areas,
                                  const MeshAdjacency& adjacency, const std::vector<Vec3D<double>>& vertices,
                                  const std::vector<VecInt3D>& triangles);
// v = the weighted mean of values over i and its neighbours; unchanged when the weights sum to 0.
void SmoothVertexValue(double& v, std::int32_t i, const std::vector<double>& values, const std::vector<double>& weights,
                       const MeshAdjacency& adjacency);
// Per vertex the corner that follows it in each triangle using it, and two thirds of the area of
// those triangles.
void BuildSmoothingNeighbours(const std::vector<Vec3D<double>>& vertices, const std::vector<VecInt3D>& triangles,
                              std::vector<std::vector<std::uint32_t>>& neighbours, std::vector<double>& weights);
// v = Σ w_k S[k] / Σ w_k over i and its neighbours, w_k = weights[k] + 1e-8; unchanged when the
// weights sum to 0.
void SmoothVertexVector(Vec3D<double>& v, std::int32_t i, const std::vector<Vec3D<double>>& source,
                        const std::vector<std::vector<std::uint32_t>>& neighbours, const std::vector<double>& weights);

// The port record of the two mesh operators: port 0 the mesh source, port 1 the time window, and
// the constraints.
class MeshOperatorPortData : public iBase::iPortData {
 public:
  std::vector<iBase*> constraints;
};

// What the operators share: links, the time window, the source's mesh and the vertex ranges.
class MeshOperatorBase : public iObject {
 public:
  enum : LONG {
    kParamSource = 1000,
    kParamTimeWindow = 1002,
    kParamSetting = 1004,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortSource = 0, kPortTimeWindow = 1 };
  static constexpr std::int32_t kMaxWorkers = 64;

  MeshOperatorBase(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  bool RunsOnCachedFrame() const override { return true; }
  // Port 0 the mesh (or else volume, not a multi-volume) of link 1000, port 1 the settings node
  // of 1002, the constraints of 2502; false without link 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;

  // The mesh of the port-0 object: a `Mesh`'s, a `VolumeMesh`'s source mesh, an `ImplicitMesher`'s
  // output mesh; none for any other source.
  TriMesh* SourceMesh() const;
  MeshOperatorPortData& GetPorts() { return ports_; }
  double GetTimeFactor() const { return timeFactor_; }
  const std::array<std::int32_t, kMaxWorkers>& GetStarts() const { return starts_; }
  const std::array<std::int32_t, kMaxWorkers>& GetEnds() const { return ends_; }

 protected:
  // Prepare's common start: the time factor and the mesh; null (bit 1 cleared) when the window is
  // closed or there is no mesh.
  TriMesh* PrepareStart();
  void SplitVertices(std::int32_t count);
  // Time factor times the constraints at the position; false when a constraint rejects it.
  bool VertexFactor(const Vec3D<double>& p, LONG thread, double& factor);
  bool AnyLinkedDirty() const;
  void MarkLinkedDirty();

  MeshOperatorPortData ports_;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  double timeFactor_ = 1.0;
};

class MeshCurvatureOperator : public MeshOperatorBase {
 public:
  static constexpr LONG kPriority = 20;

  MeshCurvatureOperator();
  MeshCurvatureOperator(BaseObject* host, TolumScene* scene);

  int GetTypeId() const override { return kTypeMeshCurvatureOperator; }
  int GetCategory() const override { return kCategoryOperator; }
  bool IsIterative() const override { return smooth_; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  // Iteration 0 (or without smoothing): |K| x factor into scalar 13; iteration 1: the smoothed
  // magnitude times the vertex's factor of the first pass. A rejected vertex stays untouched.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  void SetSmooth(bool smooth) { smooth_ = smooth; }
  bool GetSmooth() const { return smooth_; }
  const MeshAdjacency& GetAdjacency() const { return adjacency_; }
  const std::vector<double>& GetVertexAreas() const { return areas_; }
  const std::vector<double>& GetMagnitudes() const { return magnitudes_; }

 private:
  bool smooth_ = true;
  std::vector<double> magnitudes_;
  std::vector<double> factors_;  // 0: rejected in the first pass
  std::vector<double> areas_;
  MeshAdjacency adjacency_;
};

class MeshSmoothingOperator : public MeshOperatorBase {
 public:
  static constexpr LONG kPriority = 20;

  MeshSmoothingOperator();
  MeshSmoothingOperator(BaseObject* host, TolumScene* scene);

  // Drives the passes: one per iteration, each from a snapshot taken after the previous pass;
  // false once the iterations are done (none below 1) or without a mesh.
  bool NextIteration() override;
  int GetTypeId() const override { return kTypeMeshCurvatureOperator; }
  int GetCategory() const override { return kCategoryOperator; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Frees the per-step data; an implicit mesher's output object gets the smoothed mesh.
  void Finish() override;

  void SetIterations(LONG iterations) { iterations_ = iterations; }
  LONG GetIterations() const { return iterations_; }
  LONG GetPassCount() const { return passes_; }
  LONG GetSnapshotCount() const { return snapshots_; }
  const std::vector<std::vector<std::uint32_t>>& GetNeighbours() const { return neighbours_; }
  const std::vector<double>& GetWeights() const { return weights_; }
  bool SmoothsNormals() const { return !normalSnapshot_.empty(); }

 private:
  void TakeSnapshot(const TriMesh& mesh);

  LONG iterations_ = 1;
  LONG passes_ = 0;
  LONG snapshots_ = 0;
  std::vector<Vec3D<double>> positionSnapshot_;
  std::vector<Vec3D<double>> normalSnapshot_;
  std::vector<double> weights_;
  std::vector<std::vector<std::uint32_t>> neighbours_;
};

class MeshVertexNormalsOperator : public MeshOperatorBase {
 public:
  MeshVertexNormalsOperator();
  MeshVertexNormalsOperator(BaseObject* host, TolumScene* scene);

  int GetTypeId() const override { return kTypeMeshVertexNormalsOperator; }
  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  // The unit sum of the vertex's triangle normals into property 34; a zero sum stores (0, 0, 0).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const std::vector<Vec3D<double>>& GetNormalSums() const { return sums_; }

 private:
  std::vector<Vec3D<double>> sums_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
