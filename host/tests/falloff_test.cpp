// The falloff library's shapes, its parameters and drawing, and the document's cameras.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/description.h"
#include "host/falloff.h"
#include "host/messages.h"
#include "host/plugin_registration.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/hostkit.h"
#include "host/render.h"

namespace {

// The object sits at x 10 and is scaled by 2, so sample points given in world space are halved on
// their way into its frame. World (60, 0, 0) is local (25, 0, 0), and with radius 50 the weight is
// 1 - 25 / 50 = 0.5.
TEST(Falloff, InfiniteIsOneEverywhereASphereFadesToItsScaledRadius) {
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "falloff");
  op->SetMg(MatrixMove(Vector(10, 0, 0)) * MatrixScale(Vector(2, 2, 2)));
  FalloffService* falloff = FalloffService::Alloc();
  ASSERT_TRUE(falloff);
  ASSERT_TRUE(falloff->InitFalloff(op->GetDataInstance(), f.doc(), op));
  // The fallback of -1 is returned when the key is absent, so this also shows that InitFalloff
  // stored a shape in the object's own container.
  EXPECT_EQ(op->GetDataInstance()->GetLong(FALLOFF_SHAPE, -1), FALLOFF_SHAPE_INFINITE);
  EXPECT_EQ(op->GetDataInstance()->GetReal(FALLOFF_RADIUS), 100.0);
  EXPECT_FALSE(falloff->InitFalloff(nullptr, f.doc(), op));

  struct Case {
    LONG shape;
    Real radius;
    Vector p;
    Real expected;
  };
  const Real inf = INFINITY;
  // Each row rewrites shape and radius on the same object, so Sample has to read the current
  // parameters and not those present at InitFalloff. A point that is not finite weighs 0 even for
  // the infinite shape, and a radius of 0 or less gives 0 even at the sphere's centre, which is
  // world (10, 0, 0).
  for (const Case& c : {Case{FALLOFF_SHAPE_INFINITE, 100, Vector(1e9, -3, 7), 1.0},
                        Case{FALLOFF_SHAPE_INFINITE, 100, Vector(inf, 0, 0), 0.0},
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(10, 0, 0), 1.0},
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(60, 0, 0), 0.5},   // 50 world = 25 local
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(10, -75, 0), 0.25},
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(110, 0, 0), 0.0},  // on the radius
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(500, 0, 0), 0.0},
                        Case{FALLOFF_SHAPE_SPHERE, 0, Vector(10, 0, 0), 0.0},
                        Case{FALLOFF_SHAPE_SPHERE, -5, Vector(10, 0, 0), 0.0},
                        Case{FALLOFF_SHAPE_SPHERE, 50, Vector(NAN, 0, 0), 0.0}}) {
    hostkit::SetParam(op, FALLOFF_SHAPE, GeData(c.shape));
    hostkit::SetParam(op, FALLOFF_RADIUS, GeData(c.radius));
    EXPECT_NEAR(falloff->Sample(op, c.p), c.expected, 1e-15)
        << "shape " << c.shape << " radius " << c.radius << " at " << c.p.x << ", " << c.p.y;
  }
  EXPECT_EQ(falloff->Sample(nullptr, Vector()), 0.0);

  // Stored values stay when the falloff starts again on the object.
  ASSERT_TRUE(falloff->InitFalloff(op->GetDataInstance(), f.doc(), op));
  // The last table row left radius 50. The second InitFalloff would turn it into the default 100
  // if it wrote defaults over stored values.
  EXPECT_EQ(op->GetDataInstance()->GetReal(FALLOFF_RADIUS), 50.0);
  FalloffService::Free(falloff);
  // Free takes the caller's pointer by reference and leaves it null.
  EXPECT_EQ(falloff, nullptr);
}

// The library adds its shape and radius entries to a Description, and its drawing depends on both
// shape and pass. Only the sphere in the object pass leaves records.
TEST(Falloff, ItsParametersJoinTheDescriptionAndASphereDrawsThreeCircles) {
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "falloff");
  FalloffService* falloff = FalloffService::Alloc();
  falloff->InitFalloff(op->GetDataInstance(), f.doc(), op);
  Description d;
  ASSERT_TRUE(falloff->AddFalloffToDescription(&d, op->GetDataInstance()));
  const BaseContainer* shape = d.GetParameterI(DescID(FALLOFF_SHAPE));
  ASSERT_TRUE(shape);
  // The shape entry carries its choices in a nested container keyed by shape id, which is why the
  // sphere's id looks up its label.
  const BaseContainer* cycle = shape->GetContainerInstance(DESC_CYCLE);
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->GetString(FALLOFF_SHAPE_SPHERE).Std(), "Spherical");
  EXPECT_TRUE(d.GetParameterI(DescID(FALLOFF_RADIUS)));
  EXPECT_FALSE(falloff->AddFalloffToDescription(nullptr, nullptr));

  BaseDraw bd;
  EXPECT_EQ(falloff->Draw(&bd, nullptr, DRAWPASS_OBJECT, op), DRAWRESULT_SKIP) << "infinite draws nothing";
  hostkit::SetParam(op, FALLOFF_SHAPE, GeData(LONG(FALLOFF_SHAPE_SPHERE)));
  EXPECT_EQ(falloff->Draw(&bd, nullptr, DRAWPASS_OBJECT + 1, op), DRAWRESULT_SKIP);
  // The two skipped calls must leave no record behind, so the three counted below come from the
  // one accepted call.
  EXPECT_EQ(hostimpl::DrawRecords(bd).size(), 0u);
  EXPECT_EQ(falloff->Draw(&bd, nullptr, DRAWPASS_OBJECT, op), DRAWRESULT_OK);
  EXPECT_EQ(hostimpl::DrawRecords(bd).size(), 3u);
  FalloffService::Free(falloff);
}

// A falloff plug-in that weighs by x in its record's frame times a gain, binds when its bind
// switch is on, and writes a result that is not finite off the x axis.
class ProbeFalloff : public FalloffData {
 public:
  enum : LONG { kId = 1399960, kBind = 7001, kGain = 7002 };
  Bool Init(BaseContainer* bc) override {
    if (!bc) return FALSE;
    // These defaults are merged into an object's container key by key. The test stores its own
    // gain beforehand but no bind switch, so it sees one default arrive and the other give way.
    bc->SetBool(kBind, TRUE);
    bc->SetReal(kGain, 0.5);
    return TRUE;
  }
  // This runs from PrepareSampling. It keeps the object's matrix for the test to compare and
  // caches the gain for Sample, and its return value decides whether the service counts as
  // prepared.
  Bool InitFalloff(BaseContainer* bc, FalloffDataData& data) override {
    presetMatrix = data.mat;
    gain_ = bc->GetReal(kGain);
    return bc->GetBool(kBind);
  }
  // The point arrives in the object's frame, not in world space. The raw result may leave 0 to 1
  // or be NaN, because the service clamps it and turns what is not finite into 0.
  void Sample(const Vector& p, const FalloffDataData&, Real* result) override {
    *result = p.y == 0.0 ? p.x * gain_ : NAN;
  }
  void FreeFalloff(FalloffDataData&) override { ++freed; }
  // The registered callback creates the instances and the test holds none of them, so what it
  // observes lives in statics. They outlast a single instance, hence the reset of the counter
  // before it is used.
  static inline Matrix presetMatrix;
  static inline int freed = 0;

 private:
  Real gain_ = 0.0;
};

TEST(Falloff, APlugInShapeSamplesThroughItsDataBetweenPreparationAndFree) {
  hostimpl::ReleasePlugins();
  // The cast makes the base pointer the lambda's return type; without it the lambda would return
  // ProbeFalloff*.
  ASSERT_TRUE(RegisterFalloffPlugin(ProbeFalloff::kId, "Probe", 0, [] { return static_cast<FalloffData*>(new ProbeFalloff()); },
                                    String()));
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "falloff");
  op->SetMg(MatrixMove(Vector(100, 0, 0)));
  // Shape and gain go in before InitFalloff, so the plug-in's default gain of 0.5 meets a value
  // that is already stored.
  hostkit::SetParam(op, FALLOFF_SHAPE, GeData(LONG(ProbeFalloff::kId)));
  hostkit::SetParam(op, ProbeFalloff::kGain, GeData(0.02));
  FalloffService* falloff = FalloffService::Alloc();
  ASSERT_TRUE(falloff->InitFalloff(op->GetDataInstance(), f.doc(), op));
  // The plug-in's defaults fill what the object lacks; its stored gain stays.
  EXPECT_TRUE(op->GetDataInstance()->GetBool(ProbeFalloff::kBind));
  EXPECT_EQ(op->GetDataInstance()->GetReal(ProbeFalloff::kGain), 0.02);
  EXPECT_EQ(falloff->Sample(op, Vector(125, 0, 0)), 0.0) << "not prepared";

  ProbeFalloff::freed = 0;
  // PrepareSampling and FreeSampling bracket the use of a plug-in shape. Outside that span Sample
  // answers 0, as the calls before and after show.
  ASSERT_TRUE(falloff->PrepareSampling(op));
  EXPECT_EQ(ProbeFalloff::presetMatrix, op->GetMg());
  const Real inf = std::numeric_limits<Real>::infinity();
  // The gain is 0.02 and the object stands at x 100. World x 125 becomes 25 * 0.02 = 0.5, x 50
  // becomes -1 and is raised to 0, and x 300 becomes 4 and is cut to 1.
  const struct {
    Vector p;
    Real expected;
  } cases[] = {
      {Vector(125, 0, 0), 0.5},  // in the object's frame x is 25
      {Vector(100, 0, 0), 0.0},
      {Vector(50, 0, 0), 0.0},   // -1, clamped
      {Vector(300, 0, 0), 1.0},  // 4, clamped
      {Vector(125, 5, 0), 0.0},  // not finite
      {Vector(inf, 0, 0), 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(falloff->Sample(op, c.p), c.expected) << c.p.x << " " << c.p.y;
  falloff->FreeSampling();
  EXPECT_EQ(ProbeFalloff::freed, 1);
  EXPECT_EQ(falloff->Sample(op, Vector(125, 0, 0)), 0.0) << "freed";

  // A plug-in that binds nothing samples 0 and has nothing to free.
  hostkit::SetParam(op, ProbeFalloff::kBind, GeData(FALSE));
  // The counter stays at 1 after this refusal, so FreeFalloff is called only for a preparation
  // that succeeded.
  EXPECT_FALSE(falloff->PrepareSampling(op));
  EXPECT_EQ(falloff->Sample(op, Vector(125, 0, 0)), 0.0);
  falloff->FreeSampling();
  EXPECT_EQ(ProbeFalloff::freed, 1);
  FalloffService::Free(falloff);

  // The kit prepares once for all its points; a shape no plug-in took stays infinite.
  hostkit::SetParam(op, ProbeFalloff::kBind, GeData(TRUE));
  EXPECT_EQ(hostkit::SampleFalloff(op, {Vector(125, 0, 0), Vector(300, 0, 0)}), (std::vector<Real>{0.5, 1.0}));
  hostkit::SetParam(op, FALLOFF_SHAPE, GeData(LONG(ProbeFalloff::kId + 1)));
  // No plug-in is registered under kId + 1, and the fallback is the infinite shape with weight 1.
  // A null object instead gives 0 for its point.
  EXPECT_EQ(hostkit::SampleFalloff(op, {Vector(125, 0, 0)}), std::vector<Real>{1.0});
  EXPECT_EQ(hostkit::SampleFalloff(nullptr, {Vector(125, 0, 0)}), std::vector<Real>{0.0});
  hostimpl::ReleasePlugins();
}

TEST(Cameras, TheRenderCameraIsTheFirstCameraObjectElseTheEditorCameraStandsAtTheView) {
  hostkit::DocFixture f;
  BaseDraw* bd = f.doc()->GetRenderBaseDraw();
  ASSERT_TRUE(bd);
  EXPECT_EQ(f.doc()->GetActiveBaseDraw(), bd);
  // With no camera object in the document there is no scene camera, while the editor camera exists
  // from the start.
  EXPECT_EQ(bd->GetSceneCamera(f.doc()), nullptr);
  BaseObject* editor = bd->GetEditorCamera();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->GetType(), Ocamera);
  EXPECT_EQ(editor->GetDocument(), nullptr) << "outside the document's tree";

  hostimpl::ViewCamera vc;
  vc.mg = MatrixMove(Vector(0, 0, -500));
  hostimpl::SetViewCamera(*bd, vc);
  // The editor camera is fetched again through the document, so the view's new matrix must have
  // reached the object that GetEditorCamera hands out.
  EXPECT_EQ(f.doc()->GetRenderBaseDraw()->GetEditorCamera()->GetMg(), vc.mg);

  BaseObject* parent = f.Add(Onull, "rig");
  BaseObject* cam = f.Add(Ocamera, "cam", parent);
  f.Add(Ocamera, "second");
  // The camera under "rig" comes before the top-level "second" because children are visited before
  // the next sibling. An explicit SetSceneCamera then overrides this search.
  EXPECT_EQ(bd->GetSceneCamera(f.doc()), cam) << "depth first";
  bd->SetSceneCamera(f.Find(String("second")));
  EXPECT_EQ(bd->GetSceneCamera(f.doc())->GetName().Std(), "second");
}

TEST(Messages, TheExternalForceRequestHandsItsCallbacksInTheThirdPointer) {
  ExternalForceRequest r;
  // The request is viewed as an array of pointers, so callbacks has to stay at index 2. A member
  // added or moved before it would break callers that fill it by position.
  void** raw = reinterpret_cast<void**>(&r);
  int record = 0;
  raw[2] = &record;
  EXPECT_EQ(r.callbacks, &record);
  EXPECT_EQ(LONG(MSG_PARTICLE_EXTERNALFORCE), 1018952);
}

}  // namespace
