/*
 * Tests the particle video post at three depths: whole host renders compared pixel by pixel,
 * Execute driven by hand with a built RenderCall, and GatherParticleSources called on a node's
 * settings. A test adds a post, lists objects in it with state bits, then renders or gathers. In
 * the hand-driven tests the opening Execute fills the image stores, and the closing one on the
 * same struct copies and empties them unless an error is set. A second fixture adds two
 * simulations and installs its own engine factory for them.
 */
#include "krakatoa/c4d_krakatoa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene_queries.h"
#include "core/scene.h"

#include "host/description.h"
#include "host/in_exclude_data.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "host/messages.h"
#include "host/particles.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/outside_particles.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/stand_in_nodes.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "ptl_paths.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

class KrakatoaVideoPost : public ::testing::Test {
 protected:
  // Both node types are registered before the document is made and before a post is allocated by
  // id. The light stands behind the camera, so it shines on what the camera sees.
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_KRAKATOA_VIDEOPOST, hostimpl::NodeKind::VideoPost, C4D_Krakatoa::Alloc));
    f = std::make_unique<hostkit::DocFixture>();
    // A camera at the origin looking along +z, focal length one image width.
    f->Add(Ocamera, "camera");
    f->Add(Olight, "light")->SetMg(MatrixMove(Vector(0, 0, -100)));
  }
  BaseVideoPost* AddPost() {
    BaseVideoPost* vp = BaseVideoPost::Alloc(ID_KRAKATOA_VIDEOPOST);
    f->doc()->GetActiveRenderData()->InsertVideoPost(vp);
    return vp;
  }
  // A linear spline of the given world points.
  BaseObject* Points(const std::vector<Vector>& points) {
    auto* spline = static_cast<SplineObject*>(f->Add(Ospline, "points"));
    spline->ResizeObject(LONG(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i) spline->GetPointW()[i] = points[i];
    return spline;
  }
  // The flags are the state bits that choose the entry's particle type. A failed ASSERT_TRUE
  // leaves only this helper, not the calling test.
  static void List(BaseVideoPost* vp, BaseObject* op, LONG flags) {
    auto* list = static_cast<InExcludeData*>(
        vp->GetDataInstance()->GetCustomDataType(KRAKATOA_SOURCES, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_TRUE(list);
    list->InsertObject(op, flags);
  }
  // Renders the document through the host and returns the pixels row by row, so (x, y) lies at y *
  // w + x. The result is checked with EXPECT because ASSERT needs a function that returns void.
  std::vector<Vector> Pixels(LONG w, LONG h) {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, w);
    rdata.SetLong(RDATA_YRES, h);
    std::vector<Vector> px;
    EXPECT_EQ(hostimpl::RenderPixels(f->doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px), RENDERRESULT_OK);
    return px;
  }
  static C4D_Krakatoa* DataOf(BaseVideoPost* vp) { return dynamic_cast<C4D_Krakatoa*>(vp->GetNodeData()); }

  std::unique_ptr<hostkit::DocFixture> f;
};

TEST_F(KrakatoaVideoPost, ParticlesShowWhereTheCameraSeesThemAndNothingElseChanges) {
  // A wall behind, so that the plain render is not black everywhere.
  BaseObject* wall = f->Add(Oplane, "wall");
  // The plane's axes x, y, z become x, -z, y, which stands the flat plane upright with its y side
  // towards the camera.
  wall->SetMg(Matrix(Vector(0, 0, 400), Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)));
  // Two points at the centres of pixels (2, 1) and (5, 6) of an 8 x 8 image, 100 in front.
  const LONG w = 8;
  // Undoes the camera's projection at depth 100. For (2, 1), x = (2.5 - 4) * 12.5 = -18.75 and y =
  // -(1.5 - 4) * 12.5 = 31.25; projected again, -18.75 / 100 * 8 + 4 = 2.5 is the middle of column
  // 2. Rows count downwards, hence the minus in y.
  auto at = [&](LONG x, LONG y) { return Vector((x + 0.5 - w * 0.5) * 100.0 / w, -(y + 0.5 - w * 0.5) * 100.0 / w, 100.0); };
  BaseObject* points = Points({at(2, 1), at(5, 6)});
  const std::vector<Vector> plain = Pixels(w, w);
  BaseVideoPost* vp = AddPost();
  List(vp, points, 2);
  const std::vector<Vector> posted = Pixels(w, w);
  ASSERT_EQ(posted.size(), plain.size());
  for (LONG y = 0; y < w; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Vector& p = plain[std::size_t(y * w + x)];
      const Vector& q = posted[std::size_t(y * w + x)];
      const bool particle = (x == 2 && y == 1) || (x == 5 && y == 6);
      if (particle)
        EXPECT_GT((q - p).GetLength(), 0.01) << x << ", " << y;
      else
        EXPECT_NEAR((q - p).GetLength(), 0.0, 1e-6) << x << ", " << y;
    }
}

// Without sources the post must leave the host's picture as it was, but with KRAKATOA_REPLACE on
// the same empty list gives black, wall included. The reference image has to be taken before the
// post is added.
TEST_F(KrakatoaVideoPost, AnEmptyListSkipsTheHostRenderOnlyWhenReplacing) {
  f->Add(Oplane, "wall")->SetMg(Matrix(Vector(0, 0, 400), Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)));
  const std::vector<Vector> plain = Pixels(4, 4);
  BaseVideoPost* vp = AddPost();
  const std::vector<Vector> kept = Pixels(4, 4);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR((kept[i] - plain[i]).GetLength(), 0.0, 1e-6) << i;
  vp->GetDataInstance()->SetBool(KRAKATOA_REPLACE, TRUE);
  for (const Vector& c : Pixels(4, 4)) EXPECT_EQ(c, Vector());
}

TEST_F(KrakatoaVideoPost, ReplacingWritesTheParticleImageOverTheHostBuffer) {
  f->Add(Oplane, "wall")->SetMg(Matrix(Vector(0, 0, 400), Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)));
  // On 4 x 4 pixels, 0.01 / 100 * 4 + 2 = 2.0004 falls in column 2 and 2 - 0.0004 = 1.9996 in row
  // 1. The offset keeps the point off the corner shared by the four middle pixels.
  BaseObject* points = Points({Vector(0.01, 0.01, 100.0)});  // pixel (2, 1) of 4 x 4... near the centre
  BaseVideoPost* vp = AddPost();
  List(vp, points, 2);
  vp->GetDataInstance()->SetBool(KRAKATOA_REPLACE, TRUE);
  const std::vector<Vector> px = Pixels(4, 4);
  int lit = 0;
  for (const Vector& c : px) lit += c != Vector();
  EXPECT_EQ(lit, 1);  // the wall is gone, the particle stays
}

// The extra images are rendered and copied only when the render keeps extra buffers.
TEST_F(KrakatoaVideoPost, ExtraOutputsNeedTheRendersExtraBuffers) {
  BaseObject* points = Points({Vector(0.0, 0.0, 100.0)});
  BaseVideoPost* vp = AddPost();
  List(vp, points, 2);
  vp->GetDataInstance()->SetBool(1030, TRUE);  // normals
  C4D_Krakatoa* data = DataOf(vp);
  // Both rounds share one post and renderer, so the stores must be empty again when a round ends:
  // a pixel still stored would keep its old value in the next.
  for (LONG flags : {0, VIDEOPOSTFLAG_EXTRABUFFERS}) {
    RenderCall render(4, 4);
    RayCamera camera;
    camera.xres = camera.yres = 4;
    camera.centerX = camera.centerY = 2.0;
    VolumeData vd;
    hostimpl::SetRayCamera(&vd, &camera);
    render.SetVolumeData(&vd);
    data->AllocateBuffers(vp, &render, f->doc());
    VideoPostStruct vps;
    vps.vp = VIDEOPOSTCALL_RENDER;
    vps.open = TRUE;
    vps.render = &render;
    vps.doc = f->doc();
    vps.flags = flags;
    EXPECT_EQ(data->Execute(vp, &vps), RENDERRESULT_OK);
    EXPECT_EQ(data->GetRenderer().GetStore(kKrakatoaNormal).Empty(), flags == 0) << flags;
    VPBuffer* normals = render.GetBuffer(VPBUFFER_POSTEFFECT, 0);
    ASSERT_TRUE(normals);
    // No component of a unit normal reaches 9, so a 9 left after the closing means the copy did
    // not touch that value.
    for (float& v : normals->Pixels()) v = 9.0f;
    vps.open = FALSE;
    EXPECT_EQ(data->Execute(vp, &vps), RENDERRESULT_OK);
    // Three channels are replaced: every pixel is written when the copy happens.
    for (float v : normals->Pixels()) EXPECT_EQ(v == 9.0f, flags == 0) << flags;
    EXPECT_TRUE(data->GetRenderer().GetStore(kKrakatoaColor).Empty());  // reset after the copy
  }
}

// A closing with an error set answers OK but leaves the host's buffer and the image stores alone.
// The stores are emptied later, when the frame sequence closes.
TEST_F(KrakatoaVideoPost, AbortedRendersAreNotCopiedAndKeepTheirImagesUntilTheSequenceEnds) {
  BaseObject* points = Points({Vector(0.0, 0.0, 100.0)});
  BaseVideoPost* vp = AddPost();
  List(vp, points, 2);
  C4D_Krakatoa* data = DataOf(vp);
  RenderCall render(4, 4);
  RayCamera camera;
  camera.xres = camera.yres = 4;
  camera.centerX = camera.centerY = 2.0;
  VolumeData vd;
  hostimpl::SetRayCamera(&vd, &camera);
  render.SetVolumeData(&vd);
  VideoPostStruct vps;
  vps.vp = VIDEOPOSTCALL_RENDER;
  vps.open = TRUE;
  vps.render = &render;
  vps.doc = f->doc();
  data->Execute(vp, &vps);
  ASSERT_FALSE(data->GetRenderer().GetStore(kKrakatoaColor).Empty());
  vps.open = FALSE;
  vps.error = RENDERRESULT_USERBREAK;
  EXPECT_EQ(data->Execute(vp, &vps), RENDERRESULT_OK);
  for (float v : render.GetBuffer(VPBUFFER_RGBA, 0)->Pixels()) EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(data->GetRenderer().GetStore(kKrakatoaColor).Empty());
  // open is still FALSE from the closing above, which makes this the end of the sequence.
  vps.vp = VIDEOPOSTCALL_FRAMESEQUENCE;
  data->Execute(vp, &vps);
  EXPECT_TRUE(data->GetRenderer().GetStore(kKrakatoaColor).Empty());
}

TEST_F(KrakatoaVideoPost, SwatchFlagsAndAnswers) {
  BaseVideoPost* vp = AddPost();
  C4D_Krakatoa* data = DataOf(vp);
  BaseObject* a = f->Add(Onull, "a");
  List(vp, a, 2 | 1);  // two bits: one is kept
  DescriptionValidate update;
  // After this message the swatch must hold the grey of the default settings, and the entry's
  // state 3 must be cut down to one bit. Which of the two bits survives is left open.
  vp->Message(MSG_DESCRIPTION_VALIDATE, &update);
  const Vector swatch = vp->GetDataInstance()->GetVector(KRAKATOA_RESULT_COLOR);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(swatch[k], 0.18512, 1e-5);
  ASSERT_EQ(data->GetEntryFlags().size(), 1u);
  const LONG kept = data->GetEntryFlags()[0];
  EXPECT_TRUE(kept == 1 || kept == 2) << kept;
  EXPECT_EQ(data->GetRenderInfo(vp), 192);
  for (LONG id : {0, 1, 5, 7, 1023}) EXPECT_TRUE(data->RenderEngineCheck(vp, id)) << id;
  EXPECT_FALSE(data->RenderEngineCheck(vp, 6));
  // Settings edits mark the preview stale and count; the preview button resets the count.
  LONG flags = 0;
  data->SetDParameter(vp, DescID(1010), GeData(Vector(0.5)), flags);
  data->SetDParameter(vp, DescID(1072), GeData(LONG(0)), flags);
  EXPECT_EQ(data->GetDirtyCounter(), 2);
  EXPECT_TRUE(data->IsPreviewStale());
  // A copy carries the entry flags, the counter and the stale flag.
  BaseList2D* clone = vp->GetClone(0, nullptr);
  ASSERT_TRUE(clone);
  auto* copied = dynamic_cast<C4D_Krakatoa*>(clone->GetNodeData());
  ASSERT_TRUE(copied);
  // These values live in members of the node data, not in its container, so a clone has them only
  // if CopyTo carries them.
  EXPECT_EQ(copied->GetEntryFlags(), data->GetEntryFlags());
  EXPECT_EQ(copied->GetDirtyCounter(), 2);
  EXPECT_TRUE(copied->IsPreviewStale());
  auto* node = static_cast<BaseVideoPost*>(clone);
  BaseVideoPost::Free(node);
  data->SetDParameter(vp, DescID(KRAKATOA_PREVIEW), GeData(LONG(0)), flags);
  EXPECT_EQ(data->GetDirtyCounter(), 0);
}

TEST_F(KrakatoaVideoPost, TheDescriptionShowsWhatTheSettingsUse) {
  GeResource res;
  const std::filesystem::path root = std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
  ASSERT_TRUE(res.Init(Filename(root.string().c_str())));
  ASSERT_TRUE(RegisterDescription(ID_KRAKATOA_VIDEOPOST, "tl_c4d_krakatoa", &res)) << hostimpl::ResourceErrors().back();
  for (LONG type : {1300037, 1300038})
    ASSERT_TRUE(hostkit::RegisterTestType(type, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>));
  BaseObject* scalar = f->Add(1300037, "scalar");
  BaseObject* vector = f->Add(1300038, "vector");
  BaseVideoPost* vp = AddPost();
  BaseContainer& bc = *vp->GetDataInstance();
  // Builds a new description on every call, so it shows the settings as they stand at that moment.
  // An id the description lacks fails the test and counts as not hidden.
  auto hidden = [&](LONG id) {
    Description d;
    LONG flags = 0;
    EXPECT_TRUE(DataOf(vp)->GetDDescription(vp, &d, flags));
    const BaseContainer* e = d.GetParameterI(DescID(id));
    EXPECT_TRUE(e) << id;
    return e && e->GetBool(DESC_HIDE);
  };
  // A row's bools are the expected DESC_HIDE values, so true means hidden. In the first row mode 0
  // hides the colour link and the gradient, shader 1 shows 1022 and hides 1025, and method 0 shows
  // 1007 and hides 1054.
  const struct {
    LONG colourMode;
    BaseObject* colourLink;
    LONG shader, method;
    bool link, gradient, eccentricity, phong, drawFilter, voxel;
  } cases[] = {
      {0, scalar, 1, 0, true, true, false, true, false, true},
      {2, scalar, 2, 0, false, false, false, true, false, true},
      {2, vector, 3, 1, false, true, true, false, true, false},  // a vector link has no gradient
      {2, nullptr, 4, 0, false, true, true, true, false, true},  // shader 4: neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colourMode * 100 + c.shader * 10 + c.method);
    bc.SetLong(KRAKATOA_COLOR_MODE, c.colourMode);
    // The rows share one post, so a null link has to be written too: it clears the vector link of
    // the row before.
    hostkit::SetLinkParam(vp, 1009, c.colourLink);
    bc.SetLong(1020, c.shader);
    bc.SetLong(1053, c.method);
    EXPECT_EQ(hidden(1009), c.link);
    for (LONG id : {1011, 1012, 1013}) EXPECT_EQ(hidden(id), c.gradient) << id;
    EXPECT_EQ(hidden(1022), c.eccentricity);
    EXPECT_EQ(hidden(1025), c.phong);
    EXPECT_EQ(hidden(1007), c.drawFilter);
    EXPECT_EQ(hidden(1054), c.voxel);
  }
  // Emission: no link hides the normaliser; a scalar link shows the gradient.
  EXPECT_TRUE(hidden(1040));
  EXPECT_TRUE(hidden(1038));
  hostkit::SetLinkParam(vp, 1017, scalar);
  EXPECT_FALSE(hidden(1040));
  EXPECT_FALSE(hidden(1038));
}

// The type numbers are not the bits: bit 2 gives type 2, bit 1 type 0, bit 4 type 1, and 8 alone
// type 3. The combined rows check precedence: 4 | 1 = 5 gives 0 because bit 1 wins, and 2 | 8 = 10
// gives 2.
TEST(KrakatoaSources, ParticleTypeOfFlags) {
  const struct {
    LONG flags, type;
  } cases[] = {{8, 3}, {2 | 1, 2}, {1, 0}, {4, 1}, {4 | 1, 0}, {2 | 8, 2}};
  for (const auto& c : cases) EXPECT_EQ(ParticleTypeOfFlags(c.flags), c.type) << c.flags;
}

// A smooth spline renders the points of its line, as the host makes it, not its control points.
TEST_F(KrakatoaVideoPost, ASmoothSplineRendersItsLinePoints) {
  BaseVideoPost* vp = AddPost();
  auto* spline = static_cast<SplineObject*>(Points({Vector(0, 0, 0), Vector(10, 20, 0), Vector(30, 0, 5)}));
  ASSERT_TRUE(spline->SetParameter(DescID(SPLINEOBJECT_TYPE), GeData(LONG(SPLINETYPE_SMOOTH)), 0));
  // The shift tells world points from local ones: a line point at z = 2 must come out at z = 102.
  spline->SetMg(MatrixMove(Vector(0, 0, 100)));
  List(vp, spline, 2);
  LineObject* line = spline->GetLineObject(f->doc(), 1.0, nullptr);
  ASSERT_NE(line, nullptr);
  ASSERT_GT(line->GetPointCount(), 3);
  std::vector<Vec3D<double>> expected;
  for (LONG k = 0; k < line->GetPointCount(); ++k) {
    const Vector p = spline->GetMg() * line->GetPointR()[k];
    expected.push_back(Vec3D<double>{p.x, p.y, p.z});
  }
  BaseObject* free = line;
  BaseObject::Free(free);
  ParticleGroup temporary(nullptr, nullptr);
  KrakatoaSources found;
  DataOf(vp)->GatherParticleSources(*vp->GetDataInstance(), f->doc(), nullptr, nullptr, 30, temporary, found);
  const ParticleFactory* factory = temporary.GetFactoryConst(2);
  ASSERT_NE(factory, nullptr);
  ASSERT_EQ(factory->GetLiveCount(0), std::int32_t(expected.size()));
  // Compared exactly and by index: the copies keep the line's order and take the same matrix
  // product as expected. Spline points carry no velocity.
  for (std::int32_t i = 0; i < factory->GetLiveCount(0); ++i) {
    EXPECT_EQ(factory->GetParticle(i)->GetPosition(), expected[std::size_t(i)]) << i;
    EXPECT_EQ(factory->GetParticle(i)->GetVelocity(), (Vec3D<double>{0, 0, 0})) << i;
  }
}

// One list mixes a spline, a cube with a render object, an emitter without particles and a null
// object. The copies must stand in list order, one point and then two vertices, and the last two
// sources add nothing.
TEST_F(KrakatoaVideoPost, SourcesCopyPointsInWorldSpaceVerticesAsStoredAndLiveHostParticles) {
  BaseVideoPost* vp = AddPost();
  BaseObject* spline = Points({Vector(1, 2, 3)});
  spline->SetMg(MatrixMove(Vector(10, 0, 0)));
  BaseObject* cube = f->Add(Ocube, "cube");
  BaseObject* emitter = f->Add(Oparticle, "emitter");
  BaseObject* empty = f->Add(Onull, "nothing");
  // The cube's render object: its vertices as the renderer keeps them, moving by (0, 0, 7).
  const Vector vertices[2] = {Vector(-5, 0, 0), Vector(5, 0, 0)};
  const CPolygon poly(0, 1, 1);
  std::vector<RayObject> objects(1);
  // The link ties this render object to the listed cube. Vertices and polygon are held by address,
  // so they must live until the gathering is done.
  objects[0].link = cube;
  objects[0].pcnt = 2;
  objects[0].padr = vertices;
  objects[0].vcnt = 1;
  objects[0].vadr = &poly;
  objects[0].m3 = MatrixMove(Vector(0, 0, 7));
  VolumeData vd;
  hostimpl::SetRayObjects(&vd, &objects);
  for (BaseObject* o : {spline, cube, emitter, empty}) List(vp, o, 2);
  // Belongs to the caller and must outlive found, which stores its address when something was
  // copied.
  ParticleGroup temporary(nullptr, nullptr);
  KrakatoaSources found;
  DataOf(vp)->GatherParticleSources(*vp->GetDataInstance(), f->doc(), &vd, nullptr, 30, temporary, found);
  ASSERT_EQ(found.groups.size(), 1u);
  EXPECT_EQ(found.groups[0], &temporary);
  EXPECT_EQ(found.types[0], 2);
  EXPECT_EQ(found.voxelCandidate, 0.0);
  const ParticleFactory* factory = temporary.GetFactoryConst(2);
  ASSERT_EQ(factory->GetLiveCount(0), 3);  // the emitter has not run: no particles
  std::vector<Vec3D<double>> positions, velocities;
  for (std::int32_t i = 0; i < 3; ++i) {
    const TolumParticle* p = factory->GetParticle(i);
    ASSERT_TRUE(p);
    positions.push_back(p->GetPosition());
    velocities.push_back(p->GetVelocity());
  }
  // The spline's point goes through its matrix, 1 + 10 = 11, while the cube's vertices arrive as
  // stored. The 7 of m3 is not added to their z; it appears as velocity only, unscaled by the 30
  // passed as fps.
  EXPECT_EQ(positions[0], (Vec3D<double>{11, 2, 3}));
  EXPECT_EQ(positions[1], (Vec3D<double>{-5, 0, 0}));
  EXPECT_EQ(positions[2], (Vec3D<double>{5, 0, 0}));
  EXPECT_EQ(velocities[0], (Vec3D<double>{0, 0, 0}));
  EXPECT_EQ(velocities[2], (Vec3D<double>{0, 0, 7}));

  // The outside library's particles, with its velocity.
  hostkit::OutsideParticleFake fake;
  BaseObject* outside = hostkit::OutsideParticleFake::AllocObject();
  f->doc()->InsertObject(outside, nullptr, nullptr);
  fake.Add(outside, {.position = Vector(1, 2, 3), .velocity = Vector(0, 4, 0)});
  BaseVideoPost* third = AddPost();
  List(third, outside, 2);
  ParticleGroup outsideGroup(nullptr, nullptr);
  KrakatoaSources fromOutside;
  DataOf(third)->GatherParticleSources(*third->GetDataInstance(), f->doc(), &vd, nullptr, 30, outsideGroup, fromOutside);
  ASSERT_EQ(fromOutside.groups.size(), 1u);
  ASSERT_EQ(outsideGroup.GetFactoryConst(2)->GetLiveCount(0), 1);
  EXPECT_EQ(outsideGroup.GetFactoryConst(2)->GetParticle(0)->GetPosition(), (Vec3D<double>{1, 2, 3}));
  EXPECT_EQ(outsideGroup.GetFactoryConst(2)->GetParticle(0)->GetVelocity(), (Vec3D<double>{0, 4, 0}));

  // Nothing copied: no temporary group.
  KrakatoaSources none;
  ParticleGroup unused(nullptr, nullptr);
  BaseVideoPost* other = AddPost();
  List(other, empty, 2);
  DataOf(other)->GatherParticleSources(*other->GetDataInstance(), f->doc(), &vd, nullptr, 30, unused, none);
  EXPECT_TRUE(none.groups.empty());
}

// Two simulations with a particle group each, of cell sizes 1 and 0.5, and a particle group node
// outside any simulation; no frame runs.
class KrakatoaSimulationSources : public KrakatoaVideoPost {
 protected:
  static void SetUpTestSuite() {
    types = std::make_unique<hostkit::NodeTypeScope>(std::vector<LONG>{kSceneRootType, kGroupNode});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Server_Object>, OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kGroupNode, hostimpl::NodeKind::Object, stand_in::Make<kGroupNode>));
  }
  static void TearDownTestSuite() { types.reset(); }
  // The factory is installed before the document exists, so the engine objects come from factory_.
  // The nodes must be in place before the step, and the hook's scenes are looked through only
  // after it.
  void SetUp() override {
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    KrakatoaVideoPost::SetUp();
    a = Simulation("a", 1.0);
    b = Simulation("b", 0.5);
    lone = f->Add(kGroupNode, "lone");
    ASSERT_TRUE(f->Step());
    hook = dynamic_cast<TolumHook*>(f->doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK)->GetNodeData());
    ASSERT_NE(hook, nullptr);
  }
  // The document goes while factory_ is still installed. Left to the destructors, f would outlive
  // factory_, because members of a derived class are destroyed before those of its base.
  void TearDown() override {
    f.reset();
    InstallEngineFactory(previous_);
  }
  BaseObject* Simulation(const char* name, double cell) {
    BaseObject* root = f->Add(kSceneRootType, name);
    hostkit::SetParam(root, kRootDomainSize, GeData(8.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(cell));
    return f->Add(kGroupNode, name, root);
  }
  // Null for a node that no scene holds, as for lone, and for an engine object of another class.
  ParticleGroup* EngineOf(BaseObject* node) const {
    return dynamic_cast<ParticleGroup*>(scene_walk::FindParticleGroup(hook->GetScenes(), node));
  }
  // Read from the engine's domain rather than from the node's setting, so the expected values
  // follow what the engine uses. The group must have a scene.
  static double CellOf(const ParticleGroup* g) { return g->GetScene()->GetDomain().cellSize; }

  static constexpr LONG kGroupNode = 1300036;
  static inline const EngineClassRow kRows[] = {{kGroupNode, MakeEngineObject<ParticleGroup>}};
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  BaseObject *a = nullptr, *b = nullptr, *lone = nullptr;
  TolumHook* hook = nullptr;
};

TEST_F(KrakatoaSimulationSources, EntriesGiveTheirGroupsTypesAndTheLaterCellSize) {
  ParticleGroup* ga = EngineOf(a);
  ParticleGroup* gb = EngineOf(b);
  ASSERT_NE(ga, nullptr);
  ASSERT_NE(gb, nullptr);
  ASSERT_EQ(EngineOf(lone), nullptr);
  // With equal cell sizes the cases below could not tell the later group from the earlier.
  ASSERT_NE(CellOf(ga), CellOf(gb));
  struct Entry {
    BaseObject* op;
    LONG flags;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<ParticleGroup*> groups;
    std::vector<LONG> types;
    double voxel;
  };
  // A state of 0 adds no group but still sets the candidate. An entry without an engine group adds
  // nothing and keeps an earlier candidate: b followed by lone leaves b's cell size.
  const Case cases[] = {
      {"8 alone", {{a, 8}}, {ga}, {3}, CellOf(ga)},
      {"2 beats 1", {{a, 3}}, {ga}, {2}, CellOf(ga)},
      {"1 beats 4", {{a, 5}}, {ga}, {0}, CellOf(ga)},
      {"4", {{a, 4}}, {ga}, {1}, CellOf(ga)},
      {"no flags: cell size only", {{a, 0}}, {}, {}, CellOf(ga)},
      {"two groups: the later", {{a, 2}, {b, 8}}, {ga, gb}, {2, 3}, CellOf(gb)},
      {"two groups: the later, reversed", {{b, 2}, {a, 2}}, {gb, ga}, {2, 2}, CellOf(ga)},
      {"not found falls through", {{lone, 2}}, {}, {}, 0.0},
      {"not found keeps the candidate", {{b, 1}, {lone, 2}}, {gb}, {0}, CellOf(gb)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BaseVideoPost* vp = AddPost();
    for (const Entry& e : c.entries) List(vp, e.op, e.flags);
    ParticleGroup temporary(nullptr, nullptr);
    KrakatoaSources found;
    DataOf(vp)->GatherParticleSources(*vp->GetDataInstance(), f->doc(), nullptr, hook, 30, temporary, found);
    EXPECT_EQ(found.groups, c.groups);
    EXPECT_EQ(found.types, c.types);
    EXPECT_EQ(found.voxelCandidate, c.voxel);
    // Simulation groups are listed by address, so none of their particles may be copied.
    EXPECT_EQ(temporary.GetFactoryConst(2)->GetLiveCount(0), 0);
  }
}

TEST_F(KrakatoaSimulationSources, TheVoxelSizeFollowsTheLastGroupOnlyWhenOneWasFound) {
  struct Case {
    const char* what;
    BaseObject* source;
    Bool fromGroups;
    double voxel;
  };
  BaseObject* points = Points({Vector(0, 0, 100)});
  const Case cases[] = {
      {"no simulation group keeps 1054", points, TRUE, 3.5},
      {"a group's cell size", b, TRUE, CellOf(EngineOf(b))},
      {"switched off keeps 1054", b, FALSE, 3.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BaseVideoPost* vp = AddPost();
    List(vp, c.source, 2);
    BaseContainer& bc = *vp->GetDataInstance();
    // 3.5 differs from both simulations' cell sizes, so the result shows which setting won. A
    // spline leaves the candidate at 0, and 1054 must then hold even with 1055 on.
    bc.SetReal(1054, 3.5);
    bc.SetBool(1055, c.fromGroups);
    ParticleGroup temporary(nullptr, nullptr);
    KrakatoaSources found;
    DataOf(vp)->GatherParticleSources(bc, f->doc(), nullptr, hook, 30, temporary, found);
    EXPECT_EQ(ChosenVoxelSize(bc, found.voxelCandidate), c.voxel);
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
