/*
 * Supplies the node data behind the built-in objects, tags, shader and material, each setting its
 * defaults in Init. Solids list points and polygons in a Mesh, either directly or through Revolve,
 * and hand back a new polygon object that reflects the current settings. The standard material
 * resolves its shaders in InitRender, shades points in CalcSurface through ShadeLambert and drops
 * the shaders in FreeRender. GeneratePrimitive makes an object by type number if the
 * PrimitiveTypes table holds it.
 */
#include "primitives.h"

#include <algorithm>
#include <cmath>

#include "host/base_document.h"
#include "host/base_object.h"
#include "host/modeling.h"
#include "host/render.h"

namespace hostimpl {

namespace {

// Quads and triangles as corner lists; every face is turned to face away from the centre.
struct Mesh {
  std::vector<Vector> points;
  std::vector<CPolygon> polys;

  // Works for solids around the origin: the normal from a, b and c is compared with the direction
  // from the origin to the face's centre, and a face looking inwards is listed in reverse. The
  // cube's -x face 0, 2, 6, 4 gives a normal along +x while its centre lies at -x, so it is stored
  // as 0, 4, 6, 2. A triangle repeats its last corner as d.
  void Face(LONG a, LONG b, LONG c, LONG d) {
    const Vector& pa = points[size_t(a)];
    const Vector n = (points[size_t(b)] - pa) % (points[size_t(c)] - pa);
    const Vector centre = (pa + points[size_t(b)] + points[size_t(c)] + points[size_t(d)]) * 0.25;
    if (n * centre >= 0.0) polys.emplace_back(a, b, c, d);
    else if (c == d) polys.emplace_back(a, c, b, b);
    else polys.emplace_back(a, d, c, b);
  }

  PolygonObject* Make() const {
    PolygonObject* op = PolygonObject::Alloc(LONG(points.size()), LONG(polys.size()));
    if (!op) return nullptr;
    std::copy(points.begin(), points.end(), op->GetPointW());
    std::copy(polys.begin(), polys.end(), op->GetPolygonW());
    return op;
  }
};

class PlaneData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(PRIM_PLANE_WIDTH, 400.0);
    bc->SetReal(PRIM_PLANE_HEIGHT, 400.0);
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp*) override {
    const BaseContainer* bc = op->GetDataInstance();
    const Real w = bc->GetReal(PRIM_PLANE_WIDTH, 400.0) * 0.5, h = bc->GetReal(PRIM_PLANE_HEIGHT, 400.0) * 0.5;
    Mesh m;
    m.points = {Vector(-w, 0, -h), Vector(-w, 0, h), Vector(w, 0, h), Vector(w, 0, -h)};
    m.polys.emplace_back(0, 1, 2, 3);  // faces +y
    return m.Make();
  }
};

class CubeData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(200.0));
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp*) override {
    const Vector s = op->GetDataInstance()->GetVector(PRIM_CUBE_LEN, Vector(200.0)) * 0.5;
    Mesh m;
    // The bits of i pick the side on each axis: 1 for x, 2 for y, 4 for z. Corner 5 is 4 + 1, so
    // it lies at +x, -y, +z.
    for (int i = 0; i < 8; ++i) m.points.push_back(Vector(i & 1 ? s.x : -s.x, i & 2 ? s.y : -s.y, i & 4 ? s.z : -s.z));
    m.Face(0, 2, 6, 4);  // -x
    m.Face(1, 3, 7, 5);  // +x
    m.Face(0, 1, 5, 4);  // -y
    m.Face(2, 3, 7, 6);  // +y
    m.Face(0, 1, 3, 2);  // -z
    m.Face(4, 5, 7, 6);  // +z
    return m.Make();
  }
};

class SphereData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(PRIM_SPHERE_RAD, 100.0);
    bc->SetLong(PRIM_SPHERE_SUB, 24);
    bc->SetLong(PRIM_SPHERE_TYPE, 0);
    bc->SetBool(PRIM_SPHERE_PERFECT, TRUE);
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp*) override {
    const BaseContainer* bc = op->GetDataInstance();
    const Real r = bc->GetReal(PRIM_SPHERE_RAD, 100.0);
    const LONG around = std::clamp(bc->GetLong(PRIM_SPHERE_SUB, 24), LONG(3), LONG(1000));
    // Steps from pole to pole; 24 segments give 12 steps, thus 11 rings of 24 points plus two
    // poles, 266 points in all. At least two steps are needed for one ring between the poles.
    const LONG rings = std::max(LONG(2), around / 2);
    Mesh m;
    m.points.push_back(Vector(0, -r, 0));
    for (LONG j = 1; j < rings; ++j) {
      // Latitude from the south pole up: with 12 steps ring 1 lies at 15 - 90 = -75 degrees. The
      // poles are left out here, since each is a single point.
      const Real phi = M_PI * Real(j) / Real(rings) - M_PI / 2.0;
      for (LONG i = 0; i < around; ++i) {
        const Real theta = 2.0 * M_PI * Real(i) / Real(around);
        m.points.push_back(Vector(r * std::cos(phi) * std::cos(theta), r * std::sin(phi), r * std::cos(phi) * std::sin(theta)));
      }
    }
    m.points.push_back(Vector(0, r, 0));
    const LONG top = LONG(m.points.size()) - 1;
    // Point number in ring j, counted from 1 because point 0 is the south pole. The modulo leads
    // the last segment back to the first point: with 24 around, ring(1, 24) is 1.
    auto ring = [&](LONG j, LONG i) { return 1 + (j - 1) * around + (i % around); };
    for (LONG i = 0; i < around; ++i) {
      m.Face(0, ring(1, i), ring(1, i + 1), ring(1, i + 1));
      m.Face(top, ring(rings - 1, i + 1), ring(rings - 1, i), ring(rings - 1, i));
      for (LONG j = 1; j + 1 < rings; ++j) m.Face(ring(j, i), ring(j + 1, i), ring(j + 1, i + 1), ring(j, i + 1));
    }
    return m.Make();
  }
};

// A profile in the (radius, height) plane turned about the y axis. The profile runs counter-
// clockwise (out along the bottom, up the outside), so that every face looks outwards; points on
// the axis become one pole each, and a closed profile (torus, tube) joins its last point to its
// first.
PolygonObject* Revolve(const std::vector<std::pair<Real, Real>>& profile, bool closed, LONG around) {
  Mesh m;
  std::vector<LONG> first;  // index of each profile point's ring (a pole has one point)
  // Points are laid down ring after ring, and first notes where each begins. The test for a pole
  // is exact, so a profile meant to touch the axis must pass a radius of precisely 0.
  for (const auto& [r, y] : profile) {
    first.push_back(LONG(m.points.size()));
    if (r == 0.0) {
      m.points.push_back(Vector(0, y, 0));
      continue;
    }
    for (LONG i = 0; i < around; ++i) {
      const Real t = 2.0 * M_PI * Real(i) / Real(around);
      m.points.push_back(Vector(r * std::cos(t), y, r * std::sin(t)));
    }
  }
  const std::size_t n = profile.size();
  auto at = [&](std::size_t k, LONG i) {
    return profile[k].first == 0.0 ? first[k] : first[k] + (i % around);
  };
  // An open profile of n points makes n - 1 strips; a closed one makes n, the last leading back to
  // point 0 through the modulo.
  for (std::size_t k = 0; k + 1 < n + (closed ? 1 : 0); ++k) {
    const std::size_t k1 = (k + 1) % n;
    if (profile[k].first == 0.0 && profile[k1].first == 0.0) continue;
    for (LONG i = 0; i < around; ++i) {
      const LONG a = at(k, i), b = at(k1, i), c = at(k1, i + 1), d = at(k, i + 1);
      // At a pole two corners of the strip fall together, so a triangle is stored with its last
      // corner repeated. The cone's profile of three points thus gives 1 + 24 + 1 points and 48
      // triangles at 24 segments.
      if (profile[k].first == 0.0) m.polys.emplace_back(a, b, c, c);
      else if (profile[k1].first == 0.0) m.polys.emplace_back(a, b, d, d);
      else m.polys.emplace_back(a, b, c, d);
    }
  }
  return m.Make();
}

// Two quarter circles of `cap` height over a cylinder wall: a capsule when the cap is the radius,
// an oil tank when it is flatter.
std::vector<std::pair<Real, Real>> CappedProfile(Real r, Real h, Real cap, LONG steps) {
  std::vector<std::pair<Real, Real>> p;
  // Half the straight wall. A capsule of radius 50 and height 200 gets 50, so its caps end at -100
  // and 100; when the height is less than both caps the wall is 0 and the body stays twice the cap
  // high.
  const Real wall = std::max(0.0, 0.5 * h - cap);
  for (LONG j = 0; j <= steps; ++j) {
    const Real a = 0.5 * M_PI * Real(j) / Real(steps);
    p.emplace_back(r * std::sin(a), -wall - cap * std::cos(a));
  }
  for (LONG j = 0; j <= steps; ++j) {
    const Real a = 0.5 * M_PI * Real(j) / Real(steps);
    p.emplace_back(r * std::cos(a), wall + cap * std::sin(a));
  }
  // The cosine of half pi is not exactly 0 in floating point, and Revolve recognises a pole by
  // comparing with 0. Without this the top would become a tiny ring instead of one point.
  p.front().first = 0.0;
  p.back().first = 0.0;
  return p;
}

// The round primitives: radius (1200), height (1201), a second radius (1202: the torus ring's
// or the tube's inner radius) and the segments around (1203).
class RoundPrimitiveData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    auto* op = static_cast<BaseList2D*>(node);
    BaseContainer* bc = op->GetDataInstance();
    const LONG t = op->GetType();
    bc->SetReal(PRIM_ROUND_RADIUS, t == Ocapsule || t == Ooiltank ? 50.0 : 100.0);
    bc->SetReal(PRIM_ROUND_HEIGHT, 200.0);
    bc->SetReal(PRIM_ROUND_INNER, 50.0);
    bc->SetLong(PRIM_ROUND_SEGMENTS, 24);
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp*) override {
    const BaseContainer* bc = op->GetDataInstance();
    // With 0.0 as the first argument std::max also turns a NaN into 0, which the test below sends
    // out as an empty object.
    const Real r = std::max(0.0, bc->GetReal(PRIM_ROUND_RADIUS, 100.0));
    const Real h = std::max(0.0, bc->GetReal(PRIM_ROUND_HEIGHT, 200.0));
    const Real inner = std::max(0.0, bc->GetReal(PRIM_ROUND_INNER, 50.0));
    const LONG around = std::clamp(bc->GetLong(PRIM_ROUND_SEGMENTS, 24), LONG(3), LONG(1000));
    if (!(r > 0.0)) return PolygonObject::Alloc(0, 0);
    switch (op->GetType()) {
      case Ocone: return Revolve({{0.0, -0.5 * h}, {r, -0.5 * h}, {0.0, 0.5 * h}}, false, around);
      case Otorus: {
        std::vector<std::pair<Real, Real>> ring;
        for (LONG j = 0; j < around; ++j) {
          // Starts at the bottom of the circle, -90 degrees, and moves outwards first, the
          // direction Revolve needs for faces that look outwards.
          const Real a = 2.0 * M_PI * Real(j) / Real(around) - 0.5 * M_PI;
          ring.emplace_back(r + inner * std::cos(a), inner * std::sin(a));
        }
        // An inner radius that reaches the ring's own would bring the profile to the axis or past
        // it.
        if (!(inner > 0.0) || inner >= r) return PolygonObject::Alloc(0, 0);
        return Revolve(ring, true, around);
      }
      case Otube: {
        if (!(inner < r)) return PolygonObject::Alloc(0, 0);
        // Keeps the inner wall off the axis: radius 100 with inner radius 0 leaves a bore of
        // radius 0.1, so Revolve builds rings rather than poles there.
        const Real ri = std::max(inner, r * 1e-3);
        return Revolve({{ri, -0.5 * h}, {r, -0.5 * h}, {r, 0.5 * h}, {ri, 0.5 * h}}, true, around);
      }
      // A quarter of the segments per cap, at least two: 24 around give 6 steps. The capsule's cap
      // is as high as its radius, the tank's half that.
      case Ocapsule: return Revolve(CappedProfile(r, h, r, std::max(LONG(2), around / 4)), false, around);
      case Ooiltank: return Revolve(CappedProfile(r, h, 0.5 * r, std::max(LONG(2), around / 4)), false, around);
      default: return Revolve({{0.0, -0.5 * h}, {r, -0.5 * h}, {r, 0.5 * h}, {0.0, 0.5 * h}}, false, around);
    }
  }
};

// A square pyramid of width (1200, as the radius of the round ones: half the base) and height
// (1201), and the platonic solid: an octahedron of radius 1200.
class PointedPrimitiveData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(PRIM_ROUND_RADIUS, 100.0);
    bc->SetReal(PRIM_ROUND_HEIGHT, 200.0);
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp*) override {
    const BaseContainer* bc = op->GetDataInstance();
    const Real r = bc->GetReal(PRIM_ROUND_RADIUS, 100.0), h = bc->GetReal(PRIM_ROUND_HEIGHT, 200.0);
    Mesh m;
    if (op->GetType() == Opyramid) {
      m.points = {Vector(-r, -0.5 * h, -r), Vector(r, -0.5 * h, -r), Vector(r, -0.5 * h, r), Vector(-r, -0.5 * h, r),
                  Vector(0, 0.5 * h, 0)};
      m.Face(0, 1, 2, 3);
      // Each side joins two neighbouring base corners to the tip; the modulo closes the last side,
      // corners 3 and 0.
      for (LONG i = 0; i < 4; ++i) m.Face(i, (i + 1) % 4, 4, 4);
    } else {
      m.points = {Vector(r, 0, 0), Vector(-r, 0, 0), Vector(0, r, 0), Vector(0, -r, 0), Vector(0, 0, r), Vector(0, 0, -r)};
      // One end of each axis per face, 2 x 2 x 2 = 8 triangles. Face settles their winding.
      for (LONG x : {0, 1})
        for (LONG y : {2, 3})
          for (LONG z : {4, 5}) m.Face(x, y, z, z);
    }
    return m.Make();
  }
};

// The current state of the linked object, in the instance's own frame. A chain of instances that
// links back to itself ends where the depth runs out, with an empty result.
class InstanceData final : public ObjectData {
 public:
  static constexpr int kMaxDepth = 16;

  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetLink(INSTANCEOBJECT_LINK, nullptr);
    bc->SetBool(INSTANCEOBJECT_RENDERINSTANCE, FALSE);
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    BaseDocument* doc = hh ? hh->GetDocument() : op->GetDocument();
    auto* linked = static_cast<BaseObject*>(op->GetDataInstance()->GetLink(INSTANCEOBJECT_LINK, doc, Obase));
    // Counts the nested calls on this thread, since evaluating the linked object can come back
    // here through another instance. It is per thread so that objects evaluated in parallel do not
    // use up each other's depth.
    thread_local int depth = 0;
    if (!linked || linked == op || depth >= kMaxDepth) return BaseObject::Alloc(Onull);
    ++depth;
    ModelingCommandData mcd;
    mcd.doc = doc;
    mcd.op = linked;
    BaseObject* state = nullptr;
    if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) state = static_cast<BaseObject*>(mcd.result->GetIndex(0));
    AtomArray::Free(mcd.result);
    --depth;
    if (!state) return BaseObject::Alloc(Onull);
    // Drops the linked object's own placement, so the result sits where the instance is.
    state->SetMl(Matrix());
    return state;
  }
};

// Smoothing settings only: renders shade every polygon flat.
class PhongTagData final : public TagData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetBool(PHONGTAG_PHONG_ANGLELIMIT, TRUE);
    bc->SetReal(PHONGTAG_PHONG_ANGLE, 80.0 * M_PI / 180.0);
    return TRUE;
  }
};

// Two colours blended by a fixed amount.
class MixShaderData final : public ShaderData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetVector(MIX_COLOR_A, Vector(1.0));
    bc->SetVector(MIX_COLOR_B, Vector(0.0));
    bc->SetReal(MIX_AMOUNT, 0.5);
    bc->SetLong(MIX_MODE, 0);
    return TRUE;
  }
  Vector Output(BaseShader* sh, ChannelData*) override {
    const BaseContainer* bc = sh->GetDataInstance();
    // The amount is B's share and is not clamped: 0.25 between white and black gives 0.75 in each
    // component.
    const Real amount = bc->GetReal(MIX_AMOUNT, 0.5);
    return bc->GetVector(MIX_COLOR_A, Vector(1.0)) * (1.0 - amount) + bc->GetVector(MIX_COLOR_B) * amount;
  }
};

// Point light defaults.
class LightData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetVector(LIGHT_COLOR, Vector(1.0));
    bc->SetReal(LIGHT_BRIGHTNESS, 1.0);
    return TRUE;
  }
};

class CameraData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetReal(CAMERA_FOCUS, 1.0);
    return TRUE;
  }
};

// A texture tag starts with an empty material link.
class TextureTagData final : public TagData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetLink(TEXTURETAG_MATERIAL, nullptr);
    return TRUE;
  }
};

// The standard material: Lambert under every light, with shadows; a linked colour shader gives
// the colour, sampled at the world hit point (the driver maps no texture coordinates).
class StandardMaterial final : public MaterialData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetVector(MATERIAL_COLOR_COLOR, Vector(0.8));
    bc->SetReal(MATERIAL_COLOR_BRIGHTNESS, 1.0);
    bc->SetLink(MATERIAL_COLOR_SHADER, nullptr);
    bc->SetLink(MATERIAL_LUMINANCE_SHADER, nullptr);
    return TRUE;
  }
  LONG InitRender(BaseMaterial* mat, const InitRenderStruct& irs) override {
    // Resolved once per render, so that CalcSurface, called for each hit by several workers, need
    // not search links. The members are then just read until FreeRender clears them.
    shader_ = OwnShader(mat, MATERIAL_COLOR_SHADER, irs.doc);
    luminance_ = OwnShader(mat, MATERIAL_LUMINANCE_SHADER, irs.doc);
    time_ = irs.doc ? irs.doc->GetTime().Get() : 0.0;
    return INITRENDERRESULT_OK;
  }
  void FreeRender(BaseMaterial*) override { shader_ = luminance_ = nullptr; }
  void CalcSurface(BaseMaterial* mat, VolumeData* vd) override {
    const BaseContainer* bc = mat->GetDataInstance();
    ChannelData cd;
    cd.p = vd->p;
    cd.n = vd->n;
    cd.t = time_;
    cd.vd = vd;
    const Vector colour = shader_ ? shader_->Sample(&cd) : bc->GetVector(MATERIAL_COLOR_COLOR, Vector(0.8));
    // Brightness scales the shader's colour as well as the plain one. Luminance is added after the
    // lighting, so it shows without any light.
    vd->col = ShadeLambert(*vd, colour * bc->GetReal(MATERIAL_COLOR_BRIGHTNESS, 1.0));
    if (luminance_) vd->col += luminance_->Sample(&cd);
  }

 private:
  // Only a shader of this material: the driver prepared exactly those.
  static BaseShader* OwnShader(BaseMaterial* mat, LONG id, BaseDocument* doc) {
    // Climbs from the linked node to the material, so a shader nested in another one counts too. A
    // link to another material's shader gives null and is treated as unset.
    BaseList2D* linked = mat->GetDataInstance()->GetLink(id, doc, Xbase);
    for (GeListNode* n = linked ? linked->GetUp() : nullptr; n; n = n->GetUp())
      if (n == mat) return static_cast<BaseShader*>(linked);
    return nullptr;
  }

  BaseShader* shader_ = nullptr;
  BaseShader* luminance_ = nullptr;
  Real time_ = 0.0;
};

template <class T>
NodeData* Make() {
  return new T();
}

// A circle in the x-y plane, the first point repeated last.
class SplinePrimitiveData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(PRIM_SPLINE_RADIUS, 200.0);
    bc->SetLong(PRIM_SPLINE_SEGMENTS, 16);
    return TRUE;
  }
  SplineObject* GetContour(BaseObject* op, BaseDocument*, Real, BaseThread*) override {
    const BaseContainer* bc = op->GetDataInstance();
    const Real r = bc->GetReal(PRIM_SPLINE_RADIUS, 200.0);
    const LONG n = std::clamp(bc->GetLong(PRIM_SPLINE_SEGMENTS, 16), LONG(3), LONG(4096));
    SplineObject* spline = SplineObject::Alloc(n + 1, 0);
    if (!spline) return nullptr;
    Vector* p = spline->GetPointW();
    for (LONG i = 0; i < n; ++i) {
      const Real a = 2.0 * M_PI * Real(i) / Real(n);
      p[i] = Vector(r * std::cos(a), r * std::sin(a), 0.0);
    }
    // Copied rather than computed, since the sine of a full turn is not exactly 0 in floating
    // point and would leave a gap.
    p[n] = p[0];
    return spline;
  }
};

}  // namespace

Vector ShadeLambert(const VolumeData& vd, const Vector& colour) {
  Vector sum;
  for (LONG i = 0; i < vd.GetLightCount(); ++i) {
    const RayLight* l = vd.GetLight(i);
    Vector lc, lv;
    // A light behind the surface is passed over before its shadow is traced. The others count by
    // the cosine between normal and light, so one at 60 degrees gives half its colour.
    if (!vd.IlluminateSurfacePoint(l, &lc, &lv, vd.p, vd.n)) continue;
    const Vector shadow = vd.CalcShadow(l, vd.p, vd.raybits);
    sum += MulComponents(MulComponents(lc, shadow), colour) * (vd.n * lv);
  }
  return sum;
}

NodeData* AllocLightData() { return new LightData(); }
NodeData* AllocCameraData() { return new CameraData(); }
NodeData* AllocStandardMaterial() { return new StandardMaterial(); }
NodeData* AllocTextureTagData() { return new TextureTagData(); }
NodeData* AllocInstanceData() { return new InstanceData(); }
NodeData* AllocPhongTagData() { return new PhongTagData(); }
NodeData* AllocMixShaderData() { return new MixShaderData(); }
NodeData* AllocSplinePrimitiveData() { return new SplinePrimitiveData(); }

// Built on the first call and shared afterwards. Several types use one class, which tells them
// apart by the object's type number.
const std::vector<PrimitiveType>& PrimitiveTypes() {
  static const std::vector<PrimitiveType> types = {
      {Oplane, "Plane", Make<PlaneData>},
      {Ocube, "Cube", Make<CubeData>},
      {Osphere, "Sphere", Make<SphereData>},
      {Oplatonic, "Platonic", Make<PointedPrimitiveData>},
      {Ocone, "Cone", Make<RoundPrimitiveData>},
      {Otorus, "Torus", Make<RoundPrimitiveData>},
      {Otube, "Tube", Make<RoundPrimitiveData>},
      {Opyramid, "Pyramid", Make<PointedPrimitiveData>},
      {Ocylinder, "Cylinder", Make<RoundPrimitiveData>},
      {Ocapsule, "Capsule", Make<RoundPrimitiveData>},
      {Ooiltank, "Oil tank", Make<RoundPrimitiveData>},
  };
  return types;
}

}  // namespace hostimpl

// An unlisted type or a failed allocation gives null. The entries of bc are written over the new
// object's settings, and those bc does not name keep their values.
BaseObject* GeneratePrimitive(BaseDocument*, LONG type, const BaseContainer& bc, Real, Bool, BaseThread*) {
  bool primitive = false;
  for (const hostimpl::PrimitiveType& p : hostimpl::PrimitiveTypes()) primitive = primitive || p.id == type;
  BaseObject* op = primitive ? BaseObject::Alloc(type) : nullptr;
  if (!op) return nullptr;
  BaseContainer* data = op->GetDataInstance();
  for (LONG i = 0; i < bc.GetCount(); ++i) data->SetData(bc.GetIndexId(i), *bc.GetIndexData(i));
  return op;
}
