/*
 * Checks the host's geometry: tags with per-polygon records, the collapse of an object or cache
 * into one mesh, point welding, phong tags, OBJ export, transform keys, rotation axes and dirty
 * counts. Small helpers build meshes by hand and send the modeling command, and the tests compare
 * points and corner indices with worked-out results. Objects put into a document are left to it,
 * while clones, command results and loose objects are freed by the test. The welding tests go from
 * fixed cases to large lattices, thread counts and random damage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "host/host.h"
#include "host/obj_file.h"
#include "host/phong.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"

namespace {

using hostkit::CurrentState;

using hostimpl::NodeKind;
using hostkit::DocFixture;

constexpr LONG kTwoQuadGeneratorId = 1990801;

// A quad in the xy plane (0..1), with UVs and normals.
PolygonObject* MakeQuad() {
  // The quad comes back outside any document, so the caller must insert or free it.
  PolygonObject* q = PolygonObject::Alloc(4, 1);
  Vector* p = q->GetPointW();
  p[0] = Vector(0, 0, 0), p[1] = Vector(1, 0, 0), p[2] = Vector(1, 1, 0), p[3] = Vector(0, 1, 0);
  q->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  UVWTag* uvw = UVWTag::Alloc(1);
  // Each UV equals its corner's x and y, so a test can tell from the value alone which corner it
  // has.
  uvw->SetSlow(0, UVWStruct(Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 0)));
  q->InsertTag(uvw);
  NormalTag* nt = NormalTag::Alloc(1);
  nt->Set(0, NormalStruct{Vector(0, 0, -1), Vector(0, 0, -1), Vector(0, 0, -1), Vector(0, 0, -1)});
  q->InsertTag(nt);
  return q;
}

// Builds a null holding two quads: one at the cache's origin, one moved by (0, 0, 5) and turned a
// quarter about y.
struct TwoQuadGenerator : ObjectData {
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    // A valid cache is returned as it is; the two quads are built only when the check asks for it.
    if (!op->CheckCache(hh)) return op->GetCache(hh);
    BaseObject* root = BaseObject::Alloc(Onull);
    PolygonObject* a = MakeQuad();
    PolygonObject* b = MakeQuad();
    // The turn is applied before the move. Corner (1, 0, 0) goes to (0, 0, -1) and then to (0, 0,
    // 4).
    b->SetMl(MatrixMove(Vector(0, 0, 5)) * MatrixRotY(pi / 2));
    // The order of insertion decides the numbering in the collapsed mesh: this quad gets points 0
    // to 3, the next one 4 to 7.
    a->InsertUnderLast(root);
    b->InsertUnderLast(root);
    return root;
  }
};

// Compares each component to within 1e-9, since turns through sine and cosine leave small rounding
// errors.
void ExpectNear(const Vector& a, const Vector& b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
  EXPECT_NEAR(a.z, b.z, 1e-9);
}

TEST(VariableTags, UVWAndNormalRecordsPerPolygon) {
  UVWTag* uvw = UVWTag::Alloc(2);
  ASSERT_TRUE(uvw);
  EXPECT_EQ(uvw->GetType(), Tuvw);
  EXPECT_EQ(uvw->GetDataCount(), 2);
  const UVWStruct s(Vector(0.1, 0.2, 0), Vector(0.3, 0.4, 0), Vector(0.5, 0.6, 0), Vector(0.5, 0.6, 0));
  uvw->SetSlow(1, s);
  uvw->SetSlow(5, s);  // outside: ignored
  EXPECT_EQ(uvw->GetSlow(1), s);
  // A record that was never set reads as zeros, and so does an index outside the tag.
  EXPECT_EQ(uvw->GetSlow(0), UVWStruct());
  EXPECT_EQ(uvw->GetSlow(9), UVWStruct());

  NormalTag* nt = NormalTag::Alloc(1);
  ASSERT_TRUE(nt);
  // Four normals of three components in 24 bytes leave two bytes for each component. That is why
  // 0.6 is compared to within 1e-4 below, while 0, 1 and -1 come back exactly.
  EXPECT_EQ(nt->GetDataSize(), 24);
  nt->Set(0, NormalStruct{Vector(0, 1, 0), Vector(0.6, 0.8, 0), Vector(-1, 0, 0), Vector(0, 0, 2)});
  const NormalStruct n = nt->Get(0);
  EXPECT_EQ(n.a, Vector(0, 1, 0));
  EXPECT_NEAR(n.b.x, 0.6, 1e-4);
  EXPECT_EQ(n.c, Vector(-1, 0, 0));
  EXPECT_EQ(n.d, Vector(0, 0, 1));  // clamped to the encoding's range

  // A negative count is refused with null.
  EXPECT_EQ(VariableTag::Alloc(Tnormal, -1), nullptr);
  EXPECT_EQ(VariableTag::Alloc(Tpoint, 3), nullptr);  // points live in their object
  BaseTag* t = uvw;
  // Neither tag was inserted into an object, so both are freed here, through a variable of the
  // base type.
  BaseTag::Free(t);
  t = nt;
  BaseTag::Free(t);
}

TEST(VariableTags, CloneAndDocumentRoundTripKeepRecords) {
  DocFixture f;
  PolygonObject* q = MakeQuad();
  // From here the document owns the quad, and only the clone is freed by hand.
  f.doc()->InsertObject(q, nullptr, nullptr);
  auto* copy = static_cast<PolygonObject*>(q->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->GetTag(Tuvw));
  EXPECT_EQ(static_cast<UVWTag*>(copy->GetTag(Tuvw))->GetSlow(0).c, Vector(1, 1, 0));
  BaseObject* c = copy;
  BaseObject::Free(c);

  std::vector<UCHAR> bytes;
  // The bytes are loaded into a second document, so the records checked below must have gone
  // through the file format.
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &bytes));
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_TRUE(loaded);
  BaseObject* op = loaded->GetFirstObject();
  ASSERT_TRUE(op && op->GetTag(Tuvw) && op->GetTag(Tnormal));
  EXPECT_EQ(static_cast<UVWTag*>(op->GetTag(Tuvw))->GetSlow(0).b, Vector(1, 0, 0));
  EXPECT_EQ(static_cast<NormalTag*>(op->GetTag(Tnormal))->Get(0).a, Vector(0, 0, -1));
  BaseDocument::Free(loaded);
}

TEST(CurrentStateToObject, PolygonObjectGivesACopyAtItsGlobalMatrix) {
  DocFixture f;
  BaseObject* parent = f.Add(Onull, "parent");
  parent->SetMl(MatrixMove(Vector(10, 0, 0)));
  PolygonObject* q = MakeQuad();
  q->SetName("quad");
  f.doc()->InsertObject(q, parent, nullptr);
  q->SetMl(MatrixMove(Vector(0, 2, 0)));

  BaseObject* state = CurrentState(f.doc(), q);
  ASSERT_TRUE(state);
  auto* poly = dynamic_cast<PolygonObject*>(state);
  ASSERT_TRUE(poly);
  EXPECT_EQ(poly->GetName(), String("quad"));
  // The parent's 10 along x and the quad's 2 along y add up to (10, 2, 0).
  EXPECT_EQ(poly->GetMg(), MatrixMove(Vector(10, 2, 0)));  // a free object at the source's place
  EXPECT_EQ(poly->GetPointCount(), 4);
  EXPECT_EQ(poly->GetPointR()[2], Vector(1, 1, 0));  // points stay in the object's frame
  EXPECT_EQ(poly->GetPolygonR()[0], CPolygon(0, 1, 2, 3));
  EXPECT_TRUE(poly->GetTag(Tuvw));
  // Without a parent the result's local matrix has to hold the whole global placement.
  EXPECT_EQ(poly->GetUp(), nullptr);
  BaseObject::Free(state);
}

TEST(CurrentStateToObject, GeneratorCacheCollapsesIntoOnePolygonObject) {
  ASSERT_TRUE(hostkit::RegisterTestType(kTwoQuadGeneratorId, NodeKind::Object, hostkit::AllocData<TwoQuadGenerator>,
                                        OBJECT_GENERATOR, TRUE));
  DocFixture f;
  BaseObject* gen = f.Add(kTwoQuadGeneratorId, "gen");
  gen->SetMl(MatrixMove(Vector(0, 0, 1)));
  // The document was not stepped, so there is no cache yet.
  EXPECT_EQ(gen->GetCache(), nullptr);

  BaseObject* state = CurrentState(f.doc(), gen);  // builds the cache it needs
  auto* poly = dynamic_cast<PolygonObject*>(state);
  ASSERT_TRUE(poly);
  EXPECT_TRUE(gen->GetCache());
  EXPECT_EQ(poly->GetMg(), gen->GetMg());
  // Two quads of four points each; points are not welded when the parts are joined.
  ASSERT_EQ(poly->GetPointCount(), 8);
  ASSERT_EQ(poly->GetPolygonCount(), 2);
  // The second quad's corners 0 to 3 are moved up by the four points before them.
  EXPECT_EQ(poly->GetPolygonR()[1], CPolygon(4, 5, 6, 7));
  // The second quad's corner (1, 0, 0) turned a quarter about y and moved to z = 5.
  ExpectNear(poly->GetPointR()[5], Vector(0, 0, 4));
  auto* uvw = static_cast<UVWTag*>(poly->GetTag(Tuvw));
  ASSERT_TRUE(uvw);
  EXPECT_EQ(uvw->GetDataCount(), 2);
  // UV records are carried over unchanged, unlike the normals checked below, which are turned.
  EXPECT_EQ(uvw->GetSlow(1).c, Vector(1, 1, 0));
  auto* nt = static_cast<NormalTag*>(poly->GetTag(Tnormal));
  ASSERT_TRUE(nt);
  ExpectNear(nt->Get(1).a, Vector(-1, 0, 0));  // normals turn with their part
  BaseObject::Free(state);
}

TEST(CurrentStateToObject, NoGeometryGivesANullAndBadCallsFail) {
  DocFixture f;
  BaseObject* n = f.Add(Onull, "empty");
  BaseObject* state = CurrentState(f.doc(), n);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->GetType(), Onull);
  BaseObject::Free(state);

  // One command struct is filled step by step, so each call fails for its own reason. After all
  // three the result must still be null.
  ModelingCommandData mcd;
  mcd.doc = f.doc();
  EXPECT_FALSE(SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd));  // no object
  mcd.op = n;
  EXPECT_FALSE(SendModelingCommand(1, mcd));  // not a command of this host
  EXPECT_FALSE(SendModelingCommand(MCOMMAND_OPTIMIZE, mcd));  // not a polygon object
  EXPECT_EQ(mcd.result, nullptr);
}

// ---- MCOMMAND_OPTIMIZE

struct WeldCase {
  const char* name;
  std::vector<Vector> points;
  // Corners in this list index the input points, while those in wantPolygons index wantPoints.
  std::vector<CPolygon> polygons;
  Real tolerance;
  Bool weld, dropUnused;
  std::vector<Vector> wantPoints;
  std::vector<CPolygon> wantPolygons;
};

// Copies both lists into a loose object that the caller must free. Corners aren't checked, so
// tests can pass indices that name no point.
PolygonObject* MakePolygons(const std::vector<Vector>& points, const std::vector<CPolygon>& polygons) {
  PolygonObject* op = PolygonObject::Alloc(LONG(points.size()), LONG(polygons.size()));
  std::copy(points.begin(), points.end(), op->GetPointW());
  std::copy(polygons.begin(), polygons.end(), op->GetPolygonW());
  return op;
}

// Runs the weld on op in place and returns whether the command succeeded. Removal of polygons is
// switched off for each call, so collapsed ones stay and the polygon count can be compared
// directly.
Bool Weld(PolygonObject* op, Real tolerance, Bool weld = TRUE, Bool dropUnused = TRUE) {
  BaseContainer bc;
  bc.SetReal(MDATA_OPTIMIZE_TOLERANCE, tolerance);
  bc.SetBool(MDATA_OPTIMIZE_POINTS, weld);
  bc.SetBool(MDATA_OPTIMIZE_POLYGONS, FALSE);
  bc.SetBool(MDATA_OPTIMIZE_UNUSEDPOINTS, dropUnused);
  ModelingCommandData mcd;
  mcd.op = op;
  mcd.bc = &bc;
  return SendModelingCommand(MCOMMAND_OPTIMIZE, mcd);
}

TEST(Optimize, WeldsIntoTheLowestKeptPointAndDropsUnusedPointsInOrder) {
  const Real nan = std::nan("");
  // In the doubled edge case point 3 joins 1 and point 5 joins 2, while point 4 is kept and
  // becomes number 3. Corners {3, 4, 5} therefore turn into {1, 3, 2}. Where unused points are
  // kept, a welded point stays in the list as well, and only the corners move away from it.
  const WeldCase cases[] = {
      {"empty object", {}, {}, 0.01, TRUE, TRUE, {}, {}},
      {"two triangles with a doubled edge",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0.004}, {1, 1, 0}, {0, 1, 0}},
       {{0, 1, 2}, {3, 4, 5}},
       0.01, TRUE, TRUE,
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
       {{0, 1, 2}, {1, 3, 2}}},
      // 1 joins 0; 2 is past the tolerance of 0 and is kept; 3 joins 2, not 0.
      {"a chain stops where it leaves the kept point's reach",
       {{0, 0, 0}, {0.008, 0, 0}, {0.016, 0, 0}, {0.024, 0, 0}},
       {{0, 1, 2, 3}},
       0.01, TRUE, TRUE,
       {{0, 0, 0}, {0.016, 0, 0}},
       {{0, 0, 1, 1}}},
      {"exactly the tolerance apart merges",
       {{0, 0, 0}, {0.5, 0, 0}, {0.375, 0.25, 0}, {0, 0, 0.5000001}},
       {{0, 1, 2, 3}},
       0.5, TRUE, TRUE,
       {{0, 0, 0}, {0, 0, 0.5000001}},
       {{0, 0, 0, 1}}},
      {"neighbours across cell borders and the origin",
       {{0.99, 5, 5}, {1.0, 5, 5}, {-0.001, -3, 0}, {0.001, -3, 0}},
       {{0, 1, 2, 3}},
       0.02, TRUE, TRUE,
       {{0.99, 5, 5}, {-0.001, -3, 0}},
       {{0, 0, 1, 1}}},
      // Point 2 reaches both kept points; the lower index wins whichever cell it sits in.
      {"the lowest index wins",
       {{1.5, 0, 0}, {0, 0, 0}, {0.75, 0, 0}},
       {{0, 1, 2}},
       1.0, TRUE, TRUE,
       {{1.5, 0, 0}, {0, 0, 0}},
       {{0, 1, 0}}},
      {"a collapsed polygon stays, remapped",
       {{0, 0, 0}, {0.001, 0, 0}, {0, 0.001, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}},
       {{0, 1, 2}, {3, 4, 5}},
       0.01, TRUE, TRUE,
       {{0, 0, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}},
       {{0, 0, 0}, {1, 2, 3}}},
      {"unused points go, the rest keep their order",
       {{9, 9, 9}, {0, 0, 0}, {8, 8, 8}, {1, 0, 0}, {0, 1, 0}, {7, 7, 7}},
       {{1, 3, 4}},
       0.01, TRUE, TRUE,
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 1, 2}}},
      {"unused points stay when asked",
       {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 2, 3}},
       0.01, TRUE, FALSE,
       {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 1, 3}}},
      {"without welding only unused points go",
       {{0, 0, 0}, {0, 0, 0}, {3, 3, 3}, {0, 1, 0}},
       {{0, 1, 3}},
       0.01, FALSE, TRUE,
       {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}},
       {{0, 1, 2}}},
      {"zero tolerance merges equal points only, -0 as 0",
       {{0, 0, 0}, {-0.0, 0, 0}, {1e-300, 0, 0}, {1, 0, 0}},
       {{0, 1, 2, 3}},
       0.0, TRUE, TRUE,
       {{0, 0, 0}, {1e-300, 0, 0}, {1, 0, 0}},
       {{0, 0, 1, 2}}},
      {"points that are not finite never merge",
       {{nan, 0, 0}, {nan, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{0, 1, 2, 3}},
       0.01, TRUE, TRUE,
       {{nan, 0, 0}, {nan, 0, 0}, {0, 0, 0}},
       {{0, 1, 2, 2}}},
  };
  for (const WeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    PolygonObject* op = MakePolygons(c.points, c.polygons);
    ASSERT_TRUE(Weld(op, c.tolerance, c.weld, c.dropUnused));
    ASSERT_EQ(op->GetPointCount(), LONG(c.wantPoints.size()));
    for (size_t i = 0; i < c.wantPoints.size(); ++i) {
      const Vector& got = op->GetPointR()[i];
      const Vector& want = c.wantPoints[i];
      // NaN is unequal to itself, so a plain comparison would fail even for an untouched point.
      if (std::isnan(want.x)) EXPECT_TRUE(std::isnan(got.x)) << i;
      else EXPECT_EQ(got, want) << i;
    }
    ASSERT_EQ(op->GetPolygonCount(), LONG(c.wantPolygons.size()));
    for (size_t j = 0; j < c.wantPolygons.size(); ++j) EXPECT_EQ(op->GetPolygonR()[j], c.wantPolygons[j]) << j;
    // Freed through a variable of the base type, as elsewhere in these tests.
    BaseObject* b = op;
    BaseObject::Free(b);
  }
}

// At zero tolerance a mesh of many points, each made twice as slab borders make them: every copy
// joins the first of its equals, wherever the table's probes for it wander.
TEST(Optimize, AtZeroToleranceEveryCopyJoinsTheFirstOfItsEquals) {
  std::vector<Vector> points;
  // 24 cubed is 13824 points, doubled to 27648.
  const int n = 24;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) points.emplace_back(x * 0.1, y * 0.1, -z * 0.1);
  const LONG originals = LONG(points.size());
  // The copies are appended in reverse, so the copy of point i sits at 2 * originals - 1 - i.
  // Point 0 has its copy at 27647, far away from it in the list.
  for (LONG i = originals - 1; i >= 0; --i) points.push_back(points[size_t(i)]);
  std::vector<CPolygon> polygons;
  // Each first corner names a copy, and the other two name originals. After the weld polygon j
  // must read 3j, 3j + 1, 3j + 2.
  for (LONG i = 0; i + 2 < originals; i += 3) polygons.emplace_back(2 * originals - 1 - i, i + 1, i + 2);
  PolygonObject* op = MakePolygons(points, polygons);
  // Unused points are kept so the originals don't change their numbers, and the expected corners
  // can be computed from j.
  ASSERT_TRUE(Weld(op, 0.0, TRUE, FALSE));
  ASSERT_EQ(op->GetPointCount(), LONG(points.size()));
  for (size_t j = 0; j < polygons.size(); ++j)
    EXPECT_EQ(op->GetPolygonR()[j], CPolygon(LONG(3 * j), LONG(3 * j + 1), LONG(3 * j + 2))) << j;
  BaseObject* b = op;
  BaseObject::Free(b);
}

// A lattice of points each doubled by a copy within the tolerance: every copy finds its original
// whatever cell either lies in, and the per-polygon records stay as they are.
TEST(Optimize, EveryCopyOfALatticeFindsItsOriginalAndTagsStay) {
  std::vector<Vector> points;
  const int n = 12;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) points.emplace_back(x * 0.05, y * 0.05, z * 0.05);
  const size_t originals = points.size();
  // The shift is at most 0.007, 0.006 and 0.003 along the axes, about 0.0097 in length and so
  // inside the tolerance of 0.01. Lattice points are 0.05 apart, so no copy reaches a second
  // original.
  for (size_t i = 0; i < originals; ++i)
    points.push_back(points[i] + Vector(0.007 * ((i % 3) - 1.0), 0.006 * ((i % 5) - 2.0) / 2.0, -0.003));
  std::vector<CPolygon> polygons;
  // The first and third corners use copies and the middle one an original, so polygons mix both
  // kinds.
  for (size_t i = 0; i + 2 < originals; i += 3)
    polygons.emplace_back(LONG(originals + i), LONG(i + 1), LONG(originals + i + 2));
  PolygonObject* op = MakePolygons(points, polygons);
  NormalTag* nt = NormalTag::Alloc(op->GetPolygonCount());
  // Only record 3 is set, so a shift of the records by even one polygon would be noticed.
  nt->Set(3, NormalStruct{Vector(0, 1, 0), Vector(0, 1, 0), Vector(0, 1, 0), Vector(0, 1, 0)});
  op->InsertTag(nt);
  ASSERT_TRUE(Weld(op, 0.01, TRUE, FALSE));
  ASSERT_EQ(op->GetPointCount(), LONG(points.size()));
  for (size_t j = 0; j < polygons.size(); ++j)
    EXPECT_EQ(op->GetPolygonR()[j], CPolygon(LONG(3 * j), LONG(3 * j + 1), LONG(3 * j + 2))) << j;
  EXPECT_EQ(static_cast<NormalTag*>(op->GetTag(Tnormal))->Get(3).a, Vector(0, 1, 0));
  // The second pass has nothing left to weld but drops the copies no corner uses any more. That
  // leaves 3 points for each of the 576 polygons, 1728 in all.
  ASSERT_TRUE(Weld(op, 0.01));
  EXPECT_EQ(op->GetPointCount(), LONG(3 * polygons.size()));
  BaseObject* b = op;
  BaseObject::Free(b);
}

// Points on a coarse lattice, so that many are equal (-0 beside 0, a few not finite), under
// polygons that leave some unused: every option gives the same bits on any number of threads.
TEST(Optimize, TheSameBitsForAnyThreadCount) {
  // A fixed seed makes the generator give the same sequence in each run.
  std::mt19937 rng(20261216);
  std::vector<Vector> points;
  for (int i = 0; i < 12000; ++i) {
    // Gives multiples of 0.25 from -2 to 1.75. Three such coordinates allow 4096 places, so 12000
    // points must contain many equal ones.
    auto coordinate = [&] { return Real(int(rng() % 16) - 8) * 0.25; };
    Vector p(coordinate(), coordinate(), coordinate());
    if (rng() % 500 == 0) p.y = std::nan("");
    if (p.x == 0.0 && rng() % 2) p.x = -0.0;
    points.push_back(p);
  }
  std::vector<CPolygon> polygons;
  for (int j = 0; j < 3600; ++j) {
    auto corner = [&] { return LONG(rng() % 10800); };  // the last points stay unused
    polygons.emplace_back(corner(), corner(), corner(), corner());
  }
  struct Options {
    Real tolerance;
    Bool weld, dropUnused;
  };
  // A tolerance of 0.3 is wider than the lattice step of 0.25, so direct neighbours merge too and
  // the result depends on which point is taken first. The last entry only drops unused points.
  const Options options[] = {{0.0, TRUE, TRUE}, {0.0, TRUE, FALSE}, {0.3, TRUE, TRUE}, {0.0, FALSE, TRUE}};
  // Compares raw bytes, since comparing values would take -0 for 0 and would find two NaNs
  // different.
  auto Bits = [](const PolygonObject* op) {
    const auto* p = reinterpret_cast<const unsigned char*>(op->GetPointR());
    const auto* q = reinterpret_cast<const unsigned char*>(op->GetPolygonR());
    std::vector<unsigned char> bits(p, p + sizeof(Vector) * size_t(op->GetPointCount()));
    bits.insert(bits.end(), q, q + sizeof(CPolygon) * size_t(op->GetPolygonCount()));
    return bits;
  };
  // An object that is never welded gives the input's bytes, to prove below that each option really
  // changes something.
  PolygonObject* unchanged = MakePolygons(points, polygons);
  const std::vector<unsigned char> input = Bits(unchanged);
  BaseObject* u = unchanged;
  BaseObject::Free(u);
  for (const Options& o : options) {
    SCOPED_TRACE(::testing::Message() << o.tolerance << " weld " << o.weld << " drop " << o.dropUnused);
    std::vector<unsigned char> first;
    // One thread has to come first, because its result is what the other counts are compared with.
    for (LONG threads : {1, 2, 3, 8}) {
      hostimpl::SetCPUCount(threads);
      PolygonObject* op = MakePolygons(points, polygons);
      const Bool done = Weld(op, o.tolerance, o.weld, o.dropUnused);
      // The count is put back before the assertion, since a failed ASSERT leaves the test and
      // later tests would keep the altered setting.
      hostimpl::SetCPUCount(0);
      ASSERT_TRUE(done);
      const std::vector<unsigned char> bits = Bits(op);
      if (threads == 1) {
        EXPECT_TRUE(bits != input);  // the case does weld or drop
        first = bits;
      } else {
        EXPECT_TRUE(bits == first) << threads << " threads";
      }
      BaseObject* b = op;
      BaseObject::Free(b);
    }
  }
}

TEST(Optimize, BadInputsFailAndChangeNothing) {
  struct Case {
    const char* name;
    Real tolerance;
    CPolygon polygon;
  };
  const Case cases[] = {
      {"negative tolerance", -0.01, {0, 1, 2}},
      {"tolerance not a number", std::nan(""), {0, 1, 2}},
      {"infinite tolerance", std::numeric_limits<Real>::infinity(), {0, 1, 2}},
      {"corner beyond the points", 0.01, {0, 1, 3}},
      {"negative corner", 0.01, {0, -1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two points are equal, so a weld that went ahead in spite of the bad input would
    // show as a lower point count. Valid corners here are 0 to 2.
    PolygonObject* op = MakePolygons({{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, {c.polygon});
    EXPECT_FALSE(Weld(op, c.tolerance));
    EXPECT_EQ(op->GetPointCount(), 3);
    EXPECT_EQ(op->GetPolygonR()[0], c.polygon);
    BaseObject* b = op;
    BaseObject::Free(b);
  }
  // Without a container the defaults weld at 0.01.
  PolygonObject* op = MakePolygons({{0, 0, 0}, {0.009, 0, 0}, {1, 0, 0}}, {{0, 1, 2}});
  // The container is left out on purpose. Points 0 and 1 are 0.009 apart, just inside the default
  // tolerance, so two points remain.
  ModelingCommandData mcd;
  mcd.op = op;
  ASSERT_TRUE(SendModelingCommand(MCOMMAND_OPTIMIZE, mcd));
  EXPECT_EQ(op->GetPointCount(), 2);
  EXPECT_EQ(mcd.result, nullptr);
  BaseObject* b = op;
  BaseObject::Free(b);
}

// Seeded objects with damaged corners, non-finite and far-off points and odd tolerances: the
// command fails and changes nothing, or every corner of the result names one of its points.
TEST(Optimize, DamagedObjectsFailCleanlyOrStayConsistent) {
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<Real> unit(0.0, 1.0);
  // Has eight entries, the number used to pick from it below; both must change together.
  const Real odd[] = {0.0, 1e-300, 0.01, 0.5, 1e300, std::nan(""), -1.0, std::numeric_limits<Real>::infinity()};
  for (int round = 0; round < 300; ++round) {
    // May be zero, so objects without points but with polygons occur as well.
    const LONG n = LONG(rng() % 40);
    std::vector<Vector> points;
    for (LONG i = 0; i < n; ++i) {
      Vector p(unit(rng), unit(rng), unit(rng));
      // Half of the cases damage the point. Values near 1e300 overflow when squared and those near
      // 1e-300 underflow to zero, which strains any squared distance.
      switch (rng() % 8) {
        case 0: p.x = std::nan(""); break;
        case 1: p.y = std::numeric_limits<Real>::infinity(); break;
        case 2: p = p * 1e300; break;
        case 3: p = p * 1e-300; break;
        default: break;
      }
      points.push_back(p);
    }
    std::vector<CPolygon> polygons;
    for (LONG j = LONG(rng() % 30); j > 0; --j) {
      auto corner = [&] {
        // About one corner in sixteen is out of range, from -1 down to -100 or from n up to n +
        // 99.
        if (rng() % 16 == 0) return rng() % 2 ? -1 - LONG(rng() % 100) : n + LONG(rng() % 100);
        // With no points the remainder would divide by zero. The 0 given instead is itself out of
        // range, as there is no point 0.
        return n ? LONG(rng() % n) : 0;
      };
      polygons.emplace_back(corner(), corner(), corner(), corner());
    }
    PolygonObject* op = MakePolygons(points, polygons);
    const Real tolerance = odd[rng() % 8];
    const Bool done = Weld(op, tolerance, Bool(rng() % 2), Bool(rng() % 2));
    // Failure is an accepted outcome here, but it must leave the number of points as it was.
    if (!done) {
      EXPECT_EQ(op->GetPointCount(), n);
    }
    // Corners are checked only after success, because a refused object still has its damaged ones.
    for (LONG j = 0; done && j < op->GetPolygonCount(); ++j)
      for (LONG k : {op->GetPolygonR()[j].a, op->GetPolygonR()[j].b, op->GetPolygonR()[j].c, op->GetPolygonR()[j].d})
        ASSERT_TRUE(k >= 0 && k < op->GetPointCount()) << round;
    BaseObject* b = op;
    BaseObject::Free(b);
  }
}

TEST(Phong, SetPhongMakesTheTagWhenMissingAndRemovesItWhenOff) {
  // The object never enters a document and is freed at the end of the test.
  BaseObject* op = BaseObject::Alloc(Onull);
  ASSERT_TRUE(SetPhong(op, TRUE, FALSE, 0.25));
  BaseTag* tag = op->GetTag(Tphong);
  ASSERT_TRUE(tag);
  // The default is TRUE, so reading FALSE proves that the value was stored.
  EXPECT_FALSE(tag->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT, TRUE));
  EXPECT_EQ(tag->GetDataInstance()->GetReal(PHONGTAG_PHONG_ANGLE), 0.25);
  ASSERT_TRUE(SetPhong(op, TRUE, TRUE, 1.3962633907794952));  // the same tag again
  EXPECT_EQ(op->GetTag(Tphong), tag);
  // Looking for a second phong tag shows that the repeated call reused the first one.
  EXPECT_EQ(op->GetTag(Tphong, 1), nullptr);
  EXPECT_TRUE(tag->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT));
  EXPECT_EQ(tag->GetDataInstance()->GetReal(PHONGTAG_PHONG_ANGLE), 1.3962633907794952);
  // Switching off removes the whole tag, whatever limit and angle are passed along.
  ASSERT_TRUE(SetPhong(op, FALSE, TRUE, 0.0));
  EXPECT_EQ(op->GetTag(Tphong), nullptr);
  BaseObject::Free(op);
}

TEST(ObjFile, PointsInWorldSpaceAndOneBasedFaces) {
  // A triangle and a quad on the same points check that a triangle is written with three corners
  // and not with its fourth repeated.
  PolygonObject* op = MakePolygons({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.1, 1, 0}}, {{0, 1, 2}, {0, 1, 2, 3}});
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "host_obj_file_test.obj";
  ASSERT_TRUE(WriteObjFile(file, op, MatrixMove(Vector(0, 0, 2)), "Mesher"));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The matrix adds 2 to each z, and corner 0 becomes 1 in the file. The value 0.1 is written with
  // 17 significant digits, enough for a double to be read back exactly.
  EXPECT_EQ(text.str(),
            "o Mesher\n"
            "v 0 0 2\n"
            "v 1 0 2\n"
            "v 1 1 2\n"
            "v 0.10000000000000001 1 2\n"
            "f 1 2 3\n"
            "f 1 2 3 4\n");
  // A file that can't be opened gives FALSE.
  EXPECT_FALSE(WriteObjFile(file.parent_path() / "no such folder" / "x.obj", op, Matrix(), "x"));
  std::filesystem::remove(file);
  BaseObject* b = op;
  BaseObject::Free(b);
}

// A spline's line object: one "l" line per segment, a closed segment back at its first point.
TEST(ObjFile, LineObjectsAsPolylines) {
  SplineObject* spline = SplineObject::Alloc(5, SPLINETYPE_LINEAR);
  const Vector points[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  std::copy(std::begin(points), std::end(points), spline->GetPointW());
  // The segment lengths 3 and 2 cover all five points.
  ASSERT_TRUE(spline->SetSegments({3, 2}));
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "host_obj_polyline_test.obj";
  struct Case {
    bool closed;
    const char* lines;
  };
  // Closing adds a point to each segment's line, a repeat of its first. The segments then have 4
  // and 3 points, so the second starts at 5 instead of 4.
  for (const Case& c : {Case{false, "l 1 2 3\nl 4 5\n"}, Case{true, "l 1 2 3 4\nl 5 6 7\n"}}) {
    spline->SetClosed(c.closed);
    // Each turn makes a new line object from the spline, which the loop frees again after writing.
    LineObject* line = spline->GetLineObject(nullptr, 1.0, nullptr);
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(WriteObjPolylines(file, line, MatrixMove(Vector(0, 0, 2)), "Tracer"));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // file.
    EXPECT_EQ(text.str().rfind("o Tracer\nv 0 0 2\nv 1 0 2\n", 0), 0u) << text.str();
    EXPECT_NE(text.str().find(c.lines), std::string::npos) << text.str();
    BaseObject* b = line;
    BaseObject::Free(b);
  }
  // Segments that miss points: refused, nothing written.
  LineObject* odd = LineObject::Alloc(3);
  // A segment of 2 doesn't cover the line's 3 points, so the table is refused and the line stays
  // without one.
  ASSERT_FALSE(odd->SetSegments({{2, FALSE}}));
  EXPECT_TRUE(WriteObjPolylines(file, odd, Matrix(), "odd"));  // no table: one polyline of every point
  EXPECT_FALSE(WriteObjPolylines(file.parent_path() / "no such folder" / "x.obj", odd, Matrix(), "x"));
  // A null line is refused rather than dereferenced.
  EXPECT_FALSE(WriteObjPolylines(file, nullptr, Matrix(), "x"));
  std::filesystem::remove(file);
  BaseObject* b = odd;
  BaseObject::Free(b);
  b = spline;
  BaseObject::Free(b);
}

TEST(Animation, TransformKeysInterpolateLinearlyAndHoldOutside) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "moving");
  // No scale is given, and the cases below expect 1 at this key.
  op->SetTransformKey({BaseTime(0, 30), Vector(0, 0, 0), Vector(0, 0, 0)});
  op->SetTransformKey({BaseTime(30, 30), Vector(10, 0, 0), Vector(pi / 2, 0, 0), Vector(2, 2, 2)});
  struct Case {
    BaseTime time;
    Vector position;
    Real heading;
    Real scale;
  };
  // Frame 15 lies halfway between the keys: position 5, a heading of pi / 4 and a scale of 1.5.
  // Frames -5 and 45 lie outside and take the values of the nearer key.
  const Case cases[] = {
      {BaseTime(-5, 30), Vector(0, 0, 0), 0.0, 1.0},
      {BaseTime(15, 30), Vector(5, 0, 0), pi / 4, 1.5},
      {BaseTime(45, 30), Vector(10, 0, 0), pi / 2, 2.0},
  };
  for (const Case& c : cases) {
    f.doc()->AnimateObject(op, c.time, 0);
    const Matrix m = op->GetMl();
    ExpectNear(m.off, c.position);
    // The first axis carries the turn in its direction and the scale in its length, so one
    // comparison covers both.
    ExpectNear(m.v1, MatrixRotY(c.heading).v1 * c.scale);
  }
  // A pass with animation applies the keys at the document's time; without, it does not.
  f.doc()->SetTime(BaseTime(6, 30));
  // The object still stands where the last case put it, at 10, because this pass leaves the keys
  // alone.
  f.doc()->ExecutePasses(nullptr, FALSE, TRUE, TRUE, 0);
  ExpectNear(op->GetMl().off, Vector(10, 0, 0));
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
  // Frame 6 of 30 is a fifth of the way from 0 to 10.
  ExpectNear(op->GetMl().off, Vector(2, 0, 0));
  // Clones carry the keys.
  BaseObject* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr));
  EXPECT_EQ(copy->GetTransformKeys().size(), 2u);
  BaseObject::Free(copy);
}

TEST(MatrixToRotAxis, AxisAndAngleOfRotations) {
  struct Case {
    Vector axis;
    Real angle;
  };
  // The axes have unit length. Half turns are included because a rotation by pi equals its own
  // inverse, so the axis can't be read from the difference between the matrix and its transpose.
  // The last case covers a very small angle.
  const Case cases[] = {
      {Vector(0, 1, 0), 0.5},   {Vector(1, 2, -2) / 3.0, 2.0},
      {Vector(0, 0, 1), pi},    {Vector(1, 1, 0).GetNormalized(), pi},
      {Vector(0, 0, -1), 1e-3},
  };
  for (const Case& c : cases) {
    Vector axis;
    // Starts at a value no case expects, so a call that wrote nothing would be caught.
    Real angle = -1;
    // The host's axis rotation turns by minus the angle in the right-handed sense.
    MatrixToRotAxis(MatrixScale(Vector(2, 2, 2)) * RotAxisToMatrix(c.axis, -c.angle), &axis, &angle);
    EXPECT_NEAR(angle, c.angle, 1e-9);
    ExpectNear(axis, c.axis);
  }
  Vector axis;
  Real angle = -1;
  // A pure move contains no rotation and so has no axis of its own; the x axis is answered with
  // angle 0.
  MatrixToRotAxis(MatrixMove(Vector(3, 4, 5)), &axis, &angle);
  EXPECT_EQ(angle, 0.0);
  EXPECT_EQ(axis, Vector(1, 0, 0));
}

TEST(HierarchyDirty, MovesWithTheObjectItsChildrenAndItsCache) {
  ASSERT_TRUE(hostkit::RegisterTestType(kTwoQuadGeneratorId, NodeKind::Object, hostkit::AllocData<TwoQuadGenerator>,
                                        OBJECT_GENERATOR, TRUE));
  DocFixture f;
  BaseObject* gen = f.Add(kTwoQuadGeneratorId, "gen");
  BaseObject* child = f.Add(Onull, "child", gen);
  ULONG h = gen->GetHDirty(HDIRTYFLAGS_OBJECT | HDIRTYFLAGS_OBJECT_MATRIX);
  // Compares the count with the last one seen and then stores the new one, so each call reports
  // only what happened since the call before. The order of the checks below therefore matters.
  auto changed = [&] {
    const ULONG now = gen->GetHDirty(HDIRTYFLAGS_OBJECT | HDIRTYFLAGS_OBJECT_MATRIX);
    const bool moved = now != h;
    h = now;
    return moved;
  };
  EXPECT_FALSE(changed());
  child->SetMl(MatrixMove(Vector(1, 0, 0)));
  EXPECT_TRUE(changed());
  // A changed parameter counts just as the child's move did before.
  gen->GetDataInstance()->SetLong(1000, 2);
  EXPECT_TRUE(changed());
  f.Step();  // builds the cache
  EXPECT_TRUE(changed());
  // Nothing happened since the cache was built, so asking for the count must not move it.
  EXPECT_FALSE(changed());
  // With no flags there is nothing to count, whatever has changed.
  EXPECT_EQ(gen->GetHDirty(0), 0u);
}

}  // namespace
