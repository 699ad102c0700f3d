// The ray driver: compositing of volumetric materials, shadows, fixed tiles, InitRender failures,
// the nearest of many triangles, smooth shading from normal records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/base_draw.h"
#include "host/console.h"
#include "host/hierarchy_clone.h"
#include "host/render.h"
#include "host/threads.h"
#include "host/variable_tags.h"
#include "hostkit/doc_fixture.h"

namespace {

constexpr LONG kVolumeMaterial = 1990501;
constexpr LONG kNoiseMaterial = 1990502;
constexpr LONG kFailingMaterial = 1990503;
constexpr LONG kShadowProbeMaterial = 1990504;
constexpr LONG kTakingGenerator = 1990505, kPlainGenerator = 1990506;

const Vector kC(0.1, 0.2, 0.3);
const Vector kT(0.5, 0.25, 0.75);

// Constant colour and transparency along any segment; lets light through untouched.
class ConstantVolume : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC | VOLUMEINFO_TRANSPARENCY; }
  void CalcVolumetric(BaseMaterial*, VolumeData* vd) override {
    vd->col = kC;
    vd->trans = kT;
  }
  void CalcTransparency(BaseMaterial*, VolumeData* vd) override { vd->trans = Vector(1.0); }
};

// A random colour seeded by the ray, drawn through scratch the worker that asks keeps per CPU.
class NoiseVolume : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC; }
  void CalcVolumetric(BaseMaterial*, VolumeData* vd) override {
    std::uniform_real_distribution<Real> u(0.0, 1.0);
    std::mt19937& g = streams_[size_t(vd->GetCurrentCPU())];
    std::uint64_t bits;
    const Real along = vd->ray ? vd->ray->v.x * 3.0 + vd->ray->v.y : 0.0;
    std::memcpy(&bits, &along, sizeof bits);
    g.seed(std::uint32_t(bits ^ (bits >> 32)));
    vd->col = Vector(u(g), u(g), u(g));
    vd->trans = Vector(0.0);
  }

 private:
  std::array<std::mt19937, 64> streams_;
};

class FailingMaterial : public MaterialData {
 public:
  LONG InitRender(BaseMaterial*, const InitRenderStruct&) override { return -100; }
};

int g_transparencyCalls = 0;
int g_initShadowQueries = 0;
std::string g_initDocumentPath;
// The render objects a material saw while it prepared: (name of the object, points, world bounds).
struct SeenRenderObject {
  std::string name;
  LONG points = 0;
  Vector lo, hi;
};
std::vector<SeenRenderObject> g_initRenderObjects;

// Asks for a shadow through itself while it prepares.
class ShadowProbe : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC; }
  LONG InitRender(BaseMaterial*, const InitRenderStruct& irs) override {
    g_initDocumentPath = irs.doc ? irs.doc->GetDocumentPath().GetString().Std() : std::string();
    g_initRenderObjects.clear();
    for (LONG i = 0; irs.vd && i < irs.vd->GetObjCount(); ++i) {
      const RayObject* ro = irs.vd->GetObj(i);
      SeenRenderObject seen{ro->link ? ro->link->GetName().Std() : "", ro->pcnt, Vector(1e300), Vector(-1e300)};
      for (LONG k = 0; k < ro->pcnt; ++k)
        for (int a = 0; a < 3; ++a) {
          seen.lo[a] = std::min(seen.lo[a], ro->padr[k][a]);
          seen.hi[a] = std::max(seen.hi[a], ro->padr[k][a]);
        }
      g_initRenderObjects.push_back(seen);
    }
    if (irs.vd && irs.vd->GetLightCount() > 0) {
      const Vector through = irs.vd->CalcShadow(irs.vd->GetLight(0), Vector(0, 0, 500), 0);
      g_initShadowQueries += through == Vector(1.0);
    }
    return INITRENDERRESULT_OK;
  }
  void CalcTransparency(BaseMaterial*, VolumeData* vd) override {
    ++g_transparencyCalls;
    vd->trans = Vector(0.5);
  }
};

// Generators that show nothing: one takes its children as input (through their clone), the
// other leaves them alone.
struct TakingGenerator : ObjectData {
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    Bool dirty = FALSE;
    BaseObject* clone = GetAndCheckHierarchyClone(hh, op, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, TRUE);
    if (clone && dirty) BaseObject::Free(clone);
    return PolygonObject::Alloc(0, 0);
  }
};
struct PlainGenerator : ObjectData {
  BaseObject* GetVirtualObjects(BaseObject*, HierarchyHelp*) override { return PolygonObject::Alloc(0, 0); }
};

struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() {
    hostimpl::SetCPUCount(0);
    hostimpl::SetRenderWorkerShuffle(0);
  }
};

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    using hostimpl::NodeKind;
    ASSERT_TRUE(hostkit::RegisterTestType(kVolumeMaterial, NodeKind::Material, hostkit::AllocData<ConstantVolume>));
    ASSERT_TRUE(hostkit::RegisterTestType(kNoiseMaterial, NodeKind::Material, hostkit::AllocData<NoiseVolume>));
    ASSERT_TRUE(hostkit::RegisterTestType(kFailingMaterial, NodeKind::Material, hostkit::AllocData<FailingMaterial>));
    ASSERT_TRUE(hostkit::RegisterTestType(kShadowProbeMaterial, NodeKind::Material, hostkit::AllocData<ShadowProbe>));
    ASSERT_TRUE(hostkit::RegisterTestType(kTakingGenerator, NodeKind::Object, hostkit::AllocData<TakingGenerator>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kPlainGenerator, NodeKind::Object, hostkit::AllocData<PlainGenerator>,
                                          OBJECT_GENERATOR, TRUE));
  }

  // A plane at z = 500 facing the camera at the origin (looking along +z).
  BaseObject* Plane() {
    BaseObject* plane = f.Add(Oplane, "plane");
    plane->SetMg(Matrix(Vector(0, 0, 500), Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)));
    return plane;
  }
  BaseObject* Box(LONG materialType, const Vector& centre, Real size) {
    BaseObject* box = f.Add(Ocube, "box");
    box->SetMg(MatrixMove(centre));
    hostkit::SetParam(box, PRIM_CUBE_LEN, GeData(Vector(size)));
    if (materialType) {
      BaseMaterial* m = BaseMaterial::Alloc(materialType);
      f.doc()->InsertMaterial(m);
      BaseTag* tag = box->MakeTag(Ttexture);
      hostkit::SetLinkParam(tag, TEXTURETAG_MATERIAL, m);
    }
    return box;
  }
  void Light(const Vector& at) { f.Add(Olight, "light")->SetMg(MatrixMove(at)); }

  std::vector<Vector> Pixels(LONG w, LONG h, LONG expected = RENDERRESULT_OK) {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, w);
    rdata.SetLong(RDATA_YRES, h);
    std::vector<Vector> px;
    EXPECT_EQ(hostimpl::RenderPixels(f.doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px), expected);
    return px;
  }

  // The camera ray through the centre of pixel (x, y) of a w x h image with focal length 1.
  static Vector Direction(LONG x, LONG y, LONG w, LONG h) {
    return Vector(x + 0.5 - w * 0.5, -(y + 0.5 - h * 0.5), Real(w)).GetNormalized();
  }
  // Slab test of o + s d, s in (0, len), against a cube of half size r at c, grown by grow.
  static bool Crosses(const Vector& o, const Vector& d, Real len, const Vector& c, Real r, Real grow) {
    Real t0 = 0.0, t1 = len;
    for (int a = 0; a < 3; ++a) {
      const Real lo = c[a] - r - grow, hi = c[a] + r + grow;
      if (std::abs(d[a]) < 1e-15) {
        if (o[a] < lo || o[a] > hi) return false;
        continue;
      }
      Real ta = (lo - o[a]) / d[a], tb = (hi - o[a]) / d[a];
      if (ta > tb) std::swap(ta, tb);
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
    }
    return t0 <= t1;
  }

  hostkit::DocFixture f;
};

TEST_F(Render, AConstantVolumeOverALambertPlaneGivesCPlusTB) {
  Plane();
  Box(kVolumeMaterial, Vector(0, 0, 250), 100);
  Light(Vector(0, 0, 0));
  const LONG w = 64, h = 48;
  const std::vector<Vector> px = Pixels(w, h);
  ASSERT_EQ(px.size(), size_t(w * h));
  int inVolume = 0, onPlane = 0;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Vector d = Direction(x, y, w, h);
      const Vector p = d * (500.0 / d.z);
      Vector b;
      if (std::abs(p.x) <= 200 && std::abs(p.y) <= 200) {
        b = Vector(0.8 * (500.0 / p.GetLength()));
        ++onPlane;
      }
      Vector expected = b;
      if (Crosses(Vector(), d, 1e9, Vector(0, 0, 250), 50, 0.0)) {
        expected = kC + MulComponents(kT, b);
        ++inVolume;
      }
      const Vector got = px[size_t(y * w + x)];
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[a], expected[a], 1e-6) << x << ", " << y;
    }
  EXPECT_GT(inVolume, 100);
  EXPECT_GT(onPlane, inVolume);
}

TEST_F(Render, AnOpaqueBoxCastsTheGeometricShadowOfAPointLight) {
  Plane();
  const Vector centre(0, 0, 350);
  Box(0, centre, 100);
  const Vector light(300, 40, 0);
  Light(light);
  const LONG w = 96, h = 64;
  const std::vector<Vector> px = Pixels(w, h);
  ASSERT_EQ(px.size(), size_t(w * h));
  int shadowed = 0, lit = 0;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Vector d = Direction(x, y, w, h);
      if (Crosses(Vector(), d, 1e9, centre, 50, 1e-6)) continue;  // the box itself
      const Vector p = d * (500.0 / d.z);
      if (std::abs(p.x) > 200 || std::abs(p.y) > 200) continue;
      const Vector toLight = light - p;
      const Real len = toLight.GetLength();
      const bool outer = Crosses(p, toLight / len, len, centre, 50, 1e-6);
      const bool inner = Crosses(p, toLight / len, len, centre, 50, -1e-6);
      if (outer != inner) continue;  // on the shadow's edge
      const Vector n(0, 0, -1);
      const Real expected = inner ? 0.0 : 0.8 * (n * (toLight / len));
      (inner ? shadowed : lit)++;
      const Vector got = px[size_t(y * w + x)];
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[a], expected, 1e-9) << x << ", " << y;
    }
  EXPECT_GT(shadowed, 50);
  EXPECT_GT(lit, 50);
}

// The centre pixel of an odd image looks straight along an axis into the box's face; its row and
// column run parallel to another axis, into the box or past it onto the lit plane.
TEST_F(Render, RaysAlongAnAxisFindTheBoxOrThePlane) {
  Plane();
  Box(0, Vector(0, 0, 350), 100);
  const Vector light(0, 100, 0);
  Light(light);
  const LONG w = 7, h = 7;
  const std::vector<Vector> px = Pixels(w, h);
  ASSERT_EQ(px.size(), size_t(w * h));
  struct Case {
    LONG x, y;
    Real z;  // of the face hit
  };
  for (const Case& c : {Case{3, 3, 300.0}, Case{2, 3, 300.0}, Case{1, 3, 500.0}, Case{3, 1, 500.0}}) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    const Vector d = Direction(c.x, c.y, w, h);
    ASSERT_EQ(d[c.x == 3 ? 0 : 1], 0.0);
    const Vector p = d * (c.z / d.z);
    const Real expected = 0.8 * (Vector(0, 0, -1) * (light - p).GetNormalized());
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(px[size_t(c.y * w + c.x)][a], expected, 1e-9);
  }
}

// A box below a generator that took it as input is left out of the picture (the centre ray meets
// the plane behind it); below a null or a generator that did not take it, it is drawn.
TEST_F(Render, ChildrenAGeneratorTookAsInputAreNotDrawn) {
  const struct {
    const char* what;
    LONG parent;
    Real z;  // of the face the centre ray meets
  } cases[] = {{"null", Onull, 300.0},
               {"generator taking its children", kTakingGenerator, 500.0},
               {"generator leaving its children", kPlainGenerator, 300.0}};
  const Vector light(0, 100, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostkit::DocFixture g;
    g.Add(Oplane, "plane")->SetMg(Matrix(Vector(0, 0, 500), Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)));
    g.Add(Olight, "light")->SetMg(MatrixMove(light));
    BaseObject* box = g.Add(Ocube, "box", g.Add(c.parent, "parent"));
    box->SetMg(MatrixMove(Vector(0, 0, 350)));
    hostkit::SetParam(box, PRIM_CUBE_LEN, GeData(Vector(100.0)));
    ASSERT_TRUE(g.Step());
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, 1);
    rdata.SetLong(RDATA_YRES, 1);
    std::vector<Vector> px;
    ASSERT_EQ(hostimpl::RenderPixels(g.doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px), RENDERRESULT_OK);
    ASSERT_EQ(px.size(), 1u);
    const Real expected = 0.8 * (Vector(0, 0, -1) * (light - Vector(0, 0, c.z)).GetNormalized());
    EXPECT_NEAR(px[0].x, expected, 1e-9);
  }
}

// Tiles go to whichever worker is free, so the picture is the same bits for any thread count and
// any order the workers start in, as long as the material's colours follow from the ray.
TEST_F(Render, TheSameImageForAnyThreadCountAndStartOrder) {
  Box(kNoiseMaterial, Vector(0, 0, 250), 400);
  const LONG w = 70, h = 37;  // tiles that do not divide the image
  std::vector<Vector> one;
  for (LONG n : {1, 2, 3, 8}) {
    SCOPED_TRACE(n);
    CpuCount cpus(n);
    const std::vector<Vector> inOrder = Pixels(w, h);
    if (n == 1) one = inOrder;
    EXPECT_EQ(inOrder, one);
    for (ULONG seed : {7u, 1234u}) {
      hostimpl::SetRenderWorkerShuffle(seed);
      EXPECT_EQ(Pixels(w, h), inOrder);
    }
  }
}

TEST_F(Render, AFailedInitRenderFailsTheRenderWithItsCode) {
  Plane();
  Box(kFailingMaterial, Vector(0, 0, 250), 100);
  EXPECT_TRUE(Pixels(8, 8, -100).empty());
  BaseContainer rdata;
  BaseBitmap* bmp = BaseBitmap::Alloc();
  EXPECT_EQ(RenderDocument(f.doc(), rdata, bmp, 0, nullptr), -100);
  BaseBitmap::Free(bmp);
}

TEST_F(Render, AShadowQueryDuringInitRenderNeverCallsTheMaterial) {
  Plane();
  Box(kShadowProbeMaterial, Vector(0, 0, 250), 100);
  Light(Vector(0, 0, 0));
  g_transparencyCalls = g_initShadowQueries = 0;
  const std::vector<Vector> px = Pixels(16, 16);
  EXPECT_EQ(g_initShadowQueries, 1);
  EXPECT_GT(g_transparencyCalls, 0);  // the render itself asks it
}

// Shaders and materials find what the render made of each object, in world space.
TEST_F(Render, RenderObjectsAreThereWhileMaterialsPrepare) {
  Plane();
  Box(kShadowProbeMaterial, Vector(0, 0, 250), 100);
  Pixels(4, 4);
  ASSERT_EQ(g_initRenderObjects.size(), 2u);
  EXPECT_EQ(g_initRenderObjects[0].name, "plane");
  EXPECT_EQ(g_initRenderObjects[1].name, "box");
  EXPECT_EQ(g_initRenderObjects[1].points, 8);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(g_initRenderObjects[1].lo[a], a == 2 ? 200.0 : -50.0, 1e-9);
    EXPECT_NEAR(g_initRenderObjects[1].hi[a], a == 2 ? 300.0 : 50.0, 1e-9);
  }
}

// The rendered copy stands where the document stands, so what it reads beside the document (its
// cache files) it finds.
TEST_F(Render, TheRenderedCopyKeepsTheDocumentsFolder) {
  Box(kShadowProbeMaterial, Vector(0, 0, 250), 100);
  f.doc()->SetDocumentPath(Filename("/renders/plume"));
  g_initDocumentPath.clear();
  Pixels(4, 4);
  EXPECT_EQ(g_initDocumentPath, "/renders/plume");
}

TEST_F(Render, MaterialsTravelWithTheDocumentAndItsCopies) {
  BaseObject* box = Box(kVolumeMaterial, Vector(0, 0, 250), 100);
  BaseMaterial* m = f.doc()->GetFirstMaterial();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsInstanceOf(Mbase));
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &bytes));
  BaseDocument* copy = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
  ASSERT_NE(copy, nullptr);
  BaseMaterial* cm = copy->GetFirstMaterial();
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->GetType(), kVolumeMaterial);
  BaseTag* tag = copy->GetFirstObject()->GetTag(Ttexture);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, copy), cm);
  BaseDocument::Free(copy);
  copy = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetFirstMaterial(), nullptr);
  BaseDocument::Free(copy);
  (void)box;
}

TEST_F(Render, ALitSphereWritesAnImage) {
  Plane();
  f.Add(Osphere, "ball")->SetMg(MatrixMove(Vector(0, 0, 350)));
  Light(Vector(-200, 200, 0));
  BaseContainer rdata;
  rdata.SetLong(RDATA_XRES, 32);
  rdata.SetLong(RDATA_YRES, 24);
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(RenderDocument(f.doc(), rdata, bmp, RENDERFLAGS_EXTERNAL, nullptr), RENDERRESULT_OK);
  EXPECT_EQ(bmp->GetBw(), 32);
  UWORD r = 0, g = 0, b = 0;
  bmp->GetPixel(16, 12, &r, &g, &b);
  EXPECT_GT(r, 0);
  EXPECT_EQ(r, g);
  BaseBitmap::Free(bmp);
}

// The render goes through the camera the document's render view names, not the first camera
// object: the same scene seen from a camera turned away from it shows nothing.
TEST_F(Render, TheRenderViewsCameraIsTheOneRendered) {
  Plane();
  f.Add(Osphere, "ball")->SetMg(MatrixMove(Vector(0, 0, 350)));
  Light(Vector(-200, 200, 0));
  BaseObject* first = f.Add(Ocamera, "first camera");
  BaseObject* away = f.Add(Ocamera, "turned away");
  away->SetMg(Matrix(Vector(), Vector(-1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  auto centreBrightness = [&] {
    const std::vector<Vector> px = Pixels(8, 6);
    return px.empty() ? -1.0 : px[3 * 8 + 4].x;
  };
  const double seen = centreBrightness();
  EXPECT_GT(seen, 0.0) << "the first camera sees the ball";
  f.doc()->GetRenderBaseDraw()->SetSceneCamera(away);
  EXPECT_LT(centreBrightness(), seen) << "the view's camera looks away";
  f.doc()->GetRenderBaseDraw()->SetSceneCamera(first);
  EXPECT_EQ(centreBrightness(), seen);
}

// A picture with nothing in it says so, once a run; the run starts afresh in a process of its own.
TEST_F(Render, APictureWithNothingToRenderSaysSoOncePerRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto told = [] {
    int n = 0;
    for (const std::string& line : hostimpl::ConsoleLines())
      n += line == "Render of frame 0: nothing in the scene gives the picture light (no lit object, no material of "
                   "its own light in view), the picture is black";
    return n;
  };
  EXPECT_EXIT(
      {
        Plane();
        Light(Vector(0, 0, 100));
        Pixels(4, 4);
        const int lit = told();
        hostkit::DocFixture unlit;
        hostkit::DocFixture empty;
        unlit.Add(Osphere, "ball");  // the camera inside, and no light: black
        empty.Add(Onull, "nothing");
        empty.Add(Olight, "light");
        BaseContainer rdata;
        rdata.SetLong(RDATA_XRES, 4);
        rdata.SetLong(RDATA_YRES, 4);
        std::vector<Vector> px;
        hostimpl::RenderPixels(unlit.doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px);
        const int unlitTold = told();
        hostimpl::RenderPixels(empty.doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px);
        std::fprintf(stderr, "lit %d, unlit %d, then empty %d\n", lit, unlitTold, told());
        std::_Exit(lit == 0 && unlitTold == 1 && told() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Many small boxes in front of the plane: every pixel shows the nearest face the ray meets, lit by
// the light at the camera, so the triangle hierarchy finds exactly what a search of all would.
TEST_F(Render, AmongManyBoxesEachPixelShowsTheNearestFace) {
  Plane();
  std::mt19937 g(4711);
  std::uniform_real_distribution<Real> u(-1.0, 1.0);
  std::vector<std::pair<Vector, Real>> boxes;
  for (int i = 0; i < 60; ++i) {
    boxes.push_back({Vector(160.0 * u(g), 120.0 * u(g), 350.0 + 100.0 * u(g)), 15.0 + 10.0 * u(g)});
    Box(0, boxes.back().first, 2.0 * boxes.back().second);
  }
  Light(Vector(0, 0, 0));
  const LONG w = 96, h = 72;
  const std::vector<Vector> px = Pixels(w, h);
  ASSERT_EQ(px.size(), size_t(w * h));
  int onBoxes = 0;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Vector d = Direction(x, y, w, h);
      // The entry distance and face normal of the nearest box; pixels near an edge are left out.
      Real nearest = 500.0 / d.z;
      Vector n(0, 0, -1);
      bool edge = false;
      for (const auto& [c, r] : boxes) {
        const bool outer = Crosses(Vector(), d, 1e9, c, r, 1e-3), inner = Crosses(Vector(), d, 1e9, c, r, -1e-3);
        if (outer != inner) edge = true;
        if (!inner) continue;
        Real entry = 0.0;
        int axis = 0;
        for (int a = 0; a < 3; ++a) {
          const Real t = (d[a] > 0.0 ? c[a] - r : c[a] + r) / d[a];
          if (std::isfinite(t) && t > entry) entry = t, axis = a;
        }
        if (entry < nearest) {
          nearest = entry;
          n = Vector();
          n[axis] = d[axis] > 0.0 ? -1.0 : 1.0;
        }
      }
      if (edge) continue;
      const Vector p = d * nearest;
      if (nearest == 500.0 / d.z && (std::abs(p.x) > 200 || std::abs(p.y) > 200)) continue;
      onBoxes += nearest < 500.0 / d.z;
      const Real expected = 0.8 * (n * -d);
      const Vector got = px[size_t(y * w + x)];
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[a], expected, 1e-9) << x << ", " << y;
    }
  EXPECT_GT(onBoxes, w * h / 10);
}

// A flat sheet whose normal records lean out to the left and right edges (and do not change from
// bottom to top): across the sheet the blended normal turns from one to the other, so it shades
// as a curved surface would; the same sheet without the records shades flat.
TEST_F(Render, NormalRecordsShadeAPolygonSmoothly) {
  const Real half = 150.0, depth = 500.0;
  PolygonObject* sheet = PolygonObject::Alloc(4, 1);
  Vector* p = sheet->GetPointW();
  p[0] = Vector(-half, -half, depth), p[1] = Vector(-half, half, depth), p[2] = Vector(half, half, depth),
  p[3] = Vector(half, -half, depth);
  sheet->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  const Vector left = Vector(-0.6, 0, -1).GetNormalized(), right = Vector(0.6, 0, -1).GetNormalized();
  NormalTag* records = NormalTag::Alloc(1);
  records->Set(0, NormalStruct{left, left, right, right});
  sheet->InsertTag(records);
  f.doc()->InsertObject(sheet, nullptr, nullptr);
  Light(Vector(0, 0, 0));
  const LONG w = 64, h = 48;
  for (const bool smooth : {true, false}) {
    SCOPED_TRACE(smooth);
    if (!smooth) {
      BaseTag* tag = sheet->GetTag(Tnormal);
      BaseTag::Free(tag);
    }
    const std::vector<Vector> px = Pixels(w, h);
    ASSERT_EQ(px.size(), size_t(w * h));
    int seen = 0;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        const Vector d = Direction(x, y, w, h);
        const Vector at = d * (depth / d.z);
        if (std::abs(at.x) > half - 1.0 || std::abs(at.y) > half - 1.0) continue;
        const Real s = (at.x + half) / (2.0 * half);
        const Vector n = smooth ? (left * (1.0 - s) + right * s).GetNormalized() : Vector(0, 0, -1);
        // Records hold each component to 1/32000.
        const Real expected = 0.8 * (n * -d);
        ASSERT_NEAR(px[size_t(y * w + x)].x, expected, 1e-4) << x << ", " << y;
        ++seen;
      }
    EXPECT_GT(seen, w * h / 3);
  }
}

TEST(EditorLights, OnlyEnabledLightObjectsGiveALightThatShinesFromTheirPosition) {
  hostkit::DocFixture f;
  BaseObject* lamp = f.Add(Olight, "lamp");
  lamp->SetMg(MatrixMove(Vector(0, 10, 0)));
  lamp->GetDataInstance()->SetVector(LIGHT_COLOR, Vector(1, 0.5, 0.25));
  lamp->GetDataInstance()->SetReal(LIGHT_BRIGHTNESS, 2.0);
  BaseObject* off = f.Add(Olight, "off");
  off->SetDeformMode(FALSE);
  EXPECT_EQ(AllocRayLight(f.doc(), f.Add(Onull, "plain")), nullptr);
  EXPECT_EQ(AllocRayLight(f.doc(), off), nullptr);
  EXPECT_EQ(AllocRayLight(f.doc(), nullptr), nullptr);

  RayLight* light = AllocRayLight(f.doc(), lamp);
  ASSERT_NE(light, nullptr);
  Vector colour, towards;
  EXPECT_TRUE(IlluminateRayLight(light, &colour, &towards, Vector(0, 0, 0), Vector()));
  EXPECT_EQ(colour, Vector(2, 1, 0.5));
  EXPECT_EQ(towards, Vector(0, 1, 0));
  EXPECT_FALSE(IlluminateRayLight(light, &colour, &towards, Vector(0, 0, 0), Vector(0, -1, 0)));
  EXPECT_TRUE(IlluminateRayLight(light, &colour, &towards, Vector(0, 10, 0), Vector()));
  EXPECT_EQ(towards, Vector(0, 0, 0));
  FreeRayLight(light);
  EXPECT_EQ(light, nullptr);
}

}  // namespace

namespace {

TEST(RenderData, StatusBarBreakAndCameraRecord) {
  VolumeData vd;
  EXPECT_FALSE(vd.TestBreak());
  EXPECT_EQ(vd.GetRayCamera(), nullptr);
  hostimpl::ClearLogs();
  for (Real f : {0.5, 1.7, -1.0, std::nan("")}) vd.StatusSetBar(f);
  EXPECT_EQ(hostimpl::StatusLines(), (std::vector<std::string>{"[50%]", "[100%]", "[0%]", "[0%]"}));

  BaseThread running, stopped;
  stopped.End(FALSE);
  hostimpl::SetRenderThread(&vd, &running);
  EXPECT_FALSE(vd.TestBreak());
  hostimpl::SetRenderThread(&vd, &stopped);
  EXPECT_TRUE(vd.TestBreak());

  RayCamera cam;
  cam.projection = 2;
  hostimpl::SetRayCamera(&vd, &cam);
  ASSERT_EQ(vd.GetRayCamera(), &cam);
  EXPECT_EQ(vd.GetRayCamera()->projection, 2);
}

}  // namespace
