// "VOP::Smoother" in a document with a scene root: its defaults, its source button and one frame
// smoothing a stand-in volume's grid. The engine rows are the test's own.
#include "surfacing/level_set_smoother_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "core/volume_access.h"
#include "host/popup_menu.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "surfacing/level_set_smoother.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kSourceNode = 1399521;
constexpr LONG kParamKind = 9521;  // 0 volume, 1 multi-volume, 2 surface reconstructor
// With cells of size 1 the grid spans 0 to 16 on each axis, and the middle lies at index 7.5.
constexpr std::int32_t kCells = 16;

// A grid source of the kind its node says, holding a rough sphere's distance (negative inside).
class RoughSphere : public iObject, public iVolumeAccess, public iObjectGridSource {
 public:
  RoughSphere(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // The destructor deletes grid_, so a copy would delete the same grid twice.
  RoughSphere(const RoughSphere&) = delete;
  ~RoughSphere() override {
    if (grid_) gDelete(grid_);
  }
  int GetCategory() const override { return kCategoryGeometry; }
  int GetTypeId() const override {
    return kind_ == 1 ? kTypeMultiVolume : (kind_ == 2 ? kTypeSurfaceReconstructor : kTypeVolumeBase);
  }
  // Kinds 0 and 1 report the same bit and differ only in their type id. Kind 2 leaves the volume
  // bit out, so it reaches the menu as a surface reconstructor and not through the mask test.
  void GetDataFlags(ULONG& mask) const override { mask |= kind_ == 2 ? 1u << kDataBitParticles : 1u << kDataBitVolume; }
  iBase* Clone() const override { return nullptr; }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    kind_ = handle_.GetLong(kParamKind, 0);
    // The grid is filled once. Later calls read the kind again but keep the cells, so values the
    // smoother wrote in place are not overwritten by fresh noise.
    if (grid_) return true;
    const double n = kCells;
    grid_ = EGrid<double, double>::Create(VecInt3D(kCells, kCells, kCells), Vec3D<double>(n, n, n), 1.0f, 60,
                                          Vec3D<double>());
    for (std::int32_t k = 0; k < kCells; ++k)
      for (std::int32_t j = 0; j < kCells; ++j)
        for (std::int32_t i = 0; i < kCells; ++i) {
          const double c = (kCells - 1) * 0.5;
          // The remainder runs from 0 to 10, so the noise stays within -0.3 and 0.3. At (2, 8, 8)
          // the sum is 350, the remainder 9 and the noise 0.24; with a distance of about 5.545
          // from the middle the cell holds about 0.785.
          const double noise = 0.3 * (((i * 7 + j * 13 + k * 29) % 11) / 5.0 - 1.0);
          grid_->At(i, j, k) = Length(Vec3D<double>(i - c, j - c, k - c)) - 5.0 + noise;
        }
    return true;
  }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    // Only widens the box it is given, so that it takes in 0 to 16 on each axis.
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], 0.0);
      max[a] = std::max(max[a], double(kCells));
    }
  }
  const EGrid<double, double>* GetDistanceGrid() const override { return grid_; }
  const Vec3D<double>& GetBoundsCenter() const override { return center_; }
  const iPortData& GetPorts() const override { return ports_; }
  // The same grid as GetDistanceGrid returns; this object keeps ownership through both interfaces.
  const EGrid<double, double>* GetOfferedGrid() const override { return grid_; }

 private:
  LONG kind_ = 0;
  Vec3D<double> center_;
  EGrid<double, double>* grid_ = nullptr;
  iPortData ports_;
};

const EngineClassRow kRows[] = {
    {kSourceNode, MakeEngineObject<RoughSphere>},
    {ID_TLLEVELSET_SMOOTHER, MakeEngineObject<LevelSetSmoother>},
};

// Builds a document with a scene root and one smoother under it, with this file's engine rows
// installed for the length of a test. Sources are added by each test, and their engine objects are
// looked up through the scene that holds the smoother.
class SmootherNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node types have to be registered before the nodes of those types are added further down.
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<TolumHook>));
    grid_ops::RegisterRootType();
    grid_ops::RegisterPlainNode(kSourceNode);
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLLEVELSET_SMOOTHER, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Levelset_Smoother_Object>, OBJECT_GENERATOR, TRUE));
    hostimpl::ClearPopups();
    // Remembered so that TearDown can put it back: factory_ dies with the fixture, and leaving it
    // installed would leave a dangling pointer behind.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    f.doc()->SetFps(30);
    root = f.Add(kSceneRootType, "root");
    // A scene cell of 1 matches the cell size RoughSphere gives its grid.
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
    smoother = f.Add(ID_TLLEVELSET_SMOOTHER, "smoother", root);
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    InstallEngineFactory(previous_);
  }
  BaseObject* AddSource(LONG kind, const char* name) {
    BaseObject* s = f.Add(kSourceNode, name, root);
    // Only sets the node's parameter; the engine object picks the kind up when it next reads its
    // parameters.
    hostkit::SetParam(s, kParamKind, GeData(kind));
    return s;
  }
  TolumScene* Scene() { return FindSceneOfObject(smoother, f.doc()); }
  // Call it after a step, with the smoother inside a scene: the scene pointer is used without a
  // null check. The wildcards leave the host node and the geometry category to decide the match.
  const EGrid<double, double>* GridOf(BaseObject* source) {
    return GetObjectGrid(Scene()->FindObject(source, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny));
  }

  // The kinds the source button offers to create are listed by type name; other suites of this
  // process register stand-ins under the same ids.
  hostkit::NodeTypeScope createdKinds_{1300034, 1028106, 1300032};
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  // Declared after factory_, so the document is destroyed while the factory still exists.
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* smoother = nullptr;
};

TEST_F(SmootherNode, InitWritesItsDefaultsThenTheNodeBase) {
  const BaseContainer* bc = smoother->GetDataInstance();
  // The fallback is the opposite of the expected value, so a default that was never written fails
  // too. The -1 fallbacks below serve the same purpose.
  EXPECT_EQ(bc->GetBool(TLLSSMOOTHER_KEPT_1000, TRUE), FALSE);
  const struct {
    LONG id;
    LONG value;
  } longs[] = {{TLLSSMOOTHER_LAPLACIAN_ITERATIONS, 15}, {TLLSSMOOTHER_BIHARMONIC_ITERATIONS, 250},
               {TLLSSMOOTHER_REDISTANCE_INTERVAL, 50}, {TLBASE_STAGE, 0}, {TLBASE_PRIORITY, 0}};
  for (const auto& l : longs) EXPECT_EQ(bc->GetLong(l.id, -1), l.value) << l.id;
  const struct {
    LONG id;
    double value;
  } reals[] = {{TLLSSMOOTHER_BIHARMONIC_STEP, 1.0},
               {TLLSSMOOTHER_SURFACE_POSITION, 0.5},
               {TLLSSMOOTHER_INNER_RADIUS, 0.86},
               {TLLSSMOOTHER_OUTER_FACTOR, 2.0}};
  for (const auto& r : reals) EXPECT_EQ(bc->GetReal(r.id, -1.0), r.value) << r.id;
  EXPECT_EQ(bc->GetLink(TLLSSMOOTHER_SOURCE, f.doc()), nullptr);
  // A bare instance is enough, since GetVirtualObjects uses neither its members nor its arguments.
  C4D_Levelset_Smoother_Object data;
  BaseObject* geometry = data.GetVirtualObjects(smoother, nullptr);
  auto* poly = dynamic_cast<PolygonObject*>(geometry);
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(poly->GetPointCount(), 0);
  EXPECT_EQ(poly->GetPolygonCount(), 0);
  BaseObject::Free(geometry);
}

// The menu lists volumes (the multi-volume too), then surface reconstructors, and offers to
// create a CSG, a volume or a reconstructor; outside a scene root nothing opens.
TEST_F(SmootherNode, TheSourceButtonOffersVolumesAndReconstructors) {
  // Added first on purpose: it must still be listed last, which shows that the order comes from
  // the two collecting passes and not from the object tree.
  AddSource(2, "reconstructor");
  AddSource(0, "volume");
  AddSource(1, "multi");
  // The collector walks the scene's engine containers, so a frame is run before the button is
  // pressed.
  ASSERT_TRUE(f.Step());
  // The answer to the popup is queued before the message that opens it.
  hostimpl::PushPopupId(0);
  DescriptionCommand cmd;
  cmd.id = DescID(TLLSSMOOTHER_SOURCE_LINK);
  smoother->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  ASSERT_EQ(hostimpl::PopupLog().size(), 1u);
  // Candidates at the top (with their type's icon), the kinds to create in the sub-menu.
  std::vector<std::string> candidates, kinds;
  // An entry's text is cut at the first '&', which drops the icon part; text without one is kept
  // whole.
  for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog()[0].menu))
    (e.depth == 0 ? candidates : kinds).push_back(e.text.substr(0, e.text.find('&')));
  EXPECT_EQ(candidates, (std::vector<std::string>{"volume", "multi", "reconstructor"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"1300034", "1028106", "1300032"}));

  BaseObject* loose = f.Add(ID_TLLEVELSET_SMOOTHER, "loose");
  // Empties the log of the first menu, so the check below sees only what the loose node opens.
  hostimpl::ClearPopups();
  loose->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  EXPECT_TRUE(hostimpl::PopupLog().empty());
}

// One frame: a linked volume or reconstructor grid is smoothed in place, a multi-volume is not.
TEST_F(SmootherNode, AFrameSmoothsTheLinkedGridInPlace) {
  const struct {
    LONG kind;
    bool smoothed;
  } cases[] = {{0, true}, {1, false}, {2, true}};
  for (const auto& c : cases) {
    // Each case gets a new source, and with it a grid that starts rough; the smoother is reused
    // and linked again.
    BaseObject* source = AddSource(c.kind, "source");
    hostkit::SetLinkParam(smoother, TLLSSMOOTHER_SOURCE, source);
    // Both counts are above zero, so each kind of iteration has work to do; small numbers are
    // enough because the test asks only whether cells changed.
    hostkit::SetParam(smoother, TLLSSMOOTHER_LAPLACIAN_ITERATIONS, GeData(LONG(2)));
    hostkit::SetParam(smoother, TLLSSMOOTHER_BIHARMONIC_ITERATIONS, GeData(LONG(3)));
    ASSERT_TRUE(f.Step());
    const EGrid<double, double>* grid = GridOf(source);
    ASSERT_NE(grid, nullptr);
    // The middle of the grid's interior holds the rough sphere's value unless smoothed.
    std::int64_t differ = 0;
    const std::int32_t c0 = kCells / 2;
    // Walks 12 cells, i from 2 to 13, along the row j = k = 8, leaving out the two outer layers at
    // either end, which the smoothing sweeps do not step.
    for (std::int32_t i = 2; i < kCells - 2; ++i) {
      const double v = grid->At(i, c0, c0);
      const double ci = (kCells - 1) * 0.5;
      // Repeats the arithmetic of RoughSphere's fill with j = k = 8. The comparison below is
      // exact, so a change to one formula has to be made in the other as well, or the untouched
      // multi-volume would count as smoothed.
      const double noise = 0.3 * (((i * 7 + c0 * 13 + c0 * 29) % 11) / 5.0 - 1.0);
      differ += v != Length(Vec3D<double>(i - ci, c0 - ci, c0 - ci)) - 5.0 + noise;
    }
    EXPECT_EQ(differ > 0, c.smoothed) << c.kind;
    // Engine objects are filed under their host node, so the smoother's node finds its operator.
    auto* engine = dynamic_cast<LevelSetSmoother*>(Scene()->GetContainer(kCategoryOperator).Find(smoother));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetSnapshot(), nullptr);  // work grids live within the step
    // Taken out of the document before it is freed, so the next case starts without it. The grid
    // pointer must not be used past this point.
    source->Remove();
    BaseObject::Free(source);
  }
}

}  // namespace
