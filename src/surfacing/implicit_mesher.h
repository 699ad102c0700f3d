// @brief `ImplicitMesher`: the engine object behind the "Implicit Mesher" node. In the visual pass
// of every frame it polygonizes the scalar grid of its source (a volume's distance grid, or else
// a surface reconstructor's implicit grid) on the evaluation threads, turns the triangles into a
// host polygon object it owns (the output object: triangles as (a, b, c, c), optionally a normal
// tag), welds it with the host's optimise command, and reads the welded object back into its own
// triangle mesh in a second iteration.
//
//   // stage 21, iteration 0: Prepare builds the polygonizer and the slabs, Execute polygonizes a
//   // slab per worker, Finish writes, welds and frees the polygonizer;
//   // iteration 1: Prepare cuts points and polygons into fixed chunks, Execute re-imports the
//   // chunks a worker takes.
//   BaseObject* out = mesher->GetOutputObjectRef();   // owned by the mesher
//   const TriMesh& mesh = mesher->GetMesh();          // the welded result, simulation units
//
// Results do not depend on the worker count: the weld merges every point into the lowest-index
// point equal to it, and the thread meshes are written in thread order, so the welded
// object (points, polygons, normal tag) is the same for any count whose slabs cut the same cells.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/worker_threads.h"
#include "description/tl_mesher.h"
#include "geometry/tri_mesh.h"
#include "surfacing/iso_surface_polygonizer.h"

class PolygonObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ImplicitMesher : public iObject {
 public:
  // Parameters of the mesher node.
  static constexpr LONG kParamRenderOnly = TLMESHER_RENDER_ONLY;
  static constexpr LONG kParamSource = TLMESHER_SOURCE;
  static constexpr LONG kParamMode = TLMESHER_MODE;
  static constexpr LONG kParamCellDivisor = TLMESHER_CELL_DIVISOR;
  static constexpr LONG kParamNormals = TLMESHER_NORMALS;
  static constexpr LONG kParamIsoOffset = TLMESHER_ISO_OFFSET;
  static constexpr LONG kParamSampling = TLMESHER_SAMPLING;
  static constexpr int kStageMeshing = 21;
  static constexpr LONG kPriority = 10;
  // The weld of the optimise command, in host units: equal points only. Every copy of a crossing
  // is placed bit for bit the same, while distinct crossings near one lattice point can lie closer
  // than any tolerance; joining those would fold their triangles and open the mesh.
  static constexpr double kWeldTolerance = 0.0;
  // Normal-tag entries: a component n is stored as trunc(n x this).
  static constexpr double kNormalScale = 32000.0;

  ImplicitMesher();
  ImplicitMesher(BaseObject* host, TolumScene* scene);
  // Every field; the output object cloned through the host, the polygonizer copied.
  ImplicitMesher(const ImplicitMesher& other);
  // Frees its own output object and polygonizer first.
  ImplicitMesher& operator=(const ImplicitMesher& other);
  ~ImplicitMesher() override;

  int GetTypeId() const override { return kTypeImplicitMesher; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  bool IsSerial() const override { return false; }
  bool IsIterative() const override { return true; }
  bool PrepareEachIteration() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  bool ResetOnChange() const override { return false; }
  iBase* Clone() const override { return CloneAs(*this); }

  // Priority 10, the base's stage and priority rules, then 1002, 1008, 1005, 1003, 1000, 1012.
  bool ReadParameters(int flags) override;
  // The linked volume (a multi-volume is refused), else the linked surface reconstructor; false
  // without either, and with render-only outside a render.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty when the frame moved, or the enabled source is dirty.
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The output object, for readers and for the mesh cache, which may fill it.
  BaseObject*& GetOutputObjectRef() { return output_; }
  // Resizes the output object to `points` and `triangles` polygons, or makes a new one; with
  // `normalTag` a normal tag (one entry per polygon) is added. False when that fails.
  bool PrepareOutputObject(std::int32_t triangles, std::int32_t points, bool normalTag);
  // The mesh's vertices, triangles and (with the normals flag) normals into the output object;
  // false without output object or when no point changed.
  bool UpdateOutputObject();

  TriMesh& GetMesh() { return mesh_; }
  const TriMesh& GetMesh() const { return mesh_; }
  const EGrid<double, double>* GetSourceGrid() const { return sourceGrid_; }
  iBase* GetSourceVolume() const { return sourceVolume_; }
  iBase* GetSourceReconstructor() const { return sourceReconstructor_; }
  const IsoSurfacePolygonizer* GetPolygonizer() const { return polygonizer_.get(); }
  std::int32_t GetPolygonizerMode() const { return mode_; }
  std::int32_t GetSamplingMode() const { return sampling_; }
  double GetIsoOffset() const { return isoOffset_; }
  bool GetNormalsFlag() const { return normals_; }
  // The divisor after ReadParameters, the polygonizer's cell size after Prepare (the divisor is
  // kept apart, so a second Prepare does not divide again).
  double GetCellSize() const { return cellSize_; }
  bool IsRenderOnly() const { return renderOnly_; }
  std::int32_t GetSlabCount() const { return slabCount_; }

 private:
  void PrepareMeshing();
  void FinishMeshing();
  void PrepareImport();
  void ExecuteImport(std::int32_t chunk);
  // Thread meshes into the output object in thread order, scaled into host units.
  void WriteThreadMeshes();
  void FreeOutputObject();
  void FreeSpareObject();
  void ParkPolygonizer();
  void FinishWithSpare();
  void CopyFields(const ImplicitMesher& other);

  iBase* sourceVolume_ = nullptr;
  iBase* sourceReconstructor_ = nullptr;
  std::int32_t mode_ = 0;
  std::int32_t sampling_ = 0;
  double isoOffset_ = 0.3;
  bool normals_ = true;
  double cellSize_ = 1.0;
  double divisor_ = 1.0;
  bool renderOnly_ = false;
  const EGrid<double, double>* sourceGrid_ = nullptr;
  TriMesh mesh_;
  BaseObject* output_ = nullptr;
  // Last frame's output object from Prepare until Finish, whose storage the new one takes over.
  BaseObject* spare_ = nullptr;
  // Last frame's vertex records from Prepare until Finish, for this frame's vertices.
  std::vector<TriMesh::Property> spareProperties_;
  VecInt3D slabStarts_[kMaxGridSlabs];
  VecInt3D slabEnds_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
  ChunkQueue slabQueue_;  // the slabs still to polygonize
  // The import pass: chunk c of the points and chunk c of the polygons go together, the chunks cut
  // from the object's counts alone and taken by the workers as they finish.
  FixedChunks importPoints_, importPolygons_;
  std::int32_t importChunks_ = 0;
  ChunkQueue importQueue_;
  // The polygon corner (4 x polygon + corner) whose normal each point takes on re-import: the
  // first one that names the point, so that no two workers write one point.
  std::vector<std::int32_t> normalCorner_;
  // Per thread, the normal-tag components of each vertex of its shared mesh, made by the worker
  // that polygonized the slab.
  std::vector<std::vector<std::array<std::int16_t, 3>>> threadNormals_;
  std::unique_ptr<IsoSurfacePolygonizer> polygonizer_;
  // Last frame's polygonizer between passes, whose meshes the next one's are assigned into.
  std::unique_ptr<IsoSurfacePolygonizer> sparePolygonizer_;
};

// The mesh's vertices from `firstPoint` on, through the inverse of its placement and scaled by
// the scene's world scale, into the object's points (only changed ones); without any change
// false and nothing else. Otherwise triangles become polygons (a, b, c, c) with their UVW entries
// (when the mesh has corner UVs for every triangle) and, with `normals`, the vertices' normal
// property in the object's normal tag; the object's matrix becomes the placement, offset scaled.
bool WriteMeshToPolygonObject(const TriMesh& mesh, PolygonObject* object, const GridSpace& settings,
                              std::int32_t firstPoint, std::int32_t pointCount, std::int32_t triangleCount,
                              bool normals);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
