/*
 * Implements the graph nodes that read, write, convert and advect simulation data from a host node
 * graph. InitCalculation builds the `values_` table of input entries, and Calculate relies on it,
 * so the order is InitCalculation, then Calculate, then FreeCalculation. A typical Calculate reads
 * its inputs through the Read helpers, finds the simulation of the connected object, hands plain
 * values to graph_access and sets the result on the requested output port. Calls without a port do
 * the work that has no output: writing a cell, editing a particle, or running an iteration. The
 * voxel iterator differs from the rest, as it owns a second calculation table and runs it once per
 * cell, keeping the current cell in a slot per processor.
 */
#include "nodes/graph_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/frame_failures.h"
#include "core/grid_budget.h"
#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "description/tl_xpresso_advection.h"
#include "description/tl_xpresso_cell.h"
#include "description/tl_xpresso_gradient.h"
#include "description/tl_xpresso_kinematic.h"
#include "description/tl_xpresso_particleedit.h"
#include "description/tl_xpresso_particleinfo.h"
#include "description/tl_xpresso_spacetranslator.h"
#include "description/tl_xpresso_volumecollider.h"
#include "description/tl_xpresso_voxeliterator.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "nodes/graph_node_access.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using graph_access::GridCellAddress;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// The simulation of a host object: the scene of the scene root object above it.
TolumScene* SceneOf(BaseList2D* node, BaseDocument* doc) {
  // The cast turns a null link or a node that is not an object into null, so callers need to test
  // only the returned scene.
  auto* op = dynamic_cast<BaseObject*>(node);
  return op ? FindSceneOfObject(op, doc) : nullptr;
}

// The document's first scene root object: its simulation hears of graph work cut short.
BaseObject* FirstSceneRoot(BaseDocument* doc) {
  // Null comes back both without a document and for a document without a scene root; the caller in
  // XVoxelIterator::Calculate tests for null before it asks for the root's scene.
  if (!doc) return nullptr;
  std::vector<BaseObject*> roots;
  CollectObjectsOfTypeBelow(doc, roots, kSceneRootType, nullptr);
  return roots.empty() ? nullptr : roots.front();
}

// Starts from the scene root itself, where SceneOf starts from an object below one. The lookup
// goes through the document's scene hook, and a missing document, root, hook or hook data gives
// null.
TolumScene* SceneOfRoot(BaseList2D* root, BaseDocument* doc) {
  auto* op = dynamic_cast<BaseObject*>(root);
  BaseSceneHook* hook = doc && op ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data ? data->FindSceneOfRoot(op) : nullptr;
}

// The static_cast holds only because the container is asked for exactly this custom data type;
// change the two together.
InExcludeData* PropertyList(BaseContainer* bc, LONG id) {
  return bc ? static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST)) : nullptr;
}

// Property nodes and the port main id that stands for each.
constexpr LONG kScalarPropertyType = 1300037;
constexpr LONG kVectorPropertyType = 1300038;
constexpr LONG kStatePropertyType = 13000391;
// These ids must stay consecutive and in this order. WalkPropertyPorts uses id - kScalarPort as an
// index into three cursors, and the GetPortDescription methods test for the range kScalarPort to
// kStatePort.
constexpr LONG kScalarPort = 3057, kVectorPort = 3058, kStatePort = 3059;

// Zero stands for "not a property node", and WalkPropertyPorts skips such entries without using up
// a port.
LONG PortOfPropertyType(LONG type) {
  switch (type) {
    case kScalarPropertyType: return kScalarPort;
    case kVectorPropertyType: return kVectorPort;
    case kStatePropertyType: return kStatePort;
    default: return 0;
  }
}

// Walks the property list in order and hands each entry (of port id `only`, 0: all) the next
// port of its main id in that direction; one cursor per id.
template <class Visit>
void WalkPropertyPorts(GvNode* bn, GvPortIO io, LONG only, Visit visit) {
  // Pairs list entries with ports by kind and order. With the entries scalar A, vector B, scalar C
  // and ports of ids 3057, 3057, 3058, A gets port 0, B port 2 and C port 1. As the cursors are
  // kept per id, a walk limited to one id pairs the same ports as a full walk.
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  InExcludeData* list = PropertyList(bn ? bn->GetOpContainerInstance() : nullptr, 4);
  if (!doc || !list) return;
  const LONG ports = io == GV_PORT_INPUT ? bn->GetInPortCount() : bn->GetOutPortCount();
  // The search starts at cursor + 1, so -1 lets the first entry of a kind take port 0.
  LONG cursor[3] = {-1, -1, -1};
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    BaseList2D* entry = list->ObjectFromIndex(doc, i);
    const LONG id = entry ? PortOfPropertyType(entry->GetType()) : 0;
    if (!id || (only && id != only)) continue;
    LONG& at = cursor[id - kScalarPort];
    // Searching on from behind the last match keeps two entries from sharing a port. When no port
    // of the kind is left, the entry is passed over and the cursor stays where it is.
    for (LONG p = at + 1; p < ports; ++p) {
      GvPort* port = io == GV_PORT_INPUT ? bn->GetInPort(p) : bn->GetOutPort(p);
      if (port && port->GetMainID() == id) {
        at = p;
        visit(port, entry, i);
        break;
      }
    }
  }
}

// Labels the property ports with the names of the listed nodes, so a user can tell several ports
// of the same id apart.
void NamePropertyPorts(GvNode* bn, GvPortIO io, LONG only) {
  WalkPropertyPorts(bn, io, only, [](GvPort* port, BaseList2D* entry, LONG) { port->SetName(entry->GetName()); });
}

// Shared by Particle Edit for its inputs and Particle Info for its outputs. The loaded flag is set
// last, so a FALSE return leaves `flags` as the caller passed it.
Bool PropertyDescription(GeListNode* node, Description* description, LONG& flags, GvPortIO io) {
  auto* bn = dynamic_cast<GvNode*>(node);
  if (!bn || !description || !description->LoadDescription(bn->GetOperatorID())) return FALSE;
  if (!bn->GetOpContainerInstance() || !bn->GetDocument()) return FALSE;
  NamePropertyPorts(bn, io, 0);
  flags |= DESCFLAGS_DESC_LOADED;
  return TRUE;
}

// The particle the node's link, type and index name; `group` is set once the group is found.
TolumParticle* SelectParticle(GvNode* bn, LONG index, ParticleGroup*& group) {
  // Particle Edit and Particle Info both come through here, so both nodes must keep their link and
  // type under the XPEDIT_ ids. The container is used unchecked; callers test it first. A null
  // result with `group` set means the group exists but the index names no live particle, which
  // lets Particle Info still report a count.
  group = nullptr;
  BaseContainer* bc = bn->GetOpContainerInstance();
  BaseDocument* doc = bn->GetDocument();
  BaseList2D* link = bc->GetLink(XPEDIT_PARTICLE_GROUP, doc);
  TolumScene* scene = link ? SceneOf(link, doc) : nullptr;
  group = scene ? graph_access::FindParticleGroupObject(scene, link) : nullptr;
  return group ? graph_access::SelectParticle(group, bc->GetLong(XPEDIT_TYPE), index) : nullptr;
}

void SetFlag(TolumParticle* p, std::uint16_t bit, bool on) {
  // Both operators promote to int, hence the casts back to 16 bits. Clearing with ~bit leaves the
  // other flags untouched.
  p->flags = on ? std::uint16_t(p->flags | bit) : std::uint16_t(p->flags & ~bit);
}

// A number cut toward zero, within the 32-bit range.
std::int32_t Cut(double v) {
  // The negated comparison is also true for NaN, which becomes 0; other values at or below
  // -2147483648 become INT32_MIN. Without the two bounds the final cast would be undefined for
  // such input. In between, 2.9 gives 2 and -2.9 gives -2.
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// What a Grid Cell node fed by an iteration touches. Its object must come through a connection
// (unconnected, the node does nothing); from an Object node the grid is known before the node runs.
// The iteration may reach it only through a cell position: an index, a host or simulation position
// or a value taken from the iteration could address or write anything, so the extent stays open.
enum class CellGrid { kNone, kKnown, kUnknown };
// Tells before the graph runs which grid the node will touch. `frame` is meaningful only when the
// result is kKnown.
CellGrid GridOfCellNode(GvNode* cell, const GvNode* iterator, BaseDocument* doc, graph_access::GridFrame& frame) {
  GvPort* in = cell->GetInPortFirstMainID(XCELL_OBJECT);
  if (!in || !in->IsIncomingConnected()) return CellGrid::kNone;
  // An index, host position or simulation position leaves the extent open whatever node feeds it,
  // while other inputs do so only when they come straight from the iterator. Just the direct
  // source is compared here; a further node in the iterator's table is handled by
  // BoundIterationBlock, which takes any member other than a Grid Cell node as open.
  for (LONG i = 0; i < cell->GetInPortCount(); ++i) {
    GvPort* p = cell->GetInPort(i);
    GvNode* from = nullptr;
    GvPort* fromPort = nullptr;
    if (!p || !p->IsIncomingConnected() || !p->GetIncomingSource(from, fromPort)) continue;
    const LONG id = p->GetMainID();
    if (id == XCELL_INDEX || id == XCELL_POSITION_HOST || id == XCELL_POSITION_SIMULATION) return CellGrid::kUnknown;
    if (from == iterator && id != XCELL_POSITION_CELL && id != XCELL_CELL) return CellGrid::kUnknown;
  }
  GvNode* source = nullptr;
  GvPort* port = nullptr;
  // The link of an Object node can be read from its container now, whereas another source would
  // deliver its object only once it is calculated.
  if (!in->GetIncomingSource(source, port) || !source || source->GetOperatorID() != ID_GV_OPERATOR_OBJECT)
    return CellGrid::kUnknown;
  BaseList2D* object = source->GetOpContainerInstance()->GetLink(GV_OBJECT_OBJECT, doc);
  TolumScene* scene = object ? SceneOf(object, doc) : nullptr;
  // Outside every simulation, or without a grid with cells, the node does nothing.
  return scene && graph_access::FindConverterGrid(scene, object, frame) ? CellGrid::kKnown : CellGrid::kNone;
}

}  // namespace

std::string IterationBlock::Describe() const {
  // Six 32-bit numbers of at most 11 characters, 16 characters of punctuation and the terminator
  // come to 83 bytes, so the text is never cut.
  char text[96];
  std::snprintf(text, sizeof text, "(%d, %d, %d) .. (%d, %d, %d)", int(from[0]), int(from[1]), int(from[2]), int(to[0]),
                int(to[1]), int(to[2]));
  return text;
}

// Shrinks the block, whose `to` is exclusive, before XVoxelIterator::Calculate loops over it. True
// means a bound moved and there is something to report. The block can also change on a false
// return: with no grid to act on it is emptied silently, so callers must use the block after the
// call whatever the result.
bool BoundIterationBlock(IterationBlock& block, const GvNode* iterator, const GvCalcTable* table, BaseDocument* doc) {
  for (int a = 0; a < 3; ++a)
    if (block.to[a] <= block.from[a]) return false;  // empty: nothing to bound
  // What the iteration acts on: its members. Grid Cell nodes name their grids; any other member
  // (or a grid that cannot be told before the graph runs) leaves the extent open.
  std::int64_t most[3] = {0, 0, 0};
  // `grids` records that at least one grid is known, `open` that something in the table prevents
  // bounding by grids. One open member is enough to drop the grid bound for the whole iteration.
  bool grids = false, open = false;
  for (LONG i = 0; table && i < table->GetTableCount(); ++i) {
    GvNode* n = table->GetTableNode(i);
    if (!n) continue;
    if (n->GetOperatorID() != ID_XPRESSO_GRID_CELL) {
      open = true;
      continue;
    }
    graph_access::GridFrame frame;
    const CellGrid found = GridOfCellNode(n, iterator, doc, frame);
    open = open || found == CellGrid::kUnknown;
    // A node that reads the cell makes each visit depend on what the earlier ones left.
    for (LONG o = 0; o < n->GetOutPortCount(); ++o)
      if (const GvPort* p = n->GetOutPort(o); p && p->GetNrOfConnections() > 0) open = true;
    if (found != CellGrid::kKnown) continue;
    grids = true;
    const std::int64_t cells[3] = {frame.nx, frame.ny, frame.nz};
    // Takes the largest count per axis so that no grid loses visits. Grids of 10 x 4 x 4 and 4 x
    // 20 x 4 cells together give 10, 20 and 4.
    for (int a = 0; a < 3; ++a) most[a] = std::max(most[a], cells[a]);
  }
  // Kept for the comparison at the end, which decides whether anything was cut.
  const IterationBlock asked = block;
  if (!open) {
    // Only grids: a cell one beyond either end still reaches a grid by interpolation. Without any
    // grid (none has cells yet) the visits would act on nothing.
    for (int a = 0; a < 3; ++a) {
      // On an axis with 10 cells, a block from -100 to 500 becomes -1 to 12, so cells -1 to 11 are
      // visited. The new `from` is at most 11 and serves as the lower limit of `to`, which keeps
      // the clamp limits in order. A block from -50 to -40 becomes -1 to -1, which is empty.
      // Without grids both ends become -1.
      block.from[a] = std::int32_t(std::clamp<std::int64_t>(block.from[a], -1, grids ? most[a] + 1 : -1));
      block.to[a] = std::int32_t(std::clamp<std::int64_t>(block.to[a], block.from[a], grids ? most[a] + 2 : -1));
    }
    block.why = "the cells of the grid it feeds";
    if (!grids) return false;  // nothing is visited, nothing to say
  } else {
    // The extent is open: as many cells as one grid of doubles within the memory budget holds,
    // trimmed from the outermost axis.
    const std::int64_t cap = std::max<std::int64_t>(1, GeGetMemoryBudget() / std::int64_t(sizeof(double)));
    // The sizes are held in 64 bits because the distance between two 32-bit bounds can exceed 32
    // bits. Dividing the cap instead of multiplying the sizes avoids overflow, and no divisor is
    // zero because empty blocks returned earlier. With a cap of 1000, a block of 100 x 50 x 10
    // keeps x at 100, cuts y to 1000 / 100 = 10 and z to 1, which makes 1000 visits.
    std::int64_t n[3];
    for (int a = 0; a < 3; ++a) n[a] = std::int64_t(block.to[a]) - block.from[a];
    if (n[0] > cap) n[0] = cap, n[1] = 1, n[2] = 1;
    else if (n[1] > cap / n[0]) n[1] = cap / n[0], n[2] = 1;
    else if (n[2] > cap / (n[0] * n[1])) n[2] = cap / (n[0] * n[1]);
    // The sizes never grow, so the new end lies at or before the old one and fits 32 bits.
    for (int a = 0; a < 3; ++a) block.to[a] = std::int32_t(block.from[a] + n[a]);
    block.why = "the cells a grid within the memory budget of " + FormatBytes((long double)GeGetMemoryBudget()) +
                " holds";
  }
  for (int a = 0; a < 3; ++a)
    if (block.from[a] != asked.from[a] || block.to[a] != asked.to[a]) {
      // Only a cut of an open extent counts as lost work. When the extent is bounded by grids, the
      // visits left out lie beyond the cells that the grids can be reached from, so the result is
      // not marked as cut short.
      block.cutShort = open;
      return true;
    }
  return false;
}

// ---- GraphNodeData

GvValue* GraphNodeData::EntryAt(LONG position) const {
  // Looks an entry up by its place in the table, so it suits nodes whose InitCalculation fixes the
  // order of the entries; EntryOf searches by port id and does not depend on the order.
  return position >= 0 && position < values_.nr_of_in_values ? values_.in_values[position] : nullptr;
}

// Returns the first entry with the id, or null. ReadWith and ReadList report a null entry as
// kReadFailed, so callers can pass the result on unchecked.
GvValue* GraphNodeData::EntryOf(LONG id) const {
  for (LONG i = 0; i < values_.nr_of_in_values; ++i)
    if (values_.in_values[i] && values_.in_values[i]->GetMainID() == id) return values_.in_values[i];
  return nullptr;
}

namespace {

// The common path of the single-value readers. kReadFailed means the entry is missing, could not
// be calculated or its port gave no value. kReadNone means there is no port, or an unconnected one
// while `mustConnect` is set; `out` is then untouched, so a default set by the caller survives.
// Without `mustConnect` an unconnected port is still asked for its value.
template <class T, class Get>
int ReadWith(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, T& out, bool mustConnect, Get get) {
  if (!v || !v->Calculate(bn, GV_PORT_INPUT, run, calc)) return GraphNodeData::kReadFailed;
  GvPort* port = v->GetPort(0);
  if (!port || (mustConnect && !port->IsIncomingConnected())) return GraphNodeData::kReadNone;
  return get(port, out, run) ? GraphNodeData::kReadValue : GraphNodeData::kReadFailed;
}

// Every port of a multi-connection input, one entry each; unconnected ports give `zero`. 0 when
// the input cannot be computed, 1 when the last port delivered a value, else 2.
template <class T, class Get>
int ReadList(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, std::vector<T>& out, const T& zero, Get get) {
  // Clearing first means that a failed read leaves an empty list, not the values of an earlier
  // one.
  out.clear();
  if (!v || !v->Calculate(bn, GV_PORT_INPUT, run, calc)) return GraphNodeData::kReadFailed;
  int result = GraphNodeData::kReadNone;
  for (LONG i = 0; i < v->NrOfPorts(); ++i) {
    GvPort* port = v->GetPort(i);
    T value = zero;
    const bool delivered = port && port->IsIncomingConnected() && get(port, value, run);
    // Pushes `zero` and not `value` after a failure, since the getter may already have written to
    // it. One entry per port keeps positions in the list equal to positions among the ports.
    out.push_back(delivered ? value : zero);
    result = delivered ? GraphNodeData::kReadValue : GraphNodeData::kReadNone;
  }
  return result;
}

}  // namespace

int GraphNodeData::ReadLong(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, LONG& out, bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect,
                  [](GvPort* p, LONG& o, GvRun* r) { return p->GetInteger(&o, r); });
}

int GraphNodeData::ReadReal(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, double& out, bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect,
                  [](GvPort* p, double& o, GvRun* r) { return p->GetFloat(&o, r); });
}

int GraphNodeData::ReadVector(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Vec3D<double>& out,
                              bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect, [](GvPort* p, Vec3D<double>& o, GvRun* r) {
    Vector value;
    // Reading into a host vector first means `o` is assigned only after the port has delivered, so
    // the caller's value survives a failure.
    if (!p->GetVector(&value, r)) return Bool(FALSE);
    o = ToVec(value);
    return Bool(TRUE);
  });
}

int GraphNodeData::ReadMatrix(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Matrix& out, bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect,
                  [](GvPort* p, Matrix& o, GvRun* r) { return p->GetMatrix(&o, r); });
}

int GraphNodeData::ReadBool(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Bool& out, bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect, [](GvPort* p, Bool& o, GvRun* r) { return p->GetBool(&o, r); });
}

int GraphNodeData::ReadObject(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, BaseList2D*& out,
                              bool mustConnect) const {
  return ReadWith(bn, run, calc, v, out, mustConnect,
                  [](GvPort* p, BaseList2D*& o, GvRun* r) { return p->GetObject(&o, r); });
}

// ---- Grid Cell

Bool XCellNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  // Interpolation is on for a new node, so Calculate addresses by position. Only when it is
  // switched off does `at.direct` make the index or cell count.
  bc->SetBool(XCELL_INTERPOLATE, TRUE);
  bc->SetLong(XCELL_INDEX, 0);
  return GvOperatorData::iCreateOperator(bn);
}

Bool XCellNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  // Calculate finds these entries with EntryOf, so their order here is free, but an id left out
  // would make its read return kReadFailed.
  return GvBuildInValuesTable(bn, values_, calc, run,
                              {XCELL_OBJECT, XCELL_INDEX, XCELL_CELL, XCELL_POSITION_HOST, XCELL_POSITION_SIMULATION,
                               XCELL_POSITION_CELL, XCELL_VALUE, XCELL_VECTOR_VALUE});
}

Bool XCellNode::AddToCalculationTable(GvNode* bn, GvRun* run) { return run && run->AddNodeToCalculationTable(bn); }

// A call without a port writes the value input into the grid; a call with a port reads the cell
// and sets that output. Both use the same address, built from the inputs first.
Bool XCellNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;

  BaseList2D* object = nullptr;
  // The object has to arrive through a connection; GridOfCellNode relies on this when it counts an
  // unconnected node as touching nothing.
  if (ReadObject(bn, run, calc, EntryOf(XCELL_OBJECT), object, true) != kReadValue || !object) return FALSE;
  GridCellAddress at;
  // An unconnected index or cell is no error: the address keeps its start values of -1, and only a
  // failed read ends the call.
  if (ReadLong(bn, run, calc, EntryOf(XCELL_INDEX), at.index, true) == kReadFailed) return FALSE;
  if (ReadVector(bn, run, calc, EntryOf(XCELL_CELL), at.cell, true) == kReadFailed) return FALSE;
  Vec3D<double> cell, simulation, host;
  const int cellRead = ReadVector(bn, run, calc, EntryOf(XCELL_POSITION_CELL), cell, true);
  const int simulationRead = ReadVector(bn, run, calc, EntryOf(XCELL_POSITION_SIMULATION), simulation, true);
  const int hostRead = ReadVector(bn, run, calc, EntryOf(XCELL_POSITION_HOST), host, true);
  // When several positions are connected, host space wins over simulation space, and that over
  // cell space. With none, the address is the cell-space origin (0, 0, 0). A position that fails
  // to read counts as not given, so the next space in line is used.
  if (hostRead == kReadValue) at.space = GridCellAddress::kHost, at.position = host;
  else if (simulationRead == kReadValue) at.space = GridCellAddress::kSimulation, at.position = simulation;
  else at.space = GridCellAddress::kCell, at.position = cellRead == kReadValue ? cell : Vec3D<double>{};
  at.direct = !bc->GetBool(XCELL_INTERPOLATE);

  const bool vector = graph_access::IsVectorCellTarget(dynamic_cast<BaseObject*>(object));
  // An object outside every simulation has nothing to read or write.
  TolumScene* scene = SceneOf(object, doc);
  if (!scene) return TRUE;

  if (!port) {
    if (vector) {
      Vec3D<double> value;
      // Connection is not required here, unlike for the object and the address, so a value held by
      // the unconnected port is written too.
      const int r = ReadVector(bn, run, calc, EntryOf(XCELL_VECTOR_VALUE), value, false);
      if (r == kReadFailed) return FALSE;
      if (r == kReadValue) graph_access::WriteVectorCell(scene, object, at, value);
      return TRUE;
    }
    double value = 0.0;
    const int r = ReadReal(bn, run, calc, EntryOf(XCELL_VALUE), value, false);
    if (r == kReadFailed) return FALSE;
    if (r == kReadValue) graph_access::WriteScalarCell(scene, object, at, value);
    return TRUE;
  }
  switch (port->GetMainID()) {
    case XCELL_OUT_VALUE: {
      double value = 0.0;
      // The scalar output of a vector target, and the vector output of a scalar one, is left unset
      // without an error, as is a read that finds nothing to answer.
      if (vector || !graph_access::ReadScalarCell(scene, object, at, value)) return TRUE;
      return port->SetFloat(value, run);
    }
    case XCELL_OUT_VECTOR: {
      Vec3D<double> value;
      if (!vector || !graph_access::ReadVectorCell(scene, object, at, value)) return TRUE;
      return port->SetVector(ToVector(value), run);
    }
    default: return TRUE;
  }
}

// ---- Particle Edit

Bool XParticleEditNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetLong(XPEDIT_INDEX, 0);
  // A new node starts with an empty list, so PropertyList has something to return and Calculate
  // ends after position and flags.
  bc->SetData(XPEDIT_PROPERTIES, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  return GvOperatorData::iCreateOperator(bn);
}

Bool XParticleEditNode::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return PropertyDescription(node, description, flags, GV_PORT_INPUT);
}

Bool XParticleEditNode::GetPortDescription(GvNode* bn, GvPortIO io, LONG id, GvPortDescription* pd) {
  // Renames just the ports of the requested id before the base class describes the port, so the
  // description follows the current list.
  if (io == GV_PORT_INPUT && id >= kScalarPort && id <= kStatePort) NamePropertyPorts(bn, io, id);
  return GvOperatorData::GetPortDescription(bn, io, id, pd);
}

Bool XParticleEditNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  // Without an id list the table takes in the node's inputs as they are, and Calculate depends on
  // their positions: 0 is the index, 1 the position, 2 to 6 the flags, and 7 to 9 the scalar,
  // vector and state properties. Adding or moving an input means changing those numbers too.
  return GvBuildInValuesTable(bn, values_, calc, run);
}

Bool XParticleEditNode::AddToCalculationTable(GvNode* bn, GvRun* run) {
  return run && run->AddNodeToCalculationTable(bn);
}

// Edits are applied as they are read: position, then flags, then properties. A failed read in the
// middle returns FALSE but leaves the earlier edits on the particle.
Bool XParticleEditNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;
  // Without a port for the index there is no particle to edit.
  GvValue* indexEntry = EntryAt(0);
  if (!indexEntry || !indexEntry->Calculate(bn, GV_PORT_INPUT, run, calc)) return FALSE;
  // Stays -1 when the entry has no port, which selects no particle and ends the call below.
  LONG index = -1;
  if (GvPort* p = indexEntry->GetPort(0); p && !p->GetInteger(&index, run)) return FALSE;

  ParticleGroup* group = nullptr;
  TolumParticle* particle = SelectParticle(bn, index, group);
  if (!particle) return FALSE;

  Vec3D<double> position;
  const int moved = ReadVector(bn, run, calc, EntryAt(1), position, true);
  if (moved == kReadFailed) return FALSE;
  if (moved == kReadValue) particle->SetPosition(position);
  // Entry 2 + b belongs to kParticleFlagBits[b], so entry 2 drives bit 0x1, entry 4 bit 0x400 and
  // entry 6 bit 0x10. An unconnected flag input leaves its bit as it was.
  for (int b = 0; b < 5; ++b) {
    Bool on = FALSE;
    const int r = ReadBool(bn, run, calc, EntryAt(2 + b), on, true);
    if (r == kReadFailed) return FALSE;
    if (r == kReadValue) SetFlag(particle, graph_access::kParticleFlagBits[b], on != FALSE);
  }

  InExcludeData* list = PropertyList(bc, XPEDIT_PROPERTIES);
  if (!list || list->GetObjectCount() == 0) return TRUE;
  std::vector<double> scalars;
  std::vector<Vec3D<double>> vectors;
  std::vector<Bool> states;
  const int rs = ReadList(bn, run, calc, EntryAt(7), scalars, 0.0,
                          [](GvPort* p, double& o, GvRun* r) { return p->GetFloat(&o, r); });
  const int rv =
      ReadList(bn, run, calc, EntryAt(8), vectors, Vec3D<double>{}, [](GvPort* p, Vec3D<double>& o, GvRun* r) {
        Vector v;
        if (!p->GetVector(&v, r)) return Bool(FALSE);
        o = ToVec(v);
        return Bool(TRUE);
      });
  const int rb = ReadList(bn, run, calc, EntryAt(9), states, Bool(FALSE),
                          [](GvPort* p, Bool& o, GvRun* r) { return p->GetBool(&o, r); });
  // Without a delivered value at the end of any of the three lists, the particle's properties stay
  // as they are.
  if (rs != kReadValue && rv != kReadValue && rb != kReadValue) return TRUE;

  TolumScene* scene = group->GetScene();
  // One cursor per kind deals the values out in list order. For scalar A, vector B, scalar C with
  // scalars {1.0, 2.0} and vectors {v}, A gets 1.0, B gets v and C gets 2.0.
  std::size_t s = 0, v = 0, b = 0;
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    BaseList2D* entry = list->ObjectFromIndex(doc, i);
    const iProperty* property = entry ? graph_access::FindPropertyOfKind(scene, entry, kDataBitAny) : nullptr;
    if (!property) continue;
    ULONG kinds = 0;
    property->GetDataFlags(kinds);
    const std::int32_t id = property->propertyId;
    const BaseObject* owner = property->GetOwner();
    // The branches are tried in the order scalar, vector, state, so a property that reports
    // several kinds takes one value, of the first kind that still has one left. The cursor moves
    // on whether or not the particle carries the property, which keeps later entries in step.
    if ((kinds & (1u << kDataBitScalar)) && s < scalars.size()) {
      particle->SetScalarIfPresent(scalars[s++], id, owner);
    } else if ((kinds & (1u << kDataBitVector)) && v < vectors.size()) {
      particle->SetVectorIfPresent(vectors[v++], id, owner);
    } else if ((kinds & (1u << kDataBitBool)) && b < states.size()) {
      particle->SetStateIfPresent(states[b++] == 1, id, owner);
    }
  }
  return TRUE;
}

// ---- Particle Info

Bool XParticleInfoNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc || !GvOperatorData::iCreateOperator(bn)) return FALSE;
  bc->SetLong(XPINFO_INDEX, 0);
  bc->SetData(XPINFO_PROPERTIES, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  bc->SetVector(200000004, Vector(1.0, 1.0, 1.0));
  return TRUE;
}

Bool XParticleInfoNode::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return PropertyDescription(node, description, flags, GV_PORT_OUTPUT);
}

Bool XParticleInfoNode::GetPortDescription(GvNode* bn, GvPortIO io, LONG id, GvPortDescription* pd) {
  if (io == GV_PORT_OUTPUT && id >= kScalarPort && id <= kStatePort) NamePropertyPorts(bn, io, id);
  return GvOperatorData::GetPortDescription(bn, io, id, pd);
}

void XParticleInfoNode::GetBodyColor(GvNode* bn, Vector* body, Vector* title) {
  if (body) *body = Vector(0.67, 0.67, 0.67);
  if (title) *title = Vector(0.67, 0.67, 0.67);
}

Bool XParticleInfoNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  // The index is the only input, which is why Calculate can take it as EntryAt(0).
  if (!GvBuildInValuesTable(bn, values_, calc, run, {XPINFO_INDEX})) return FALSE;
  // Stores on each property port the list index that Calculate later reads with GetUserIndex. The
  // reset to -1 has to come first: a port that no longer has an entry would otherwise keep the
  // index of an earlier calculation.
  for (LONG p = 0; p < bn->GetOutPortCount(); ++p) bn->GetOutPort(p)->SetUserIndex(-1);
  WalkPropertyPorts(bn, GV_PORT_OUTPUT, 0, [](GvPort* port, BaseList2D*, LONG i) { port->SetUserIndex(i); });
  return TRUE;
}

Bool XParticleInfoNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;
  GvValue* indexEntry = EntryAt(0);
  if (!indexEntry || !indexEntry->Calculate(bn, GV_PORT_INPUT, run, calc)) return FALSE;
  LONG index = -1;
  if (GvPort* p = indexEntry->GetPort(0); p && !p->GetInteger(&index, run)) return FALSE;

  ParticleGroup* group = nullptr;
  TolumParticle* particle = SelectParticle(bn, index, group);
  // Only the group is required at this point. The count is answered before the particle is tested,
  // so a graph can ask for it even when the index is out of range.
  if (!group) return FALSE;
  const LONG id = port->GetMainID();
  if (id == XPINFO_COUNT)
    return port->SetInteger(graph_access::LiveParticleCount(group, bc->GetLong(XPINFO_TYPE)), run);
  if (!particle) return FALSE;
  switch (id) {
    case XPINFO_POSITION: return port->SetVector(ToVector(particle->GetPosition()), run);
    case XPINFO_ALIVE:
    case XPINFO_COLLIDED:
    case XPINFO_BALLISTIC:
    case XPINFO_FLAG_11:
    case XPINFO_SURFACE:
      // Works only while the five ids from XPINFO_ALIVE to XPINFO_SURFACE are consecutive and in
      // the order of kParticleFlagBits; the difference is the array index.
      return port->SetBool((particle->flags & graph_access::kParticleFlagBits[id - XPINFO_ALIVE]) != 0, run);
    case XPINFO_LAST:
      return port->SetInteger(graph_access::LiveParticleCount(group, bc->GetLong(XPINFO_TYPE)) - 1, run);
    case kScalarPort:
    case kVectorPort:
    case kStatePort: {
      InExcludeData* list = PropertyList(bc, XPINFO_PROPERTIES);
      const LONG k = port->GetUserIndex();
      // A port that InitCalculation paired with no entry still holds -1 and stays unset, which is
      // not an error.
      if (!list || k < 0 || k >= list->GetObjectCount()) return TRUE;
      BaseList2D* entry = list->ObjectFromIndex(doc, k);
      // The kind follows from the port, not from the entry, so a property that does not report the
      // port's kind gives null and leaves the output unset.
      const LONG bit = id == kScalarPort ? kDataBitScalar : id == kVectorPort ? kDataBitVector : kDataBitBool;
      const iProperty* property = entry ? graph_access::FindPropertyOfKind(group->GetScene(), entry, bit) : nullptr;
      if (!property) return TRUE;
      const BaseObject* owner = property->GetOwner();
      if (id == kScalarPort) return port->SetFloat(particle->GetScalar(0.0, property->propertyId, owner), run);
      if (id == kVectorPort) {
        Vec3D<double> v;
        particle->GetVector(v, Vec3D<double>{}, property->propertyId, owner);
        return port->SetVector(ToVector(v), run);
      }
      return port->SetBool(particle->GetState(false, property->propertyId, owner), run);
    }
    default: return TRUE;
  }
}

// ---- Voxel Iterator

Bool XVoxelIterator::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  // `to` is exclusive, so the default block from (0, 0, 0) to (1, 1, 1) visits the single cell (0,
  // 0, 0).
  bc->SetVector(XVOXELITERATOR_FROM, Vector(0.0, 0.0, 0.0));
  bc->SetVector(XVOXELITERATOR_TO, Vector(1.0, 1.0, 1.0));
  return GvOperatorData::iCreateOperator(bn);
}

Bool XVoxelIterator::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  // An active slot makes Calculate answer with its stored cell. Left over from an earlier
  // calculation, it would keep the iteration from starting.
  for (LONG p = 0; p < kSlots; ++p) active_[p] = 0, current_[p] = Vec3D<double>{};
  if (!calc || !calc->GetWorld()) return FALSE;
  // The iterator's own table, apart from the one of the pass: Calculate runs it once per visited
  // cell. It is released in FreeCalculation, or below when the value tables cannot be built.
  table_ = calc->GetWorld()->AllocCalculationTable(calc->GetCpuCount(), TRUE, 16, TRUE);
  if (!table_) return FALSE;
  if (GvBuildInValuesTable(bn, values_, calc, run) && GvBuildOutPortsTable(bn, values_)) return TRUE;
  // The host does not end a calculation that did not start.
  calc->GetWorld()->FreeCalculationTable(table_);
  GvFreeValuesTable(bn, values_);
  return FALSE;
}

void XVoxelIterator::FreeCalculation(GvNode* bn, GvCalc* calc) {
  if (table_ && calc && calc->GetWorld()) calc->GetWorld()->FreeCalculationTable(table_);
  // Clearing the pointer keeps a second call from freeing the table again and makes Calculate
  // refuse to run until the next InitCalculation.
  table_ = nullptr;
  GraphNodeData::FreeCalculation(bn, calc);
}

Bool XVoxelIterator::AddToCalculationTable(GvNode* bn, GvRun* run) { return run && run->AddNodeToCalculationTable(bn); }

// Plays two parts. The first call on a processor runs the whole iteration; while that runs, nodes
// in the table ask for the output port and come back into this method, where they get the current
// cell.
Bool XVoxelIterator::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!bn || !run || !table_) return FALSE;
  // The slots hold 64 processors; a run beyond them has no cell of its own.
  const LONG slot = run->GetCpuID();
  if (slot < 0 || slot >= kSlots) return FALSE;
  // Has to come before anything that starts the loops: a node asking for the cell during a visit
  // would otherwise begin the iteration anew.
  if (port && active_[slot]) return port->SetVector(ToVector(current_[slot]), run);

  BaseContainer* bc = bn->GetOpContainerInstance();
  // The container's corners are the fallback for an entry that has no port; a port that exists but
  // cannot deliver ends the call instead.
  Vec3D<double> corner[2] = {ToVec(bc->GetVector(XVOXELITERATOR_FROM)), ToVec(bc->GetVector(XVOXELITERATOR_TO))};
  for (LONG c = 0; c < 2; ++c) {
    GvValue* v = EntryAt(c);
    if (!v || !v->Calculate(bn, GV_PORT_INPUT, run, calc)) return FALSE;
    if (GvPort* p = v->GetPort(0)) {
      Vector value;
      if (!p->GetVector(&value, run)) return FALSE;
      corner[c] = ToVec(value);
    }
  }
  GvPort* out = bn->GetOutPort(0);
  // Remembered because the loops replace the run's table, and the pass needs its own back
  // afterwards.
  GvCalcTable* previous = run->GetCalculationTable();
  IterationBlock block{{Cut(corner[0].x), Cut(corner[0].y), Cut(corner[0].z)},
                       {Cut(corner[1].x), Cut(corner[1].y), Cut(corner[1].z)},
                       {}};
  const IterationBlock asked = block;
  BaseDocument* doc = bn->GetDocument();
  BaseObject* root = FirstSceneRoot(doc);
  if (BoundIterationBlock(block, bn, table_, doc)) {
    const std::string line = "Voxel Iterator \"" + bn->GetName().Std() + "\": the block " + asked.Describe() +
                             " is cut to " + block.Describe() + ", " + block.why;
    // The exchange lets just one caller print, so a graph evaluated on every frame does not flood
    // the console. The note to the simulation below is not limited this way and is made each time
    // work is cut short.
    if (!warnedClamp_.exchange(true)) GePrint(String(line.c_str()));
    // Visits were left out: the frame that follows is not what the graph asked for.
    if (block.cutShort) NoteWorkCutBeforeFrame(root, line);
  }
  // The run's stop, asked between visits: the pass's own thread, else the one the scenes last ran
  // under.
  TolumScene* scene = root ? SceneOfRoot(root, doc) : nullptr;
  BaseThread* thread = calc->GetThread() ? calc->GetThread() : scene ? scene->GetExecutingThread() : nullptr;
  const std::int32_t x0 = block.from[0], y0 = block.from[1], z0 = block.from[2];
  const std::int32_t x1 = block.to[0], y1 = block.to[1], z1 = block.to[2];
  std::uint32_t visits = 0;
  bool stop = false;
  for (std::int32_t z = z0; z < z1 && !stop; ++z)
    for (std::int32_t y = y0; y < y1 && !stop; ++y)
      for (std::int32_t x = x0; x < x1; ++x) {
        // The thread is asked on every 1024th visit only, to keep the test cheap; the first test
        // comes at visit 1024, before that cell is run. The break leaves only the x loop, and
        // `stop` ends the other two.
        if ((++visits & 1023u) == 0 && thread && thread->TestBreak()) {
          stop = true;
          break;
        }
        // Cell and slot are set before the table runs, because the nodes in it fetch them through
        // the output port. x runs fastest: a block of 2 x 2 x 1 cells visits (0, 0, 0), (1, 0, 0),
        // (0, 1, 0), (1, 1, 0).
        current_[slot] = Vec3D<double>{double(x), double(y), double(z)};
        active_[slot] = 1;
        run->SetCalculationTable(table_);
        if (out) run->AddPortToCalculationTable(out, TRUE);
        run->CalculateTable(calc);
      }
  run->SetCalculationTable(table_);
  if (out) run->AddPortToCalculationTable(out, TRUE);
  table_->ResetTable();
  // The pass goes on with its own table.
  run->SetCalculationTable(previous);
  // The slot stays active after the loops, so a call that asked for the port, and later ones in
  // the same calculation, get the last visited cell. If no cell was visited, the port is left
  // unset.
  if (port && active_[slot]) return port->SetVector(ToVector(current_[slot]), run);
  return TRUE;
}

// ---- Space Converter

Bool XSpaceTranslatorNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetLink(XSPACE_SCENE, nullptr);
  bc->SetBool(XSPACE_OPTION, TRUE);
  bc->SetLong(XSPACE_INPUT_SPACE, XSPACE_INPUT_SPACE_SIMULATION);
  bc->SetBool(XSPACE_ABSOLUTE, TRUE);
  bc->SetVector(XSPACE_POSITION, Vector());
  return GvOperatorData::iCreateOperator(bn);
}

Bool XSpaceTranslatorNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  // Only the two connectable inputs are tabled; the input space, the absolute switch and the scene
  // link are read from the container in Calculate.
  return GvBuildInValuesTable(bn, values_, calc, run, {XSPACE_OBJECT, XSPACE_POSITION});
}

Bool XSpaceTranslatorNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;
  BaseList2D* root = bc->GetLink(XSPACE_SCENE, doc);
  const LONG space = bc->GetLong(XSPACE_INPUT_SPACE, XSPACE_INPUT_SPACE_SIMULATION);
  const bool absolute = bc->GetBool(XSPACE_ABSOLUTE, TRUE) != FALSE;
  Vec3D<double> p;
  // An unconnected position is no error and converts the point (0, 0, 0).
  if (ReadVector(bn, run, calc, EntryOf(XSPACE_POSITION), p, true) == kReadFailed) return FALSE;
  BaseList2D* object = nullptr;
  if (ReadObject(bn, run, calc, EntryOf(XSPACE_OBJECT), object, true) == kReadFailed) return FALSE;
  TolumScene* scene = object ? SceneOf(object, doc) : nullptr;
  // The object's own simulation comes first; the linked scene root is used only for an object that
  // lies under none. The object is needed either way, since it names the grid.
  if (!scene) scene = SceneOfRoot(root, doc);
  graph_access::GridFrame frame;
  if (!scene || !object || !graph_access::FindConverterGrid(scene, object, frame)) return FALSE;
  const LONG id = port->GetMainID();
  // The index goes its own way because it is an integer output; the remaining ids are left to
  // ConvertPosition, which refuses those it does not know.
  if (id == XSPACE_INDEX) return port->SetInteger(graph_access::ConvertToIndex(frame, space, absolute, p), run);
  Vec3D<double> out;
  if (!graph_access::ConvertPosition(frame, id, space, absolute, p, out)) return FALSE;
  return port->SetVector(ToVector(out), run);
}

// ---- Fluid Advection

Bool XAdvectionNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetReal(XADVECTION_TIME_SCALE, 1.0);
  bc->SetLong(XADVECTION_MODE, XADVECTION_MODE_HEUN);
  bc->SetVector(XADVECTION_POSITION, Vector(1.0, 1.0, 1.0));
  bc->SetMatrix(XADVECTION_FRAME, Matrix());
  return GvOperatorData::iCreateOperator(bn);
}

Bool XAdvectionNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  return GvBuildInValuesTable(bn, values_, calc, run, {XADVECTION_CONTAINER, XADVECTION_POSITION, XADVECTION_FRAME});
}

Bool XAdvectionNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;
  Vec3D<double> position;
  // Without a connection the position is the origin, not the value in the container.
  if (ReadVector(bn, run, calc, EntryOf(XADVECTION_POSITION), position, true) == kReadFailed) return FALSE;
  BaseList2D* container = nullptr;
  if (ReadObject(bn, run, calc, EntryOf(XADVECTION_CONTAINER), container, true) == kReadFailed) return FALSE;
  TolumScene* scene = container ? SceneOf(container, doc) : nullptr;
  graph_access::FluidField field;
  // A solver without data is a normal state, for instance before it has run, so the output stays
  // unset and the graph goes on.
  if (!scene || !graph_access::FindFluidField(scene, container, field)) return TRUE;
  Matrix frame;
  // The frame may come from an unconnected port. It is read for both outputs, so a failure here
  // stops the position output as well.
  if (ReadMatrix(bn, run, calc, EntryOf(XADVECTION_FRAME), frame, false) == kReadFailed) return FALSE;
  // The scale multiplies the current substep: a scale of 0.5 with a substep of 0.04 advects over
  // 0.02.
  const double dt = bc->GetReal(XADVECTION_TIME_SCALE, 1.0) * field.step;
  const LONG mode = bc->GetLong(XADVECTION_MODE, XADVECTION_MODE_HEUN);
  switch (port->GetMainID()) {
    case XADVECTION_OUT_POSITION:
      return port->SetVector(ToVector(graph_access::AdvectPosition(field, position, dt, mode)), run);
    case XADVECTION_OUT_FRAME: return port->SetMatrix(graph_access::AdvectFrame(field, position, dt, frame), run);
    default: return FALSE;
  }
}

// ---- Kinematic Advection

Bool XKinematicNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetReal(XKINEMATIC_TIME_STEP, 1.0);
  bc->SetLong(XKINEMATIC_MODE, XKINEMATIC_MODE_VELOCITY);
  bc->SetVector(XKINEMATIC_ACCELERATION, Vector());
  bc->SetVector(XKINEMATIC_GRAVITY, Vector(0.0, -9.81, 0.0));
  bc->SetVector(XKINEMATIC_POSITION, Vector(1.0, 1.0, 1.0));
  return GvOperatorData::iCreateOperator(bn);
}

Bool XKinematicNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  return GvBuildInValuesTable(bn, values_, calc, run,
                              {XKINEMATIC_POSITION, XKINEMATIC_PREVIOUS, XKINEMATIC_ACCELERATION, XKINEMATIC_VELOCITY});
}

Bool XKinematicNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc || !bn->GetDocument()) return FALSE;
  // Narrowed here because KinematicStep takes its time step as a float.
  const float dt = static_cast<float>(bc->GetReal(XKINEMATIC_TIME_STEP, 1.0));
  // Gravity is a parameter only; a container without it keeps this default.
  const Vec3D<double> gravity = ToVec(bc->GetVector(XKINEMATIC_GRAVITY, Vector(1.0, 1.0, 1.0)));
  const LONG mode = bc->GetLong(XKINEMATIC_MODE, XKINEMATIC_MODE_VELOCITY);
  Vec3D<double> p, v, a;
  // The position must be connected; together with the input its mode needs, it has no fallback to
  // the container.
  if (ReadVector(bn, run, calc, EntryOf(XKINEMATIC_POSITION), p, true) != kReadValue) return FALSE;
  // Starting the previous position at the current one means that a mode that does not read it
  // passes a history without movement.
  Vec3D<double> q = p;
  // Mode 1 needs the previous position and mode 0 the velocity, so the input that the mode ignores
  // can stay unconnected.
  if (mode == 1 && ReadVector(bn, run, calc, EntryOf(XKINEMATIC_PREVIOUS), q, true) != kReadValue) return FALSE;
  if (mode == 0 && ReadVector(bn, run, calc, EntryOf(XKINEMATIC_VELOCITY), v, true) != kReadValue) return FALSE;
  // Unlike the other inputs, acceleration is accepted from an unconnected port.
  if (ReadVector(bn, run, calc, EntryOf(XKINEMATIC_ACCELERATION), a, false) != kReadValue) return FALSE;
  const graph_access::KinematicResult r = graph_access::KinematicStep(mode, dt, gravity, p, q, v, a);
  switch (port->GetMainID()) {
    case XKINEMATIC_OUT_POSITION: return port->SetVector(ToVector(r.position), run);
    case XKINEMATIC_OUT_VELOCITY: return port->SetVector(ToVector(r.velocity), run);
    default: return FALSE;
  }
}

// ---- Point-Volume Collider

Bool XVolumeColliderNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetVector(XCOLLIDER_POINT, Vector(1.0, 1.0, 1.0));
  bc->SetData(XCOLLIDER_VOLUMES, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  return GvOperatorData::iCreateOperator(bn);
}

Bool XVolumeColliderNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  return GvBuildInValuesTable(bn, values_, calc, run);
}

Bool XVolumeColliderNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  BaseDocument* doc = bn ? bn->GetDocument() : nullptr;
  if (!bc || !doc) return FALSE;
  Vec3D<double> point;
  if (ReadVector(bn, run, calc, EntryOf(XCOLLIDER_POINT), point, true) != kReadValue) return FALSE;
  InExcludeData* list = PropertyList(bc, XCOLLIDER_VOLUMES);
  graph_access::CollisionResult hit;
  // With an empty list the point passes through unchanged, with no collision and the default
  // normals.
  hit.point = point;
  if (list && list->GetObjectCount() > 0) {
    // The first entry decides the simulation for the whole list. If it no longer resolves to an
    // object, the call ends without setting a port.
    BaseList2D* first = list->ObjectFromIndex(doc, 0);
    if (!first) return TRUE;
    hit = graph_access::CollidePoint(SceneOf(first, doc), list, point);
  }
  switch (port->GetMainID()) {
    case XCOLLIDER_COLLIDED: return port->SetBool(hit.collided, run);
    case XCOLLIDER_OUT_POINT: return port->SetVector(ToVector(hit.point), run);
    case XCOLLIDER_NORMAL: return port->SetVector(ToVector(hit.normal), run);
    case XCOLLIDER_TRIANGLE_NORMAL: return port->SetVector(ToVector(hit.triangleNormal), run);
    default: return FALSE;
  }
}

// ---- Gradient

Bool XGradientNode::iCreateOperator(GvNode* bn) {
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc) return FALSE;
  auto gradient = std::make_unique<Gradient>();
  gradient->InsertKnot(GradientKnot{Vector(1.0, 1.0, 1.0), 1.0, 1.0, 0.5});
  gradient->InsertKnot(GradientKnot{Vector(0.0, 0.0, 0.0), 1.0, 0.0, 0.5});
  // A new node holds a linear ramp between black and white.
  gradient->SetInterpolation(Gradient::INTERPOLATION_LINEAR);
  bc->SetData(XGRADIENT_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, *gradient));
  bc->SetReal(XGRADIENT_POSITION, 0.5);
  bc->SetVector(XGRADIENT_COLOR, Vector(1.0, 1.0, 1.0));
  return GvOperatorData::iCreateOperator(bn);
}

Bool XGradientNode::InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) {
  return GvBuildInValuesTable(bn, values_, calc, run);
}

Bool XGradientNode::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
  if (!port) return FALSE;
  BaseContainer* bc = bn ? bn->GetOpContainerInstance() : nullptr;
  if (!bc || !bn->GetDocument()) return FALSE;
  GvValue* gradientEntry = EntryAt(0);
  if (!gradientEntry || !gradientEntry->Calculate(bn, GV_PORT_INPUT, run, calc)) return FALSE;
  // Declared at function level because `gradient` may point into it; in a narrower scope the
  // pointer would dangle by the time the gradient is copied.
  GeData data;
  const Gradient* gradient = nullptr;
  if (GvPort* p = gradientEntry->GetPort(0); p && p->GetData(&data, run))
    gradient = static_cast<const Gradient*>(data.GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
  // Falls back to the node's own gradient when the port is missing, fails or carries no gradient.
  if (!gradient)
    gradient = static_cast<const Gradient*>(bc->GetCustomDataType(XGRADIENT_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  if (!gradient) return FALSE;
  GvValue* positionEntry = EntryAt(1);
  if (!positionEntry || !positionEntry->Calculate(bn, GV_PORT_INPUT, run, calc) || !positionEntry->GetPort(0))
    return FALSE;
  Real position = 0.0;
  // A position that cannot be read counts as 0 and does not fail the node, unlike a missing entry
  // or port above.
  if (!positionEntry->GetPort(0)->GetFloat(&position, run)) position = 0.0;
  if (port->GetMainID() != XGRADIENT_COLOR) return FALSE;
  // Evaluation needs no render preparation of its own; the copy keeps the node's gradient as it is.
  Gradient prepared(*gradient);
  // The preparation must come before the evaluation, and the colour is taken before FreeRender
  // drops it.
  prepared.InitRender(nullptr);
  const Vector color = prepared.CalcGradientPixel(position);
  prepared.FreeRender();
  return port->SetVector(color, run);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
