// The graph nodes in graphs of the host's evaluator over a stepped simulation: the Grid Cell's
// addressing and targets, the Voxel Iterator's blocks, the Space Converter's spaces, both advection
// nodes, the collider's start values, the gradient and the two particle nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "description/tl_xpresso_advection.h"
#include "description/tl_xpresso_cell.h"
#include "description/tl_xpresso_gradient.h"
#include "description/tl_xpresso_kinematic.h"
#include "description/tl_xpresso_particleedit.h"
#include "description/tl_xpresso_particleinfo.h"
#include "description/tl_xpresso_spacetranslator.h"
#include "description/tl_xpresso_volumecollider.h"
#include "description/tl_xpresso_voxeliterator.h"
#include "geometry/volume.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"
#include "host/console.h"
#include "host/memory.h"
#include "plugin/graph_nodes_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace graph_fixture;
using GridD = QUARN_GLOBAL::EGrid<double, double>;
using V = QUARN_GLOBAL::Vec3D<double>;

// Returns the recorded values in the order they were recorded. A record keeps its entries from one
// Execute to the next: the gradient test runs three passes and reads three colours, and a pass
// that fails before the record adds none. Size checks in the tests therefore also tell whether the
// record ran.
std::vector<GeData> Values(GvNode* record) {
  std::vector<GeData> out;
  for (const GvRecordEntry& e : GvRecordedValues(record)) out.push_back(e.value);
  return out;
}

// Base of the suites below. It adds a scalar channel and direct access to its grid, so a test can
// fill cells, run a graph and compare storage without another simulation step. Derived suites with
// their own SetUp call this one first.
class GraphNodes : public GraphTest {
 protected:
  // Static, so the derived suites inherit it and googletest runs it once for each suite, before
  // that suite's first test. SetUp then asserts the result that RegisterNodes left in ok_.
  static void SetUpTestSuite() { RegisterNodes(Filename(PTL_FOLDER)); }
  // A scene with an n-cube gas container and a scalar channel, stepped to frame 0.
  void SmokeScene(LONG n) {
    // The container has to exist before the step, together with the content volume that AddGas
    // creates. Without content the scene has no box and the solver no grid, which
    // ASolverWithoutAGridConvertsNothingAndAdvectsNothing shows.
    AddGas(n);
    smoke = f.Add(kScalar, "smoke", root);
    ASSERT_TRUE(StepTo(0));
    // The channel is looked up after the step, when the scene has been built from the objects. For
    // n = 8 the grid has 10 cells a side, the container plus one wall layer on each side.
    grid = SmokeGrid();
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(grid->HasCells());
  }
  GridD* SmokeGrid() {
    // The cast gives null both when the scene has no channel for the object and when the channel
    // is of another kind, so callers need just the one null check.
    auto* ch = dynamic_cast<ScalarChannelD*>(FindScalarChannel(Scene(), smoke));
    return ch ? ch->GetGrid(0) : nullptr;
  }
  // A Grid Cell node on the smoke channel that writes `value`.
  GvNode* CellWriter(Real value, Bool interpolate) {
    // Index and position stay unconnected, so a test adds whichever address it is about. Value and
    // interpolation go into the node's own parameters, and another node can still be wired to the
    // value input, as the reader and writer test does.
    GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
    cell->GetOpContainerInstance()->SetBool(XCELL_INTERPOLATE, interpolate);
    cell->GetOpContainerInstance()->SetReal(XCELL_VALUE, value);
    Wire(ObjectNode(smoke), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
    return cell;
  }
  // Every cell that differs from `fill`, as (index, value).
  std::vector<std::pair<std::int64_t, double>> Changed(double fill) const {
    // The comparison is exact, so the fill must differ from whatever the graph may write. With
    // fill 7.0 a written 0.0 counts as a change; with fill 0.0, as the Voxel Iterator tests use,
    // it goes unseen. Results come in ascending index order.
    std::vector<std::pair<std::int64_t, double>> out;
    for (std::int64_t i = 0; i < grid->count; ++i)
      if (grid->cells[i] != fill) out.emplace_back(i, grid->cells[i]);
    return out;
  }

  // The channel object in the document. It is null until SmokeScene or a derived SetUp adds it,
  // and it serves both as the key for the channel lookup and as the link the graph nodes receive.
  BaseObject* smoke = nullptr;
  // Points into the stepped scene's channel and is not owned here. It is null until SmokeScene or
  // a derived SetUp has stepped the document and looked the grid up.
  GridD* grid = nullptr;
};

// ---- Grid Cell

TEST_F(GraphNodes, GridCellDefaultsAndWritesByIndexAndPosition) {
  // The cell position 2.5 less the half-cell shift is 2.0, a whole number, so its fraction is 0.
  // The lower corner gets weight 1 and the value 2.0, while the upper neighbours get weight 0 and
  // are overwritten with 0.0.
  SmokeScene(8);
  const auto corner = [&](std::int32_t x, std::int32_t y, std::int32_t z) { return grid->Index(x, y, z); };
  // 1.0 at cell-space (2.5, 2.5, 2.5) lands on (2, 2, 2) alone; the seven cells above it get 0.
  const std::vector<std::pair<std::int64_t, double>> block222 = {
      {corner(2, 2, 2), 2.0}, {corner(3, 2, 2), 0.0}, {corner(2, 3, 2), 0.0}, {corner(3, 3, 2), 0.0},
      {corner(2, 2, 3), 0.0}, {corner(3, 2, 3), 0.0}, {corner(2, 3, 3), 0.0}, {corner(3, 3, 3), 0.0}};
  struct Case {
    const char* what;
    Bool interpolate;
    bool index;  // an index input connected
    // Used just when index is true; otherwise the input stays unconnected and the node falls back
    // on its own setting.
    LONG indexValue;
    bool position;
    V cellPosition;
    // The full set of cells that may differ from the fill. A cell missing here must keep 7.0, so
    // the case also fails on a write that goes too far.
    std::vector<std::pair<std::int64_t, double>> expected;
  };
  const Case cases[] = {
      // Nothing connected: cell-space (0, 0, 0) shifts to (-0.5, ...), which clamps to cell 0 with
      // weight 1; its seven positive neighbours receive 0.
      {"defaults",
       TRUE,
       false,
       0,
       false,
       {},
       {{corner(0, 0, 0), 2.0},
        {corner(1, 0, 0), 0.0},
        {corner(0, 1, 0), 0.0},
        {corner(1, 1, 0), 0.0},
        {corner(0, 0, 1), 0.0},
        {corner(1, 0, 1), 0.0},
        {corner(0, 1, 1), 0.0},
        {corner(1, 1, 1), 0.0}}},
      {"index ignored while interpolating", TRUE, true, 5, true, {2.5, 2.5, 2.5}, block222},
      {"index 5", FALSE, true, 5, false, {}, {{5, 2.0}}},
      {"index -1 uses the position", FALSE, true, -1, true, {2.5, 2.5, 2.5}, block222},
      {"index at the cell count", FALSE, true, LONG(grid->count), false, {}, {}},
  };
  for (const Case& c : cases) {
    // The graph of the previous case is freed next, because Execute runs whatever nodes the master
    // holds and an old writer would write again.
    SCOPED_TRACE(c.what);
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    // 7.0 is neither the written 2.0 nor the 0.0 that zero-weight neighbours receive, so both
    // kinds of write show up in Changed.
    grid->FillCells(7.0);
    GvNode* cell = CellWriter(2.0, c.interpolate);
    if (c.index) Feed(cell, XCELL_INDEX, GV_CONST_INTEGER, GeData(c.indexValue));
    if (c.position)
      Feed(cell, XCELL_POSITION_CELL, GV_CONST_VECTOR,
           GeData(Vector(c.cellPosition.x, c.cellPosition.y, c.cellPosition.z)));
    // The pass answers true even for the index at the cell count. An address outside the grid is a
    // write that does not happen, not an error.
    EXPECT_TRUE(master->Execute(f.doc()));
    // The case is const, so its list is copied before sorting. Vector equality depends on order,
    // and Changed reports by ascending index.
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Changed(7.0), expected);
  }
}

TEST_F(GraphNodes, GridCellReadsByIndexAndPositionAndNothingPastTheGrid) {
  SmokeScene(8);
  // With a single non-zero cell the value read shows that cell's weight. At x = 3.0 the shift
  // gives 2.5, half way between cells 2 and 3, so the result is 0.5 * 4.0 = 2.0.
  grid->FillCells(0.0);
  grid->cells[grid->Index(2, 2, 2)] = 4.0;
  struct Case {
    const char* what;
    Bool interpolate;
    // -1 hands the address to the position. In the two cases with a real index, interpolation is
    // off and the position stays at zero.
    LONG index;
    V position;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"at the centre of (2, 2, 2)", TRUE, -1, {2.5, 2.5, 2.5}, {4.0}},
      {"half way to (3, 2, 2)", TRUE, -1, {3.0, 2.5, 2.5}, {2.0}},
      {"by index", FALSE, LONG(grid->Index(2, 2, 2)), {}, {4.0}},
      // Past the grid the node sets nothing: the output keeps the zero every pass starts with.
      {"index past the grid", FALSE, LONG(grid->count), {}, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
    cell->GetOpContainerInstance()->SetBool(XCELL_INTERPOLATE, c.interpolate);
    Wire(ObjectNode(smoke), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
    Feed(cell, XCELL_INDEX, GV_CONST_INTEGER, GeData(c.index));
    Feed(cell, XCELL_POSITION_CELL, GV_CONST_VECTOR, GeData(Vector(c.position.x, c.position.y, c.position.z)));
    // Reading writes too (the node is in the calculation table); its value input stays unconnected.
    cell->RemovePort(cell->GetInPortFirstMainID(XCELL_VALUE));
    // The record pulls the output through the graph; its real input matches the scalar output.
    GvNode* record = Record(cell, XCELL_OUT_VALUE, GV_RECORD_REAL);
    master->Execute(f.doc());
    std::vector<double> got;
    for (const GeData& d : Values(record))
      if (d.GetType() == DA_REAL) got.push_back(d.GetReal());
    // Entries of another type were dropped above, so a wrong output type makes the list too short
    // and fails here as well.
    EXPECT_EQ(got, c.expected);
    // With the value port removed, the pass must leave the cell it read as it was.
    EXPECT_EQ(grid->cells[grid->Index(2, 2, 2)], 4.0);
  }
}

TEST_F(GraphNodes, GridCellOnAnObjectUnderNoRootSetsNothingAndAnswersTrue) {
  SmokeScene(4);
  // Added without a parent, so it is not under the scene root and belongs to no scene in which a
  // channel could be found.
  BaseObject* loose = f.Add(kScalar, "loose");
  grid->FillCells(7.0);
  GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
  Wire(ObjectNode(loose), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
  // An object outside a scene is a target that cannot be resolved, and the pass still succeeds. A
  // missing object link, tested below, makes the pass fail instead.
  EXPECT_TRUE(master->Execute(f.doc()));
  EXPECT_TRUE(Changed(7.0).empty());
  // Without its object the node fails.
  master->Disconnect(cell->GetInPortFirstMainID(XCELL_OBJECT));
  EXPECT_FALSE(master->Execute(f.doc()));
}

TEST_F(GraphNodes, ASolverWithoutAGridConvertsNothingAndAdvectsNothing) {
  // A container without content has no box and so no grid.
  BaseObject* gas = f.Add(kGas, "gas", root);
  // The step succeeds without content. The solver object exists afterwards but has no grid, which
  // is the state both nodes are tested in.
  ASSERT_TRUE(StepTo(0));
  GvNode* conv = Node(ID_XPRESSO_SPACE_CONVERTER);
  Wire(ObjectNode(gas), GV_OBJECT_OBJECT, conv, XSPACE_OBJECT);
  GvNode* index = Record(conv, XSPACE_INDEX, GV_RECORD_INTEGER);
  // The converter reports failure and its record gets no entry. The advection node below answers
  // true in the same state, so its record does run and stores a zero vector.
  EXPECT_FALSE(master->Execute(f.doc()));
  EXPECT_TRUE(Values(index).empty());
  while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
  GvNode* adv = Node(ID_XPRESSO_FLUID_ADVECTION);
  Wire(ObjectNode(gas), GV_OBJECT_OBJECT, adv, XADVECTION_CONTAINER);
  Feed(adv, XADVECTION_POSITION, GV_CONST_VECTOR, GeData(Vector(1, 2, 3)));
  GvNode* moved = Record(adv, XADVECTION_OUT_POSITION, GV_RECORD_VECTOR);
  EXPECT_TRUE(master->Execute(f.doc()));
  ASSERT_EQ(Values(moved).size(), 1u);
  EXPECT_EQ(Values(moved)[0].GetVector(), Vector());  // nothing set: the pass's zero
}

TEST_F(GraphNodes, GridCellWritesAVectorChannelPerComponent) {
  AddGas(6);
  BaseObject* vec = f.Add(kVector, "vec", root);
  ASSERT_TRUE(StepTo(0));
  auto* ch = dynamic_cast<VectorChannelD*>(FindVectorChannel(Scene(), vec));
  ASSERT_NE(ch, nullptr);
  // The three component grids are cleared, so the values found afterwards come from this pass and
  // not from the simulation step.
  for (int k = 0; k < 3; ++k) ch->GetGrid(k)->FillCells(0.0);
  GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
  Wire(ObjectNode(vec), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
  // Less the half-cell shift this is (2, 1, 3), a whole cell in the three component grids alike.
  // Each component lands there with full weight, so component k holds k + 1.
  Feed(cell, XCELL_POSITION_CELL, GV_CONST_VECTOR, GeData(Vector(2.5, 1.5, 3.5)));
  Feed(cell, XCELL_VECTOR_VALUE, GV_CONST_VECTOR, GeData(Vector(1.0, 2.0, 3.0)));
  GvNode* record = Record(cell, XCELL_OUT_VECTOR, GV_RECORD_VECTOR);
  EXPECT_TRUE(master->Execute(f.doc()));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ch->GetGrid(k)->At(2, 1, 3), double(k + 1)) << k;
  // The read at the same position gives each component from its own grid.
  const std::vector<GeData> got = Values(record);
  // One pass leaves one entry. Checking the size first keeps the access below in range.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].GetVector(), Vector(1.0, 2.0, 3.0));
}

TEST_F(GraphNodes, GridCellAddressesOneVectorCellDirectlyWhenItLiesInEveryComponentGrid) {
  AddGas(6);
  BaseObject* vec = f.Add(kVector, "vec", root);
  ASSERT_TRUE(StepTo(0));
  auto* ch = dynamic_cast<VectorChannelD*>(FindVectorChannel(Scene(), vec));
  ASSERT_NE(ch, nullptr);
  // The first component's grid supplies the limit for the second case: x = nx is the first column
  // past the grid.
  const GridD* g0 = ch->GetGrid(0);
  // The address is cut to whole numbers, so (1.7, 2.2, 3.0) means cell (1, 2, 3). A y of -1 or an
  // x of nx is an address outside the grid and writes nothing; only a negative first number
  // switches to the position.
  const struct {
    V cell;
    bool written;
  } cases[] = {{{1.7, 2.2, 3.0}, true},
               {{double(g0->nx), 0, 0}, false},
               {{0, -1, 0}, false},
               // A first number below 0 is no cell: the value goes to the position, here cell (0, 0, 0).
               {{-1, 2, 3}, false}};
  for (const auto& c : cases) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    for (int k = 0; k < 3; ++k) ch->GetGrid(k)->FillCells(0.0);
    GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
    // The direct cell address is tested with interpolation off, just as a direct index is ignored
    // while interpolating.
    cell->GetOpContainerInstance()->SetBool(XCELL_INTERPOLATE, FALSE);
    Wire(ObjectNode(vec), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
    Feed(cell, XCELL_CELL, GV_CONST_VECTOR, GeData(Vector(c.cell.x, c.cell.y, c.cell.z)));
    Feed(cell, XCELL_VECTOR_VALUE, GV_CONST_VECTOR, GeData(Vector(1.0, 2.0, 3.0)));
    EXPECT_TRUE(master->Execute(f.doc()));
    // The sum runs over the three whole grids, so a stray write elsewhere would change it. One
    // complete write adds 1 + 2 + 3 = 6.
    double sum = 0.0;
    for (int k = 0; k < 3; ++k)
      for (std::int64_t i = 0; i < ch->GetGrid(k)->count; ++i) sum += ch->GetGrid(k)->cells[i];
    // With a negative x the unconnected position, (0, 0, 0), takes over. It clamps to cell 0 with
    // weight 1, so the sum is again 6.
    const bool byPosition = c.cell.x < 0.0;
    // The conditional operator binds more loosely than ||, so 6.0 is expected when either flag
    // holds.
    EXPECT_EQ(sum, c.written || byPosition ? 6.0 : 0.0) << c.cell.x << " " << c.cell.y;
    if (c.written) {
      // The sum alone would accept the right values in a wrong cell, so the direct write is also
      // checked at its place.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(ch->GetGrid(k)->At(1, 2, 3), double(k + 1));
    }
  }
}

TEST_F(GraphNodes, GridCellWritesAVelocityFieldOnItsFaceGrids) {
  BaseObject* gas = AddGas(6);
  ASSERT_TRUE(StepTo(0));
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(Scene(), gas));
  ASSERT_NE(solver, nullptr);
  VelocityChannel* velocity = solver->GetVelocityChannel();
  ASSERT_NE(velocity, nullptr);
  // The step may have left velocities behind; clearing the face grids makes the exact comparisons
  // below possible.
  for (int k = 0; k < 3; ++k) velocity->GetGrid(k)->FillCells(0.0);
  GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
  Wire(ObjectNode(gas), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
  // Cell (2, 1, 3)'s lower x face, lower y face and lower z face centres take the components.
  Feed(cell, XCELL_POSITION_CELL, GV_CONST_VECTOR, GeData(Vector(2.0, 1.5, 3.5)));
  Feed(cell, XCELL_VECTOR_VALUE, GV_CONST_VECTOR, GeData(Vector(1.0, 2.0, 3.0)));
  EXPECT_TRUE(master->Execute(f.doc()));
  // The x faces are shifted by half a cell in y and z but not in x. (2.0, 1.5, 3.5) becomes (2, 1,
  // 3), and that one face takes the full 1.0.
  EXPECT_EQ(velocity->GetGrid(0)->At(2, 1, 3), 1.0);
  // The y component at (2, 1.5, 3.5) sits between four y faces, the z component between four z faces.
  for (const auto& [x, y] : {std::pair{1, 1}, {2, 1}, {1, 2}, {2, 2}})
    EXPECT_EQ(velocity->GetGrid(1)->At(x, y, 3), 0.5);
  // For the z faces the shift gives (1.5, 1, 3.5), so the split is in x and z: 0.25 * 3.0 = 0.75
  // on each of the four.
  for (const auto& [x, z] : {std::pair{1, 3}, {2, 3}, {1, 4}, {2, 4}})
    EXPECT_EQ(velocity->GetGrid(2)->At(x, 1, z), 0.75);
}

// ---- Voxel Iterator

TEST_F(GraphNodes, VoxelIteratorVisitsTheBlockXFastestOncePerCell) {
  // The upper end is exclusive and both ends are cut toward zero. 0.9 to 1.9 becomes 0 to 1, which
  // is cell 0 alone. -1.5 becomes -1, so that case visits one cell where rounding down would give
  // two. Equal ends visit nothing.
  const struct {
    V from, to;
    std::vector<Vector> cells;
  } cases[] = {
      {{0, 0, 0}, {1, 1, 1}, {Vector(0, 0, 0)}},
      {{0, 0, 0},
       {2, 3, 1},
       {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(0, 2, 0), Vector(1, 2, 0)}},
      {{0.9, 0, 0}, {1.9, 1, 1}, {Vector(0, 0, 0)}},
      {{-1.5, 0, 0}, {0, 1, 1}, {Vector(-1, 0, 0)}},
      {{0, 0, 0}, {0, 1, 1}, {}},
  };
  for (const auto& c : cases) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* it = Node(ID_XPRESSO_VOXEL_ITERATOR);
    it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_FROM, Vector(c.from.x, c.from.y, c.from.z));
    it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_TO, Vector(c.to.x, c.to.y, c.to.z));
    GvNode* record = Record(it, XVOXELITERATOR_CELL, GV_RECORD_VECTOR);
    // The counter runs on across passes, so the test compares the difference.
    const LONG tables = hostimpl::GraphTableAllocations();
    // The empty block must answer true as well: having nothing to visit is a valid result.
    EXPECT_TRUE(master->Execute(f.doc()));
    // One table for the whole block, not one per cell.
    EXPECT_EQ(hostimpl::GraphTableAllocations() - tables, 1);
    std::vector<Vector> got;
    for (const GeData& d : Values(record)) got.push_back(d.GetVector());
    // Comparing the whole list checks the order too: x runs fastest, then y, then z.
    EXPECT_EQ(got, c.cells) << c.from.x << " to " << c.to.x;
  }
}

TEST_F(GraphNodes, VoxelIteratorOnAProcessorBeyondItsSlotsIteratesNothing) {
  // From and to keep their defaults, which describe a block of one cell, so a pass that works adds
  // one entry.
  GvNode* it = Node(ID_XPRESSO_VOXEL_ITERATOR);
  GvNode* record = Record(it, XVOXELITERATOR_CELL, GV_RECORD_VECTOR);
  // 63 is the last processor number with a slot of its own and 64 the first without. The base
  // TearDown sets the number back to 0.
  hostimpl::SetGraphProcessor(63);
  EXPECT_TRUE(master->Execute(f.doc()));
  EXPECT_EQ(Values(record).size(), 1u);
  hostimpl::SetGraphProcessor(64);
  EXPECT_FALSE(master->Execute(f.doc()));
  // Still the entry of the first pass: the refused pass recorded nothing.
  EXPECT_EQ(Values(record).size(), 1u);
}

// A block far larger than anything it can reach is cut, with one line: to the grid its Grid Cell
// writes and one cell beyond each side (every visit further out clamps to the same border cells, so
// every cell ends as the whole block would leave it), or, when a member leaves the extent open, to
// what one grid of doubles within the memory budget holds.
TEST_F(GraphNodes, VoxelIteratorBlocksAreCutToWhatTheyReach) {
  // The limit comes from the size of this grid, so the expected text further down is built from
  // nx, ny and nz.
  SmokeScene(8);
  GvNode* it = Node(ID_XPRESSO_VOXEL_ITERATOR);
  // No index is connected, so each visit writes at the cell position the iterator feeds.
  GvNode* cell = CellWriter(1.0, FALSE);
  Wire(it, XVOXELITERATOR_CELL, cell, XCELL_POSITION_CELL);
  const auto block = [&](Real from, const Vector& to) {
    it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_FROM, Vector(from));
    it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_TO, to);
  };
  // This is the cut extent itself. With nx = 10 the visits in x run from -1 to 11, since the end
  // at 12 is exclusive. Nothing needs cutting, so no console line may appear, and the result
  // serves as the reference.
  block(-1.0, Vector(grid->nx + 2, grid->ny + 2, grid->nz + 2));
  grid->FillCells(0.0);
  hostimpl::ClearLogs();
  EXPECT_TRUE(master->Execute(f.doc()));
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());
  // The reference is kept before the grid is cleared; it must not be empty, or the comparison with
  // the second pass would prove nothing.
  const auto written = Changed(0.0);
  EXPECT_FALSE(written.empty());
  grid->FillCells(0.0);
  block(-1e9, Vector(1e9, 1e9, 1e9));
  EXPECT_TRUE(master->Execute(f.doc()));
  // Values are compared as well as indices, so the cut block has to leave the same final value in
  // each written cell as the reference did.
  EXPECT_EQ(Changed(0.0), written);
  const std::string cut = "(-1, -1, -1) .. (" + std::to_string(grid->nx + 2) + ", " + std::to_string(grid->ny + 2) +
                          ", " + std::to_string(grid->nz + 2) + ")";
  // The whole list is compared, so a second line would fail the test. The line must name the node,
  // the block asked for and the block used.
  EXPECT_EQ(hostimpl::ConsoleLines(),
            std::vector<std::string>{"Voxel Iterator \"" + it->GetName().Std() +
                                     "\": the block (-1000000000, -1000000000, -1000000000) .. (1000000000, "
                                     "1000000000, 1000000000) is cut to " +
                                     cut + ", the cells of the grid it feeds"});

  while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
  it = Node(ID_XPRESSO_VOXEL_ITERATOR);
  it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_TO, Vector(1e9, 1e9, 1e9));
  // A record takes a vector and has no grid that could bound the block, so the memory budget is
  // the limit that applies here.
  GvNode* record = Record(it, XVOXELITERATOR_CELL, GV_RECORD_VECTOR);
  // 8000 bytes hold 1000 doubles of 8 bytes. The message shows the same figure as 8000 / 1024,
  // rounded to 7.8 KB.
  hostimpl::SetMemoryBudget(8 * 1000);
  hostimpl::ClearLogs();
  EXPECT_TRUE(master->Execute(f.doc()));
  // The budget is global and the fixture's TearDown does not reset it, so it goes back to 0 before
  // the assertions that can leave the test early.
  hostimpl::SetMemoryBudget(0);
  const std::vector<GeData> got = Values(record);
  ASSERT_EQ(got.size(), 1000u);
  // The cut uses the cells up along x first: one row of 1000, with y and z left at one cell each.
  EXPECT_EQ(got.back().GetVector(), Vector(999, 0, 0));
  ASSERT_EQ(hostimpl::ConsoleLines().size(), 1u);
  EXPECT_NE(hostimpl::ConsoleLines()[0].find("is cut to (0, 0, 0) .. (1000, 1, 1), the cells a grid within the memory "
                                             "budget of 7.8 KB holds"),
            std::string::npos)
      << hostimpl::ConsoleLines()[0];
}

// A Grid Cell whose output another node reads (here a Grid Cell that writes what the first read)
// makes each visit depend on the earlier ones, those past the grid too: the block is never cut to
// the grid it writes, only, when larger, to what the memory budget holds.
TEST_F(GraphNodes, VoxelIteratorFeedingAGridCellThatIsReadKeepsVisitsPastTheGrid) {
  SmokeScene(8);
  // The first block reaches 12 cells past the grid in x and must stay whole and silent. The second
  // exceeds the budget, which applies even where the grid limit does not.
  const struct {
    const char* what;
    Real to;
    LLONG budget;
    const char* line;  // the cut said, or none
  } cases[] = {
      {"block past the grid", Real(grid->nx + 12), 0, nullptr},
      {"block past the budget", 1e9, 8 * 1000,
       "is cut to (0, 0, 0) .. (1000, 1, 1), the cells a grid within the memory budget of 7.8 KB holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* it = Node(ID_XPRESSO_VOXEL_ITERATOR);
    it->GetOpContainerInstance()->SetVector(XVOXELITERATOR_TO, Vector(c.to, 1, 1));
    GvNode* reader = Node(ID_XPRESSO_GRID_CELL);
    reader->GetOpContainerInstance()->SetBool(XCELL_INTERPOLATE, FALSE);
    Wire(ObjectNode(smoke), GV_OBJECT_OBJECT, reader, XCELL_OBJECT);
    // Without its value port this node reads and does not write, so what lands in the grid comes
    // from the writer below.
    reader->RemovePort(reader->GetInPortFirstMainID(XCELL_VALUE));
    Wire(it, XVOXELITERATOR_CELL, reader, XCELL_POSITION_CELL);
    GvNode* writer = CellWriter(0.0, FALSE);
    Wire(it, XVOXELITERATOR_CELL, writer, XCELL_POSITION_CELL);
    // This link makes order matter: a visit writes what the reader found, and that may be the
    // result of an earlier visit. Dropping visits outside the grid could then change the outcome.
    Wire(reader, XCELL_OUT_VALUE, writer, XCELL_VALUE);
    // A budget of 0 sets no limit that the first case would run into.
    hostimpl::SetMemoryBudget(c.budget);
    hostimpl::ClearLogs();
    EXPECT_TRUE(master->Execute(f.doc()));
    hostimpl::SetMemoryBudget(0);
    if (!c.line) {
      // The message is evaluated just when the expectation fails, which means there is a line, so
      // the index is valid then.
      EXPECT_TRUE(hostimpl::ConsoleLines().empty()) << hostimpl::ConsoleLines()[0];
      continue;
    }
    ASSERT_EQ(hostimpl::ConsoleLines().size(), 1u);
    EXPECT_NE(hostimpl::ConsoleLines()[0].find(c.line), std::string::npos) << hostimpl::ConsoleLines()[0];
  }
}

// ---- Space Converter

class SpaceConverter : public GraphNodes {
 protected:
  // Output `id` of a converter over the 10-cell gas container for input space `space`.
  std::vector<GeData> Convert(LONG space, Bool absolute, const Vector& p, LONG id) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    // The graph is rebuilt for each call, so one call returns the values of one pass and nothing
    // from earlier calls.
    GvNode* conv = Node(ID_XPRESSO_SPACE_CONVERTER);
    conv->GetOpContainerInstance()->SetLong(XSPACE_INPUT_SPACE, space);
    conv->GetOpContainerInstance()->SetBool(XSPACE_ABSOLUTE, absolute);
    // The object comes from target, which a test may repoint between calls to convert on another
    // object's grid.
    Wire(ObjectNode(target), GV_OBJECT_OBJECT, conv, XSPACE_OBJECT);
    Feed(conv, XSPACE_POSITION, GV_CONST_VECTOR, GeData(p));
    // The record input must suit the output: the index is an integer, the other outputs are
    // vectors.
    GvNode* record = Record(conv, id, id == XSPACE_INDEX ? GV_RECORD_INTEGER : GV_RECORD_VECTOR);
    // Kept in a member because the function already returns the values. An empty result with
    // lastResult false means the converter itself refused.
    lastResult = master->Execute(f.doc());
    return Values(record);
  }
  void SetUp() override {
    GraphNodes::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code would go on and might use a null root.
    if (HasFatalFailure()) return;
    gas = AddGas(8);
    smoke = f.Add(kScalar, "smoke", root);
    target = smoke;
    ASSERT_TRUE(StepTo(0));
    grid = SmokeGrid();
    ASSERT_NE(grid, nullptr);
  }
  BaseObject* gas = nullptr;
  // Starts as the smoke channel. Tests switch it to the solver or to an object outside the scene.
  BaseObject* target = nullptr;
  Bool lastResult = FALSE;
};

// The expected indices assume rows of 10 cells, hence the size checks first. (1.3, 2.7, 0.2) is
// cell (1, 2, 0), index 1 + 2 * 10 = 21. 0.9999999 counts as 1, so a position a hair below a cell
// border goes to the next cell, and -0.2 ends in cell 0.
TEST_F(SpaceConverter, CellSpaceIndices) {
  ASSERT_EQ(grid->nx, 10);
  ASSERT_EQ(grid->ny, 10);
  const struct {
    Vector p;
    LONG index;
  } cases[] = {{Vector(1.3, 2.7, 0.2), 21}, {Vector(-0.2, 0, 0), 0}, {Vector(0.9999999, 0, 0), 1}};
  for (const auto& c : cases) {
    const std::vector<GeData> got = Convert(2, TRUE, c.p, XSPACE_INDEX);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].GetLong(), c.index) << c.p.x;
  }
}

TEST_F(SpaceConverter, HostSpaceOutputs) {
  // The expected cell position is calculated from the grid's own origin and spacing, so the test
  // holds the node to the placement the simulation chose.
  const QUARN_GLOBAL::GridSpace& s = grid->placement;
  const Vector p(2.5, 1.5, 0.5);
  const Vector oh(s.origin.x, s.origin.y, s.origin.z);
  // With an origin of zero, subtracting it would make no difference and the absolute flag would go
  // untested.
  ASSERT_NE(oh, Vector());
  // 3013 subtracts the host origin for both flags; 3012 only when absolute.
  for (Bool absolute : {TRUE, FALSE}) {
    const std::vector<GeData> cellOut = Convert(0, absolute, p, XSPACE_CELL);
    ASSERT_EQ(cellOut.size(), 1u);
    EXPECT_EQ(cellOut[0].GetVector(), MulComponents(p - oh, Vector(s.invSpacing.x, s.invSpacing.y, s.invSpacing.z)));
    for (LONG id : {XSPACE_HOST_RELATIVE, XSPACE_HOST_ABSOLUTE}) {
      const std::vector<GeData> same = Convert(0, absolute, p, id);
      ASSERT_EQ(same.size(), 1u);
      EXPECT_EQ(same[0].GetVector(), p) << id;
    }
  }
  // The wall layer puts the grid origin at -1, so the absolute point (2.5, 1.5, 0.5) lies at (3.5,
  // 2.5, 1.5) from it. That is the relative point of the next call, and both must give cell (3, 2,
  // 1).
  const std::vector<GeData> absoluteIndex = Convert(0, TRUE, p, XSPACE_INDEX);
  const std::vector<GeData> relativeIndex = Convert(0, FALSE, Vector(3.5, 2.5, 1.5), XSPACE_INDEX);
  ASSERT_EQ(absoluteIndex.size(), 1u);
  ASSERT_EQ(relativeIndex.size(), 1u);
  EXPECT_EQ(absoluteIndex[0].GetLong(), LONG(grid->Index(3, 2, 1)));
  EXPECT_EQ(relativeIndex[0].GetLong(), LONG(grid->Index(3, 2, 1)));
}

TEST_F(SpaceConverter, SimulationAndCellSpaceRoundTrip) {
  // The fractions differ on each axis, so swapped axes or a lost fraction would show. The way back
  // goes through simulation space, input space 1, and the tolerance covers the rounding of two
  // conversions.
  const Vector cell(3.25, 4.5, 0.75);
  const std::vector<GeData> sim = Convert(2, TRUE, cell, XSPACE_SIMULATION_ABSOLUTE);
  ASSERT_EQ(sim.size(), 1u);
  const std::vector<GeData> back = Convert(1, TRUE, sim[0].GetVector(), XSPACE_CELL);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NEAR(back[0].GetVector().x, cell.x, 1e-12);
  EXPECT_NEAR(back[0].GetVector().y, cell.y, 1e-12);
  EXPECT_NEAR(back[0].GetVector().z, cell.z, 1e-12);
  const std::vector<GeData> host = Convert(2, TRUE, cell, XSPACE_HOST_ABSOLUTE);
  ASSERT_EQ(host.size(), 1u);
  // Cells are one unit wide and the grid starts one wall cell below zero, so cell position 3.25
  // lies at 3.25 - 1 = 2.25.
  EXPECT_NEAR(host[0].GetVector().x, 2.25, 1e-9);
}

// In an unknown input space the index is still calculated, as if the position were in cell space:
// the same point gives the same 21 as in CellSpaceIndices.
TEST_F(SpaceConverter, OtherInputSpacesGiveOnlyTheIndex) {
  for (LONG space : {3, -1}) {
    const std::vector<GeData> index = Convert(space, TRUE, Vector(1.3, 2.7, 0.2), XSPACE_INDEX);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].GetLong(), 21);
    EXPECT_TRUE(Convert(space, TRUE, Vector(1.3, 2.7, 0.2), XSPACE_CELL).empty());
    // lastResult belongs to the latest call, here the one for the cell output. That output is
    // refused while the index was delivered.
    EXPECT_FALSE(lastResult);
  }
}

TEST_F(SpaceConverter, ASolverConvertsOnItsXFaceGridAndNothingWithoutAGrid) {
  // A solver has no scalar grid of its own to offer, so its x face grid defines the cells. Rows
  // are 10 + 1 = 11 samples long and the same point moves from index 21 to 23.
  target = gas;
  const std::vector<GeData> index = Convert(2, TRUE, Vector(1.3, 2.7, 0.2), XSPACE_INDEX);
  ASSERT_EQ(index.size(), 1u);
  // The x face grid stores one more sample along x.
  EXPECT_EQ(index[0].GetLong(), 2 * 11 + 1);
  target = f.Add(kScalar, "loose");
  EXPECT_TRUE(Convert(2, TRUE, Vector(1, 1, 1), XSPACE_INDEX).empty());
  // The new target sits under no scene root, so there is no grid to convert on, and the failure
  // must reach the caller of Execute.
  EXPECT_FALSE(lastResult);
}

// ---- Advection

TEST_F(GraphNodes, FluidAdvectionInAFieldAtRestAndInAnUnknownMode) {
  BaseObject* gas = AddGas(8);
  ASSERT_TRUE(StepTo(0));
  const Vector p(3.25, 2.5, 4.0);
  // Axes turned a quarter about z and an offset that is not zero: a frame that was reset, or
  // rebuilt as the identity, would not compare equal.
  const Matrix frame(Vector(1, 2, 3), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  // Mode 1 runs in a field without motion and mode 5 is one the node does not know. Both must hand
  // position and frame through unchanged, so exact equality is right here.
  for (LONG mode : {1, 5}) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* adv = Node(ID_XPRESSO_FLUID_ADVECTION);
    adv->GetOpContainerInstance()->SetLong(XADVECTION_MODE, mode);
    Wire(ObjectNode(gas), GV_OBJECT_OBJECT, adv, XADVECTION_CONTAINER);
    Feed(adv, XADVECTION_POSITION, GV_CONST_VECTOR, GeData(p));
    Feed(adv, XADVECTION_FRAME, GV_CONST_MATRIX, GeData(frame));
    GvNode* positions = Record(adv, XADVECTION_OUT_POSITION, GV_RECORD_VECTOR);
    GvNode* frames = Record(adv, XADVECTION_OUT_FRAME, GV_RECORD_MATRIX);
    EXPECT_TRUE(master->Execute(f.doc()));
    ASSERT_EQ(Values(positions).size(), 1u);
    EXPECT_EQ(Values(positions)[0].GetVector(), p) << mode;
    ASSERT_EQ(Values(frames).size(), 1u);
    EXPECT_EQ(Values(frames)[0].GetMatrix(), frame) << mode;
  }
}

TEST_F(GraphNodes, FluidAdvectionCarriesThePositionAndTurnsTheFrameAboutItsOrigin) {
  BaseObject* gas = AddGas(8);
  ASSERT_TRUE(StepTo(0));
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(Scene(), gas));
  ASSERT_TRUE(solver && solver->GetVelocityChannel());
  VelocityChannel* velocity = solver->GetVelocityChannel();
  // u grows with y: a uniform shear, whose curl points along -z.
  GridD* u = velocity->GetGrid(0);
  for (std::int32_t k = 0; k < u->nz; ++k)
    for (std::int32_t j = 0; j < u->ny; ++j)
      for (std::int32_t i = 0; i < u->nx; ++i) u->At(i, j, k) = double(j);
  velocity->GetGrid(1)->FillCells(0.0);
  velocity->GetGrid(2)->FillCells(0.0);
  const Vector p(3.0, 4.5, 4.5);
  // The identity axes make the turn easy to read, and the offset differs from the advected point,
  // so a frame that moved with the position would be noticed.
  const Matrix frame(Vector(1, 2, 3), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  GvNode* adv = Node(ID_XPRESSO_FLUID_ADVECTION);
  adv->GetOpContainerInstance()->SetLong(XADVECTION_MODE, 0);
  Wire(ObjectNode(gas), GV_OBJECT_OBJECT, adv, XADVECTION_CONTAINER);
  Feed(adv, XADVECTION_POSITION, GV_CONST_VECTOR, GeData(p));
  Feed(adv, XADVECTION_FRAME, GV_CONST_MATRIX, GeData(frame));
  GvNode* positions = Record(adv, XADVECTION_OUT_POSITION, GV_RECORD_VECTOR);
  GvNode* frames = Record(adv, XADVECTION_OUT_FRAME, GV_RECORD_MATRIX);
  EXPECT_TRUE(master->Execute(f.doc()));
  ASSERT_EQ(Values(positions).size(), 1u);
  const Vector moved = Values(positions)[0].GetVector();
  // The distance depends on the step and the integration, so the direction alone is checked. y and
  // z have no velocity and must stay exact.
  EXPECT_GT(moved.x, p.x);
  EXPECT_EQ(moved.y, p.y);
  EXPECT_EQ(moved.z, p.z);
  ASSERT_EQ(Values(frames).size(), 1u);
  const Matrix turned = Values(frames)[0].GetMatrix();
  // The frame turns in place: the axes change and the offset does not.
  EXPECT_EQ(turned.off, frame.off);
  EXPECT_NE(turned.v1, frame.v1);
  // The turn must keep the axes at unit length and at right angles, within rounding. v3 lies on
  // the turning axis and is compared exactly.
  EXPECT_NEAR(turned.v1.GetLength(), 1.0, 1e-12);
  EXPECT_NEAR(Dot(turned.v1, turned.v2), 0.0, 1e-12);
  EXPECT_EQ(turned.v3, frame.v3);  // a turn about z
}

TEST_F(GraphNodes, KinematicAdvectionSteps) {
  // Numbers come from a step of one unit with the default gravity. From rest v becomes -9.81 and p
  // moves by that new velocity. With history, 2 * 10 - 10 - 9.81 = 0.19; if mode 2 used the
  // previous position 50, the result would be -39.81 instead of 0.19.
  const struct {
    const char* what;
    LONG mode;
    bool gravitySet;
    Vector p, q, v, expectedP, expectedV;
  } cases[] = {
      {"defaults from rest", 0, true, {}, {}, {}, {0, -9.81, 0}, {0, -9.81, 0}},
      {"history with p = q", 1, true, {0, 10, 0}, {0, 10, 0}, {}, {0, 10 - 9.81, 0}, {}},
      {"mode 2 ignores the previous position", 2, true, {0, 10, 0}, {0, 50, 0}, {}, {0, 10 - 9.81, 0}, {}},
      {"no gravity parameter", 0, false, {}, {}, {}, {1, 1, 1}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* k = Node(ID_XPRESSO_KINEMATIC_ADVECTION);
    k->GetOpContainerInstance()->SetLong(XKINEMATIC_MODE, c.mode);
    // The parameter is removed, not set to zero. The node then falls back on (1, 1, 1), which the
    // last case expects in both outputs.
    if (!c.gravitySet) k->GetOpContainerInstance()->RemoveData(XKINEMATIC_GRAVITY);
    // The three inputs are connected in each case, so a mode that ignores one of them has to do so
    // with a value present.
    Feed(k, XKINEMATIC_POSITION, GV_CONST_VECTOR, GeData(c.p));
    Feed(k, XKINEMATIC_PREVIOUS, GV_CONST_VECTOR, GeData(c.q));
    Feed(k, XKINEMATIC_VELOCITY, GV_CONST_VECTOR, GeData(c.v));
    GvNode* positions = Record(k, XKINEMATIC_OUT_POSITION, GV_RECORD_VECTOR);
    GvNode* velocities = Record(k, XKINEMATIC_OUT_VELOCITY, GV_RECORD_VECTOR);
    EXPECT_TRUE(master->Execute(f.doc()));
    ASSERT_EQ(Values(positions).size(), 1u);
    ASSERT_EQ(Values(velocities).size(), 1u);
    const Vector gp = Values(positions)[0].GetVector(), gv = Values(velocities)[0].GetVector();
    EXPECT_NEAR(gp.x, c.expectedP.x, 1e-12);
    EXPECT_NEAR(gp.y, c.expectedP.y, 1e-12);
    EXPECT_NEAR(gp.z, c.expectedP.z, 1e-12);
    EXPECT_NEAR(gv.y, c.expectedV.y, 1e-12);
    EXPECT_NEAR(gv.x, c.expectedV.x, 1e-12);
  }
}

TEST_F(GraphNodes, KinematicAdvectionNeedsItsPosition) {
  GvNode* k = Node(ID_XPRESSO_KINEMATIC_ADVECTION);
  Feed(k, XKINEMATIC_VELOCITY, GV_CONST_VECTOR, GeData(Vector()));
  GvNode* positions = Record(k, XKINEMATIC_OUT_POSITION, GV_RECORD_VECTOR);
  // The velocity is connected and the position is not. The node refuses the pass instead of
  // assuming the origin, and the record stays empty.
  EXPECT_FALSE(master->Execute(f.doc()));
  EXPECT_TRUE(Values(positions).empty());
}

// ---- Collider

TEST_F(GraphNodes, ColliderWithoutVolumesShowsItsStartValues) {
  SmokeScene(4);
  // The first pass has an empty list and the second a list with an object that is no volume; both
  // must give the same start values.
  for (bool listed : {false, true}) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* col = Node(ID_XPRESSO_VOLUME_COLLIDER);
    // A listed object that is no volume collects nothing.
    if (listed) hostkit::AddToList(col, XCOLLIDER_VOLUMES, smoke);
    Feed(col, XCOLLIDER_POINT, GV_CONST_VECTOR, GeData(Vector(1, 2, 3)));
    GvNode* hit = Record(col, XCOLLIDER_COLLIDED, GV_RECORD_BOOL);
    GvNode* point = Record(col, XCOLLIDER_OUT_POINT, GV_RECORD_VECTOR);
    GvNode* normal = Record(col, XCOLLIDER_NORMAL, GV_RECORD_VECTOR);
    GvNode* triangle = Record(col, XCOLLIDER_TRIANGLE_NORMAL, GV_RECORD_VECTOR);
    EXPECT_TRUE(master->Execute(f.doc()));
    ASSERT_EQ(Values(hit).size(), 1u);
    EXPECT_FALSE(Values(hit)[0].GetLong());
    // Without a hit the point passes through unchanged and both normals point up, so a following
    // node has usable values whatever collided says.
    EXPECT_EQ(Values(point)[0].GetVector(), Vector(1, 2, 3));
    EXPECT_EQ(Values(normal)[0].GetVector(), Vector(0, 1, 0));
    EXPECT_EQ(Values(triangle)[0].GetVector(), Vector(0, 1, 0));
  }
}

class Collider : public GraphNodes {
 protected:
  void SetUp() override {
    GraphNodes::SetUp();
    if (HasFatalFailure()) return;
    // Set before the first step, so the volumes are built at this resolution: a cube edge of 2
    // units covers eight cells. SetUp does not step, because some tests add or disable objects
    // first.
    root->GetDataInstance()->SetReal(kRootCellSize, 0.25);
    // Two cubes two units a side that overlap where 4 < y < 5.
    low = AddVolume(Vector(4, 4, 4), 2.0, "low");
    high = AddVolume(Vector(4, 5, 4), 2.0, "high");
  }
  // What the collider answers for the point with the list of `volumes`: collided, point, normal,
  // triangle normal.
  std::vector<GeData> Collide(std::initializer_list<BaseObject*> volumes, const Vector& p) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* col = Node(ID_XPRESSO_VOLUME_COLLIDER);
    // The order of the argument list becomes the order of the node's list.
    for (BaseObject* v : volumes) hostkit::AddToList(col, XCOLLIDER_VOLUMES, v);
    Feed(col, XCOLLIDER_POINT, GV_CONST_VECTOR, GeData(p));
    // The order here fixes what the positions 0 to 3 of the returned vector mean.
    GvNode* records[4] = {
        Record(col, XCOLLIDER_COLLIDED, GV_RECORD_BOOL), Record(col, XCOLLIDER_OUT_POINT, GV_RECORD_VECTOR),
        Record(col, XCOLLIDER_NORMAL, GV_RECORD_VECTOR), Record(col, XCOLLIDER_TRIANGLE_NORMAL, GV_RECORD_VECTOR)};
    EXPECT_TRUE(master->Execute(f.doc()));
    std::vector<GeData> out;
    for (GvNode* r : records) {
      const std::vector<GeData> v = Values(r);
      // A fatal assertion is not allowed in a function that returns a value, so a wrong count is
      // reported here and the next line fills the gap, keeping the four positions in place.
      EXPECT_EQ(v.size(), 1u);
      out.push_back(v.empty() ? GeData() : v[0]);
    }
    return out;
  }
  BaseObject* low = nullptr;
  BaseObject* high = nullptr;
};

TEST_F(Collider, GridCellWritesAVolumeAtUnshiftedCellsAndLeavesAMultiVolumeAlone) {
  BaseObject* multi = f.Add(kMultiVolume, "multi", root);
  // The multi-volume's member stands apart from low and high, centred at (8, 8, 8). The step below
  // has to come after this, so the scene is built with it.
  hostkit::AddToList(multi, 1100, AddMesh(Vector(8, 8, 8), 2.0));
  ASSERT_TRUE(StepTo(0));
  auto* volume = dynamic_cast<VolumeBase*>(FindInScene(Scene(), low, kCategoryGeometry, kDataBitVolume));
  ASSERT_TRUE(volume && volume->GetDistanceGrid());
  GridD* g = volume->GetDistanceGrid();
  for (BaseObject* target : {low, multi}) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    GvNode* cell = Node(ID_XPRESSO_GRID_CELL);
    cell->GetOpContainerInstance()->SetReal(XCELL_VALUE, 9.0);
    Wire(ObjectNode(target), GV_OBJECT_OBJECT, cell, XCELL_OBJECT);
    // A whole number on purpose. A scalar channel would shift it by half a cell and spread the
    // value over eight cells, whereas a volume takes it as cell (2, 2, 2) itself.
    Feed(cell, XCELL_POSITION_CELL, GV_CONST_VECTOR, GeData(Vector(2, 2, 2)));
    GvNode* record = Record(cell, XCELL_OUT_VALUE, GV_RECORD_REAL);
    EXPECT_TRUE(master->Execute(f.doc()));
    ASSERT_EQ(Values(record).size(), 1u);
    if (target == low) {
      // The read below happens in the same pass as this write and gives 9.0 back, so the node
      // writes before it reads.
      EXPECT_EQ(g->At(2, 2, 2), 9.0);
      // Unshifted: all the weight on the cell itself, none on the next.
      EXPECT_EQ(g->At(3, 3, 3), 0.0);
      EXPECT_EQ(Values(record)[0].GetReal(), 9.0);
    } else {
      // A multi-volume is no target: nothing read (the pass's zero) and its members untouched.
      EXPECT_EQ(Values(record)[0].GetReal(), 0.0);
    }
  }
  // Checked again after the loop: the pass on the multi-volume must not have touched the grid of
  // low.
  EXPECT_EQ(g->At(2, 2, 2), 9.0);
}

TEST_F(Collider, TheFirstVolumeThatHoldsThePointPushesIt) {
  ASSERT_TRUE(StepTo(0));
  // Inside low this point is 0.4 below the top at y = 5, nearer than any other face. Inside high
  // it is 0.6 above the bottom at y = 4. The list order thus decides between a push up and a push
  // down.
  const Vector p(4, 4.6, 4);
  // Outside every volume: the start values.
  std::vector<GeData> r = Collide({low, high}, Vector(0.5, 0.5, 0.5));
  EXPECT_FALSE(r[0].GetLong());
  EXPECT_EQ(r[1].GetVector(), Vector(0.5, 0.5, 0.5));
  EXPECT_EQ(r[2].GetVector(), Vector(0, 1, 0));
  EXPECT_EQ(r[3].GetVector(), Vector(0, 1, 0));
  // The low cube's nearest face is its top, the high cube's its bottom.
  r = Collide({low, high}, p);
  EXPECT_TRUE(r[0].GetLong());
  // The target is the face at y = 5; the margin of 0.1 allows for a surface rebuilt from
  // quarter-unit cells.
  EXPECT_GT(r[1].GetVector().y, 4.9);
  EXPECT_GT(r[2].GetVector().y, 0.9);
  EXPECT_NEAR(r[3].GetVector().GetLength(), 1.0, 1e-9);
  // The same point with the list reversed: high answers first and pushes down to its bottom face
  // at y = 4, with the normal pointing down.
  r = Collide({high, low}, p);
  EXPECT_TRUE(r[0].GetLong());
  EXPECT_LT(r[1].GetVector().y, 4.1);
  EXPECT_LT(r[2].GetVector().y, -0.9);
}

TEST_F(Collider, ADisabledVolumeIsSkippedAndAMultiVolumeTestsItsMembers) {
  BaseObject* multi = f.Add(kMultiVolume, "multi", root);
  hostkit::AddToList(multi, 1100, AddMesh(Vector(8, 8, 8), 2.0));
  // Switched off before the step, so the scene is evaluated with low disabled.
  low->SetDeformMode(FALSE);
  ASSERT_TRUE(StepTo(0));
  std::vector<GeData> r = Collide({low, high}, Vector(4, 4.6, 4));
  EXPECT_TRUE(r[0].GetLong());
  // low comes first in the list and would push up to 5. A result near 4 shows that it was passed
  // over and high answered.
  EXPECT_LT(r[1].GetVector().y, 4.1);
  r = Collide({multi}, Vector(8, 8.6, 8));
  EXPECT_TRUE(r[0].GetLong());
  // The member cube reaches from y = 7 to 9, and 8.6 is nearest to its top, so the push ends near
  // 9.
  EXPECT_GT(r[1].GetVector().y, 8.9);
}

// ---- Gradient

TEST_F(GraphNodes, GradientDefaultsAndItsOwnParameter) {
  GvNode* g = Node(ID_XPRESSO_GRADIENT);
  // The pointer is kept because the test changes this constant between passes instead of
  // rebuilding the graph.
  GvNode* source = Constant(GV_CONST_REAL, GeData(0.0));
  Wire(source, GV_CONST_REAL, g, XGRADIENT_POSITION);
  GvNode* colors = Record(g, XGRADIENT_COLOR, GV_RECORD_VECTOR);
  // The passes add to the same record: the first at position 0.0, the second at 1.0, the third
  // after the knots are replaced. The final comparison reads the three colours in that order.
  EXPECT_TRUE(master->Execute(f.doc()));
  source->GetOpContainerInstance()->SetReal(GV_CONST_REAL, 1.0);
  EXPECT_TRUE(master->Execute(f.doc()));
  // Unconnected, the gradient input is the node's own parameter.
  auto* own = static_cast<Gradient*>(
      g->GetOpContainerInstance()->GetCustomDataType(XGRADIENT_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetInterpolation(), 4);
  // The default knots have to go first. With a single red knot left, the colour no longer depends
  // on the position, which is still 1.0.
  own->FlushKnots();
  own->InsertKnot(GradientKnot{Vector(1, 0, 0), 1.0, 0.0, 0.5});
  EXPECT_TRUE(master->Execute(f.doc()));
  std::vector<Vector> got;
  for (const GeData& d : Values(colors)) got.push_back(d.GetVector());
  EXPECT_EQ(got, (std::vector<Vector>{Vector(0, 0, 0), Vector(1, 1, 1), Vector(1, 0, 0)}));
}

// ---- Particle Info and Particle Edit

class ParticleNodes : public GraphNodes {
 protected:
  // Steps once, so the group exists in the scene. Tests that add property objects step again and
  // then look the group up anew, replacing the pointer stored here.
  void SetUp() override {
    GraphNodes::SetUp();
    if (HasFatalFailure()) return;
    AddGas(4);
    groupNode = f.Add(kGroup, "group", root);
    ASSERT_TRUE(StepTo(0));
    group = dynamic_cast<ParticleGroup*>(FindParticleObject(Scene(), groupNode));
    ASSERT_NE(group, nullptr);
  }
  GvNode* Info(LONG index) {
    GvNode* info = Node(ID_XPRESSO_PARTICLE_INFO);
    // The group goes in as a parameter link and the index as a wired constant, so the helper
    // covers both ways of giving the node its input.
    info->GetOpContainerInstance()->SetLink(XPINFO_PARTICLE_GROUP, groupNode);
    Feed(info, XPINFO_INDEX, GV_CONST_INTEGER, GeData(index));
    return info;
  }
  TolumParticle* Add(const Vector& p) {
    // May return null, which the callers assert on. The group keeps the particle, and the pointer
    // returned is for reading and writing it in place.
    TolumParticle* made = group->NewParticle(0);
    if (made) made->SetPosition(V{p.x, p.y, p.z});
    return made;
  }

  BaseObject* groupNode = nullptr;
  ParticleGroup* group = nullptr;
};

TEST_F(ParticleNodes, InfoOnAnEmptyGroupCountsButHasNoParticle) {
  GvNode* info = Info(0);
  GvNode* count = Record(info, XPINFO_COUNT, GV_RECORD_INTEGER);
  EXPECT_TRUE(master->Execute(f.doc()));
  ASSERT_EQ(Values(count).size(), 1u);
  // The count needs no particle, so it is delivered as 0 even though index 0 points at nothing.
  EXPECT_EQ(Values(count)[0].GetLong(), 0);
  for (LONG id : {XPINFO_LAST, XPINFO_POSITION, XPINFO_ALIVE}) {
    while (GvNode* n = master->GetFirstNode()) master->FreeNode(n);
    // Each output gets a graph of its own, so a failure can be traced to that output. The record
    // input follows the output's type.
    GvNode* other = Record(Info(0), id,
                           id == XPINFO_LAST    ? GV_RECORD_INTEGER
                           : id == XPINFO_ALIVE ? GV_RECORD_BOOL
                                                : GV_RECORD_VECTOR);
    // Even the last index counts as particle data here: with no particles it fails instead of
    // giving -1.
    EXPECT_FALSE(master->Execute(f.doc())) << id;
    EXPECT_TRUE(Values(other).empty()) << id;
  }
}

TEST_F(ParticleNodes, InfoReadsTheParticleAndTheLastIndex) {
  // The x position equals the particle's index, so the position read shows which particle the node
  // picked.
  for (int i = 0; i < 5; ++i) ASSERT_NE(Add(Vector(i, 0, 0)), nullptr);
  // Set on particle 3 alone. The ballistic output must show this bit and the collided output must
  // not.
  group->GetFactory(0)->GetParticle(3)->flags |= 0x400;
  GvNode* info = Info(3);
  GvNode* last = Record(info, XPINFO_LAST, GV_RECORD_INTEGER);
  GvNode* position = Record(info, XPINFO_POSITION, GV_RECORD_VECTOR);
  GvNode* ballistic = Record(info, XPINFO_BALLISTIC, GV_RECORD_BOOL);
  GvNode* collided = Record(info, XPINFO_COLLIDED, GV_RECORD_BOOL);
  EXPECT_TRUE(master->Execute(f.doc()));
  // Five particles have the indices 0 to 4; the last index is one less than the count.
  EXPECT_EQ(Values(last)[0].GetLong(), 4);
  EXPECT_EQ(Values(position)[0].GetVector(), Vector(3, 0, 0));
  EXPECT_TRUE(Values(ballistic)[0].GetLong());
  EXPECT_FALSE(Values(collided)[0].GetLong());
  Vector body, title;
  info->GetBodyColor(&body, &title);
  // The info node has a body colour of its own, while the edit node keeps the host's default.
  EXPECT_EQ(body, Vector(0.67, 0.67, 0.67));
  Node(ID_XPRESSO_PARTICLE_EDIT)->GetBodyColor(&body, &title);
  EXPECT_EQ(body, Vector(GV_DEFAULT_BODY_R, GV_DEFAULT_BODY_G, GV_DEFAULT_BODY_B));
}

TEST_F(ParticleNodes, InfoReadsListedPropertiesOnTheirPorts) {
  BaseObject* scalar = f.Add(kScalarProperty, "s", root);
  BaseObject* state = f.Add(kStateProperty, "b", root);
  // The property ids are set before the step that builds the scene's properties, and they differ
  // so that the two values cannot share a slot.
  scalar->GetDataInstance()->SetLong(iProperty::kParamPropertyId, 80);
  state->GetDataInstance()->SetLong(iProperty::kParamPropertyId, 90);
  ASSERT_TRUE(StepTo(1));
  // The scene has been stepped since SetUp found the group, so the old pointer is not relied on.
  group = dynamic_cast<ParticleGroup*>(FindParticleObject(Scene(), groupNode));
  ASSERT_NE(group, nullptr);
  TolumParticle* p = Add(Vector());
  ASSERT_NE(p, nullptr);
  TolumScene* scene = Scene();
  const auto* a = dynamic_cast<const iProperty*>(FindPropertyObject(scene, scalar));
  const auto* b = dynamic_cast<const iProperty*>(FindPropertyObject(scene, state));
  ASSERT_TRUE(a && b);
  // A value is stored under the property's id together with its owner, so both are taken from the
  // property found in the scene.
  p->SetScalar(3.5, a->propertyId, a->GetOwner(), scene);
  p->SetState(true, b->propertyId, b->GetOwner(), scene);
  GvNode* info = Info(0);
  // The state is listed before the scalar, yet each value must arrive on the port of its own type.
  // Ports are matched by kind, not by place in the list.
  for (BaseObject* op : {state, scalar}) hostkit::AddToList(info, XPINFO_PROPERTIES, op);
  GvNode* scalars = Record(info, XPINFO_SCALAR, GV_RECORD_REAL);
  GvNode* states = Record(info, XPINFO_STATE, GV_RECORD_BOOL);
  EXPECT_TRUE(master->Execute(f.doc()));
  ASSERT_EQ(Values(scalars).size(), 1u);
  EXPECT_EQ(Values(scalars)[0].GetReal(), 3.5);
  ASSERT_EQ(Values(states).size(), 1u);
  EXPECT_TRUE(Values(states)[0].GetLong());
}

TEST_F(ParticleNodes, EditMovesAndFlagsWithoutAList) {
  TolumParticle* p = Add(Vector(1, 1, 1));
  ASSERT_NE(p, nullptr);
  GvNode* edit = Node(ID_XPRESSO_PARTICLE_EDIT);
  // The index input is left unconnected. Its own value selects particle 0, the one particle in the
  // group.
  edit->GetOpContainerInstance()->SetLink(XPEDIT_PARTICLE_GROUP, groupNode);
  Feed(edit, XPEDIT_POSITION, GV_CONST_VECTOR, GeData(Vector(5, 6, 7)));
  Feed(edit, XPEDIT_SURFACE, GV_CONST_BOOL, GeData(TRUE));
  EXPECT_TRUE(master->Execute(f.doc()));
  EXPECT_EQ(p->GetPosition(), (V{5, 6, 7}));
  // The surface input sets bit 0x10 of the particle's flags.
  EXPECT_TRUE(p->flags & 0x10);
  // Without a port for the index there is no particle: the edit fails and changes nothing.
  edit->RemovePort(edit->GetInPortFirstMainID(XPEDIT_INDEX));
  // Put back to zero so that a write by the failing pass, which still has (5, 6, 7) connected,
  // would be seen.
  p->SetPosition(V{});
  EXPECT_FALSE(master->Execute(f.doc()));
  EXPECT_EQ(p->GetPosition(), (V{}));
}

TEST_F(ParticleNodes, EditWritesListedPropertiesInListOrder) {
  BaseObject* vectorProperty = f.Add(kVectorProperty, "v", root);
  BaseObject* first = f.Add(kScalarProperty, "first", root);
  BaseObject* second = f.Add(kScalarProperty, "second", root);
  first->GetDataInstance()->SetLong(iProperty::kParamPropertyId, 80);
  second->GetDataInstance()->SetLong(iProperty::kParamPropertyId, 81);
  vectorProperty->GetDataInstance()->SetLong(iProperty::kParamPropertyId, 82);
  ASSERT_TRUE(StepTo(1));
  group = dynamic_cast<ParticleGroup*>(FindParticleObject(Scene(), groupNode));
  ASSERT_NE(group, nullptr);
  TolumParticle* p = Add(Vector());
  ASSERT_NE(p, nullptr);
  TolumScene* scene = Scene();
  const auto* a = dynamic_cast<const iProperty*>(FindPropertyObject(scene, first));
  const auto* b = dynamic_cast<const iProperty*>(FindPropertyObject(scene, second));
  const auto* c = dynamic_cast<const iProperty*>(FindPropertyObject(scene, vectorProperty));
  ASSERT_TRUE(a && b && c);
  // The particle gets known starting values. 0.0 differs from both numbers the edit writes, and
  // the vector of nines shows whether an unconnected property is left alone.
  p->SetScalar(0.0, a->propertyId, a->GetOwner(), scene);
  p->SetScalar(0.0, b->propertyId, b->GetOwner(), scene);
  p->SetVector(V{9, 9, 9}, c->propertyId, c->GetOwner(), scene);

  GvNode* edit = Node(ID_XPRESSO_PARTICLE_EDIT);
  edit->GetOpContainerInstance()->SetLink(XPEDIT_PARTICLE_GROUP, groupNode);
  // The vector property comes first on purpose. Scalar ports count scalar entries alone, so the
  // first scalar port belongs to first and not to the head of the list.
  for (BaseObject* op : {vectorProperty, first, second}) hostkit::AddToList(edit, XPEDIT_PROPERTIES, op);
  edit->RemovePort(edit->GetInPortFirstMainID(XPEDIT_POSITION));
  for (Real value : {1.5, 2.5}) {
    // The ports are added by hand because Wire, through In, reuses the first port with the same
    // id, and both constants would end up on one port.
    GvPort* in = edit->AddPort(GV_PORT_INPUT, XPEDIT_SCALAR);
    ASSERT_NE(in, nullptr);
    GvNode* source = Constant(GV_CONST_REAL, GeData(value));
    EXPECT_TRUE(master->Connect(source, Out(source, GV_CONST_REAL), edit, in));
  }
  EXPECT_TRUE(master->Execute(f.doc()));
  // The default of -1.0 is a value no one wrote, so a property missing from the particle could not
  // pass for a result.
  EXPECT_EQ(p->GetScalar(-1.0, a->propertyId, a->GetOwner()), 1.5);
  EXPECT_EQ(p->GetScalar(-1.0, b->propertyId, b->GetOwner()), 2.5);
  V untouched;
  p->GetVector(untouched, V{}, c->propertyId, c->GetOwner());
  // The vector entry had no connected port, so being listed must not reset its value.
  EXPECT_EQ(untouched, (V{9, 9, 9}));

  // Each scalar port is named after its list entry; a renamed entry renames its port.
  GvPortDescription pd;
  // Renamed after its port was created, so the names read below must follow the object's present
  // name and not one stored with the port.
  second->SetName("renamed");
  ASSERT_TRUE(edit->GetPortDescription(GV_PORT_INPUT, XPEDIT_SCALAR, &pd));
  std::vector<String> names;
  // Ports are visited in port order and filtered by id, so the names line up with the scalar
  // entries of the list.
  for (LONG i = 0; i < edit->GetInPortCount(); ++i)
    if (edit->GetInPort(i)->GetMainID() == XPEDIT_SCALAR) names.push_back(edit->GetInPort(i)->GetName(edit));
  EXPECT_EQ(names, (std::vector<String>{String("first"), String("renamed")}));
}

}  // namespace
