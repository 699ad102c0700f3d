/*
 * Takes the polygon state of a host object, as it stands or from an animated copy, and writes it
 * into a triangle mesh in simulation space. The functions that fetch a state hand back an object
 * the caller must free, while those that work on triangles only read theirs. Counting, matching
 * and filling split polygons by one rule, in which equal third and fourth indices mean a triangle,
 * so a change to that rule has to be made in all three.
 */
#include "geometry/mesh_import.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }

}  // namespace

// The sum is kept in 64 bits because quads can double the polygon count. A total above MAXLONGl
// comes back as 0, so the caller treats the object as having no polygons. Null also gives 0.
std::int32_t CountTriangles(const BaseObject* object) {
  auto* poly = dynamic_cast<const PolygonObject*>(object);
  if (!poly) return 0;
  std::int64_t n = poly->GetPolygonCount();
  for (LONG j = 0; j < poly->GetPolygonCount(); ++j)
    if (poly->GetPolygonR()[j].c != poly->GetPolygonR()[j].d) ++n;
  return n > MAXLONGl ? 0 : std::int32_t(n);
}

BaseObject* CurrentStateToObject(BaseObject* object, BaseDocument* document) {
  if (!object) return nullptr;
  ModelingCommandData mcd;
  mcd.doc = document;
  mcd.op = object;
  if (!SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) return nullptr;
  auto* first = static_cast<BaseObject*>(mcd.result->GetIndex(0));
  // The caller receives just the first object, so further results are freed here before the array
  // that lists them goes.
  for (LONG i = 1; i < mcd.result->GetCount(); ++i) {
    auto* extra = static_cast<BaseObject*>(mcd.result->GetIndex(i));
    BaseObject::Free(extra);
  }
  AtomArray::Free(mcd.result);
  return first;
}

BaseObject* EvaluateObjectAtTime(BaseDocument* document, const BaseTime& time, BaseObject* object) {
  if (!object) return nullptr;
  auto* clone = static_cast<BaseObject*>(object->GetClone(COPYFLAGS_NONE, nullptr));
  BaseObject* holder = nullptr;
  if (clone && object->GetUp()) {
    holder = BaseObject::Alloc(Onull);
    if (!holder) {
      BaseObject::Free(clone);
      return nullptr;
    }
    holder->SetMg(object->GetUpMg());
    clone->InsertUnder(holder);
  }
  BaseObject* source = clone ? clone : object;
  if (clone) {
    // Set after the insertion, because a global matrix becomes a local one through the parent of
    // that moment. Keys then act in the holder's frame.
    clone->SetMg(object->GetMg());
    if (document) document->AnimateObject(clone, time, 0);
    clone->Message(kMsgEvaluatedAtTime);
  }
  BaseObject* state = CurrentStateToObject(source, document);
  if (state) state->SetMg(source->GetMg());
  // The state has been taken, so the copy can go. A clone under a holder is freed through it, and
  // freeing it again would be a double free.
  if (holder)
    BaseObject::Free(holder);
  else if (clone)
    BaseObject::Free(clone);
  return state;
}

bool TrianglesMatch(const PolygonObject* object, const TriMesh& mesh) {
  const std::vector<VecInt3D>& triangles = mesh.GetTriangles();
  std::size_t t = 0;
  for (LONG j = 0; j < object->GetPolygonCount(); ++j) {
    const CPolygon& c = object->GetPolygonR()[j];
    if (t >= triangles.size() || !(triangles[t++] == VecInt3D(c.a, c.b, c.c))) return false;
    if (c.c != c.d && (t >= triangles.size() || !(triangles[t++] == VecInt3D(c.a, c.c, c.d)))) return false;
  }
  // Triangles left over in the mesh are a mismatch too.
  return t == triangles.size();
}

bool FillTriangleMesh(const PolygonObject* object, const Matrix& M, const Vec3D<double>& scale, TriMesh& mesh,
                      const GridSpace& placement, bool readNormals, bool rebuild) {
  const Vec3D<double>& toSim = placement.extentOverSize;
  std::vector<Vec3D<double>>& vertices = mesh.GetVertices();
  const LONG pointCount = std::min<LONG>(object->GetPointCount(), LONG(vertices.size()));
  const Vector* points = object->GetPointR();
  bool changed = false;
  for (LONG i = 0; i < pointCount; ++i) {
    const Vector& p = points[i];
    const Vec3D<double> q = Mul(ToVec(M * Vector(p.x * scale.x, p.y * scale.y, p.z * scale.z)), toSim);
    if (!(q == vertices[size_t(i)])) {
      vertices[size_t(i)] = q;
      changed = true;
    }
  }
  // Topology that changes over still points passes unnoticed here unless the caller sets
  // `rebuild`.
  if (!changed && !rebuild) return false;

  const auto* uvw = static_cast<const UVWTag*>(object->GetTag(Tuvw));
  const auto* normals = readNormals ? static_cast<const NormalTag*>(object->GetTag(Tnormal)) : nullptr;
  const bool writeUVs = uvw && !mesh.GetCornerUVs().empty();
  std::vector<VecInt3D>& triangles = mesh.GetTriangles();
  std::vector<MeshProperty>& properties = mesh.GetProperties();
  // The tag holds normals per corner and the mesh per vertex, so where polygons share a vertex the
  // last one written wins.
  auto setNormal = [&](LONG vertex, const Vector& n) {
    if (vertex >= 0 && size_t(vertex) < properties.size())
      properties[size_t(vertex)].SetVectorIfPresent(ToVec(n), ParticlePropertyId::Normal);
  };
  mesh.ClearPolygonMap();
  bool mapping = false;  // from the first quad on
  std::uint32_t t = 0;
  const CPolygon* polygons = object->GetPolygonR();
  for (LONG j = 0; j < object->GetPolygonCount() && t < triangles.size(); ++j) {
    const CPolygon& c = polygons[j];
    const UVWStruct uv = uvw ? uvw->GetSlow(j) : UVWStruct();
    const NormalStruct n = normals ? normals->Get(j) : NormalStruct();
    const std::uint32_t first = t;
    triangles[t] = VecInt3D(c.a, c.b, c.c);
    if (writeUVs) {
      mesh.SetCornerUV(std::int32_t(t), 0, uv.a.x, uv.a.y);
      mesh.SetCornerUV(std::int32_t(t), 1, uv.b.x, uv.b.y);
      mesh.SetCornerUV(std::int32_t(t), 2, uv.c.x, uv.c.y);
    }
    if (normals) setNormal(c.a, n.a), setNormal(c.b, n.b), setNormal(c.c, n.c);
    ++t;
    std::uint32_t second = PolygonTriangleMap::kNone;
    if (c.c != c.d && t < triangles.size()) {
      second = t;
      triangles[t] = VecInt3D(c.a, c.c, c.d);
      if (writeUVs) {
        mesh.SetCornerUV(std::int32_t(t), 0, uv.a.x, uv.a.y);
        mesh.SetCornerUV(std::int32_t(t), 1, uv.c.x, uv.c.y);
        mesh.SetCornerUV(std::int32_t(t), 2, uv.d.x, uv.d.y);
      }
      if (normals) setNormal(c.a, n.a), setNormal(c.c, n.c), setNormal(c.d, n.d);
      ++t;
      mapping = true;
    }
    // Before the first quad, polygon and triangle indices are equal and need no entry. A triangle,
    // a quad and a triangle give polygon 1 the triangles 1 and 2, and polygon 2 the triangle 3 and
    // kNone.
    if (mapping) mesh.AddPolygonTriangles(first, second, std::uint32_t(j));
  }
  Matrix placed = M;
  placed.off = Vector(M.off.x * toSim.x, M.off.y * toSim.y, M.off.z * toSim.z);
  mesh.SetPlacement(placed);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
