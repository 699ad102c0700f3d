// @brief The function library the plug-in publishes for other plug-ins (library id 1033628): one
// record of operation tables, one per engine class, and a few functions. Other plug-ins cannot link
// against the plug-in, so they find the record through the host and call through it; every
// operation takes the object it works on first and answers neutrally (null, FALSE, 0, a zero
// vector) when that object is missing or of another class:
//
//   auto* lib = reinterpret_cast<TolumLibrary*>(CheckLib(ID_TOLUM_LIBRARY, 0, &cache));
//   ParticleIterator* it = lib->particleIterator->Alloc();
//   if (lib->particleIterator->Init(it, group, 0, threads))        // parts of one particle type
//     for (lib->particleIterator->Reset(it, part); lib->particleIterator->IsValid(it, part);
//          lib->particleIterator->Next(it, part))
//       use(lib->particleIterator->GetCurrentParticle(it, part));
//   lib->particleIterator->Free(&it);
//
// A null entry is an operation not offered. Iterators are bound once on one thread; afterwards each
// worker steps only its own part, without locks. A bound iterator is valid while its mesh or
// particle cell does not change.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"
#include "nodebase/link_menu.h"

class BaseSceneHook;
class InExcludeData;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class iBaseParticle;
class MeshProperty;
class TolumHook;
class TolumParticle;
class TolumScene;
class GridCellIterator;
struct EvaluationThreadData;
struct FrameTimeRecord;
struct KdNeighbour;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

namespace tolumlib {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData;
using QUARN_GLOBAL::QUARN_TOLUM::FrameTimeRecord;
using QUARN_GLOBAL::QUARN_TOLUM::GridCellIterator;
using QUARN_GLOBAL::QUARN_TOLUM::iBase;
using QUARN_GLOBAL::QUARN_TOLUM::iBaseParticle;
using QUARN_GLOBAL::QUARN_TOLUM::KdNeighbour;
using QUARN_GLOBAL::QUARN_TOLUM::MeshProperty;
using QUARN_GLOBAL::QUARN_TOLUM::TolumHook;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;
using QUARN_GLOBAL::QUARN_TOLUM::TolumScene;

// Most worker parts an iterator splits into.
constexpr LONG kMaxParts = 64;

// Cursors over the lists of one triangle mesh (vertices, triangles, vertex property records). The
// point and point-property cursors always move together. The iterator does not own the mesh.
struct MeshIterator {
  template <class T>
  struct Cursor {
    T* current = nullptr;
    T* begin = nullptr;
    T* end = nullptr;
  };
  Cursor<Vec3D<double>> points;
  Cursor<VecInt3D> triangles;
  Cursor<MeshProperty> properties;
};

// Parts of the first cell of one particle type of a group, each a run of slots; at most 64. The
// iterator reads the cell as it was at Init: adding or removing particles needs a new Init.
struct ParticleIterator {
  struct Part {
    TolumParticle** current = nullptr;
    TolumParticle** begin = nullptr;
    TolumParticle** end = nullptr;
  };
  std::vector<Part> parts;
  std::int32_t starts[kMaxParts] = {};
  std::int32_t ends[kMaxParts] = {};
};

// ---- The operation tables, in slot order.

// An implicit mesher (engine type 91) and its mesh: the welded result read back from its output
// object in the frame's second iteration.
struct MesherFunctions {
  // Offset, then the X, Y and Z axes.
  Matrix (*GetMeshPlacement)(iBase* mesher);
  // Writes the mesh into the mesher's output polygon object and sends it message 5; FALSE without
  // output object or scene, and when no point changed.
  Bool (*WriteMeshToHost)(iBase* mesher);
  LONG (*GetTriangleCount)(iBase* mesher);
  LONG (*GetVertexCount)(iBase* mesher);
  Bool (*IsTriangleDataConsistent)(iBase* mesher);
};

// A grid-cell iterator over a scalar channel, a volume's distance grid or a vector channel's
// three grids. Neighbour offsets are 1, 0 or -1 (any value from 65535 on counts as -1).
template <class Value>
struct CellIteratorTable {
  Value (*GetValue)(GridCellIterator* it, LONG part);
  void (*SetValue)(GridCellIterator* it, LONG part, const Value& value);
  Value (*GetNeighbour)(GridCellIterator* it, LONG part, UWORD dx, UWORD dy, UWORD dz);
  // One pass over all cells.
  Bool (*Bind)(GridCellIterator* it, iBase* object);
  // As Bind, then split into at most `parts` z-slabs; without `border` the outer cell layer is left out.
  Bool (*BindParts)(GridCellIterator* it, iBase* object, LONG parts, Bool border);
  void (*StartPart)(GridCellIterator* it, LONG part, Bool reverse);
  Bool (*Next)(GridCellIterator* it, LONG part);
  Bool (*Previous)(GridCellIterator* it, LONG part);
  void (*Advance)(GridCellIterator* it, LONG n);
  Bool (*AdvanceAndTest)(GridCellIterator* it, LONG n);
  Bool (*IsValid)(GridCellIterator* it);
  GridCellIterator* (*Alloc)();
  void (*Free)(GridCellIterator** place);
};
struct ScalarCellIteratorFunctions : CellIteratorTable<double> {};
struct VolumeCellIteratorFunctions : CellIteratorTable<double> {};
struct VectorCellIteratorFunctions : CellIteratorTable<Vec3D<double>> {};

struct MeshIteratorFunctions {
  Vec3D<double> (*GetPoint)(MeshIterator* m);
  Vec3D<double> (*SeekPoint)(MeshIterator* m, LONG index);
  VecInt3D (*GetTriangle)(MeshIterator* m);
  // Also moves the point cursors forward by `index`.
  VecInt3D (*SeekTriangle)(MeshIterator* m, LONG index);
  double (*GetPointScalar)(MeshIterator* m, LONG id, const BaseObject* owner);
  Vec3D<double> (*GetPointVector)(MeshIterator* m, LONG id, const BaseObject* owner);
  Bool (*SetPointScalar)(MeshIterator* m, double value, LONG id, const BaseObject* owner);
  Bool (*SetPointVector)(MeshIterator* m, const Vec3D<double>& value, LONG id, const BaseObject* owner);
  // The mesh the volume was built from (port 0 of the volume's port record).
  Bool (*BindToVolumeMesh)(MeshIterator* m, iBase* volume);
  // The mesher's mesh (MesherFunctions); FALSE for a mesher that has not meshed.
  Bool (*BindToMesherMesh)(MeshIterator* m, iBase* mesher);
  void (*Reset)(MeshIterator* m, Bool triangles, Bool points);
  Bool (*Next)(MeshIterator* m, Bool triangles);
  Bool (*Previous)(MeshIterator* m, Bool triangles);
  // The point cursors move by n; with `triangles` the triangle cursor too.
  void (*Advance)(MeshIterator* m, Bool triangles, LONG n);
  Bool (*IsValid)(MeshIterator* m, Bool triangles);
  Bool (*AdvanceAndTest)(MeshIterator* m, Bool triangles, LONG n);
  MeshIterator* (*Alloc)();
  void (*Free)(MeshIterator** place);
};

// A signed-distance volume.
struct VolumeFunctions {
  void (*ExtendBounds)(iBase* volume, Vec3D<double>& min, Vec3D<double>& max);
  Bool (*ContainsPoint)(iBase* volume, const Vec3D<double>& p);
  double (*SampleDistance)(iBase* volume, const Vec3D<double>& p);
  void (*UpdateValueRange)(iBase* volume);
  Bool (*HasObstacleTag)(iBase* volume);
  Bool (*GetMassFromVolume)(iBase* volume);
  double (*GetDistanceRange)(iBase* volume);
  Bool (*IsInside)(iBase* volume, const Vec3D<double>& p, float iso);
  // Written into `out` and returned.
  Vec3D<double> (*GetNormal)(iBase* volume, const Vec3D<double>& p, Vec3D<double>& out);
  double (*GetNormalisedDistance)(iBase* volume, const Vec3D<double>& p);
  // The cell coordinates are written always; position and normal only when the point was inside.
  Bool (*ResolveCollision)(iBase* volume, Vec3D<double>& position, Vec3D<double>& cell, Vec3D<double>& normal,
                           double offset);
  // Of the mesh the volume was built from; 0, 0 and FALSE without one.
  LONG (*GetSourceTriangleCount)(iBase* volume);
  LONG (*GetSourceVertexCount)(iBase* volume);
  Bool (*IsSourceTriangleDataConsistent)(iBase* volume);
};

struct VectorChannelFunctions {
  const Vec3D<double>* (*GetMinimum)(iBase* channel);
  const Vec3D<double>* (*GetMaximum)(iBase* channel);
  const Vec3D<double>* (*GetInitial)(iBase* channel);
  void (*ExtendBounds)(iBase* channel, Vec3D<double>& min, Vec3D<double>& max);
  Bool (*Contains)(iBase* channel, const Vec3D<double>& p, Bool interior);
  Bool (*ContainsCell)(iBase* channel, const Vec3D<double>& p, Bool interior);
  Vec3D<double> (*Sample)(iBase* channel, const Vec3D<double>& p);
  Bool (*FitToBounds)(iBase* channel, const Vec3D<double>& min, const Vec3D<double>& max);
  void* reserved;
  void (*UpdateValueRange)(iBase* channel);
};

// Double and float scalar channels alike; values are answered as doubles.
struct ScalarChannelFunctions {
  double (*GetMinimum)(iBase* channel);
  double (*GetMaximum)(iBase* channel);
  double (*GetInitial)(iBase* channel);
  void (*ExtendBounds)(iBase* channel, Vec3D<double>& min, Vec3D<double>& max);
  Bool (*Contains)(iBase* channel, const Vec3D<double>& p, Bool interior);
  Bool (*ContainsCell)(iBase* channel, const Vec3D<double>& p, Bool interior);
  double (*Sample)(iBase* channel, const Vec3D<double>& p);
  Bool (*FitToBounds)(iBase* channel, const Vec3D<double>& min, const Vec3D<double>& max);
  void* reserved;
  void (*UpdateValueRange)(iBase* channel);
  // The combustion values of a fire channel (the first twice); 0 for other channels.
  double (*GetCombustionValue1)(iBase* channel);
  double (*GetCombustionValue1Again)(iBase* channel);
  double (*GetCombustionValue2)(iBase* channel);
  double (*GetCombustionValue3)(iBase* channel);
};

// Any engine object that runs in stages.
struct ObjectFunctions {
  // Made as a member of a multi-volume or multi-mesh.
  Bool (*IsGroupMember)(iBase* object);
  void (*SetInput)(iBase* object, iBase* source);
  void (*Execute)(iBase* object, EvaluationThreadData& data);
  void (*Finish)(iBase* object);
};

// Any engine object.
struct BaseFunctions {
  void (*BindScene)(iBase* object, BaseObject* host, TolumScene* scene);
  BaseObject* (*GetHostObject)(iBase* object);
  LONG (*GetTypeId)(iBase* object);
  LONG (*GetCategory)(iBase* object);
  void (*GetDataFlags)(iBase* object, ULONG& mask);
  Bool (*IsLoadedFromCache)(iBase* object);
  Bool (*IsDirty)(iBase* object);
};

struct ParticleGroupFunctions {
  // Slot `index` of the first cell of the type; null outside it (a slot may be empty).
  TolumParticle* (*GetParticle)(iBase* group, LONG index, LONG type);
  TolumParticle* (*NewParticle)(iBase* group, LONG type);
  // The live particles of the type's first cell.
  LONG (*GetNodeParticleCount)(iBase* group, LONG type);
  void (*FindNeighboursInto)(iBase* group, LONG type, const Vec3D<double>& p, double radius,
                             std::vector<KdNeighbour>& out, LONG slot);
  void (*MarkNeighbourTreeDirty)(iBase* group, LONG type);
  void* reserved;
  void (*UpdateValueRange)(iBase* group);
};

struct ParticleIteratorFunctions {
  TolumParticle* (*GetCurrentParticle)(ParticleIterator* it, LONG part);
  TolumParticle* (*GetFirstParticle)(ParticleIterator* it, LONG part);
  TolumParticle* (*GetLastParticle)(ParticleIterator* it, LONG part);
  // Splits the type's live particles into `parts` (1 to 64) parts; FALSE when a part would end at
  // slot 1 or the group is missing.
  Bool (*Init)(ParticleIterator* it, iBase* group, LONG type, LONG parts);
  void (*Reset)(ParticleIterator* it, LONG part);
  Bool (*Next)(ParticleIterator* it, LONG part);
  Bool (*Previous)(ParticleIterator* it, LONG part);
  void (*Advance)(ParticleIterator* it, LONG part, LONG n);
  Bool (*AdvanceAndTest)(ParticleIterator* it, LONG part, LONG n);
  Bool (*IsValid)(ParticleIterator* it, LONG part);
  ParticleIterator* (*Alloc)();
  void (*Free)(ParticleIterator** place);
};

// A particle or any other property record (`owner` tells custom properties apart).
struct ParticleFunctions {
  const Vec3D<double>& (*GetPosition)(iBaseParticle* p);
  const Vec3D<double>& (*GetVelocity)(iBaseParticle* p);
  // Property 2; 1.0 when absent.
  double (*GetAge)(iBaseParticle* p);
  double (*GetScalar)(iBaseParticle* p, double def, LONG id, const BaseObject* owner);
  void (*GetVectorInto)(iBaseParticle* p, Vec3D<double>& out, const Vec3D<double>& def, LONG id,
                        const BaseObject* owner);
  // FALSE, `out` unchanged, when the particle has no such state.
  Bool (*GetState)(iBaseParticle* p, Bool& out, LONG id, const BaseObject* owner);
  void (*SetPosition)(iBaseParticle* p, const Vec3D<double>& v);
  void (*SetVelocity)(iBaseParticle* p, const Vec3D<double>& v);
  // Property 2 takes the age and property 1 is raised to it, each when present.
  void (*SetAge)(iBaseParticle* p, LONG age);
  Bool (*SetScalar)(iBaseParticle* p, double value, LONG id, const BaseObject* owner);
  Bool (*SetVector)(iBaseParticle* p, const Vec3D<double>& value, LONG id, const BaseObject* owner);
  Bool (*SetState)(iBaseParticle* p, Bool value, LONG id, const BaseObject* owner);
};

struct SceneFunctions {
  BaseObject* (*GetRootObject)(TolumScene* scene);
  LONG (*GetThreadCount)(TolumScene* scene);
  Bool (*IsEnabled)(TolumScene* scene);
  const Vec3D<double>* (*GetGravity)(TolumScene* scene);
  FrameTimeRecord* (*GetFrameTime)(TolumScene* scene);
};

// The node data of a document's scene hook.
struct SceneHookFunctions {
  // Every scene of the hook, enabled or not.
  LONG (*CountScenes)(TolumHook* hook);
  void* reserved;
  TolumScene* (*FindScene)(TolumHook* hook, const BaseObject* op);
  iBase* (*FindParticleGroup)(TolumHook* hook, const BaseList2D* host);
  iBase* (*FindParticleGroupAgain)(TolumHook* hook, const BaseList2D* host);
  void (*CollectLinkedObjects)(TolumHook* hook, const InExcludeData* list, std::vector<iBase*>& out);
};

// ---- The published functions.

using OpenLinkMenuFn = Bool (*)(Bool fromNodeGroup, const std::vector<iBase*>& candidates,
                                const std::vector<LinkMenuEntry>& kinds, BaseList2D* node, LONG paramId, Bool inExclude,
                                Bool create);
using ScaleVectorFn = void (*)(TolumScene* scene, Vec3D<double>& v);
using FindNodeOfKindFn = iBase* (*)(TolumScene* scene, const BaseList2D* host, LONG kind);
using CollectNodesOfKindFn = void (*)(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out,
                                      LONG kind);

}  // namespace tolumlib

// The library record, filled at system start and installed with the host.
struct TolumLibrary : C4DLibrary {
  tolumlib::MesherFunctions* mesher;
  tolumlib::ScalarCellIteratorFunctions* scalarCellIterator;
  tolumlib::VolumeCellIteratorFunctions* volumeCellIterator;
  tolumlib::VectorCellIteratorFunctions* vectorCellIterator;
  tolumlib::MeshIteratorFunctions* meshIterator;
  tolumlib::VolumeFunctions* volume;
  tolumlib::VectorChannelFunctions* vectorChannel;
  tolumlib::ScalarChannelFunctions* scalarChannel;
  tolumlib::ObjectFunctions* object;
  tolumlib::BaseFunctions* base;
  tolumlib::ParticleGroupFunctions* particleGroup;
  tolumlib::ParticleIteratorFunctions* particleIterator;
  tolumlib::ParticleFunctions* particle;
  tolumlib::SceneFunctions* scene;
  tolumlib::SceneHookFunctions* sceneHook;
  tolumlib::OpenLinkMenuFn OpenLinkMenu;
  tolumlib::ScaleVectorFn ScaleIndexToWorld;
  tolumlib::ScaleVectorFn ScaleWorldToIndex;
  tolumlib::FindNodeOfKindFn FindNodeOfKind;
  tolumlib::CollectNodesOfKindFn CollectNodesOfKind;
};

constexpr LONG ID_TOLUM_LIBRARY = 1033628;
constexpr LONG TOLUM_LIBRARY_VERSION = 25000;
constexpr LONG TOLUM_LIBRARY_SIZE = 168;
static_assert(sizeof(TolumLibrary) == TOLUM_LIBRARY_SIZE);

// Byte offset of entry n (1 to 20) of the record: the 8-byte header, then one address each.
constexpr LONG TolumLibraryOffset(int entry) { return LONG(sizeof(C4DLibrary) + (entry - 1) * sizeof(void*)); }
