/*
 * Runs the cell emitter by hand on small scenes and checks which cells reach an operator, and with
 * what position, weight and indices. CellScene builds the host nodes, syncs them into engine
 * objects and drives one pass; RecordingOperator takes the place of a real operator, turns each
 * record into a number in the target channel and logs its cell index per worker. The tests compare
 * the channel and the logs with values worked out by hand, or one run with another. The pass stops
 * short of Finish, which a test calls itself when it wants to see the state before and after.
 */
#include "emitters/grid_cell_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <vector>

#include "channels/channel_operator_remap.h"
#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/channel_cell_record.h"
#include "core/scene_test_fixture.h"
#include "emitters/emitter_test_support.h"
#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;

// Each id keys one row of kRows, which ties a host node type to the engine class created for it.
constexpr LONG kEmitterNode = 1300121, kScalarNode = 1300027, kVectorNode = 1300030, kSolverNode = 1300002,
               kOperatorNode = 1399310, kConstraintNode = 1399311, kRemapNode = 1399312;

// A channel operator that writes what it is handed into its input: scalar cells take weight x
// (1 + x + 2y + 3z) of the cell position, velocity faces the same per component index. It keeps
// every cell index per worker and counts its own calls.
class RecordingOperator : public iObject {
 public:
  using iObject::iObject;
  // Together with the 0x40 mask this is what makes CollectChannelOperators accept the object; a
  // further kind bit would shut it out.
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  void SetInput(iBase* source) override { input = source; }
  // Makes one log per possible worker up front, so that Execute never resizes the outer vector
  // while other workers are using it.
  void Prepare(int) override {
    ++prepared;
    seen.assign(kMaxGridSlabs, {});
  }
  void Finish() override { ++finished; }
  // Runs on several workers at once without a lock: each appends to its own log and writes only
  // the cells it is handed.
  void Execute(EvaluationThreadData& data) override {
    const ChannelCellRecord* r = AsCellRecord(data);
    // Evaluation data that carries no cell record is ignored.
    if (!r) return;
    const ChannelCellRecord& c = *r;
    seen[std::size_t(data.threadIndex)].push_back(c.cellIndex);
    const V& p = c.position;
    // The unequal factors 1, 2 and 3 make swapped axes show up. Cell (1, 2, 3) at size 0.1 has its
    // centre at (0.15, 0.25, 0.35), so with weight 1 the value is 1 + 0.15 + 0.5 + 1.05 = 2.7.
    const double value = c.weight * (1.0 + p.x + 2.0 * p.y + 3.0 * p.z);
    if (auto* s = dynamic_cast<Channel_Dynamic<double, GridD>*>(input)) {
      s->GetGrid(0)->cells[c.cellIndex] = value;
    } else if (auto* v = dynamic_cast<Channel_Dynamic<Vec3D<double>, GridD>*>(input)) {
      // Each component grid needs its own index, as the strides differ between them. Adding k
      // keeps the three grids apart, so a write into the wrong component is noticed.
      for (int k = 0; k < 3; ++k) v->GetGrid(k)->cells[c.faceIndex[k]] = value + k;
    }
  }

  iBase* input = nullptr;
  int prepared = 0, finished = 0;
  std::vector<std::vector<std::int64_t>> seen;
};


constexpr EngineClassRow kRows[] = {
    {kEmitterNode, MakeEngineObject<Grid_CellEmitter>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {kSolverNode, MakeEngineObject<fluid_test::StandInSolver>},
    {kOperatorNode, MakeEngineObject<RecordingOperator>},
    {kConstraintNode, MakeEngineObject<emitter_test::ScaleConstraint>},
    {kRemapNode, MakeEngineObject<ChannelOperator_Remap>},
};


// A scene at cell size 0.1 with the emitter's partners, driven by hand.
struct CellScene {
  // The node types are registered before the first node is added, and the factory is set before
  // any sync has to create engine objects.
  CellScene() : factory(kRows) {
    scene_fixture::RegisterNodeType(kSceneRootType);
    for (const EngineClassRow& row : kRows) scene_fixture::RegisterNodeType(row.pluginId);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<emitter_test::ThreadsScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, 0.1);
  }
  // Syncs at once, so that Get finds the engine object of the new node right after this call.
  BaseObject* Add(LONG type, const char* name) {
    BaseObject* op = doc.Add(type, name, root);
    scene->SyncWithHost(doc.doc());
    return op;
  }
  // Looks for the node's engine object in one category after another. The first hit ends the
  // search, so the result is null both when nothing is found and when the object is not a T.
  template <class T>
  T* Get(BaseObject* op) {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(op)) return dynamic_cast<T*>(obj);
    return nullptr;
  }
  // A channel of n cells (0.1) along each axis from the origin.
  BaseObject* AddChannel(LONG type, const VecInt3D& n) {
    BaseObject* op = Add(type, "channel");
    iBase* ch = Get<iBase>(op);
    ch->ReadParameters(0);
    // The upper corner follows from the cell size: 5 cells along x end at 0.5.
    ch->FitToBounds(V{}, V{n.x * 0.1, n.y * 0.1, n.z * 0.1});
    return op;
  }
  BaseObject* AddEmitter(BaseObject* target, std::initializer_list<BaseObject*> operators,
                         std::initializer_list<BaseObject*> constraints = {}) {
    // Added without a sync, unlike Add: links and lists are filled first and the scene is synced
    // once at the end.
    BaseObject* op = doc.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(op, Grid_CellEmitter::kParamTarget, target);
    for (BaseObject* o : operators) hostkit::AddToList(op, Grid_CellEmitter::kParamOperators, o);
    for (BaseObject* c : constraints) hostkit::AddToList(op, Grid_CellEmitter::kParamConstraints, c);
    // The root has no row in kRows, so this gives the list an entry without naming a constraint.
    if (constraints.size() == 0) hostkit::AddToList(op, Grid_CellEmitter::kParamConstraints, root);
    scene->SyncWithHost(doc.doc());
    return op;
  }
  // One pass of the emitter on `workers` workers, run last first.
  Grid_CellEmitter& Step(BaseObject* emitterNode, LONG workers) {
    // Has to come before the pass, because Prepare cuts one slab per worker.
    scene->SetThreads(workers);
    // Read again here because tests still set parameters on the nodes after the last sync.
    for (LONG c : {kCategorySettings, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    Grid_CellEmitter& e = *Get<Grid_CellEmitter>(emitterNode);
    e.ReleaseLinks();
    e.ResolveLinks(0);
    // Leaves Finish to the caller, so the constraint clones and the ready state can still be
    // inspected after Step returns.
    emitter_test::RunOnWorkers(e, workers);
    return e;
  }

  // The order of these members matters: scene is declared last and is therefore destroyed first,
  // while the document and the factory it was given still exist.
  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<emitter_test::ThreadsScene> scene;
};

// Joins the logs in worker order and keeps duplicates, so the size of the result is the number of
// visits, not of distinct cells.
std::vector<std::int64_t> AllSeen(const RecordingOperator& op) {
  std::vector<std::int64_t> all;
  for (const auto& w : op.seen) all.insert(all.end(), w.begin(), w.end());
  return all;
}

TEST(GridCellEmitter, ClassAndStage) {
  CellScene s;
  Grid_CellEmitter& e = *s.Get<Grid_CellEmitter>(s.Add(kEmitterNode, "emitter"));
  EXPECT_EQ(e.GetTypeId(), 5);
  EXPECT_EQ(e.GetCategory(), kCategoryEmitter);
  ULONG flags = 0;
  e.GetDataFlags(flags);
  // The grid bit alone: 1 << 6 is 0x40.
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(e.GetStageMask(), 1u << kStageEmitters);
  e.ReadParameters(0);
  EXPECT_EQ(e.GetPriority(), 15);
  EXPECT_FALSE(e.ResolveLinks(0));  // no target
}

// Every interior cell exactly once, none of the outermost layer, in z, y, x order per worker.
TEST(GridCellEmitter, VisitsEveryInteriorCellOnce) {
  CellScene s;
  // Three different sizes expose mixed-up strides. The interior is 3 x 4 x 7 cells, and 7 layers
  // do not divide evenly among 3 workers, so slabs of unequal height are covered too.
  const VecInt3D n{5, 6, 9};
  BaseObject* channel = s.AddChannel(kScalarNode, n);
  BaseObject* opNode = s.Add(kOperatorNode, "op");
  Grid_CellEmitter& e = s.Step(s.AddEmitter(channel, {opNode}), 3);
  const auto& op = *s.Get<RecordingOperator>(opNode);
  EXPECT_EQ(op.input, s.Get<iBase>(channel));
  EXPECT_EQ(op.prepared, 1);
  ASSERT_EQ(e.GetSlabCount(), 3);
  std::vector<int> visits(std::size_t(n.x * n.y * n.z), 0);
  for (std::int32_t w = 0; w < 3; ++w) {
    const auto& cells = op.seen[std::size_t(w)];
    // Sorting alone would let a repeated cell pass; the visit counts below catch that.
    EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end())) << w;
    for (std::int64_t i : cells) {
      ++visits[std::size_t(i)];
      // Undoes the row-major index. A layer has 5 x 6 = 30 cells, so index 97 = 3 x 30 + 7 lies in
      // layer 3.
      const std::int64_t z = i / (n.x * n.y);
      EXPECT_TRUE(z >= e.GetSlabStart(w).z && z < e.GetSlabEnd(w).z) << w << " " << i;
    }
  }
  for (std::int32_t z = 0; z < n.z; ++z)
    for (std::int32_t y = 0; y < n.y; ++y)
      for (std::int32_t x = 0; x < n.x; ++x) {
        const bool inner = x > 0 && y > 0 && z > 0 && x < n.x - 1 && y < n.y - 1 && z < n.z - 1;
        EXPECT_EQ(visits[std::size_t((z * n.y + y) * n.x + x)], inner ? 1 : 0) << x << " " << y << " " << z;
      }
  // The record's position is the cell centre, scaled to the grid's space for the host position.
  const GridD& g = *s.Get<ScalarChannelD>(channel)->GetGrid(0);
  EXPECT_NEAR(g.At(1, 2, 3), 1.0 + 0.15 + 2 * 0.25 + 3 * 0.35, 1e-6);  // cell sizes are floats
  e.Finish();
  // Finishing the emitter must reach its operators too, and exactly once.
  EXPECT_EQ(op.finished, 1);
  EXPECT_FALSE(e.HasState(kStateDataReady));
}

// Each case must end the pass before a single cell is handed out. Where the operator was never
// prepared its log is still empty, which AllSeen handles as no visits.
TEST(GridCellEmitter, IdleCases) {
  struct Case {
    const char* name;
    VecInt3D cells;
    bool withOperator;
    bool targetEnabled;
  };
  // In the second case both z layers are border layers, so 2 - 2 = 0 layers remain, however wide
  // the grid is along x and y.
  const Case cases[] = {
      {"no operators: no clones, not ready", {6, 6, 6}, false, true},
      {"two cells along z: no interior", {6, 6, 2}, true, true},
      {"a disabled target", {6, 6, 6}, true, false},
  };
  for (const Case& c : cases) {
    CellScene s;
    BaseObject* channel = s.AddChannel(kScalarNode, c.cells);
    BaseObject* opNode = s.Add(kOperatorNode, "op");
    BaseObject* constraint = s.Add(kConstraintNode, "constraint");
    BaseObject* emitterNode = s.AddEmitter(channel, {}, {constraint});
    if (c.withOperator) hostkit::AddToList(emitterNode, Grid_CellEmitter::kParamOperators, opNode);
    // Switches off the engine object itself; the host node keeps its parameters.
    if (!c.targetEnabled) s.Get<iBase>(channel)->SetState(kStateEnabled, false);
    Grid_CellEmitter& e = s.Step(emitterNode, 2);
    EXPECT_FALSE(e.HasState(kStateDataReady)) << c.name;
    EXPECT_TRUE(AllSeen(*s.Get<RecordingOperator>(opNode)).empty()) << c.name;
    // Without operators there is nobody to hand cells to, so the constraint must not even have
    // been cloned.
    if (!c.withOperator) {
      EXPECT_TRUE(e.GetPortData().constraints.empty()) << c.name;
    }
    // Finish must also cope with a pass that never became ready.
    e.Finish();
  }
}

TEST(GridCellEmitter, SolverTargetsByChannelSelection) {
  // Only 2 selects the velocity channel; 0 and 1 stand for the other values, which must all lead
  // to the divergence source.
  for (LONG selection : {0, 1, 2}) {
    CellScene s;
    BaseObject* solverNode = s.Add(kSolverNode, "gas");
    auto* solver = s.Get<fluid_test::StandInSolver>(solverNode);
    ASSERT_NE(solver, nullptr);
    const VecInt3D n{4, 5, 6};
    const V hi{0.4, 0.5, 0.6};
    solver->velocity.ReadParameters(0);
    ASSERT_TRUE(solver->velocity.FitToBounds(V{}, hi));
    ASSERT_TRUE(solver->divergence.FitToBounds(V{}, hi));
    BaseObject* opNode = s.Add(kOperatorNode, "op");
    BaseObject* emitterNode = s.AddEmitter(solverNode, {opNode});
    hostkit::SetParam(emitterNode, Grid_CellEmitter::kParamSolverChannel, GeData(selection));
    Grid_CellEmitter& e = s.Step(emitterNode, 2);
    ASSERT_TRUE(e.HasState(kStateDataReady)) << selection;
    const auto& op = *s.Get<RecordingOperator>(opNode);
    if (selection != Grid_CellEmitter::kSolverVelocity) {
      EXPECT_EQ(e.GetTarget(), &solver->divergence) << selection;
      continue;
    }
    EXPECT_EQ(e.GetTarget(), &solver->velocity);
    EXPECT_EQ(op.input, &solver->velocity);
    // Cell (1, 2, 3) by the channel's cell counts; each face grid indexed with its own strides.
    const double value = 1.0 + 0.15 + 2 * 0.25 + 3 * 0.35;
    // The three grids must hold 2.7, 3.7 and 4.7 at this cell, as the operator adds the component
    // index.
    for (int c = 0; c < 3; ++c) {
      const GridD& g = *solver->velocity.GetGrid(c);
      EXPECT_NEAR(g.At(1, 2, 3), value + c, 1e-6) << c;
    }
    // Interior of 4 x 5 x 6 cells; the cell index is the w-face index.
    EXPECT_EQ(AllSeen(op).size(), std::size_t(2 * 3 * 4));
    const GridD& w = *solver->velocity.GetGrid(2);
    // Cell (1, 1, 1) is in the lowest interior layer, which belongs to the slab of worker 0, so it
    // is enough to search that worker's log.
    EXPECT_NE(std::find(op.seen[0].begin(), op.seen[0].end(), w.Index(1, 1, 1)), op.seen[0].end());
    EXPECT_EQ(n.x, w.nx);
  }
}

TEST(GridCellEmitter, ConstraintChain) {
  struct Case {
    const char* name;
    std::vector<double> factors;
    std::vector<bool> goOn;
    double limit;     // the first constraint acts left of it
    double expected;  // weight of cell (1, 1, 1) (x = 0.15); 0: not visited
  };
  // The cell centre x = 0.15 decides the last case: it is not left of 0.1, so the first constraint
  // leaves the weight at 1 and the second makes it 1 x 0.25. In the second case the false answer
  // ends the chain after 0.5 has been applied, so 0.25 never counts.
  const Case cases[] = {
      {"both multiply", {0.5, 0.25}, {true, true}, 1.0, 0.125},
      {"false keeps the factor so far", {0.5, 0.25}, {false, true}, 1.0, 0.5},
      {"zero skips the cell", {0.0, 4.0}, {true, true}, 1.0, 0.0},
      {"zero after a false answer still skips", {0.0, 4.0}, {false, true}, 1.0, 0.0},
      {"not acting leaves 1 times the second", {0.5, 0.25}, {true, true}, 0.1, 0.25},
  };
  for (const Case& c : cases) {
    CellScene s;
    BaseObject* channel = s.AddChannel(kScalarNode, {4, 4, 4});
    BaseObject* opNode = s.Add(kOperatorNode, "op");
    BaseObject* a = s.Add(kConstraintNode, "a");
    BaseObject* b = s.Add(kConstraintNode, "b");
    // 9101 takes the factor, 9102 the x limit and 9103 the answer whether the chain goes on. The
    // second constraint gets no limit and keeps its default.
    hostkit::SetParam(a, 9101, GeData(c.factors[0]));
    hostkit::SetParam(a, 9102, GeData(c.limit));
    hostkit::SetParam(a, 9103, GeData(Bool(c.goOn[0])));
    hostkit::SetParam(b, 9101, GeData(c.factors[1]));
    hostkit::SetParam(b, 9103, GeData(Bool(c.goOn[1])));
    Grid_CellEmitter& e = s.Step(s.AddEmitter(channel, {opNode}, {a, b}), 1);
    // Private clones, not the scene's objects.
    ASSERT_EQ(e.GetPortData().constraints.size(), 2u) << c.name;
    EXPECT_NE(e.GetPortData().constraints[0], s.Get<iBase>(a)) << c.name;
    const GridD& g = *s.Get<ScalarChannelD>(channel)->GetGrid(0);
    // The position part is 1 + 6 x 0.15 = 1.9, so a weight of 0.125 must leave 0.2375. For a
    // skipped cell the check relies on the channel starting out at zero.
    EXPECT_NEAR(g.At(1, 1, 1), c.expected * (1.0 + 0.15 + 2 * 0.15 + 3 * 0.15), 1e-6) << c.name;
    e.Finish();
    EXPECT_TRUE(e.GetPortData().constraints.empty()) << c.name;
  }
}

// Scalar and velocity targets, with a constraint that cuts part of the grid: every worker count
// leaves the same cells, bit for bit.
TEST(GridCellEmitter, SameResultForAnyWorkerCount) {
  for (bool velocity : {false, true}) {
    std::vector<double> reference;
    // One worker comes first and sets the reference. The 17 layers leave 15 interior ones, which 2
    // and 8 workers cannot share evenly.
    for (LONG workers : {1, 2, 3, 8}) {
      // A new scene for each run, so no run starts from cells that an earlier one has written.
      CellScene s;
      BaseObject* target = nullptr;
      fluid_test::StandInSolver* solver = nullptr;
      if (velocity) {
        target = s.Add(kSolverNode, "gas");
        solver = s.Get<fluid_test::StandInSolver>(target);
        solver->velocity.ReadParameters(0);
        ASSERT_TRUE(solver->velocity.FitToBounds(V{}, V{1.3, 1.1, 1.7}));
      } else {
        target = s.AddChannel(kScalarNode, {13, 11, 17});
      }
      BaseObject* opNode = s.Add(kOperatorNode, "op");
      BaseObject* cut = s.Add(kConstraintNode, "cut");
      hostkit::SetParam(cut, 9101, GeData(0.37));
      // Falls between the cell centres 0.55 and 0.65, so the factor applies to part of each row
      // and the rest keeps weight 1.
      hostkit::SetParam(cut, 9102, GeData(0.61));
      BaseObject* emitterNode = s.AddEmitter(target, {opNode}, {cut});
      hostkit::SetParam(emitterNode, Grid_CellEmitter::kParamSolverChannel, GeData(LONG(2)));
      s.Step(emitterNode, workers).Finish();
      std::vector<double> result;
      for (int c = 0; c < (velocity ? 3 : 1); ++c) {
        const GridD& g = velocity ? *solver->velocity.GetGrid(c) : *s.Get<ScalarChannelD>(target)->GetGrid(0);
        // Takes the whole grid, border cells included, so a stray write outside the interior would
        // show as well.
        result.insert(result.end(), g.cells, g.cells + g.count);
      }
      if (reference.empty()) {
        reference = result;
        continue;
      }
      // Compares doubles with ==, without a tolerance, because each cell is computed the same way
      // whichever worker gets it.
      ASSERT_EQ(result, reference) << (velocity ? "velocity" : "scalar") << ", " << workers << " workers";
    }
  }
}

TEST(GridCellEmitter, SupportLists) {
  CellScene s;
  BaseObject* opNode = s.Add(kOperatorNode, "op");
  s.Add(kConstraintNode, "c");
  s.Add(kScalarNode, "channel");
  std::vector<iBase*> all;
  CollectChannelOperators(s.scene.get(), nullptr, all);
  ASSERT_EQ(all.size(), 1u);  // the constraint's kinds are 0x100, the channel is category 1
  EXPECT_EQ(all[0], s.Get<iBase>(opNode));
  // Without a scene nothing is appended, and the entry from the first call stays, since the
  // function does not clear its output.
  CollectChannelOperators(nullptr, nullptr, all);
  EXPECT_EQ(all.size(), 1u);
}

// A copied emitter shares targets and operators but never the constraint clones.
TEST(GridCellEmitter, CopiesOwnNoClones) {
  CellScene s;
  BaseObject* channel = s.AddChannel(kScalarNode, {4, 4, 4});
  BaseObject* opNode = s.Add(kOperatorNode, "op");
  Grid_CellEmitter& e = s.Step(s.AddEmitter(channel, {opNode}, {s.Add(kConstraintNode, "c")}), 1);
  ASSERT_EQ(e.GetPortData().constraints.size(), 1u);
  {
    // The inner block ends the copy's life before the last checks. Were the clones shared, its
    // destructor would delete them and leave the original with dangling pointers.
    Grid_CellEmitter copy(e);
    EXPECT_EQ(copy.GetTarget(), e.GetTarget());
    EXPECT_EQ(copy.GetPortData().operators, e.GetPortData().operators);
    EXPECT_TRUE(copy.GetPortData().constraints.empty());
  }
  EXPECT_EQ(e.GetPortData().constraints.size(), 1u);
  e.Finish();
}

namespace remap_case {

// Values in [0, 1) that differ from cell to cell, in bounds [0, 1].
void Fill(GridD& g) {
  // The values stay below 1 and 37 shares no factor with 101, so any 101 cells in a row get
  // different values; cell 3 gets 111 % 101 = 10, that is 10/101.
  g.minValue = 0.0;
  g.maxValue = 1.0;
  for (std::int64_t i = 0; i < g.count; ++i) g.cells[i] = double((i * 37) % 101) / 101.0;
}

}  // namespace remap_case

// The remap operator run by the cell iterator rewrites every interior cell (for a velocity target
// every interior cell's lower face in each component grid) through its gradient, as a standalone
// run over the same cells does, and leaves the outer layer alone.
TEST(GridCellEmitter, RemapOperatorRewritesTheTarget) {
  // The knots put 1 at position 0 and 0 at position 1 with a straight line between them, so 0.25
  // becomes 0.75.
  Gradient inverse;  // v -> 1 - v within bounds [0, 1]
  inverse.InsertKnot(GradientKnot{Vector(1.0), 1.0, 0.0, 0.5});
  inverse.InsertKnot(GradientKnot{Vector(0.0), 1.0, 1.0, 0.5});
  for (bool velocity : {false, true}) {
    CellScene s;
    const VecInt3D n{5, 4, 6};
    BaseObject* target = nullptr;
    // One grid for a scalar target, three for a velocity target, so the checks below serve both.
    std::vector<GridD*> grids;
    if (velocity) {
      target = s.Add(kSolverNode, "gas");
      auto* solver = s.Get<fluid_test::StandInSolver>(target);
      solver->velocity.ReadParameters(0);
      ASSERT_TRUE(solver->velocity.FitToBounds(V{}, V{0.5, 0.4, 0.6}));
      for (int c = 0; c < 3; ++c) grids.push_back(solver->velocity.GetGrid(c));
    } else {
      target = s.AddChannel(kScalarNode, n);
      grids.push_back(s.Get<ScalarChannelD>(target)->GetGrid(0));
    }
    // Copied before the pass, because the operator rewrites the cells in place.
    std::vector<std::vector<double>> before;
    for (GridD* g : grids) {
      remap_case::Fill(*g);
      before.emplace_back(g->cells, g->cells + g->count);
    }
    BaseObject* remapNode = s.Add(kRemapNode, "remap");
    hostkit::SetParam(remapNode, ChannelOperator_Remap::kParamGradient, GeData(CUSTOMDATATYPE_GRADIENT, inverse));
    BaseObject* emitterNode = s.AddEmitter(target, {remapNode});
    hostkit::SetParam(emitterNode, Grid_CellEmitter::kParamSolverChannel, GeData(LONG(Grid_CellEmitter::kSolverVelocity)));
    Grid_CellEmitter& e = s.Step(emitterNode, 3);
    ASSERT_TRUE(e.HasState(kStateDataReady)) << velocity;
    e.Finish();
    for (std::size_t c = 0; c < grids.size(); ++c) {
      const GridD& g = *grids[c];
      for (std::int32_t z = 0; z < g.nz; ++z)
        for (std::int32_t y = 0; y < g.ny; ++y)
          for (std::int32_t x = 0; x < g.nx; ++x) {
            // Uses the cell counts n rather than the grid's own size: where a component grid is
            // larger than n along an axis, the layers from n - 1 on all count as outer and must
            // keep their values.
            const bool inner = x > 0 && y > 0 && z > 0 && x < n.x - 1 && y < n.y - 1 && z < n.z - 1;
            const double v = before[c][std::size_t(g.Index(x, y, z))];
            EXPECT_NEAR(g.At(x, y, z), inner ? 1.0 - v : v, 1e-6)
                << (velocity ? "velocity " : "scalar ") << c << ": " << x << " " << y << " " << z;
          }
    }
  }
}

}  // namespace
