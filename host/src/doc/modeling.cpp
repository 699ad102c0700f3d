#include "host/modeling.h"

#include "host/base_document.h"
#include "host/variable_tags.h"
#include "node_access.h"

namespace {

// Cache trees are built by plug-ins; a depth this large means a cache that holds itself.
constexpr int kMaxCacheDepth = 256;

// Geometry of one object of the tree and the matrix from its frame into the object's frame.
struct Part {
  const PointObject* geometry;
  Matrix toObject;
};

void CollectParts(BaseObject* node, const Matrix& toObject, HierarchyHelp& hh, int depth, std::vector<Part>& parts) {
  if (depth > kMaxCacheDepth) return;
  hostimpl::BuildCache(node, hh);
  if (BaseObject* deformed = node->GetDeformCache()) {
    // The deformed copy stands in for the object, in the object's own frame.
    if (auto* po = dynamic_cast<const PointObject*>(deformed)) parts.push_back({po, toObject});
  } else if (BaseObject* cache = node->GetCache()) {
    for (BaseObject* c = cache; c; c = c->GetNext()) CollectParts(c, toObject * c->GetMl(), hh, depth + 1, parts);
  } else if (auto* po = dynamic_cast<const PointObject*>(node)) {
    parts.push_back({po, toObject});
  }
  // Inside a cache the children are part of the geometry; the object's own children are not.
  if (depth > 0)
    for (BaseObject* c = node->GetDown(); c; c = c->GetNext())
      CollectParts(c, toObject * c->GetMl(), hh, depth + 1, parts);
}

void FreeObject(PolygonObject* op) {
  BaseObject* b = op;
  BaseObject::Free(b);
}

PolygonObject* JoinPolygons(const std::vector<Part>& parts) {
  LONG pointCount = 0, polyCount = 0;
  bool uvw = false, normals = false;
  for (const Part& part : parts) {
    auto* p = static_cast<const PolygonObject*>(part.geometry);
    if (pointCount > MAXLONGl - p->GetPointCount() || polyCount > MAXLONGl - p->GetPolygonCount()) return nullptr;
    pointCount += p->GetPointCount();
    polyCount += p->GetPolygonCount();
    uvw = uvw || p->GetTag(Tuvw);
    normals = normals || p->GetTag(Tnormal);
  }
  PolygonObject* out = PolygonObject::Alloc(pointCount, polyCount);
  if (!out) return nullptr;
  UVWTag* outUvw = uvw ? UVWTag::Alloc(polyCount) : nullptr;
  NormalTag* outNormals = normals ? NormalTag::Alloc(polyCount) : nullptr;
  out->InsertTag(outUvw);
  out->InsertTag(outNormals);
  if ((uvw && !outUvw) || (normals && !outNormals)) {
    FreeObject(out);
    return nullptr;
  }

  Vector* points = out->GetPointW();
  CPolygon* polygons = out->GetPolygonW();
  LONG pointBase = 0, polyBase = 0;
  for (const Part& part : parts) {
    auto* p = static_cast<const PolygonObject*>(part.geometry);
    const Matrix& m = part.toObject;
    for (LONG i = 0; i < p->GetPointCount(); ++i) points[pointBase + i] = m * p->GetPointR()[i];
    const auto* uv = static_cast<const UVWTag*>(p->GetTag(Tuvw));
    const auto* nt = static_cast<const NormalTag*>(p->GetTag(Tnormal));
    for (LONG j = 0; j < p->GetPolygonCount(); ++j) {
      const CPolygon& c = p->GetPolygonR()[j];
      polygons[polyBase + j] = CPolygon(c.a + pointBase, c.b + pointBase, c.c + pointBase, c.d + pointBase);
      if (uv) outUvw->SetSlow(polyBase + j, uv->GetSlow(j));
      if (nt) {
        NormalStruct n = nt->Get(j);
        for (Vector* v : {&n.a, &n.b, &n.c, &n.d}) *v = m.TransformVector(*v).GetNormalized();
        outNormals->Set(polyBase + j, n);
      }
    }
    pointBase += p->GetPointCount();
    polyBase += p->GetPolygonCount();
  }
  return out;
}

BaseObject* CurrentState(BaseDocument* doc, BaseObject* op) {
  HierarchyHelp hh(doc, nullptr, 0);
  std::vector<Part> parts;
  CollectParts(op, Matrix(), hh, 0, parts);

  std::vector<Part> polys;
  const Part* other = nullptr;
  for (const Part& p : parts) {
    if (dynamic_cast<const PolygonObject*>(p.geometry))
      polys.push_back(p);
    else if (!other)
      other = &p;
  }
  BaseObject* out = nullptr;
  if (!polys.empty()) {
    out = JoinPolygons(polys);
  } else if (other) {
    out = static_cast<BaseObject*>(other->geometry->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
    if (auto* po = dynamic_cast<PointObject*>(out))
      for (LONG i = 0; i < po->GetPointCount(); ++i) po->GetPointW()[i] = other->toObject * po->GetPointR()[i];
  } else {
    out = BaseObject::Alloc(Onull);
  }
  if (!out) return nullptr;
  out->SetName(op->GetName());
  out->SetMl(op->GetMg());
  return out;
}

}  // namespace

Bool SendModelingCommand(LONG command, ModelingCommandData& data) {
  if (command != MCOMMAND_CURRENTSTATETOOBJECT || !data.op) return FALSE;
  BaseObject* state = CurrentState(data.doc, data.op);
  if (!state) return FALSE;
  if (!data.result && !(data.result = AtomArray::Alloc())) {
    BaseObject::Free(state);
    return FALSE;
  }
  data.result->Append(state);
  return TRUE;
}
