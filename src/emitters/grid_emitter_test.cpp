/*
 * Checks what a grid emitter writes into its channels, using small volumes whose distance samples
 * are set directly. Most tests build a scene with a volume, channels, channel pairs and an
 * emitter, run one emission step by hand and read the channel grids back. The step reads
 * parameters, resolves links, prepares, calls Execute for one worker after another on the test's
 * thread and then finishes. A node's engine object can be reached only after the scene was synced
 * with the host, and host parameters count from the next time they are read.
 */
#include "emitters/grid_emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "channels/channel_pair.h"
#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/scene_test_fixture.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/emitter_test_support.h"
#include "geometry/multi_volume.h"
#include "geometry/volume_mesh.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Emitter = ObjectGridEmitter<double>;

// Host ids of the nodes the emitter reads, and a test constraint.
constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kSettingsNode = 1300024;
constexpr LONG kScalarNode = 1300027;
constexpr LONG kVectorNode = 1300030;
constexpr LONG kVolumeNode = 1028106;
constexpr LONG kMultiVolumeNode = 1300133;
constexpr LONG kDurationNode = 1028240;
// The id of the constraint class defined below, which the scene adds to the factory's rows itself.
constexpr LONG kScaleConstraintNode = 1399300;

// The shared scaling constraint, noting the highest worker index that evaluated it.
std::atomic<LONG> gHighestConstraintThread{-1};
// Scales as its base does. The mark it keeps is atomic and global because Evaluate may be called
// for several workers and the engine, not the test, creates the instances.
class ScaleConstraint : public emitter_test::ScaleConstraint {
 public:
  using emitter_test::ScaleConstraint::ScaleConstraint;
  // Overridden so that a copy is of this class again and keeps recording; the inherited one would
  // copy only the base.
  iBase* Clone() const override { return CloneAs(*this); }
  bool Evaluate(const Vec3D<double>& p, double& factor, void* owner, LONG thread) override {
    // Raises the mark without a lock. A failed exchange reloads `seen`, so the loop ends when this
    // index is stored or another worker has stored one at least as high: with the mark at 0,
    // thread 1 stores 1, and a later thread 0 leaves it alone.
    LONG seen = gHighestConstraintThread.load();
    while (thread > seen && !gHighestConstraintThread.compare_exchange_weak(seen, thread)) {
    }
    return emitter_test::ScaleConstraint::Evaluate(p, factor, owner, thread);
  }
};

// Lets a test switch the time flag, which is protected state of the scene.
class TestScene : public emitter_test::ThreadsScene {
 public:
  using emitter_test::ThreadsScene::ThreadsScene;
  void SetTimeChanged(bool on) {
    // Touches only the time bit; the other bits of the scene state stay as they are.
    sceneState_ = on ? (sceneState_ | kSceneTimeChanged) : (sceneState_ & ~kSceneTimeChanged);
  }
};

// A scene at cell size 0.1 whose simulation space is its host space, with the emitter's partners
// built by the plug-in's factory and driven by hand.
struct EmitterScene {
  static constexpr double kCell = 0.1;

  // The node types are registered before the root is added, and the scene gets its factory before
  // any Sync, since Sync needs both to create engine objects.
  EmitterScene() {
    for (LONG id : {kEmitterNode, kPairNode, kSettingsNode, kScalarNode, kVectorNode, kVolumeNode, kMultiVolumeNode,
                    kDurationNode, kScaleConstraintNode, scene_fixture::kProbeNode})
      scene_fixture::RegisterNodeType(id);
    scene_fixture::RegisterNodeType(kSceneRootType);
    // The shared rows are copied and extended by this file's constraint, so the shared table
    // itself stays unchanged.
    rows.assign(std::begin(emitter_test::kRows), std::end(emitter_test::kRows));
    rows.push_back({kScaleConstraintNode, MakeEngineObject<ScaleConstraint>});
    factory = std::make_unique<EngineFactory>(rows);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TestScene>(root);
    scene->SetFactory(factory.get());
    scene->UpdateDomain(1.0, 1.0, kCell);
    FrameTimeRecord& t = scene->GetFrameTime();
    // The substep length that scales an amount when the settings are not constant. 0.125 is a
    // power of two and adds no rounding.
    t.step = 0.125;
    t.simulatedTime = 0.0;
  }

  BaseObject* Add(LONG type, const char* name) { return doc.Add(type, name, root); }
  template <class T>
  T* Get(BaseObject* op) {
    // Searches every category, as the caller knows only the host node. Null means either that the
    // node has no engine object yet or that the object is of another class than asked for.
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(op)) return dynamic_cast<T*>(obj);
    return nullptr;
  }

  // A volume of `cells` cells of size `h` whose grid node (0,0,0) sits at `origin`; every sample
  // `fill`, the deepest distance `range`.
  BaseObject* AddVolume(const VecInt3D& cells, double h, const V& origin, double fill, double range = 1.0) {
    // Sync comes first because the volume object exists only afterwards. Size and placement are
    // set before the grid is allocated, and only an allocated grid has samples to fill. For n
    // cells an axis has n + 1 samples; a negative fill puts the whole volume inside.
    BaseObject* op = Add(kVolumeNode, "volume");
    Sync();
    VolumeBase* v = Get<VolumeBase>(op);
    v->SetVoxelSize(h);
    v->SetPlacement(cells, V{cells.x * h, cells.y * h, cells.z * h}, origin);
    v->AllocateGrid();
    v->GetDistanceGrid()->FillCells(fill);
    // Distance weighting divides by this range: a sample of -0.5 with a range of 2 weighs 0.25.
    v->GetVoxeliser().distanceRange = range;
    return op;
  }
  // For volumes made by AddVolume only: the result is dereferenced unchecked.
  EGrid<double, double>& DistanceOf(BaseObject* volume) { return *Get<VolumeBase>(volume)->GetDistanceGrid(); }

  // A channel fitted to [min, max) with range 0 to 100 and initial value `initial`.
  BaseObject* AddChannel(LONG type, const V& min, const V& max, double initial = 0.0) {
    BaseObject* op = Add(type, "channel");
    // The range is -100 to 100, so a negative amount can take a cell below 0 without being cut at
    // once.
    const double low = -100.0;
    // A vector channel takes its limits and initial value as vectors, one component per grid, a
    // scalar channel as plain numbers.
    if (type == kVectorNode) {
      hostkit::SetParam(op, kChannelParamMaximum, GeData(Vector(100.0, 100.0, 100.0)));
      hostkit::SetParam(op, kChannelParamMinimum, GeData(Vector(low, low, low)));
      hostkit::SetParam(op, kChannelParamInitial, GeData(Vector(initial, initial, initial)));
    } else {
      hostkit::SetParam(op, kChannelParamMaximum, GeData(100.0));
      hostkit::SetParam(op, kChannelParamMinimum, GeData(low));
      hostkit::SetParam(op, kChannelParamInitial, GeData(initial));
    }
    // ReadAll leaves channels out, so this one is read here, after its parameters were set and
    // before its grid is fitted. A parameter changed on the host later would not reach it in Step.
    Sync();
    iBase* ch = Get<iBase>(op);
    ch->ReadParameters(0);
    ch->FitToBounds(min, max);
    return op;
  }
  ScalarChannelD& ScalarOf(BaseObject* channel) { return *Get<ScalarChannelD>(channel); }

  // With the defaults each emitting volume cell adds exactly 1 to the one channel cell that holds
  // its centre, so a test can count emissions by summing cells.
  struct SettingsSetup {
    LONG mode = kEmissionModeAdd;
    bool constant = true;
    bool interpolate = false;
    LONG weighting = 0;
    double value = 1.0;
  };
  // A channel pair and its settings; the pair node is returned.
  BaseObject* AddPair(BaseObject* channel, const SettingsSetup& s) {
    // Every pair gets settings of its own, so tests can change one without touching another.
    // Nothing is synced here: the engine objects appear with the next Sync, usually the one in
    // AddEmitter.
    BaseObject* settings = Add(kSettingsNode, "settings");
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(s.mode));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(Bool(s.constant)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamInterpolate, GeData(Bool(s.interpolate)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamWeightMode, GeData(s.weighting));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(s.value));
    BaseObject* pair = Add(kPairNode, "pair");
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    return pair;
  }
  // Follows the pair's link back to its settings node, for tests that add a curve or a time window
  // afterwards.
  static BaseObject* SettingsOf(BaseObject* pair) {
    return static_cast<BaseObject*>(pair->GetDataInstance()->GetLink(ChannelPair::kParamSettings, pair->GetDocument()));
  }

  BaseObject* AddEmitter(BaseObject* volume, std::initializer_list<BaseObject*> pairs,
                         std::initializer_list<BaseObject*> constraints = {}) {
    BaseObject* op = Add(kEmitterNode, "emitter");
    hostkit::SetLinkParam(op, Emitter::kParamSource, volume);
    // Both lists keep the order of the arguments. It matters: pairs of one channel take turns in
    // it, and constraints are evaluated in it.
    for (BaseObject* p : pairs) hostkit::AddToList(op, Emitter::kParamChannelPairs, p);
    for (BaseObject* c : constraints) hostkit::AddToList(op, Emitter::kParamConstraints, c);
    if (constraints.size() == 0) {
      // An empty list: no constraint of the scene joins.
      BaseObject* none = Add(Onull, "none");
      hostkit::AddToList(op, Emitter::kParamConstraints, none);
    }
    Sync();
    return op;
  }

  // Must run after nodes are added and before Get is used on them.
  void Sync() { scene->SyncWithHost(doc.doc()); }

  // Reads and links the categories the emitter depends on, in the order the scene does.
  void ReadAll() {
    // All parameters are read before any link is resolved, and settings and pairs come before
    // emitters, so an emitter finds pairs that already know their channel and settings. The
    // results are ignored; the test of the links calls ResolveLinks again to see its result.
    for (LONG c : {kCategorySettings, kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : {kCategorySettings, kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
  }

  // One emission step on `workers` workers, each run in turn (last first: no order is assumed).
  Emitter& Step(BaseObject* emitterNode, LONG workers) {
    // Set first, because PrepareExecute cuts the volume into slabs for this number of workers.
    scene->SetThreads(workers);
    ReadAll();
    Emitter& e = *Get<Emitter>(emitterNode);
    e.MarkDirty(false);
    e.Prepare(0);
    e.PrepareExecute(0);
    // Three workers run as 2, 1, 0. Execute only keeps emissions aside, so this reversed order
    // must not show in the channels.
    for (LONG w = workers - 1; w >= 0; --w) {
      EvaluationThreadData data;
      data.threadIndex = w;
      data.lastThread = w == workers - 1;
      e.Execute(data);
    }
    // The channels receive their amounts here, so Finish has to follow the Execute calls of all
    // workers.
    e.Finish();
    return e;
  }

  // Members are destroyed in reverse order: the scene goes first, while the factory, its rows and
  // the host document still exist. Keep the document first and the scene last.
  hostkit::DocFixture doc;
  std::vector<EngineClassRow> rows;
  std::unique_ptr<EngineFactory> factory;
  BaseObject* root = nullptr;
  std::unique_ptr<TestScene> scene;
};

// A copy, so that values can outlive the scene they came from.
std::vector<double> Cells(const EGrid<double, double>& g) { return std::vector<double>(g.cells, g.cells + g.count); }

TEST(GridEmitter, TheBorderLayersNeverEmit) {
  EmitterScene s;
  const VecInt3D cells{6, 8, 10};
  const double h = EmitterScene::kCell;
  BaseObject* volume = s.AddVolume(cells, h, V{}, -1.0);
  BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.6, 0.8, 1.0});
  BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(channel, {})});
  s.Step(emitter, 1);
  const EGrid<double, double>& g = *s.ScalarOf(channel).GetGrid(0);
  // Volume and channel cells must coincide, as the loop below uses one index for both.
  ASSERT_EQ(g.Resolution(), cells);
  // Cells 1 to n - 3 of n + 1 samples per axis: the first and the last two sample layers stay.
  for (std::int32_t k = 0; k < cells.z; ++k)
    for (std::int32_t j = 0; j < cells.y; ++j)
      for (std::int32_t i = 0; i < cells.x; ++i) {
        // All samples are -1, yet only cells 1 to n - 2 of each axis emit: 4 x 6 x 8 = 192 of the
        // 480. The three sizes differ so that swapped axes would fail.
        const bool inner = i >= 1 && i <= cells.x - 2 && j >= 1 && j <= cells.y - 2 && k >= 1 && k <= cells.z - 2;
        ASSERT_EQ(g.At(i, j, k), inner ? 1.0 : 0.0) << i << " " << j << " " << k;
      }
}

TEST(GridEmitter, ACellEmitsWhenItsCornersAverageZeroOrLess) {
  struct Case {
    double sample;  // one sample among +1 samples
    int emitting;   // cells around it that emit
  };
  // A cell touching the sample averages (sample + 7) / 8. For -7 that is exactly 0, which still
  // emits; 8e-9 more gives 1e-9 and stops it, 8e-9 less gives -1e-9. A sample of -6 is negative
  // itself, but its cells average 0.125 and stay silent.
  for (const Case& c : {Case{-7.0, 8}, Case{-7.0 + 8e-9, 0}, Case{-7.0 - 8e-9, 8}, Case{-6.0, 0}}) {
    EmitterScene s;
    BaseObject* volume = s.AddVolume(VecInt3D{8, 8, 8}, EmitterScene::kCell, V{}, 1.0);
    // Sample 4 is a corner of cells 3 and 4 on each axis, so eight cells share it; all others
    // average 1 and never emit.
    s.DistanceOf(volume).At(4, 4, 4) = c.sample;
    BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.8, 0.8, 0.8});
    BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(channel, {})});
    s.Step(emitter, 2);
    const EGrid<double, double>& g = *s.ScalarOf(channel).GetGrid(0);
    int count = 0;
    for (std::int32_t k = 0; k < 8; ++k)
      for (std::int32_t j = 0; j < 8; ++j)
        for (std::int32_t i = 0; i < 8; ++i) {
          if (g.At(i, j, k) == 0.0) continue;
          ++count;
          EXPECT_TRUE(i >= 3 && i <= 4 && j >= 3 && j <= 4 && k >= 3 && k <= 4) << i << " " << j << " " << k;
        }
    EXPECT_EQ(count, c.emitting) << c.sample;
  }
}

// The amount of one cell under the pair's weighting, time window and amount switch.
TEST(GridEmitter, AmountByWeightingAndTimeWindow) {
  struct Case {
    const char* name;
    LONG weighting;
    bool curve;       // y = 2x
    bool window;      // a fading window at 1/4 of its length: factor 0.75
    bool constant;    // else the substep length 0.125
    double expected;  // at a distance of 0.5 over a range of 2: d = 0.25
  };
  // The factors multiply: 0.25 x 0.75 x 3 = 0.5625 by distance, and the curve turns 0.25 into 0.5,
  // giving 1.125. The last two cases pin down that weighting 2 without a curve, or an unknown
  // weighting, leaves the value at 3 and drops the window's factor too.
  const Case cases[] = {
      {"no window, constant", 0, false, false, true, 3.0},
      {"substep length", 0, false, false, false, 0.125 * 3.0},
      {"window factor", 0, false, true, true, 0.75 * 3.0},
      {"distance times factor", 1, false, true, true, 0.25 * 0.75 * 3.0},
      {"curve of the distance times factor", 2, true, true, true, 0.5 * 0.75 * 3.0},
      {"no curve: not even the factor", 2, false, true, true, 3.0},
      {"unknown weighting: unchanged", 5, false, true, true, 3.0},
  };
  for (const Case& c : cases) {
    EmitterScene s;
    // A uniform fill gives every cell the same average of -0.5, so any of the 2 x 2 x 2 inner
    // cells can stand for all.
    BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -0.5, 2.0);
    BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4});
    BaseObject* pair = s.AddPair(channel, {.constant = c.constant, .weighting = c.weighting, .value = 3.0});
    BaseObject* settings = EmitterScene::SettingsOf(pair);
    ASSERT_NE(settings, nullptr);
    if (c.curve) hostkit::SetCurve(settings, GridEmissionSettings::kParamWeightCurve, {{0.0, 0.0}, {1.0, 2.0}});
    if (c.window) {
      BaseObject* window = s.Add(kDurationNode, "window");
      hostkit::SetParam(window, Duration::kParamStart, GeData(0.0));
      hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
      hostkit::SetParam(window, Duration::kParamGap, GeData(1.0));
      hostkit::SetLinkParam(settings, GridEmissionSettings::kParamTimeWindow, window);
      // A quarter into a window that starts at 0 and lasts 1. It has to be set before Step, as
      // Prepare takes the factors from the windows.
      s.scene->GetFrameTime().simulatedTime = 0.25;
    }
    BaseObject* emitter = s.AddEmitter(volume, {pair});
    s.Step(emitter, 1);
    EXPECT_NEAR(s.ScalarOf(channel).GetGrid(0)->At(1, 2, 1), c.expected, 1e-12) << c.name;
  }
}

TEST(GridEmitter, AnInactiveWindowSilencesOnlyItsPair) {
  EmitterScene s;
  BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -1.0);
  BaseObject* a = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4});
  BaseObject* b = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4});
  BaseObject* silent = s.AddPair(a, {.constant = true});
  BaseObject* window = s.Add(kDurationNode, "window");
  // The window opens at 5 while the scene stands at time 0, so it has not begun.
  hostkit::SetParam(window, Duration::kParamStart, GeData(5.0));
  hostkit::SetLinkParam(EmitterScene::SettingsOf(silent), GridEmissionSettings::kParamTimeWindow, window);
  BaseObject* emitter = s.AddEmitter(volume, {silent, s.AddPair(b, {})});
  const Emitter& e = s.Step(emitter, 2);
  // The silent pair stays linked; it is its factor, not its absence from the list, that keeps
  // channel `a` empty.
  EXPECT_EQ(e.GetChannelPairs().size(), 2u);
  EXPECT_EQ(s.ScalarOf(a).GetGrid(0)->At(1, 1, 1), 0.0);
  EXPECT_EQ(s.ScalarOf(b).GetGrid(0)->At(1, 1, 1), 1.0);
}

TEST(GridEmitter, AChannelReceivesOnlyWhereItCoversTheVolume) {
  EmitterScene s;
  BaseObject* volume = s.AddVolume(VecInt3D{8, 6, 6}, EmitterScene::kCell, V{}, -1.0);
  BaseObject* half = s.AddChannel(kScalarNode, V{}, V{0.4, 0.6, 0.6});
  // One cell larger than the volume on every side, so volume cell i is channel cell i + 1.
  BaseObject* whole = s.AddChannel(kScalarNode, V{-0.1, -0.1, -0.1}, V{0.9, 0.7, 0.7});
  BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(half, {}), s.AddPair(whole, {})});
  s.Step(emitter, 3);
  const EGrid<double, double>& h = *s.ScalarOf(half).GetGrid(0);
  const EGrid<double, double>& w = *s.ScalarOf(whole).GetGrid(0);
  double inHalf = 0.0, inWhole = 0.0;
  for (double v : Cells(h)) inHalf += v;
  for (double v : Cells(w)) inWhole += v;
  // Emitting cells 1..6 x 1..4 x 1..4; the half channel holds x cells 0..3.
  EXPECT_EQ(inWhole, 6.0 * 4.0 * 4.0);
  // Of the x cells 1 to 6 only 1 to 3 lie in this channel; the rest are dropped.
  EXPECT_EQ(inHalf, 3.0 * 4.0 * 4.0);
  // 1 and not 4: emissions from x cells 4 to 6 are not pushed into the edge cell.
  EXPECT_EQ(h.At(3, 1, 1), 1.0);
  EXPECT_EQ(w.At(7, 2, 2), 1.0);  // volume cell (6, 1, 1) in a channel that starts a cell lower
}

TEST(GridEmitter, ConstraintsScaleInListOrderAndMayEndTheChain) {
  struct Case {
    const char* name;
    std::vector<double> factors;  // one constraint each
    std::vector<bool> goOn;
    int disabled;     // index of a disabled constraint, or -1
    double expected;  // replace mode over an initial 5
  };
  // Replace mode over an initial 5 tells a written 0 from no write at all. A product of 0 skips
  // the pair, so the last case keeps 5. In the second case the first constraint applies its 0.5
  // and then ends the chain, so the other 0.5 is never multiplied in.
  const Case cases[] = {
      {"both", {0.5, 0.5}, {true, true}, -1, 0.25},
      {"the first ends the chain", {0.5, 0.5}, {false, true}, -1, 0.5},
      {"a disabled one is skipped", {0.5, 0.1}, {true, true}, 1, 0.5},
      {"zero skips the pair", {0.0, 2.0}, {true, true}, -1, 5.0},
  };
  for (const Case& c : cases) {
    EmitterScene s;
    BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -1.0);
    BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4}, 5.0);
    std::vector<BaseObject*> constraints;
    for (std::size_t i = 0; i < c.factors.size(); ++i) {
      BaseObject* op = s.Add(kScaleConstraintNode, "constraint");
      // Parameter 9101 takes the constraint's factor, 9103 whether the chain goes on after it.
      hostkit::SetParam(op, 9101, GeData(c.factors[i]));
      hostkit::SetParam(op, 9103, GeData(Bool(c.goOn[i])));
      constraints.push_back(op);
    }
    BaseObject* pair = s.AddPair(channel, {.mode = kEmissionModeReplace});
    BaseObject* emitter = s.AddEmitter(volume, {pair}, {constraints[0], constraints[1]});
    // Possible only after AddEmitter has synced, and needed before Step, whose ResolveLinks then
    // leaves the constraint out of the list.
    if (c.disabled >= 0) s.Get<iBase>(constraints[std::size_t(c.disabled)])->SetState(kStateEnabled, false);
    // The mark is global and would otherwise carry over from the case before.
    gHighestConstraintThread = -1;
    const Emitter& e = s.Step(emitter, 2);
    EXPECT_EQ(e.GetConstraints().size(), c.disabled >= 0 ? 1u : 2u) << c.name;
    EXPECT_EQ(s.ScalarOf(channel).GetGrid(0)->At(1, 2, 2), c.expected) << c.name;
    // Cells of both slabs emitted, each worker with its own index.
    EXPECT_EQ(s.ScalarOf(channel).GetGrid(0)->At(1, 1, 1), c.expected) << c.name;
    // Emitting z layers 1 and 2 are split between two workers, so the highest index seen must be
    // 1. A mark of 0 would mean that worker 1 passed on the wrong index or evaluated nothing.
    EXPECT_EQ(gHighestConstraintThread.load(), 1) << c.name;
  }
}

TEST(GridEmitter, EveryComponentOfAVectorChannelTakesTheValue) {
  EmitterScene s;
  BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -1.0);
  BaseObject* channel = s.AddChannel(kVectorNode, V{}, V{0.4, 0.4, 0.4});
  BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(channel, {.value = 2.0})});
  s.Step(emitter, 1);
  auto* vectors = s.Get<VectorChannelD>(channel);
  ASSERT_NE(vectors, nullptr);
  // A scalar amount goes into each of the three component grids in full; it is not divided among
  // them.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(vectors->GetGrid(c)->At(1, 2, 1), 2.0) << c;
}

TEST(GridEmitter, AMultiVolumeRunsOneSlabTablePerMember) {
  struct Case {
    const char* name;
    int middle;  // the middle member: 0 like the others, 1 without a grid, 2 two cells thin
    std::size_t tables;
    double emitted;
  };
  // A member's inner cells are 2 x 2 x 4 = 16, so three members emit 48 and two emit 32. A member
  // with only two z layers has no inner cell; its failed split stops the whole emitter, and the
  // good members emit nothing either.
  const Case cases[] = {
      {"three members", 0, 3, 3 * 2 * 2 * 4},
      {"a member without a grid is skipped", 1, 2, 2 * 2 * 2 * 4},
      {"a member too thin to split stops the emitter", 2, 0, 0},
  };
  for (const Case& c : cases) {
    EmitterScene s;
    BaseObject* multiNode = s.Add(kMultiVolumeNode, "multi");
    s.Sync();
    auto* multi = s.Get<MultiVolume>(multiNode);
    ASSERT_NE(multi, nullptr);
    // Three members side by side along x, each 4 x 4 x 6 cells.
    for (int m = 0; m < 3; ++m) {
      // Each member gets a node of its own as key; a shared key would give back the same member.
      BaseObject* key = s.Add(Onull, "member");
      VolumeMesh* member = multi->GetOrCreateMember(key, -1, -1, nullptr);
      ASSERT_NE(member, nullptr);
      // Leaves the middle member without placement or grid, so it has nothing to emit from.
      if (m == 1 && c.middle == 1) continue;
      member->SetVoxelSize(EmitterScene::kCell);
      const std::int32_t nz = m == 1 && c.middle == 2 ? 2 : 6;
      member->SetPlacement(VecInt3D{4, 4, nz}, V{0.4, 0.4, 0.1 * nz}, V{0.4 * m, 0.0, 0.0});
      member->AllocateGrid();
      member->GetDistanceGrid()->FillCells(-1.0);
    }
    // 12 x 4 x 6 cells, which cover all three members at the volume's own cell size.
    BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{1.2, 0.4, 0.6});
    BaseObject* emitter = s.AddEmitter(multiNode, {s.AddPair(channel, {})});
    const Emitter& e = s.Step(emitter, 3);
    // The tables are not checked for the thin member; there only the empty channel counts.
    if (c.middle != 2) {
      ASSERT_EQ(e.GetSlabTables().size(), c.tables) << c.name;
      for (const auto& table : e.GetSlabTables()) {
        EXPECT_EQ(table.count, 3) << c.name;  // cells 1..4 along z for three workers
        EXPECT_EQ(table.starts[2].z, 3) << c.name;
        // Ends are exclusive: slab 2 covers layers 3 and 4, so the last worker takes two layers
        // and the others one each.
        EXPECT_EQ(table.ends[2].z, 5) << c.name;
      }
    }
    const EGrid<double, double>& g = *s.ScalarOf(channel).GetGrid(0);
    double sum = 0.0;
    for (double v : Cells(g)) sum += v;
    EXPECT_EQ(sum, c.emitted) << c.name;
    if (c.middle == 0) {
      // Member m begins at channel cell 4m, so its first inner cell is 4m + 1: cells 1, 5 and 9.
      for (int m = 0; m < 3; ++m) EXPECT_EQ(g.At(4 * m + 1, 1, 1), 1.0) << m;
    }
  }
}

// A channel whose cells are twice the volume's takes up to eight volume cells per cell, and a
// splat reaches the next layer: neighbouring slabs meet in the same cells.
TEST(GridEmitter, SameResultForAnyWorkerCount) {
  struct Case {
    const char* name;
    EmitterScene::SettingsSetup settings;
  };
  const Case cases[] = {
      {"splat, add", {.mode = kEmissionModeAdd, .interpolate = true, .value = 0.37}},
      {"cell, add up to the limit", {.mode = kEmissionModeAddUpToLimit, .interpolate = false, .value = 0.37}},
      {"splat, replace", {.mode = kEmissionModeReplace, .interpolate = true, .value = 0.37}},
  };
  for (const Case& c : cases) {
    std::vector<double> reference;
    for (LONG workers : {1, 2, 3, 8}) {
      EmitterScene s;
      const double h = EmitterScene::kCell / 2;
      const VecInt3D cells{24, 24, 24};
      // The odd offsets keep the volume's cells off the channel's, so a splat really spreads over
      // several cells and layers.
      BaseObject* volume = s.AddVolume(cells, h, V{0.013, -0.021, 0.008}, 1.0);
      EGrid<double, double>& d = s.DistanceOf(volume);
      // A ball of radius 0.5, ten volume cells, around sample (12, 11, 12). The loops include the
      // upper bound because an axis has one sample more than cells.
      for (std::int32_t k = 0; k <= cells.z; ++k)
        for (std::int32_t j = 0; j <= cells.y; ++j)
          for (std::int32_t i = 0; i <= cells.x; ++i)
            d.At(i, j, k) =
                std::sqrt(double((i - 12) * (i - 12) + (j - 11) * (j - 11) + (k - 12) * (k - 12))) * h - 0.5;
      BaseObject* channel = s.AddChannel(kScalarNode, V{-0.1, -0.1, -0.1}, V{1.4, 1.4, 1.4});
      BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(channel, c.settings)});
      s.Step(emitter, workers);
      const std::vector<double> result = Cells(*s.ScalarOf(channel).GetGrid(0));
      // The first count is 1, so the single worker's result becomes the reference.
      if (reference.empty()) {
        reference = result;
        double sum = 0.0;
        for (double v : result) sum += v;
        // An emitter that wrote nothing would agree with itself for every worker count; this rules
        // that out.
        EXPECT_GT(sum, 1.0) << c.name;
        continue;
      }
      ASSERT_EQ(result.size(), reference.size());
      // Equality without tolerance: floating-point sums depend on their order, so even a swapped
      // pair of additions may show up here.
      for (std::size_t i = 0; i < result.size(); ++i)
        ASSERT_EQ(result[i], reference[i]) << c.name << ", " << workers << " workers, cell " << i;
    }
  }
}

// Two pairs that feed one channel take turns cell by cell, as a single worker emits them: an add
// up to a cap gives another channel when one pair's emissions all come before the other's.
TEST(GridEmitter, TwoPairsOfOneChannelTakeTurnsCellByCell) {
  struct Case {
    const char* name;
    LONG mode;
    bool interpolate;
  };
  // Eight volume cells fall in each channel cell: adding up to the cap (the channel's maximum, 100)
  // in turns ends elsewhere than all of one pair capped first and then all of the other.
  const Case cases[] = {
      {"cell, add up to the cap", kEmissionModeAddUpToLimit, false},
  };
  for (const Case& c : cases)
    for (LONG workers : {1, 2, 3, 8}) {
      EmitterScene s;
      const double h = EmitterScene::kCell / 2;
      const VecInt3D cells{10, 10, 10};
      BaseObject* volume = s.AddVolume(cells, h, V{0.013, -0.021, 0.008}, -1.0);
      // Three channels of equal size: the emitter fills the first, and the other two are filled by
      // hand, one cell by cell and one pair by pair.
      BaseObject* channel = s.AddChannel(kScalarNode, V{-0.1, -0.1, -0.1}, V{0.7, 0.7, 0.7});
      BaseObject* cellOrder = s.AddChannel(kScalarNode, V{-0.1, -0.1, -0.1}, V{0.7, 0.7, 0.7});
      BaseObject* pairOrder = s.AddChannel(kScalarNode, V{-0.1, -0.1, -0.1}, V{0.7, 0.7, 0.7});
      // In turns, a cell taking eight volume cells goes 60, 10, 70, 20 and so on; from the sixth
      // round it is capped at 100 and falls back to 50. With all of the first pair before the
      // second, it reaches the cap early and then only falls, ending far lower.
      BaseObject* first = s.AddPair(channel, {.mode = c.mode, .interpolate = c.interpolate, .value = 60.0});
      BaseObject* second = s.AddPair(channel, {.mode = c.mode, .interpolate = c.interpolate, .value = -50.0});
      BaseObject* emitter = s.AddEmitter(volume, {first, second});
      s.Step(emitter, workers);

      // The same emissions by hand, at the emitting cells (1 to n - 2 of n on every axis) in order.
      const GridEmissionSettings* settings[2] = {s.Get<GridEmissionSettings>(EmitterScene::SettingsOf(first)),
                                                 s.Get<GridEmissionSettings>(EmitterScene::SettingsOf(second))};
      ASSERT_TRUE(settings[0] && settings[1]);
      const double values[2] = {60.0, -50.0};
      const EGrid<double, double>& d = s.DistanceOf(volume);
      // By cell, one round gives both pairs their turn at each position. Otherwise there are two
      // rounds, and round r lets only pair r emit. The raw values may be used, as these settings
      // have no window, weighting or substep factor.
      auto emitAll = [&](BaseObject* target, bool byCell) {
        iEmissionHandler<double>* handler = s.ScalarOf(target).GetEmissionHandler();
        for (int round = 0; round < (byCell ? 1 : 2); ++round)
          for (std::int32_t k = 1; k < cells.z - 1; ++k)
            for (std::int32_t j = 1; j < cells.y - 1; ++j)
              for (std::int32_t i = 1; i < cells.x - 1; ++i) {
                // The same centre as the emitter computes, so that both choose the same channel
                // cell.
                const V p{(i + 0.5) * h + d.placement.scaledOrigin.x, (j + 0.5) * h + d.placement.scaledOrigin.y,
                          (k + 0.5) * h + d.placement.scaledOrigin.z};
                for (int pr = 0; pr < 2; ++pr)
                  if (byCell || pr == round) handler->EmitToCell(values[pr], p, *settings[pr], {});
              }
      };
      emitAll(cellOrder, true);
      emitAll(pairOrder, false);
      const std::vector<double> got = Cells(*s.ScalarOf(channel).GetGrid(0));
      // Grids of unequal size count as a huge difference, so the comparison with the cell order
      // cannot pass on a partial match.
      const auto largestDifference = [&](BaseObject* other) {
        const std::vector<double> o = Cells(*s.ScalarOf(other).GetGrid(0));
        double d = got.size() == o.size() ? 0.0 : 1e300;
        for (std::size_t n = 0; n < got.size() && n < o.size(); ++n) d = std::max(d, std::abs(got[n] - o[n]));
        return d;
      };
      EXPECT_LT(largestDifference(cellOrder), 1e-9) << c.name << ", " << workers << " workers";
      // The counter-check: if both orders gave the same channel, the comparison above would prove
      // nothing about taking turns.
      EXPECT_GT(largestDifference(pairOrder), 1e-3) << c.name << ": the orders must differ here";
    }
}

TEST(GridEmitter, LinksAndTheirFailures) {
  struct Case {
    const char* name;
    bool volume, volumeIsMesh, pair;
    bool expected;
  };
  for (const Case& c :
       {Case{"complete", true, false, true, true}, Case{"no source", false, false, true, false},
        Case{"source without a volume", true, true, true, false}, Case{"no channel pair", true, false, false, false}}) {
    EmitterScene s;
    BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -1.0);
    BaseObject* plain = s.Add(scene_fixture::kProbeNode, "plain");
    BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4});
    BaseObject* op = s.Add(kEmitterNode, "emitter");
    if (c.volume) hostkit::SetLinkParam(op, Emitter::kParamSource, c.volumeIsMesh ? plain : volume);
    if (c.pair) hostkit::AddToList(op, Emitter::kParamChannelPairs, s.AddPair(channel, {}));
    // Every case also lists a node that is no channel pair. The last case thus has a filled list
    // without a usable pair, and must still fail.
    hostkit::AddToList(op, Emitter::kParamChannelPairs, plain);
    s.Sync();
    s.ReadAll();
    Emitter& e = *s.Get<Emitter>(op);
    // ReadAll has already resolved the links once; this call gives the result, and also shows that
    // resolving again is fine.
    EXPECT_EQ(e.ResolveLinks(0), c.expected) << c.name;
    // The source is kept even when the missing pair makes ResolveLinks fail, so false does not
    // mean that nothing is linked.
    EXPECT_EQ(e.GetSourceVolume() != nullptr, c.volume && !c.volumeIsMesh) << c.name;
    e.ReleaseLinks();
    EXPECT_EQ(e.GetSourceVolume(), nullptr);
    EXPECT_TRUE(e.GetChannelPairs().empty());
  }
}

TEST(GridEmitter, ClassAndOrder) {
  EmitterScene s;
  BaseObject* op = s.Add(kEmitterNode, "emitter");
  s.Sync();
  Emitter& e = *s.Get<Emitter>(op);
  EXPECT_EQ(e.GetTypeId(), kTypeObjectGridEmitter);
  EXPECT_EQ(e.GetCategory(), kCategoryEmitter);
  EXPECT_TRUE(e.HasDataFlag(kDataBitGrid));
  EXPECT_EQ(e.GetStageMask(), 1u << kStageEmitters);
  EXPECT_EQ(e.GetPriority(), 10);

  struct Other : iBase {
    Other(LONG category, ULONG flags, LONG priority) : category_(category), flags_(flags) { priority_ = priority; }
    int GetCategory() const override { return category_; }
    void GetDataFlags(ULONG& mask) const override { mask |= flags_; }
    LONG category_;
    ULONG flags_;
  };
  // Particle operators and caches go first although their priority of 100 is behind the emitter's
  // 10. For other nodes the lower number runs first, as the two checks after these show.
  EXPECT_FALSE(e.RunsBefore(Other(kCategoryOperator, 1u << kDataBitParticles, 100)));
  EXPECT_FALSE(e.RunsBefore(Other(kCategoryCache, 0, 100)));
  EXPECT_TRUE(e.RunsBefore(Other(kCategoryOperator, 0, 100)));
  EXPECT_FALSE(e.RunsBefore(Other(kCategoryOperator, 0, 0)));
}

TEST(GridEmitter, ATimeChangeMarksTheChannelsDirty) {
  EmitterScene s;
  BaseObject* volume = s.AddVolume(VecInt3D{4, 4, 4}, EmitterScene::kCell, V{}, -1.0);
  BaseObject* channel = s.AddChannel(kScalarNode, V{}, V{0.4, 0.4, 0.4});
  BaseObject* emitter = s.AddEmitter(volume, {s.AddPair(channel, {})});
  // Links are needed here, as the emitter reaches the channels to mark through its pairs.
  s.ReadAll();
  Emitter& e = *s.Get<Emitter>(emitter);
  iBase& ch = *s.Get<iBase>(channel);
  // Both dirty flags are cleared in each round, so the rounds differ only in the scene's time
  // flag. The first shows that nothing else marks the emitter or the channel here.
  for (bool timeChanged : {false, true}) {
    e.SetState(kStateDirty, false);
    ch.SetState(kStateDirty, false);
    s.scene->SetTimeChanged(timeChanged);
    e.SetState(kStateRefreshed, true);  // the host node itself has not changed
    e.SyncDirtyState();
    EXPECT_EQ(e.IsDirty(), timeChanged);
    EXPECT_EQ(ch.IsDirty(), timeChanged);
  }
}

}  // namespace
