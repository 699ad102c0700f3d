/*
 * Fills the function tables through which other plug-ins reach scenes, particles, meshes, volumes,
 * channels and grid cells. The wrappers take base pointers, cast them to the class they need and
 * answer a null or unfitting object with a neutral result such as FALSE, 0 or nullptr. Iterators
 * are allocated here, bound to an object, walked with cursors and then freed here again.
 * BuildTolumLibrary takes each table from g_tables, lets the matching Fill write its entries by
 * position and stores its address in the caller's struct. The tables are kept between calls, so
 * addresses handed out earlier stay good.
 */
#include "plugin/tolum_library.h"

#include <cmath>
#include <cstring>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/volume_access.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "nodebase/scene_hook.h"
#include "plugin/grid_cell_iterator.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"
#include "surfacing/implicit_mesher.h"

namespace tolumlib {

namespace tl = QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// ---- ObjectFunctions, BaseFunctions

tl::iObject* AsObject(iBase* o) { return dynamic_cast<tl::iObject*>(o); }

// Reads a state bit that the base class offers, so unlike the three calls below it needs no cast
// to iObject.
Bool IsGroupMember(iBase* o) { return o && o->HasState(tl::kStateClassFlag); }
// AsObject covers null as well, because dynamic_cast turns a null pointer into null. An object of
// another class is ignored without any sign to the caller.
void SetInput(iBase* o, iBase* source) {
  if (tl::iObject* obj = AsObject(o)) obj->SetInput(source);
}
void Execute(iBase* o, EvaluationThreadData& data) {
  if (tl::iObject* obj = AsObject(o)) obj->Execute(data);
}
void Finish(iBase* o) {
  if (tl::iObject* obj = AsObject(o)) obj->Finish();
}

void BindScene(iBase* o, BaseObject* host, TolumScene* scene) {
  if (o) o->BindScene(host, scene);
}
BaseObject* GetHostObject(iBase* o) { return o ? o->GetHostObject() : nullptr; }
LONG GetTypeId(iBase* o) { return o ? o->GetTypeId() : 0; }
LONG GetCategory(iBase* o) { return o ? o->GetCategory() : 0; }
// A null object leaves mask as it was, so the caller has to give it a value before the call.
void GetDataFlags(iBase* o, ULONG& mask) {
  if (o) o->GetDataFlags(mask);
}
Bool IsLoadedFromCache(iBase* o) { return o && o->HasState(tl::kStateLoadedFromCache); }
Bool IsDirty(iBase* o) { return o && o->IsDirty(); }

// ---- ParticleGroupFunctions

tl::ParticleGroup* AsGroup(iBase* o) { return dynamic_cast<tl::ParticleGroup*>(o); }

// The bound is the size of the cell, whereas InitParticles divides up the live count. The two
// limits come from different places and need not be equal.
TolumParticle* GetParticle(iBase* g, LONG index, LONG type) {
  tl::ParticleGroup* group = AsGroup(g);
  tl::ParticleCell* cell = group ? group->GetFactoryCells(type) : nullptr;
  if (!cell || index < 0 || std::size_t(index) >= cell->size()) return nullptr;
  return (*cell)[std::size_t(index)];
}
TolumParticle* NewParticle(iBase* g, LONG type) {
  tl::ParticleGroup* group = AsGroup(g);
  return group ? group->NewParticle(type) : nullptr;
}
// Gives 0 for a null object, for one that is no group and for a type without a factory.
// InitParticles takes the length of its range from here.
LONG GetNodeParticleCount(iBase* g, LONG type) {
  tl::ParticleGroup* group = AsGroup(g);
  const tl::ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  return f ? f->GetLiveCount(0) : 0;
}
// If g is no particle group, out is not touched, so a reused vector still holds the neighbours of
// the query before.
void FindNeighboursInto(iBase* g, LONG type, const Vec3D<double>& p, double radius, std::vector<KdNeighbour>& out,
                        LONG slot) {
  if (tl::ParticleGroup* group = AsGroup(g)) group->FindNeighboursInto(type, p, radius, out, slot);
}
void MarkNeighbourTreeDirty(iBase* g, LONG type) {
  if (tl::ParticleGroup* group = AsGroup(g)) group->MarkNeighbourTreeDirty(type);
}
void UpdateGroupValueRange(iBase* g) {
  if (tl::ParticleGroup* group = AsGroup(g)) group->UpdateValueRange();
}

// ---- ParticleIteratorFunctions

// Cursors may stand one slot before their part (Previous at its first slot), so they move as
// plain addresses.
TolumParticle** Moved(TolumParticle** p, LONG n) {
  // One step is the size of a pointer slot. With 8-byte pointers, n = -1 becomes 2^64 - 1, times 8
  // wraps to 2^64 - 8, and adding that moves 8 bytes back. Unsigned arithmetic may wrap like this,
  // while stepping a real pointer out in front of its array is undefined.
  return reinterpret_cast<TolumParticle**>(std::uintptr_t(p) + std::uintptr_t(std::intptr_t(n)) * sizeof(p));
}

// The one check of part numbers. It turns a null iterator or a j outside the split into null,
// which the functions below answer with FALSE, null or no action instead of indexing parts.
ParticleIterator::Part* PartOf(ParticleIterator* it, LONG j) {
  return it && j >= 0 && std::size_t(j) < it->parts.size() ? &it->parts[std::size_t(j)] : nullptr;
}

// The range is half open, so end itself is outside. When begin and end are both null, no slot
// passes, which makes such a part read as empty.
bool Inside(const ParticleIterator::Part& part, TolumParticle** slot) { return slot >= part.begin && slot < part.end; }

TolumParticle* SlotParticle(const ParticleIterator::Part* part, TolumParticle** slot) {
  return part && Inside(*part, slot) ? *slot : nullptr;
}

TolumParticle* GetCurrentParticle(ParticleIterator* it, LONG j) {
  const ParticleIterator::Part* part = PartOf(it, j);
  return part ? SlotParticle(part, part->current) : nullptr;
}
TolumParticle* GetFirstParticle(ParticleIterator* it, LONG j) {
  const ParticleIterator::Part* part = PartOf(it, j);
  return part ? SlotParticle(part, part->begin) : nullptr;
}
// In an empty part the slot before end lies before begin, so Inside rejects it and the result is
// null. With null bounds the moved address wraps to a very high one, which is not below end
// either.
TolumParticle* GetLastParticle(ParticleIterator* it, LONG j) {
  const ParticleIterator::Part* part = PartOf(it, j);
  return part ? SlotParticle(part, Moved(part->end, -1)) : nullptr;
}

// Splits the live particles of one type into parts ranges, each walked with its own cursor, and
// accepts 1 to kMaxParts of them. The parts hold raw addresses inside the cell's storage, so once
// the cell moves that storage they are stale and the iterator must be split again.
Bool InitParticles(ParticleIterator* it, iBase* g, LONG type, LONG parts) {
  tl::ParticleGroup* group = AsGroup(g);
  if (!it || !group || parts < 1 || parts > kMaxParts) return FALSE;
  it->parts.assign(std::size_t(parts), ParticleIterator::Part{});
  const std::int32_t n = GetNodeParticleCount(g, type);
  QUARN_GLOBAL::SplitRange(it->starts, it->ends, n, 0, parts);
  tl::ParticleCell* cell = group->GetFactoryCells(type);
  TolumParticle** slots = cell ? cell->data() : nullptr;
  // Bounds left from an earlier split (nothing is written for an empty cell) stay inside this one.
  auto clamp = [n](std::int32_t v) { return v < 0 ? 0 : (v > n ? n : v); };
  for (LONG j = 0; j < parts; ++j) {
    if (it->ends[j] == 1) return FALSE;
    ParticleIterator::Part& part = it->parts[std::size_t(j)];
    // The cursor starts on the first slot, so a loop reads the current particle before its first
    // NextParticle. A type without a cell gets null bounds.
    part.current = part.begin = slots ? slots + clamp(it->starts[j]) : nullptr;
    part.end = slots ? slots + clamp(it->ends[j]) : nullptr;
  }
  return TRUE;
}
void ResetParticles(ParticleIterator* it, LONG j) {
  if (ParticleIterator::Part* part = PartOf(it, j)) part->current = part->begin;
}
// Moves first and tests afterwards. With three particles the first two calls return TRUE, and the
// third returns FALSE with the cursor at end. Further calls keep moving it, and PreviousParticle
// then has to undo each of those steps.
Bool NextParticle(ParticleIterator* it, LONG j) {
  ParticleIterator::Part* part = PartOf(it, j);
  if (!part) return FALSE;
  part->current = Moved(part->current, 1);
  return part->current < part->end;
}
// Tests first and moves afterwards, so stepping back from the first slot still returns TRUE. The
// cursor then stands one slot before begin, where GetCurrentParticle gives null, and only the next
// call returns FALSE. TRUE therefore does not promise a readable particle.
Bool PreviousParticle(ParticleIterator* it, LONG j) {
  ParticleIterator::Part* part = PartOf(it, j);
  if (!part || part->current < part->begin) return FALSE;
  part->current = Moved(part->current, -1);
  return TRUE;
}
// Moves by n, forwards or backwards, without a bounds check. A cursor that left its part can be
// brought back by the opposite step, because nothing is read on the way.
void AdvanceParticles(ParticleIterator* it, LONG j, LONG n) {
  if (ParticleIterator::Part* part = PartOf(it, j)) part->current = Moved(part->current, n);
}
// Also FALSE when the cursor is within its part but the slot there holds a null pointer.
Bool IsValidParticle(ParticleIterator* it, LONG j) { return GetCurrentParticle(it, j) != nullptr; }
Bool AdvanceAndTestParticles(ParticleIterator* it, LONG j, LONG n) {
  AdvanceParticles(it, j, n);
  return IsValidParticle(it, j);
}
ParticleIterator* AllocParticleIterator() { return gNew(ParticleIterator); }
// Takes the iterator that AllocParticleIterator made, since memory from gNew has to go back
// through gDelete.
void FreeParticleIterator(ParticleIterator** place) {
  if (place) gDelete(*place);
}

// ---- ParticleFunctions

const Vec3D<double>& Zero() {
  // The two getters below return references, so a null particle needs an object that outlives the
  // call. A static one serves every caller.
  static const Vec3D<double> zero;
  return zero;
}

const Vec3D<double>& GetPosition(iBaseParticle* p) { return p ? p->GetPosition() : Zero(); }
const Vec3D<double>& GetVelocity(iBaseParticle* p) { return p ? p->GetVelocity() : Zero(); }
double GetAge(iBaseParticle* p) { return p ? p->GetScalar(1.0, tl::ParticlePropertyId::Age) : 1.0; }
double GetScalar(iBaseParticle* p, double def, LONG id, const BaseObject* owner) {
  return p ? p->GetScalar(def, id, owner) : def;
}
void GetVectorInto(iBaseParticle* p, Vec3D<double>& out, const Vec3D<double>& def, LONG id, const BaseObject* owner) {
  if (p)
    p->GetVectorInto(out, def, id, owner);
  else
    out = def;
}
// The result tells whether the property is present, and the state itself goes to out. A FALSE
// result leaves out unchanged. The local bool is there because GetStateIfPresent writes a bool,
// while the table's signature uses Bool.
Bool GetState(iBaseParticle* p, Bool& out, LONG id, const BaseObject* owner) {
  bool value = false;
  if (!p || !p->GetStateIfPresent(id, value, owner)) return FALSE;
  out = value;
  return TRUE;
}
void SetPosition(iBaseParticle* p, const Vec3D<double>& v) {
  if (p) p->SetPosition(v);
}
void SetVelocity(iBaseParticle* p, const Vec3D<double>& v) {
  if (p) p->SetVelocity(v);
}
// Raises Birth along with the age so that it does not stay below it. Setting age 30 on a particle
// with Birth 20 makes Birth 30, while setting age 10 leaves it at 20.
void SetAge(iBaseParticle* p, LONG age) {
  if (!p) return;
  const double value = age;
  p->SetScalarIfPresent(value, tl::ParticlePropertyId::Age);
  if (p->HasProperty(tl::ParticlePropertyId::Birth) && p->GetScalar(0.0, tl::ParticlePropertyId::Birth) < value)
    p->SetScalarIfPresent(value, tl::ParticlePropertyId::Birth);
}
Bool SetScalar(iBaseParticle* p, double value, LONG id, const BaseObject* owner) {
  return p && p->SetScalarByValue(value, id, owner);
}
Bool SetVector(iBaseParticle* p, const Vec3D<double>& value, LONG id, const BaseObject* owner) {
  return p && p->SetVectorIfPresent(value, id, owner);
}
Bool SetState(iBaseParticle* p, Bool value, LONG id, const BaseObject* owner) {
  return p && p->SetStateIfPresent(bool(value), id, owner);
}

// ---- MeshIteratorFunctions

template <class T>
bool Before(const MeshIterator::Cursor<T>& c) {
  // Checks both ends in spite of its name: the cursor must be at or after begin and before end. A
  // null cursor fails, and so does an empty list, where begin equals end. Reads through a mesh
  // cursor depend on this test.
  return c.current && c.current >= c.begin && c.current < c.end;
}

// The same address arithmetic as in Moved, in steps of one T. A cursor may therefore stand outside
// its list and come back later, as long as Before is asked ahead of any read.
template <class T>
T* MovedBy(T* p, LONG n) {
  return reinterpret_cast<T*>(std::uintptr_t(p) + std::uintptr_t(std::intptr_t(n)) * sizeof(T));
}

template <class T>
void Move(MeshIterator::Cursor<T>& c, LONG n) {
  c.current = MovedBy(c.current, n);
}

Vec3D<double> GetPoint(MeshIterator* m) { return m && Before(m->points) ? *m->points.current : Vec3D<double>(); }
// Seeks from the start of the list, not from the current point. The property cursor is set to the
// same index because entry i of both lists belongs to vertex i, so the property getters and
// setters then act on the point returned here.
Vec3D<double> SeekPoint(MeshIterator* m, LONG i) {
  if (!m) return Vec3D<double>();
  m->points.current = MovedBy(m->points.begin, i);
  m->properties.current = MovedBy(m->properties.begin, i);
  return GetPoint(m);
}
VecInt3D GetTriangle(MeshIterator* m) { return m && Before(m->triangles) ? *m->triangles.current : VecInt3D(); }
VecInt3D SeekTriangle(MeshIterator* m, LONG i) {
  if (!m) return VecInt3D();
  m->triangles.current = MovedBy(m->triangles.begin, i);
  Move(m->points, i);
  Move(m->properties, i);
  return GetTriangle(m);
}
// Properties are checked against their own bounds. A mesh with fewer properties than vertices
// therefore gives null here while GetPoint still returns a point.
MeshProperty* CurrentProperty(MeshIterator* m) { return m && Before(m->properties) ? m->properties.current : nullptr; }
double GetPointScalar(MeshIterator* m, LONG id, const BaseObject* owner) {
  MeshProperty* p = CurrentProperty(m);
  return p ? p->GetScalar(0.0, id, owner) : 0.0;
}
Vec3D<double> GetPointVector(MeshIterator* m, LONG id, const BaseObject* owner) {
  Vec3D<double> out;
  if (MeshProperty* p = CurrentProperty(m)) p->GetVectorInto(out, Vec3D<double>(), id, owner);
  return out;
}
Bool SetPointScalar(MeshIterator* m, double value, LONG id, const BaseObject* owner) {
  MeshProperty* p = CurrentProperty(m);
  return p && p->SetScalarIfPresent(value, id, owner);
}
Bool SetPointVector(MeshIterator* m, const Vec3D<double>& value, LONG id, const BaseObject* owner) {
  MeshProperty* p = CurrentProperty(m);
  return p && p->SetVectorIfPresent(value, id, owner);
}

// The cursors point straight into the mesh's vectors. Anything that makes such a vector reallocate
// leaves them dangling, so the iterator must be bound again after the mesh has been rebuilt.
template <class T>
void Span(MeshIterator::Cursor<T>& c, std::vector<T>& list) {
  c.current = c.begin = list.data();
  c.end = list.data() + list.size();
}

// Volumes keep the engine object they were built from in port 0 of their port record; only a
// Mesh node has a triangle mesh to offer.
QUARN_GLOBAL::TriMesh* VolumeSourceMesh(iBase* volume) {
  // Each step of this chain may end in null: no volume access, an empty port or a source that is
  // no Mesh. The null is passed along, so one test at the end is enough.
  auto* access = dynamic_cast<const tl::iVolumeAccess*>(volume);
  auto* source = access ? static_cast<iBase*>(access->GetPorts().GetPort(0)) : nullptr;
  auto* mesh = dynamic_cast<tl::Mesh*>(source);
  return mesh ? &mesh->GetMesh() : nullptr;
}

// Takes only meshes with at least two triangles and two vertices, so a mesh of a single triangle
// is refused. On refusal the cursors are not touched and still refer to whatever was bound before.
Bool BindToMesh(MeshIterator* m, QUARN_GLOBAL::TriMesh* mesh) {
  if (!m || !mesh || mesh->GetTriangleCount() < 2 || mesh->GetVertexCount() < 2) return FALSE;
  Span(m->points, mesh->GetVertices());
  Span(m->triangles, mesh->GetTriangles());
  Span(m->properties, mesh->GetProperties());
  return TRUE;
}
// The welded mesh a mesher read back from its output object; empty until it has meshed.
QUARN_GLOBAL::TriMesh* MesherMesh(iBase* mesher) {
  auto* m = dynamic_cast<tl::ImplicitMesher*>(mesher);
  return m ? &m->GetMesh() : nullptr;
}

Bool BindToVolumeMesh(MeshIterator* m, iBase* volume) { return BindToMesh(m, VolumeSourceMesh(volume)); }
Bool BindToMesherMesh(MeshIterator* m, iBase* mesher) { return BindToMesh(m, MesherMesh(mesher)); }
// Points and properties go back together, since both are read at the same vertex index.
void ResetMesh(MeshIterator* m, Bool triangles, Bool points) {
  if (!m) return;
  if (triangles) m->triangles.current = m->triangles.begin;
  if (points) {
    m->points.current = m->points.begin;
    m->properties.current = m->properties.begin;
  }
}
// Stepping through triangles leaves the point and property cursors where they are. Like
// NextParticle it moves before it tests, so the element under the cursor has to be read before the
// call.
Bool NextInMesh(MeshIterator* m, Bool triangles) {
  if (!m) return FALSE;
  if (triangles) {
    Move(m->triangles, 1);
    return m->triangles.current < m->triangles.end;
  }
  Move(m->points, 1);
  Move(m->properties, 1);
  return m->points.current < m->points.end;
}
// Tests before moving and stops at the first element, so unlike PreviousParticle it does not take
// a cursor to the slot before begin.
Bool PreviousInMesh(MeshIterator* m, Bool triangles) {
  if (!m) return FALSE;
  if (triangles) {
    if (m->triangles.current <= m->triangles.begin) return FALSE;
    Move(m->triangles, -1);
    return TRUE;
  }
  if (m->points.current <= m->points.begin) return FALSE;
  Move(m->points, -1);
  Move(m->properties, -1);
  return TRUE;
}
// Points and properties move in both modes, and the flag only adds the triangle cursor. With n = 2
// and triangles set, all three cursors move two steps. NextInMesh moves either the triangles or
// the points.
void AdvanceMesh(MeshIterator* m, Bool triangles, LONG n) {
  if (!m) return;
  Move(m->points, n);
  Move(m->properties, n);
  if (triangles) Move(m->triangles, n);
}
// NaN needs its own test, because comparing it with 0.0 gives false.
bool IsZero(double v) { return v == 0.0 || std::isnan(v); }
// Judges the content as well as the position: a triangle with the indices 0, 0, 0 or a point at
// the origin counts as not valid even in the middle of the list. FALSE is therefore no proof that
// the end was reached, for which the result of NextInMesh is the better guide.
Bool IsValidInMesh(MeshIterator* m, Bool triangles) {
  if (!m) return FALSE;
  if (triangles) {
    if (!Before(m->triangles)) return FALSE;
    const VecInt3D& t = *m->triangles.current;
    return t.x != 0 || t.y != 0 || t.z != 0;
  }
  if (!Before(m->points)) return FALSE;
  const Vec3D<double>& p = *m->points.current;
  // All three components must be zero or NaN for the point to be rejected: (0, NaN, 0) is not
  // valid, while (0, NaN, 2) is.
  return !(IsZero(p.x) && IsZero(p.y) && IsZero(p.z));
}
Bool AdvanceAndTestMesh(MeshIterator* m, Bool triangles, LONG n) {
  AdvanceMesh(m, triangles, n);
  return IsValidInMesh(m, triangles);
}
MeshIterator* AllocMeshIterator() { return gNew(MeshIterator); }
void FreeMeshIterator(MeshIterator** place) {
  if (place) gDelete(*place);
}

// ---- VolumeFunctions

tl::VolumeBase* AsVolume(iBase* o) { return dynamic_cast<tl::VolumeBase*>(o); }

// Bounds and value range are virtual operations of every volume, not only of the grid-owning ones.
void VolumeExtendBounds(iBase* o, Vec3D<double>& min, Vec3D<double>& max) {
  if (auto* v = dynamic_cast<tl::iVolume*>(o)) v->ExtendBounds(min, max);
}
void VolumeUpdateValueRange(iBase* o) {
  if (auto* v = dynamic_cast<tl::iVolume*>(o)) v->UpdateValueRange();
}
Bool VolumeContainsPoint(iBase* o, const Vec3D<double>& p) {
  const tl::VolumeBase* v = AsVolume(o);
  return v && v->ContainsPoint(p);
}
// The 0.0 for an object that is no VolumeBase looks just like a sampled distance of zero, so the
// caller has to know what it passes.
double VolumeSampleDistance(iBase* o, const Vec3D<double>& p) {
  const tl::VolumeBase* v = AsVolume(o);
  return v ? v->SampleDistance(p) : 0.0;
}
Bool VolumeHasObstacleTag(iBase* o) {
  const tl::VolumeBase* v = AsVolume(o);
  return v && v->HasObstacleTag();
}
Bool VolumeMassFromVolume(iBase* o) {
  const tl::VolumeBase* v = AsVolume(o);
  return v && v->IsMassFromVolume();
}
double VolumeDistanceRange(iBase* o) {
  const tl::VolumeBase* v = AsVolume(o);
  return v ? v->GetVoxeliser().distanceRange : 0.0;
}
Bool VolumeIsInside(iBase* o, const Vec3D<double>& p, float iso) {
  const tl::VolumeBase* v = AsVolume(o);
  return v && v->IsInside(p, iso);
}
// Gives the normal both as the result and through out. out is written in either case, so an old
// value does not survive a failed cast.
Vec3D<double> VolumeGetNormal(iBase* o, const Vec3D<double>& p, Vec3D<double>& out) {
  const tl::VolumeBase* v = AsVolume(o);
  out = v ? v->GetNormal(p) : Vec3D<double>();
  return out;
}
double VolumeNormalisedDistance(iBase* o, const Vec3D<double>& p) {
  const tl::VolumeBase* v = AsVolume(o);
  return v ? v->GetNormalisedDistance(p) : 0.0;
}
// Without a VolumeBase the result is FALSE and the three vectors stay as they were passed.
Bool VolumeResolveCollision(iBase* o, Vec3D<double>& position, Vec3D<double>& cell, Vec3D<double>& normal,
                            double offset) {
  const tl::VolumeBase* v = AsVolume(o);
  return v && v->ResolveCollision(position, cell, normal, offset);
}
LONG TriangleCount(const QUARN_GLOBAL::TriMesh* mesh) { return mesh ? mesh->GetTriangleCount() : 0; }
LONG VertexCount(const QUARN_GLOBAL::TriMesh* mesh) { return mesh ? mesh->GetVertexCount() : 0; }
LONG VolumeSourceTriangleCount(iBase* o) { return TriangleCount(VolumeSourceMesh(o)); }
LONG VolumeSourceVertexCount(iBase* o) { return VertexCount(VolumeSourceMesh(o)); }
// Corner UVs are present and sized for the triangles they belong to.
Bool IsTriangleDataConsistent(const QUARN_GLOBAL::TriMesh* mesh) {
  // Three UVs belong to each triangle, so 12 triangles need exactly 36. The test for an empty list
  // matters for a mesh with no triangles, where comparing 0 with 0 would pass.
  return mesh && !mesh->GetCornerUVs().empty() &&
         mesh->GetCornerUVs().size() == 3 * std::size_t(mesh->GetTriangleCount());
}
Bool VolumeSourceTriangleDataConsistent(iBase* o) { return IsTriangleDataConsistent(VolumeSourceMesh(o)); }

// ---- MesherFunctions

Matrix GetMeshPlacement(iBase* o) {
  const QUARN_GLOBAL::TriMesh* mesh = MesherMesh(o);
  return mesh ? mesh->GetPlacement() : Matrix();
}
// False without output object or scene, and when no point of the object changed.
Bool WriteMeshToHost(iBase* o) {
  auto* m = dynamic_cast<tl::ImplicitMesher*>(o);
  return m && m->UpdateOutputObject();
}
LONG MesherTriangleCount(iBase* o) { return TriangleCount(MesherMesh(o)); }
LONG MesherVertexCount(iBase* o) { return VertexCount(MesherMesh(o)); }
Bool MesherTriangleDataConsistent(iBase* o) { return IsTriangleDataConsistent(MesherMesh(o)); }

// ---- ScalarChannelFunctions

using FireChannel = tl::FireGridChannel<double, tl::ScalarChannelD::GridType>;

// Runs `f` on the channel as whichever scalar family member it is; `neutral` for anything else.
template <class R, class F>
R OnScalar(iBase* o, R neutral, F&& f) {
  // f is a generic lambda, compiled once for the double channel and once for the float one. R
  // comes from the type of neutral, so passing 0.0 makes the result a double for both.
  if (auto* c = dynamic_cast<tl::ScalarChannelD*>(o)) return f(*c);
  if (auto* c = dynamic_cast<tl::ScalarChannelF*>(o)) return f(*c);
  return neutral;
}

double ScalarMinimum(iBase* o) {
  return OnScalar(o, 0.0, [](auto& c) { return double(c.GetMinimum()); });
}
double ScalarMaximum(iBase* o) {
  return OnScalar(o, 0.0, [](auto& c) { return double(c.GetMaximum()); });
}
double ScalarInitial(iBase* o) {
  return OnScalar(o, 0.0, [](auto& c) { return double(c.GetInitialValue()); });
}
void ScalarExtendBounds(iBase* o, Vec3D<double>& min, Vec3D<double>& max) {
  // OnScalar has to return something, so a call without a result returns a dummy 0 of the same
  // type as the neutral value.
  OnScalar(o, 0, [&](auto& c) {
    c.ExtendBounds(min, max);
    return 0;
  });
}
// Bool arrives from the caller as a number, and the comparison makes any non-zero value count as
// true.
Bool ScalarContains(iBase* o, const Vec3D<double>& p, Bool interior) {
  return OnScalar(o, false, [&](auto& c) { return c.Contains(p, interior != FALSE); });
}
Bool ScalarContainsCell(iBase* o, const Vec3D<double>& p, Bool interior) {
  return OnScalar(o, false, [&](auto& c) { return c.ContainsCell(p, interior != FALSE); });
}
double ScalarSample(iBase* o, const Vec3D<double>& p) {
  return OnScalar(o, 0.0, [&](auto& c) { return c.Sample(p); });
}
Bool ScalarFitToBounds(iBase* o, const Vec3D<double>& min, const Vec3D<double>& max) {
  return OnScalar(o, false, [&](auto& c) { return c.FitToBounds(min, max); });
}
void ScalarUpdateValueRange(iBase* o) {
  OnScalar(o, 0, [](auto& c) {
    c.UpdateValueRange();
    return 0;
  });
}
double Combustion(iBase* o, int index) {
  const FireChannel* fire = dynamic_cast<const FireChannel*>(o);
  return fire ? fire->GetCombustionValue(index) : 0.0;
}
// A table entry is a plain function pointer with no room for an index, so each combustion value
// needs a function of its own.
double Combustion0(iBase* o) { return Combustion(o, 0); }
double Combustion1(iBase* o) { return Combustion(o, 1); }
double Combustion2(iBase* o) { return Combustion(o, 2); }

// ---- VectorChannelFunctions

tl::VectorChannelD* AsVectorChannel(iBase* o) { return dynamic_cast<tl::VectorChannelD*>(o); }

// Hands out the address behind GetMinimum's reference, not a copy, so it must not be used after
// the channel is gone. Null marks an object that is no vector channel, which the scalar version
// cannot tell from a minimum of 0.0.
const Vec3D<double>* VectorMinimum(iBase* o) {
  const tl::VectorChannelD* c = AsVectorChannel(o);
  return c ? &c->GetMinimum() : nullptr;
}
const Vec3D<double>* VectorMaximum(iBase* o) {
  const tl::VectorChannelD* c = AsVectorChannel(o);
  return c ? &c->GetMaximum() : nullptr;
}
const Vec3D<double>* VectorInitial(iBase* o) {
  const tl::VectorChannelD* c = AsVectorChannel(o);
  return c ? &c->GetInitialValue() : nullptr;
}
void VectorExtendBounds(iBase* o, Vec3D<double>& min, Vec3D<double>& max) {
  if (tl::VectorChannelD* c = AsVectorChannel(o)) c->ExtendBounds(min, max);
}
Bool VectorContains(iBase* o, const Vec3D<double>& p, Bool interior) {
  const tl::VectorChannelD* c = AsVectorChannel(o);
  return c && c->Contains(p, interior != FALSE);
}
Bool VectorContainsCell(iBase* o, const Vec3D<double>& p, Bool interior) {
  const tl::VectorChannelD* c = AsVectorChannel(o);
  return c && c->ContainsCell(p, interior != FALSE);
}
Vec3D<double> VectorSample(iBase* o, const Vec3D<double>& p) {
  tl::VectorChannelD* c = AsVectorChannel(o);
  return c ? c->Sample(p) : Vec3D<double>();
}
Bool VectorFitToBounds(iBase* o, const Vec3D<double>& min, const Vec3D<double>& max) {
  tl::VectorChannelD* c = AsVectorChannel(o);
  return c && c->FitToBounds(min, max);
}
void VectorUpdateValueRange(iBase* o) {
  if (tl::VectorChannelD* c = AsVectorChannel(o)) c->UpdateValueRange();
}

// ---- SceneFunctions, SceneHookFunctions

BaseObject* GetRootObject(TolumScene* s) { return s ? s->GetRootObject() : nullptr; }
LONG GetThreadCount(TolumScene* s) { return s ? s->GetThreadCount() : 0; }
Bool IsEnabled(TolumScene* s) { return s && s->IsEnabled(); }
// A pointer lets the caller tell a missing scene from a scene whose gravity is zero.
const Vec3D<double>* GetGravity(TolumScene* s) { return s ? &s->GetGravity() : nullptr; }
FrameTimeRecord* GetFrameTime(TolumScene* s) { return s ? &s->GetFrameTime() : nullptr; }

LONG CountScenes(TolumHook* h) { return h ? LONG(h->GetScenes().size()) : 0; }
TolumScene* FindScene(TolumHook* h, const BaseObject* op) { return h ? h->FindScene(op) : nullptr; }
iBase* FindParticleGroup(TolumHook* h, const BaseList2D* host) {
  return h ? tl::scene_walk::FindParticleGroup(h->GetScenes(), host) : nullptr;
}
void CollectLinkedObjects(TolumHook* h, const InExcludeData* list, std::vector<iBase*>& out) {
  if (h) tl::scene_walk::CollectLinkedObjects(h->GetScenes(), list, out);
}

// ---- Published functions

Bool OpenLinkMenu(Bool fromNodeGroup, const std::vector<iBase*>& candidates, const std::vector<LinkMenuEntry>& kinds,
                  BaseList2D* node, LONG paramId, Bool inExclude, Bool create) {
  // The arguments change places between the published signature and ShowNodeLinkMenu, so check
  // both lists when adding one. create selects between two modes: the create entries are always
  // offered or not at all.
  return ShowNodeLinkMenu(fromNodeGroup, candidates, node, paramId, kinds, inExclude,
                          create ? LINKMENU_CREATE_ALWAYS : LINKMENU_CREATE_NONE);
}

// Scales v in place and adds no offset. With a factor of 0.1 an index of 5 becomes 0.5, and
// ScaleWorldToIndex with a factor of 10 brings it back. A null scene leaves v unscaled.
void ScaleIndexToWorld(TolumScene* s, Vec3D<double>& v) {
  if (s) v = Mul(v, s->GetDomain().sizeOverExtent);
}
void ScaleWorldToIndex(TolumScene* s, Vec3D<double>& v) {
  if (s) v = Mul(v, s->GetDomain().extentOverSize);
}

// kind is a position in kFilters: 0 particles, 1 volumes, 2 scalar channels, 3 vector channels, 4
// meshes, 5 any category. Kinds 0 to 4 have the same meaning in CollectNodesOfKind, so the rows
// must keep their order and a new kind belongs in both places.
iBase* FindNodeOfKind(TolumScene* s, const BaseList2D* host, LONG kind) {
  struct Filter {
    LONG category, bitA;
  };
  static constexpr Filter kFilters[] = {
      {tl::kCategoryParticle, tl::kDataBitAny},   {tl::kCategoryGeometry, tl::kDataBitVolume},
      {tl::kCategoryChannel, tl::kDataBitScalar}, {tl::kCategoryChannel, tl::kDataBitVector},
      {tl::kCategoryGeometry, tl::kDataBitMesh},  {tl::kCategoryAll, tl::kDataBitAny},
  };
  // The range check has to come before kind is used as an index, since the number comes straight
  // from the caller.
  if (!s || !host || kind < 0 || kind >= LONG(std::size(kFilters))) return nullptr;
  const Filter& f = kFilters[kind];
  return s->FindObject(host, f.category, f.bitA, tl::kDataBitAny, tl::kTypeAny);
}

// Handles kinds 0 to 4 only. Kind 5, which FindNodeOfKind accepts, falls to the default like an
// unknown number and leaves out as it was.
void CollectNodesOfKind(TolumScene* s, const InExcludeData* list, std::vector<iBase*>& out, LONG kind) {
  if (!s) return;
  switch (kind) {
    case 0: tl::CollectParticleGroups(s, list, out); break;
    case 1: tl::CollectVolumes(s, list, out, false, false); break;
    case 2: tl::CollectScalarChannels(s, list, out); break;
    case 3: tl::CollectVectorChannels(s, list, out); break;
    case 4: tl::CollectImplicitMeshers(s, list, out); break;
    default: break;
  }
}

// ---- Cell iterator tables

using CellKind = GridCellIterator::Kind;

// 1 is the next cell, 65535 (a 16-bit -1) the previous one, anything else this one.
int CellOffset(UWORD d) { return d == 1 ? 1 : (d >= 65535 ? -1 : 0); }

double CellValue(GridCellIterator* it, LONG part) { return it ? it->GetValue(part) : 0.0; }
void SetCellValue(GridCellIterator* it, LONG part, const double& v) {
  if (it) it->SetValue(part, v);
}
// Each direction is decoded on its own: (1, 0, 65535) asks for the value one cell forward in x,
// level in y and one cell back in z.
double CellNeighbour(GridCellIterator* it, LONG part, UWORD dx, UWORD dy, UWORD dz) {
  return it ? it->GetNeighbourValue(part, CellOffset(dx), CellOffset(dy), CellOffset(dz)) : 0.0;
}
Vec3D<double> CellVector(GridCellIterator* it, LONG part) { return it ? it->GetVector(part) : Vec3D<double>(); }
void SetCellVector(GridCellIterator* it, LONG part, const Vec3D<double>& v) {
  if (it) it->SetVector(part, v);
}
Vec3D<double> CellNeighbourVector(GridCellIterator* it, LONG part, UWORD dx, UWORD dy, UWORD dz) {
  return it ? it->GetNeighbourVector(part, CellOffset(dx), CellOffset(dy), CellOffset(dz)) : Vec3D<double>();
}
// The kind is a template argument, so every instantiation is an ordinary function with the kind
// built in and can stand in a table that has no place for it.
template <CellKind K>
Bool BindCells(GridCellIterator* it, iBase* o) {
  return it && it->Init(K, o);
}
template <CellKind K>
Bool BindCellParts(GridCellIterator* it, iBase* o, LONG parts, Bool border) {
  return it && it->InitWorkers(K, o, parts, border);
}
void StartCellPart(GridCellIterator* it, LONG part, Bool reverse) {
  if (it) it->StartWorker(part, reverse);
}
Bool NextCell(GridCellIterator* it, LONG part) { return it && it->Next(part); }
Bool PreviousCell(GridCellIterator* it, LONG part) { return it && it->Prev(part); }
// Takes no part number, unlike NextCell and PreviousCell.
void AdvanceCells(GridCellIterator* it, LONG n) {
  if (it) it->Advance(n);
}
Bool AdvanceAndTestCells(GridCellIterator* it, LONG n) { return it && it->AdvanceAndCheck(n); }
Bool IsValidCell(GridCellIterator* it) { return it && it->IsValid(); }
GridCellIterator* AllocCellIterator() { return gNew(GridCellIterator); }
void FreeCellIterator(GridCellIterator** place) {
  if (place) gDelete(*place);
}

// ---- Building

template <class T>
void Fill(T& t);

// Entries are matched by position, so each list must follow the order of the members in its
// struct. Swapping two functions of the same signature still compiles and then calls the wrong
// one. The general Fill is only declared, so a table type without its own version fails when
// linking.
template <>
void Fill(ObjectFunctions& t) {
  t = {IsGroupMember, SetInput, Execute, Finish};
}
template <>
void Fill(BaseFunctions& t) {
  t = {BindScene, GetHostObject, GetTypeId, GetCategory, GetDataFlags, IsLoadedFromCache, IsDirty};
}
template <>
void Fill(ParticleGroupFunctions& t) {
  // The sixth entry is null and holds the place, so that UpdateGroupValueRange lands in the
  // seventh. Callers have to test that entry before using it.
  t = {GetParticle, NewParticle,          GetNodeParticleCount, FindNeighboursInto, MarkNeighbourTreeDirty,
       nullptr,     UpdateGroupValueRange};
}
template <>
void Fill(ParticleIteratorFunctions& t) {
  t = {GetCurrentParticle,      GetFirstParticle, GetLastParticle,       InitParticles,
       ResetParticles,          NextParticle,     PreviousParticle,      AdvanceParticles,
       AdvanceAndTestParticles, IsValidParticle,  AllocParticleIterator, FreeParticleIterator};
}
template <>
void Fill(ParticleFunctions& t) {
  t = {GetPosition, GetVelocity, GetAge, GetScalar, GetVectorInto, GetState,
       SetPosition, SetVelocity, SetAge, SetScalar, SetVector,     SetState};
}
template <>
void Fill(SceneFunctions& t) {
  t = {GetRootObject, GetThreadCount, IsEnabled, GetGravity, GetFrameTime};
}
template <>
void Fill(SceneHookFunctions& t) {
  // The second entry is null, and FindParticleGroup serves both the fourth and the fifth.
  t = {CountScenes, nullptr, FindScene, FindParticleGroup, FindParticleGroup, CollectLinkedObjects};
}
template <>
void Fill(MeshIteratorFunctions& t) {
  t = {GetPoint,       SeekPoint,      GetTriangle,      SeekTriangle,       GetPointScalar,    GetPointVector,
       SetPointScalar, SetPointVector, BindToVolumeMesh, BindToMesherMesh,   ResetMesh,         NextInMesh,
       PreviousInMesh, AdvanceMesh,    IsValidInMesh,    AdvanceAndTestMesh, AllocMeshIterator, FreeMeshIterator};
}

template <>
void Fill(ScalarCellIteratorFunctions& t) {
  // The inner braces fill the table nested in this struct. The volume version differs only in the
  // two binding functions, which fix another kind, and everything after binding is shared.
  t = {{CellValue, SetCellValue, CellNeighbour, BindCells<CellKind::kScalar>, BindCellParts<CellKind::kScalar>,
        StartCellPart, NextCell, PreviousCell, AdvanceCells, AdvanceAndTestCells, IsValidCell, AllocCellIterator,
        FreeCellIterator}};
}
template <>
void Fill(VolumeCellIteratorFunctions& t) {
  t = {{CellValue, SetCellValue, CellNeighbour, BindCells<CellKind::kVolume>, BindCellParts<CellKind::kVolume>,
        StartCellPart, NextCell, PreviousCell, AdvanceCells, AdvanceAndTestCells, IsValidCell, AllocCellIterator,
        FreeCellIterator}};
}
template <>
void Fill(VectorCellIteratorFunctions& t) {
  // Reading, writing and neighbour access use vectors here, while the walking, testing and
  // allocating functions are the same as in the scalar table.
  t = {{CellVector, SetCellVector, CellNeighbourVector, BindCells<CellKind::kVector>,
        BindCellParts<CellKind::kVector>, StartCellPart, NextCell, PreviousCell, AdvanceCells, AdvanceAndTestCells,
        IsValidCell, AllocCellIterator, FreeCellIterator}};
}
template <>
void Fill(MesherFunctions& t) {
  t = {GetMeshPlacement, WriteMeshToHost, MesherTriangleCount, MesherVertexCount, MesherTriangleDataConsistent};
}
template <>
void Fill(VolumeFunctions& t) {
  t = {VolumeExtendBounds,       VolumeContainsPoint,    VolumeSampleDistance,
       VolumeUpdateValueRange,   VolumeHasObstacleTag,   VolumeMassFromVolume,
       VolumeDistanceRange,      VolumeIsInside,         VolumeGetNormal,
       VolumeNormalisedDistance, VolumeResolveCollision, VolumeSourceTriangleCount,
       VolumeSourceVertexCount,  VolumeSourceTriangleDataConsistent};
}
template <>
void Fill(VectorChannelFunctions& t) {
  // The ninth entry is null. The ten entries follow the same order as the first ten of the scalar
  // table below, so a change to one list should be checked against the other.
  t = {VectorMinimum,      VectorMaximum, VectorInitial,     VectorExtendBounds, VectorContains,
       VectorContainsCell, VectorSample,  VectorFitToBounds, nullptr,            VectorUpdateValueRange};
}
template <>
void Fill(ScalarChannelFunctions& t) {
  // Combustion0 fills two entries in a row, the eleventh and the twelfth, so index 1 sits in the
  // thirteenth and index 2 in the fourteenth.
  t = {ScalarMinimum,      ScalarMaximum, ScalarInitial,     ScalarExtendBounds, ScalarContains,
       ScalarContainsCell, ScalarSample,  ScalarFitToBounds, nullptr,            ScalarUpdateValueRange,
       Combustion0,        Combustion0,   Combustion1,       Combustion2};
}

// The tables live for the process: other plug-ins may hold them, so a later start refills the
// same ones.
struct Tables {
  // Each pointer is null until Built first makes its table, and is not replaced or freed here
  // afterwards.
  MesherFunctions* mesher = nullptr;
  ScalarCellIteratorFunctions* scalarCellIterator = nullptr;
  VolumeCellIteratorFunctions* volumeCellIterator = nullptr;
  VectorCellIteratorFunctions* vectorCellIterator = nullptr;
  MeshIteratorFunctions* meshIterator = nullptr;
  VolumeFunctions* volume = nullptr;
  VectorChannelFunctions* vectorChannel = nullptr;
  ScalarChannelFunctions* scalarChannel = nullptr;
  ObjectFunctions* object = nullptr;
  BaseFunctions* base = nullptr;
  ParticleGroupFunctions* particleGroup = nullptr;
  ParticleIteratorFunctions* particleIterator = nullptr;
  ParticleFunctions* particle = nullptr;
  SceneFunctions* scene = nullptr;
  SceneHookFunctions* sceneHook = nullptr;
};
// Shared by all calls of BuildTolumLibrary without a lock, so those calls must not overlap.
Tables g_tables;

// Null when memory is short: the table is then not offered.
template <class T>
T* Built(T*& kept) {
  // kept is a reference to the member in g_tables, so a new table is remembered there. A second
  // call finds it, skips the allocation and writes the entries again at the same address. After a
  // failed allocation kept stays null, and the next call tries again.
  if (!kept) kept = gNew(T);
  if (kept) Fill(*kept);
  return kept;
}

}  // namespace

}  // namespace tolumlib

// The caller owns lib itself, but the tables its pointers lead to belong to g_tables and are
// shared by every lib filled here, so a caller must not free them.
void BuildTolumLibrary(TolumLibrary& lib) {
  using namespace tolumlib;
  // Clears everything first, so a member not assigned below reads as null. This relies on
  // TolumLibrary staying plain data: a member with a constructor of its own, such as a string,
  // would be overwritten. The cast to void* keeps compilers from warning about memset on a class.
  std::memset(static_cast<void*>(&lib), 0, sizeof(lib));
  lib.mesher = Built(g_tables.mesher);
  lib.scalarCellIterator = Built(g_tables.scalarCellIterator);
  lib.volumeCellIterator = Built(g_tables.volumeCellIterator);
  lib.vectorCellIterator = Built(g_tables.vectorCellIterator);
  lib.meshIterator = Built(g_tables.meshIterator);
  lib.volume = Built(g_tables.volume);
  lib.vectorChannel = Built(g_tables.vectorChannel);
  lib.scalarChannel = Built(g_tables.scalarChannel);
  lib.object = Built(g_tables.object);
  lib.base = Built(g_tables.base);
  lib.particleGroup = Built(g_tables.particleGroup);
  lib.particleIterator = Built(g_tables.particleIterator);
  lib.particle = Built(g_tables.particle);
  lib.scene = Built(g_tables.scene);
  lib.sceneHook = Built(g_tables.sceneHook);
  // The qualified names pick the functions in tolumlib. With the using directive alone, a global
  // function of the same name could make the call ambiguous.
  lib.OpenLinkMenu = tolumlib::OpenLinkMenu;
  lib.ScaleIndexToWorld = tolumlib::ScaleIndexToWorld;
  lib.ScaleWorldToIndex = tolumlib::ScaleWorldToIndex;
  lib.FindNodeOfKind = tolumlib::FindNodeOfKind;
  lib.CollectNodesOfKind = tolumlib::CollectNodesOfKind;
}
