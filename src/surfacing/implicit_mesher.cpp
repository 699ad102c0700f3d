/*
 * Turns a scalar grid into a welded triangle mesh over two iterations of one stage. In iteration 0
 * the grid's interior is cut into slabs, the workers polygonize them, and the slab meshes are
 * joined in one host polygon object, which the host's optimise command welds. Iteration 1 reads
 * that welded object back into mesh_ in chunks, so it relies on the object and the mesh size left
 * by iteration 0. kStateDataReady gates the steps: Prepare sets it when there is work and Execute
 * does nothing without it. The previous output object, vertex records and polygonizer are set
 * aside so that a new frame can take over their storage.
 */
#include "surfacing/implicit_mesher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/channel.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "host/base_document.h"
#include "host/modeling.h"
#include "host/variable_tags.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Gives null both for a null object and for one that is not a polygon object, so callers need just
// one test.
PolygonObject* AsPolygons(BaseObject* op) { return dynamic_cast<PolygonObject*>(op); }

// A normal-tag component: trunc(32000 n) as the tag's 16-bit value; a component that is not a
// number gives 0 rather than an undefined conversion.
SWORD NormalComponent(double n) {
  // For example 0.5 becomes 16000 and -0.70711 becomes -22627, rounded towards zero. A component
  // of 1.1 would be 35200, which does not fit 16 bits, so it is held at 32767.
  const double v = std::trunc(n * ImplicitMesher::kNormalScale);
  return std::isfinite(v) ? SWORD(std::clamp(v, -32767.0, 32767.0)) : SWORD(0);
}

using NormalRecord = std::array<std::int16_t, 3>;

NormalRecord NormalComponents(const Vec3D<double>& n) {
  return {NormalComponent(n.x), NormalComponent(n.y), NormalComponent(n.z)};
}

// A polygon's entry is 12 values, four corners of three components, so component a of corner c
// sits at 12 x polygon + 3 x c + a. For polygon 5, the y of corner 2 is value 67. The polygon
// index is not checked here; the caller must keep it within the tag.
void SetNormalEntry(NormalTag* tag, std::int32_t polygon, const Vec3D<double> (&corners)[4]) {
  auto* record = static_cast<SWORD*>(tag->GetDataAddressW()) + 12 * std::size_t(polygon);
  for (int c = 0; c < 4; ++c)
    for (int a = 0; a < 3; ++a) record[3 * c + a] = NormalComponent(corners[c][a]);
}

// Reads the normal property of one vertex record. The index is used unchecked, so v must be a
// valid vertex of the mesh.
Vec3D<double> VertexNormal(const TriMesh& mesh, std::int32_t v) {
  Vec3D<double> n;
  mesh.GetProperties()[std::size_t(v)].GetVectorInto(n, Vec3D<double>(), ParticlePropertyId::Normal);
  return n;
}

// Chunks of the import pass: about this many, of at least this many points or polygons.
constexpr std::int32_t kImportChunks = 64;
// The two limits meet at 64 x 256 = 16384 items; a smaller object gets fewer chunks rather than
// shorter ones.
constexpr std::int32_t kLeastImportChunk = 256;

}  // namespace

// The iteration count of 2 is what Prepare, Execute and Finish depend on: index 0 is the meshing
// pass and index 1 the import.
ImplicitMesher::ImplicitMesher() { SetClassDefaults(1u << kStageMeshing, kPriority), SetIterationCount(2); }

ImplicitMesher::ImplicitMesher(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageMeshing, kPriority);
  SetIterationCount(2);
}

ImplicitMesher::ImplicitMesher(const ImplicitMesher& other) : iObject(other) { CopyFields(other); }

// What this object owns is freed first, because CopyFields overwrites output_ without freeing it.
// The self-assignment test has to precede that, or the object to be cloned would already be gone.
ImplicitMesher& ImplicitMesher::operator=(const ImplicitMesher& other) {
  if (this == &other) return *this;
  FreeOutputObject();
  FreeSpareObject();
  polygonizer_.reset();
  sparePolygonizer_.reset();
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

// The output and spare objects are raw pointers owned here, so they need an explicit free, unlike
// the members that clean up after themselves.
ImplicitMesher::~ImplicitMesher() {
  polygonizer_.reset();
  FreeOutputObject();
  FreeSpareObject();
  mesh_.Clear();
}

// Expects output_ and polygonizer_ to hold nothing, as it overwrites the first and leaves the
// second alone when the other has none. Source links and the grid are copied as plain pointers and
// stay shared, while the output object is cloned so that each mesher frees its own. The spares are
// not copied.
void ImplicitMesher::CopyFields(const ImplicitMesher& other) {
  sourceVolume_ = other.sourceVolume_;
  sourceReconstructor_ = other.sourceReconstructor_;
  mode_ = other.mode_;
  sampling_ = other.sampling_;
  isoOffset_ = other.isoOffset_;
  normals_ = other.normals_;
  cellSize_ = other.cellSize_;
  divisor_ = other.divisor_;
  renderOnly_ = other.renderOnly_;
  sourceGrid_ = other.sourceGrid_;
  mesh_ = other.mesh_;
  output_ = other.output_ ? static_cast<BaseObject*>(other.output_->GetClone(COPYFLAGS_NONE, nullptr)) : nullptr;
  std::copy(std::begin(other.slabStarts_), std::end(other.slabStarts_), slabStarts_);
  std::copy(std::begin(other.slabEnds_), std::end(other.slabEnds_), slabEnds_);
  slabCount_ = other.slabCount_;
  importPoints_ = other.importPoints_;
  importPolygons_ = other.importPolygons_;
  importChunks_ = 0;  // a copy starts without a pass under way
  normalCorner_ = other.normalCorner_;
  threadNormals_ = other.threadNormals_;
  if (other.polygonizer_) polygonizer_ = std::make_unique<IsoSurfacePolygonizer>(*other.polygonizer_);
}

void ImplicitMesher::FreeOutputObject() {
  if (output_) BaseObject::Free(output_);
  output_ = nullptr;
}

bool ImplicitMesher::ReadParameters(int flags) {
  // The defaults are set again before the base reads the node, so each reading starts from them
  // and not from the result of an earlier one.
  SetClassDefaults(1u << kStageMeshing, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  isoOffset_ = handle_.GetDouble(kParamIsoOffset, 0.3);
  normals_ = handle_.GetBool(kParamNormals, true);
  divisor_ = handle_.GetDouble(kParamCellDivisor, 1.0);
  cellSize_ = divisor_;
  renderOnly_ = handle_.GetBool(kParamRenderOnly, false);
  sampling_ = handle_.GetLong(kParamSampling, 0);
  return true;
}

bool ImplicitMesher::ResolveLinks(int flags) {
  // Cleared before the first test, so that a return of false leaves no source from an earlier
  // resolve.
  sourceVolume_ = sourceReconstructor_ = nullptr;
  if (!iObject::ResolveLinks(flags)) return false;
  TolumScene* scene = GetScene();
  if (!scene) return false;
  if (renderOnly_ && !scene->IsRendering()) return false;
  BaseList2D* source = handle_.GetLink(kParamSource, scene->GetDocument());
  if (!source) return false;
  if (iBase* volume = scene->FindObject(source, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny)) {
    // A multi-volume has no grid of its own to mesh.
    if (volume->GetTypeId() == kTypeMultiVolume) return false;
    // The reconstructor stays null here: at most one of the two sources is set at a time.
    sourceVolume_ = volume;
    return true;
  }
  sourceReconstructor_ = scene->FindObject(source, kCategoryGeometry, kDataBitParticles, kDataBitAny, kTypeAny);
  return sourceReconstructor_ != nullptr;
}

void ImplicitMesher::ReleaseLinks() {
  sourceVolume_ = sourceReconstructor_ = nullptr;
  iObject::ReleaseLinks();
}

// Adds the mesher's own reasons to the base's. An object that is already dirty needs no further
// test, and a disabled source does not count as a change.
void ImplicitMesher::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  TolumScene* scene = GetScene();
  bool changed = scene && scene->HasSceneState(kSceneTimeChanged);
  if (!changed) {
    if (sourceVolume_ && sourceVolume_->IsEnabledState()) changed = sourceVolume_->IsDirty();
    else if (sourceReconstructor_ && sourceReconstructor_->IsEnabledState()) changed = sourceReconstructor_->IsDirty();
  }
  if (!changed) return;
  MarkDirty(false);
  handle_.SetDirty();
}

void ImplicitMesher::Prepare(int flags) {
  if (GetIterationIndex() == 1) PrepareImport();
  else PrepareMeshing();
}

// Sets up the slab pass: finds the grid, derives the cell size, builds the polygonizer and cuts
// the slabs. An exit without work to do frees the spare object and leaves the ready state false,
// which keeps the workers out.
void ImplicitMesher::PrepareMeshing() {
  sourceGrid_ = nullptr;
  // Readers see no output object until this frame's is written; its storage serves that one.
  FreeSpareObject();
  // The older spare has to be freed before this assignment, or its pointer would be lost.
  spare_ = output_;
  output_ = nullptr;
  // Parking leaves polygonizer_ null, which Execute and Finish read as nothing to polygonize until
  // a new one is built below.
  ParkPolygonizer();
  threadNormals_.clear();
  slabCount_ = 0;
  const bool fromCache = HasState(kStateLoadedFromCache);
  if (!fromCache) {
    if (sourceVolume_ && sourceVolume_->IsEnabledState()) sourceGrid_ = GetObjectGrid(sourceVolume_);
    else if (sourceReconstructor_ && sourceReconstructor_->IsEnabledState())
      sourceGrid_ = GetObjectGrid(sourceReconstructor_);
    if (!sourceGrid_ || !sourceGrid_->HasCells()) {
      sourceGrid_ = nullptr;
      FreeSpareObject();
      SetState(kStateDataReady, false);
      return;
    }
    // A divisor that is not a positive number would place vertices nowhere (or everywhere).
    if (!(divisor_ > 0.0) || !std::isfinite(divisor_)) {
      FreeSpareObject();
      SetState(kStateDataReady, false);
      return;
    }
    // A grid cell of 2.0 with a divisor of 4 gives a cell size of 0.5.
    cellSize_ = double(sourceGrid_->placement.cellSize) / divisor_;
  }
  // The vertices' records wait for the new vertices: freeing and making a record per vertex was
  // most of a frame's serial part. The import empties whatever a reused record holds.
  if (!fromCache && spareProperties_.empty()) spareProperties_.swap(mesh_.GetProperties());
  // Has to follow the swap above, since the records would otherwise be cleared along with the
  // mesh.
  mesh_.Clear();
  // A cached frame counts as ready although it has no slabs. Execute leaves it alone by its own
  // test of the cache state, and without a polygonizer Finish just clears the ready state.
  if (fromCache) {
    FreeSpareObject();
    SetState(kStateDataReady, true);
    return;
  }
  // Slabs of the interior's z layers cut from the grid alone, many more than workers: the workers
  // take them as they finish, and the meshes go together in slab order.
  const VecInt3D res = sourceGrid_->Resolution();
  // The outermost layer on each side is left out: 100 layers leave 98. A grid with fewer than 3
  // layers gives a count of 0, hence no slabs, and the method returns below.
  FixedChunks layers{std::max(res.z - 2, 0), 1};
  layers.grain = ChunkGrain(layers.count, kMaxGridSlabs / 2, 2);
  // The slab arrays have a fixed size of kMaxGridSlabs, so the count must not exceed it.
  const std::int32_t slabs = std::min(layers.Chunks(), kMaxGridSlabs);
  if (slabs < 1) {
    FreeSpareObject();
    SetState(kStateDataReady, false);
    return;
  }
  const Vec3D<double>& origin = sourceGrid_->placement.scaledOrigin;
  try {
    // The iso value follows the cell size and lies on the negative side: a cell size of 0.5 and an
    // offset of 0.3 give -0.15.
    const IsoSurfacePolygonizer made(slabs, mode_, origin.x, origin.y, origin.z, cellSize_, sourceGrid_,
                                     -(cellSize_ * isoOffset_), sampling_);
    // Last frame's meshes keep their room through the assignment, so their pages are not faulted
    // in again as the slabs fill them.
    if (sparePolygonizer_) *sparePolygonizer_ = made;
    else sparePolygonizer_ = std::make_unique<IsoSurfacePolygonizer>(made);
    polygonizer_ = std::move(sparePolygonizer_);
    // The outer vector gets its full size here, before the workers start, so that each slab's
    // worker touches just its own entry. It stays empty when normals are off.
    if (normals_) threadNormals_.resize(std::size_t(slabs));
  } catch (const std::bad_alloc&) {
    // No mesh this frame: the frame that asked for it is given up.
    NoteMemoryRanOut("a surface mesh", -1);
    FreeSpareObject();
    SetState(kStateDataReady, false);
    return;
  }
  for (std::int32_t i = 0; i < slabs; ++i) {
    // The added 1 skips the border layer. With 100 layers and a grain of 2, slab 0 runs from z 1
    // to 3 and the last slab ends at 99. One slab's end is the next one's start, so no layer is
    // left out or done twice.
    slabStarts_[i] = VecInt3D{1, 1, 1 + layers.Begin(i)};
    slabEnds_[i] = VecInt3D{res.x - 1, res.y - 1, 1 + layers.End(i)};
  }
  slabCount_ = slabs;
  slabQueue_.Reset(slabs);
  SetState(kStateDataReady, true);
}

// Sets up the read-back of the welded object: cuts its points and polygons into chunks and, with
// normals on, decides which polygon corner supplies the normal of each point.
void ImplicitMesher::PrepareImport() {
  // Zeroed first, so that after an early return ExecuteImport refuses any chunk index.
  importChunks_ = 0;
  normalCorner_.clear();
  PolygonObject* poly = AsPolygons(output_);
  if (!poly) {
    SetState(kStateDataReady, false);
    return;
  }
  const std::int32_t points = std::max<std::int32_t>(poly->GetPointCount(), 0);
  const std::int32_t polygons = std::max<std::int32_t>(poly->GetPolygonCount(), 0);
  importPoints_ = FixedChunks{points, ChunkGrain(points, kImportChunks, kLeastImportChunk)};
  importPolygons_ = FixedChunks{polygons, ChunkGrain(polygons, kImportChunks, kLeastImportChunk)};
  // One index serves both kinds, so the larger count is used. With 10 point chunks and 20 polygon
  // chunks there are 20 in all, and chunks 10 to 19 carry polygons only.
  importChunks_ = std::max(importPoints_.Chunks(), importPolygons_.Chunks());
  importQueue_.Reset(importChunks_);
  // Each point takes the normal of the first polygon corner that names it: one writer per point.
  // The lowest corner wins whichever chunk of polygons gets there first.
  if (normals_ && poly->GetTag(Tnormal)) {
    // -1 marks a point that no corner has named; ExecuteImport gives such a point the zero normal.
    normalCorner_.assign(std::size_t(poly->GetPointCount()), -1);
    const CPolygon* polys = poly->GetPolygonR();
    const LONG pointCount = poly->GetPointCount();
    RunChunks(importPolygons_.Chunks(), GetScene() ? GetScene()->GetThreadCount() : 1, [&](std::int32_t chunk) {
      for (std::int32_t j = importPolygons_.Begin(chunk); j < importPolygons_.End(chunk); ++j) {
        // The fourth corner repeats c in a triangle, so three are enough.
        const LONG corners[3] = {polys[j].a, polys[j].b, polys[j].c};
        for (int c = 0; c < 3; ++c) {
          const LONG p = corners[c];
          if (p < 0 || p >= pointCount) continue;
          std::atomic_ref<std::int32_t> held(normalCorner_[std::size_t(p)]);
          // Polygon and corner are packed into one number: corner 2 of polygon 7 is 30, and 30 / 4
          // and 30 % 4 give them back.
          const std::int32_t corner = 4 * j + c;
          // An atomic minimum. A failed exchange reloads seen with the value now held, so the loop
          // ends once that value is lower. If corners 30 and 12 name the same point, 12 remains in
          // either order. Relaxed order is enough because no other data is handed over through
          // this value.
          std::int32_t seen = held.load(std::memory_order_relaxed);
          while ((seen < 0 || corner < seen) &&
                 !held.compare_exchange_weak(seen, corner, std::memory_order_relaxed)) {
          }
        }
      }
    });
  }
  SetState(kStateDataReady, points > 0 && polygons > 0);
}

// Run by the workers side by side: each draws indices from the shared queue until it returns a
// negative one, so a fast worker takes more of the slabs or chunks.
void ImplicitMesher::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || HasState(kStateLoadedFromCache)) return;
  if (GetIterationIndex() == 1) {
    for (std::int32_t c = importQueue_.Next(); c >= 0; c = importQueue_.Next()) ExecuteImport(c);
    return;
  }
  if (!polygonizer_) return;
  for (std::int32_t t = slabQueue_.Next(); t >= 0; t = slabQueue_.Next()) {
    if (t >= slabCount_) continue;
    // The slab index doubles as the index of the mesh written to, so workers do not share a mesh,
    // and the later joining order does not depend on who did which slab.
    polygonizer_->Polygonize(slabStarts_[t], slabEnds_[t], t);
    // The normals of the slab's vertices, here on its worker rather than after the pass.
    if (std::size_t(t) < threadNormals_.size()) {
      const auto& vertices = polygonizer_->GetSharedMesh(t).GetVertices();
      auto& out = threadNormals_[std::size_t(t)];
      out.resize(vertices.size());
      for (std::size_t i = 0; i < vertices.size(); ++i) out[i] = NormalComponents(polygonizer_->NormalAt(vertices[i]));
    }
  }
}

// Reads one chunk of the welded object into mesh_. It only writes elements inside its own index
// ranges, and the vectors were given their size in Finish, so chunks can run side by side without
// locks.
void ImplicitMesher::ExecuteImport(std::int32_t chunk) {
  auto* poly = AsPolygons(output_);
  if (!poly || !sourceGrid_ || chunk < 0 || chunk >= importChunks_) return;
  const Vec3D<double>& toSimulation = sourceGrid_->placement.extentOverSize;
  const Vector* points = poly->GetPointR();
  auto& vertices = mesh_.GetVertices();
  // The smaller count wins, which keeps the writes within the mesh should the object and the mesh
  // differ in size.
  const std::int32_t pointCount = std::min<std::int32_t>(poly->GetPointCount(), mesh_.GetVertexCount());
  const auto* normalTag = normals_ ? static_cast<const NormalTag*>(poly->GetTag(Tnormal)) : nullptr;
  // A chunk beyond the last point chunk gets an end of 0, so the loop below does not run for it.
  const std::int32_t pointEnd = chunk < importPoints_.Chunks() ? std::min(importPoints_.End(chunk), pointCount) : 0;
  for (std::int32_t i = importPoints_.Begin(chunk); i < pointEnd; ++i) {
    const Vector& p = points[i];
    vertices[std::size_t(i)] = Vec3D<double>(p.x * toSimulation.x, p.y * toSimulation.y, p.z * toSimulation.z);
    // A record of last frame's vertex starts again as a new one would; one that holds just its
    // normal keeps its store for the normal to be written into.
    TriMesh::Property& record = mesh_.GetProperties()[std::size_t(i)];
    record.SetVelocity(Vec3D<double>());
    const bool normalOnly = record.GetStates().empty() && record.GetScalars().empty() &&
                            record.GetVectors().size() == 1 && record.GetVectors().count(ParticlePropertyId::Normal) == 1;
    if (!normals_ || !normalOnly) record.ClearProperties();
    if (!normals_) continue;
    // A point no polygon corner names keeps the zero normal.
    Vec3D<double> normal;
    if (normalTag && std::size_t(i) < normalCorner_.size() && normalCorner_[std::size_t(i)] >= 0) {
      // The remainder is 0, 1 or 2, as PrepareImport never stores the repeated fourth corner, so
      // the last branch stands for c.
      const std::int32_t corner = normalCorner_[std::size_t(i)];
      const NormalStruct n = normalTag->Get(corner / 4);
      const Vector& v = corner % 4 == 0 ? n.a : (corner % 4 == 1 ? n.b : n.c);
      normal = Vec3D<double>(v.x, v.y, v.z);
    }
    record.SetVector(normal, ParticlePropertyId::Normal);
  }
  const CPolygon* polygons = poly->GetPolygonR();
  auto& triangles = mesh_.GetTriangles();
  const auto* uvw = static_cast<const UVWTag*>(poly->GetTag(Tuvw));
  // Corner UVs are read only where Finish made room for them, three per triangle.
  const bool withUVs = uvw && mesh_.GetCornerUVs().size() == triangles.size() * 3;
  const std::int32_t triangleCount = std::min<std::int32_t>(poly->GetPolygonCount(), mesh_.GetTriangleCount());
  const std::int32_t polygonEnd =
      chunk < importPolygons_.Chunks() ? std::min(importPolygons_.End(chunk), triangleCount) : 0;
  for (std::int32_t j = importPolygons_.Begin(chunk); j < polygonEnd; ++j) {
    const CPolygon& c = polygons[j];
    triangles[std::size_t(j)] = VecInt3D(c.a, c.b, c.c);
    if (withUVs) {
      const UVWStruct s = uvw->GetSlow(j);
      mesh_.SetCornerUV(j, 0, s.a.x, s.a.y);
      mesh_.SetCornerUV(j, 1, s.b.x, s.b.y);
      mesh_.SetCornerUV(j, 2, s.c.x, s.c.y);
    }
  }
}

// The import is complete once the workers are done, so the second iteration only has to clear the
// ready state.
void ImplicitMesher::Finish() {
  if (GetIterationIndex() != 0) {
    SetState(kStateDataReady, false);
    return;
  }
  FinishMeshing();
}

// Wraps FinishWithSpare so that each of its returns ends with the spares released. The swap with
// an empty vector gives the memory back, which clear() would not do.
void ImplicitMesher::FinishMeshing() {
  FinishWithSpare();
  FreeSpareObject();
  std::vector<TriMesh::Property>().swap(spareProperties_);
}

// Joins the slab meshes in the output object, welds it and sizes mesh_ for the import. The mesh
// gets its new vertices and triangles only in the second iteration.
void ImplicitMesher::FinishWithSpare() {
  if (!polygonizer_) {
    SetState(kStateDataReady, false);
    return;
  }
  // The weld joins equal points whatever their number, so each thread's crossings go in once
  // (mode 0 included): the welded object is the same as from three points per triangle, since a
  // copy of a point always merges where its first copy does.
  std::int32_t triangles = 0, vertices = 0;
  if (!polygonizer_->GetSharedOutputCounts(triangles, vertices)) {
    // Nothing crossed the iso value: no output object this frame.
    ParkPolygonizer();
    threadNormals_.clear();
    return;
  }
  // A failure can leave a partly prepared object in output_, so it is freed here and not shown to
  // readers.
  if (!PrepareOutputObject(triangles, vertices, normals_)) {
    FreeOutputObject();
    ParkPolygonizer();
    threadNormals_.clear();
    SetState(kStateDataReady, false);
    return;
  }
  WriteThreadMeshes();
  // Parked only after the write, which reads both the slab meshes and their normals.
  ParkPolygonizer();
  threadNormals_.clear();
  output_->Message(MSG_UPDATE);

  // The weld: threads share no vertices, so every edge on a slab border is doubled until the
  // optimise command joins it.
  BaseDocument* doc = BaseDocument::Alloc();
  // The command is given a document to work in, so the object is placed in a temporary one.
  if (doc) doc->InsertObject(output_, nullptr, nullptr);
  BaseContainer bc;
  bc.SetReal(MDATA_OPTIMIZE_TOLERANCE, kWeldTolerance);
  bc.SetBool(MDATA_OPTIMIZE_POINTS, TRUE);
  bc.SetBool(MDATA_OPTIMIZE_POLYGONS, FALSE);
  bc.SetBool(MDATA_OPTIMIZE_UNUSEDPOINTS, TRUE);
  ModelingCommandData mcd;
  mcd.doc = doc;
  mcd.op = output_;
  mcd.bc = &bc;
  SendModelingCommand(MCOMMAND_OPTIMIZE, mcd);
  // Has to happen before the document is freed, because a document frees the objects it still
  // holds.
  output_->Remove();

  PolygonObject* poly = AsPolygons(output_);
  // The waiting records go back before the resize, so that new ones are made only for vertices
  // beyond last frame's count.
  if (mesh_.GetProperties().empty()) mesh_.GetProperties().swap(spareProperties_);
  // The counts are read after the weld, which has merged the doubled border points, so they can be
  // lower than the slab totals.
  mesh_.Resize(poly->GetPolygonCount(), poly->GetPointCount());
  if (const auto* uvw = static_cast<const UVWTag*>(poly->GetTag(Tuvw)); uvw && uvw->GetDataCount() > 0)
    mesh_.ResizeCornerUVs();
  // Every vertex's normal is set by the re-import, on the workers.
  BaseDocument::Free(doc);
  SetState(kStateDataReady, false);
}

// Takes the object from one of three places: the present output, else the spare, else a new
// allocation. After a return of false output_ may still hold an object, which the caller has to
// deal with.
bool ImplicitMesher::PrepareOutputObject(std::int32_t triangles, std::int32_t points, bool normalTag) {
  if (triangles < 0 || points < 0) return false;
  NormalTag* reused = nullptr;
  if (PolygonObject* poly = AsPolygons(output_)) {
    if (!poly->ResizeObject(points, triangles)) return false;
  } else if (auto* spare = AsPolygons(spare_)) {
    // Last frame's object stands in for a new one: no tags, no selection, at the origin. Its
    // vectors keep their room, so only what the counts grow by is filled.
    FreeOutputObject();
    output_ = spare_;
    spare_ = nullptr;
    // The normal tag is detached first, so that the loop below, which frees the object's tags,
    // does not free it too.
    if (normalTag && (reused = static_cast<NormalTag*>(output_->GetTag(Tnormal)))) reused->Remove();
    while (BaseTag* tag = output_->GetFirstTag()) BaseTag::Free(tag);
    spare->GetPointS()->DeselectAll();
    output_->SetMl(Matrix());
    if (!spare->ResizeObject(points, triangles)) {
      // The detached tag belongs to no object any more, so it has to be freed here.
      BaseTag* t = reused;
      BaseTag::Free(t);
      return false;
    }
  } else {
    FreeOutputObject();
    output_ = PolygonObject::Alloc(points, triangles);
    if (!output_) return false;
  }
  if (normalTag) {
    // An output object resized in place may still carry its old normal tag, which must make way
    // for the new one.
    if (BaseTag* old = output_->GetTag(Tnormal)) BaseTag::Free(old);
    // One entry per polygon. If the kept tag cannot be resized, a new one is made and the kept one
    // is freed below.
    NormalTag* tag = reused && reused->Resize(triangles) ? reused : NormalTag::Alloc(triangles);
    if (tag != reused && reused) {
      BaseTag* t = reused;
      BaseTag::Free(t);
    }
    if (!tag) return false;
    output_->InsertTag(tag);
  }
  return true;
}

// The test keeps an already parked polygonizer from being replaced by null when there is no
// current one.
void ImplicitMesher::ParkPolygonizer() {
  if (polygonizer_) sparePolygonizer_ = std::move(polygonizer_);
}

void ImplicitMesher::FreeSpareObject() {
  if (spare_) BaseObject::Free(spare_);
  spare_ = nullptr;
}

// Expects an object already sized by PrepareOutputObject to the totals of the slab meshes, as the
// writes below are not checked against its counts.
void ImplicitMesher::WriteThreadMeshes() {
  auto* poly = AsPolygons(output_);
  if (!poly || !polygonizer_ || !sourceGrid_) return;
  const Vec3D<double>& toHost = sourceGrid_->placement.sizeOverExtent;
  auto* normalTag = normals_ ? static_cast<NormalTag*>(poly->GetTag(Tnormal)) : nullptr;
  Vector* points = poly->GetPointW();
  CPolygon* polygons = poly->GetPolygonW();
  // Cube tetrahedra face the negative side: their triangles are turned round here.
  const bool reverse = mode_ == 1;
  const std::int32_t threads = polygonizer_->GetThreadCount();
  // Running sums give each slab its first index. Vertex counts of 5, 3 and 4 give the bases 0, 5,
  // 8 and 12, so slab 2 writes points 8 to 11, and the slabs can be written side by side.
  std::vector<std::int32_t> pointBases(std::size_t(threads) + 1, 0), polygonBases(std::size_t(threads) + 1, 0);
  for (std::int32_t thread = 0; thread < threads; ++thread) {
    const TriMesh& mesh = polygonizer_->GetSharedMesh(thread);
    pointBases[std::size_t(thread) + 1] = pointBases[std::size_t(thread)] + mesh.GetVertexCount();
    polygonBases[std::size_t(thread) + 1] = polygonBases[std::size_t(thread)] + mesh.GetTriangleCount();
  }
  // Each slab's mesh fills its own runs of points, polygons and normal records.
  RunChunks(threads, GetScene() ? GetScene()->GetThreadCount() : 1, [&](std::int32_t thread) {
    const TriMesh& mesh = polygonizer_->GetSharedMesh(thread);
    const std::int32_t pointBase = pointBases[std::size_t(thread)], polygonBase = polygonBases[std::size_t(thread)];
    const NormalRecord* normals =
        std::size_t(thread) < threadNormals_.size() ? threadNormals_[std::size_t(thread)].data() : nullptr;
    const auto& vertices = mesh.GetVertices();
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      const Vec3D<double>& v = vertices[i];
      points[pointBase + std::int32_t(i)] = Vector(v.x * toHost.x, v.y * toHost.y, v.z * toHost.z);
    }
    const auto& triangles = mesh.GetTriangles();
    for (std::size_t j = 0; j < triangles.size(); ++j) {
      const VecInt3D& t = triangles[j];
      const std::int32_t a = reverse ? t.z : t.x, b = t.y, c = reverse ? t.x : t.z;
      const std::int32_t polygon = polygonBase + std::int32_t(j);
      // Slab indices are moved by the slab's base: triangle (4, 5, 6) with base 8 becomes (12, 13,
      // 14, 14), or (14, 13, 12, 12) when reversed.
      polygons[polygon] = CPolygon(a + pointBase, b + pointBase, c + pointBase, c + pointBase);
      if (normalTag) {
        auto* record = static_cast<SWORD*>(normalTag->GetDataAddressW()) + 12 * std::size_t(polygon);
        const NormalRecord zero{};
        for (const std::int32_t corner : {a, b, c, c}) {
          // The normals belong to the slab, so they are looked up by the corner index without the
          // base. Without stored normals the entry is zero.
          const NormalRecord& n = normals ? normals[corner] : zero;
          std::copy(n.begin(), n.end(), record);
          record += 3;
        }
      }
    }
  });
  if (normalTag) normalTag->Message(MSG_UPDATE);
  output_->Message(MSG_UPDATE);
}

// Writes the present mesh_ back into the existing object from point 0 on, without resizing it, so
// what exceeds the object's counts is left out.
bool ImplicitMesher::UpdateOutputObject() {
  auto* poly = AsPolygons(output_);
  const GridSpace* settings = GetSceneSettings();
  if (!poly || !settings) return false;
  if (!WriteMeshToPolygonObject(mesh_, poly, *settings, 0, mesh_.GetVertexCount(), mesh_.GetTriangleCount(),
                                normals_))
    return false;
  poly->Message(MSG_UPDATE);
  return true;
}

bool WriteMeshToPolygonObject(const TriMesh& mesh, PolygonObject* object, const GridSpace& settings,
                              std::int32_t firstPoint, std::int32_t pointCount, std::int32_t triangleCount,
                              bool normals) {
  if (!object) return false;
  const Matrix& placement = mesh.GetPlacement();
  // The placement goes into the object's matrix at the end, so it has to be taken out of the
  // points first.
  const Matrix inverse = !placement;
  const Vec3D<double>& scale = settings.sizeOverExtent;
  const std::int32_t points = std::min({pointCount, mesh.GetVertexCount(), object->GetPointCount()});
  bool changed = false;
  Vector* out = object->GetPointW();
  for (std::int32_t i = std::max(firstPoint, 0); i < points; ++i) {
    const Vec3D<double>& v = mesh.GetVertices()[std::size_t(i)];
    Vector p = inverse * Vector(v.x, v.y, v.z);
    p = Vector(p.x * scale.x, p.y * scale.y, p.z * scale.z);
    if (p != out[i]) {
      out[i] = p;
      changed = true;
    }
  }
  // The test looks at points alone: when none has moved, polygons, tags and matrix stay as they
  // are.
  if (!changed) return false;
  const std::int32_t triangles = std::min({triangleCount, mesh.GetTriangleCount(), object->GetPolygonCount()});
  UVWTag* uvw = nullptr;
  // Three UVs per triangle are required, so 10 triangles need 30; with any other number the
  // object's present UVW tag is left alone.
  if (mesh.GetTriangleCount() > 0 && mesh.GetCornerUVs().size() == std::size_t(mesh.GetTriangleCount()) * 3) {
    if (BaseTag* old = object->GetTag(Tuvw)) BaseTag::Free(old);
    uvw = UVWTag::Alloc(object->GetPolygonCount());
    object->InsertTag(uvw);
  }
  auto* normalTag = normals ? static_cast<NormalTag*>(object->GetTag(Tnormal)) : nullptr;
  // A tag with too few entries is passed over, since the writes below would run past its end.
  if (normalTag && normalTag->GetDataCount() < triangles) normalTag = nullptr;
  CPolygon* polygons = object->GetPolygonW();
  for (std::int32_t j = 0; j < triangles; ++j) {
    const VecInt3D& t = mesh.GetTriangles()[std::size_t(j)];
    polygons[j] = CPolygon(t.x, t.y, t.z, t.z);
    if (uvw) {
      const Vec2D<double> a = mesh.GetCornerUV(j, 0), b = mesh.GetCornerUV(j, 1), c = mesh.GetCornerUV(j, 2);
      uvw->SetSlow(j, UVWStruct(Vector(a.x, a.y, 0), Vector(b.x, b.y, 0), Vector(c.x, c.y, 0), Vector(c.x, c.y, 0)));
    }
    if (normalTag) {
      const Vec3D<double> n[4] = {VertexNormal(mesh, t.x), VertexNormal(mesh, t.y), VertexNormal(mesh, t.z),
                                  VertexNormal(mesh, t.z)};
      SetNormalEntry(normalTag, j, n);
    }
  }
  Matrix m = placement;
  // Points were scaled after the inverse, so the offset needs the same scale. Without rotation, a
  // scale of 2, an offset of 10 and a vertex at 13 give a point at 6 and an offset of 20, together
  // 26 = 2 x 13.
  m.off = Vector(m.off.x * scale.x, m.off.y * scale.y, m.off.z * scale.z);
  object->SetMl(m);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
