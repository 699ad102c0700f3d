// The graph tag and the host's built-in operators.
#include <limits>
#include <memory>
#include <unordered_map>

#include "../doc/node_access.h"
#include "graph_access.h"
#include "host/base_document.h"
#include "host/console.h"
#include "host/hyperfile.h"

using hostimpl::GraphAccess;

namespace {

// A tag owns a node master, runs it when the scene executes, and saves, loads and copies its
// graph. In a file, the format number and node count come first, then one chunk per node, then the
// connections. Nodes come before connections because a connection names its ends by node position
// and port sub id. The constant, object and record operators plug into the same graph: the first
// two feed output ports, while the record operator collects what arrives at its inputs.
constexpr LONG kGraphFormat = 1;
// Read refuses the graph if a node's chunk carries another id.
constexpr LONG kNodeChunk = 1001150;
// Bounds a stored graph must keep; anything beyond is a damaged file.
constexpr LONG kMaxNodes = 100000;
constexpr LONG kMaxPorts = 10000;
constexpr LONG kMaxConnections = 1000000;

class GraphTag : public TagData {
 public:
  // Free sets the pointer to null after deleting, so the master is not deleted twice when both
  // run.
  ~GraphTag() override { GraphAccess::DeleteMaster(master_); }

  GvNodeMaster* Master() const { return master_; }

  Bool Init(GeListNode* node) override {
    auto* tag = static_cast<BaseList2D*>(node);
    master_ = GraphAccess::NewMaster(tag);
    BaseContainer* bc = tag->GetDataInstance();
    bc->SetLong(EXPRESSION_PRIORITY, EXECUTIONPRIORITY_EXPRESSION);
    bc->SetBool(EXPRESSION_ENABLE, TRUE);
    return TRUE;
  }

  void Free(GeListNode*) override {
    GraphAccess::DeleteMaster(master_);
    master_ = nullptr;
  }

  Bool AddToExecution(BaseTag* tag, PriorityList* list) override {
    list->Add(tag, tag->GetDataInstance()->GetLong(EXPRESSION_PRIORITY, EXECUTIONPRIORITY_EXPRESSION), 0);
    return TRUE;
  }

  // A disabled tag skips its graph and still reports OK.
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject*, BaseThread* thread, LONG, LONG) override {
    if (master_ && tag->GetDataInstance()->GetBool(EXPRESSION_ENABLE, TRUE)) master_->Execute(doc, thread);
    return EXECUTIONRESULT_OK;
  }

  Bool Write(GeListNode*, HyperFile* hf) override;
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;

 private:
  GvNodeMaster* master_ = nullptr;
};

// Takes a snapshot in list order, empty for a null master. Positions in it serve as node numbers
// in files and copies.
std::vector<GvNode*> NodesOf(const GvNodeMaster* m) {
  std::vector<GvNode*> out;
  for (GvNode* n = m ? m->GetFirstNode() : nullptr; n; n = n->GetNext()) out.push_back(n);
  return out;
}

// Each node's position in `nodes`: looked up per connection, so a map, not a walk.
struct NodeIndex {
  explicit NodeIndex(const std::vector<GvNode*>& nodes) {
    at.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i], LONG(i));
  }
  // A node outside the list gives -1.
  LONG operator()(const GvNode* n) const {
    auto it = at.find(n);
    return it != at.end() ? it->second : -1;
  }
  std::unordered_map<const GvNode*, LONG> at;
};

Bool GraphTag::Write(GeListNode*, HyperFile* hf) {
  const std::vector<GvNode*> nodes = NodesOf(master_);
  Bool ok = hf->WriteLong(kGraphFormat) && hf->WriteLong(LONG(nodes.size()));
  for (GvNode* n : nodes) {
    // Read takes these fields in exactly this order, so a change here needs the same change there
    // and a new format number. The port total must match the number of port records that follow.
    ok = ok && hf->WriteChunkStart(kNodeChunk, 0) && hf->WriteLong(n->GetOperatorID()) &&
         hf->WriteString(n->GetName()) && hf->WriteContainer(*n->GetDataInstance()) &&
         hf->WriteLong(GraphAccess::NextSubId(n)) && hf->WriteLong(n->GetInPortCount() + n->GetOutPortCount());
    for (GvPortIO io : {GV_PORT_INPUT, GV_PORT_OUTPUT})
      for (GvPort* p : GraphAccess::Ports(n, io))
        ok = ok && hf->WriteLong(io) && hf->WriteLong(p->GetMainID()) && hf->WriteLong(p->GetSubID()) &&
             hf->WriteBool(GraphAccess::Renamed(p)) && hf->WriteString(GraphAccess::RawName(p));
    // The operator's own data goes last in the chunk, so Read can skip it whole when the operator
    // is not registered.
    if (NodeData* d = n->GetNodeData()) ok = ok && d->Write(n, hf);
    ok = ok && hf->WriteChunkEnd();
  }
  // The count precedes the records in the file, so it is gathered in a pass of its own with the
  // same test as the writing loop.
  LONG count = 0;
  for (GvNode* n : nodes)
    for (GvPort* p : GraphAccess::Ports(n, GV_PORT_INPUT)) count += GraphAccess::Source(p) ? 1 : 0;
  ok = ok && hf->WriteLong(count);
  const NodeIndex index(nodes);
  // Walking the inputs writes each connection once, since an input holds a single source. If node
  // 0's port with sub id 1 feeds node 1's port with sub id 3, the record is 0, 1, 1, 3.
  for (GvNode* n : nodes)
    for (GvPort* p : GraphAccess::Ports(n, GV_PORT_INPUT))
      if (GvPort* s = GraphAccess::Source(p))
        ok = ok && hf->WriteLong(index(s->GetNode())) && hf->WriteLong(s->GetSubID()) &&
             hf->WriteLong(index(n)) && hf->WriteLong(p->GetSubID());
  return ok;
}

Bool GraphTag::Read(GeListNode*, HyperFile* hf, LONG) {
  LONG format = 0, count = 0;
  if (!hf->ReadLong(&format) || format != kGraphFormat || !hf->ReadLong(&count) || count < 0 || count > kMaxNodes)
    return FALSE;
  // A node of an operator that is not registered is left out with its connections.
  std::vector<GvNode*> nodes;
  for (LONG i = 0; i < count; ++i) {
    LONG id = 0, level = 0, type = 0, nextSub = 0, ports = 0;
    String name;
    BaseContainer bc;
    if (!hf->ReadChunkStart(&id, &level) || id != kNodeChunk || !hf->ReadLong(&type) || !hf->ReadString(&name) ||
        !hf->ReadContainer(&bc, TRUE) || !hf->ReadLong(&nextSub) || !hf->ReadLong(&ports) || ports < 0 ||
        ports > kMaxPorts)
      return FALSE;
    GvNode* n = master_->CreateNode(type);
    if (!n) {
      // The null entry keeps later nodes at their stored positions, which the connection records
      // refer to.
      nodes.push_back(nullptr);
      if (!hf->SkipToEndChunk()) return FALSE;
      continue;
    }
    n->SetName(name);
    // After the settings are restored, the ports the new node came with are removed, so the stored
    // list alone decides which ports it has.
    n->SetData(bc);
    while (n->GetInPortCount() > 0) n->RemovePort(n->GetInPort(0));
    while (n->GetOutPortCount() > 0) n->RemovePort(n->GetOutPort(0));
    // Highest sub id restored so far. The node's next id ends up above it: with a stored next id
    // of 4 and a port numbered 7, it becomes 8.
    LONG maxSub = 0;
    for (LONG k = 0; k < ports; ++k) {
      LONG io = 0, main = 0, sub = 0;
      Bool renamed = FALSE;
      String pname;
      // All five fields are read before any is judged, so dropping a port leaves the file at the
      // start of the next record.
      if (!hf->ReadLong(&io) || !hf->ReadLong(&main) || !hf->ReadLong(&sub) || !hf->ReadBool(&renamed) ||
          !hf->ReadString(&pname))
        return FALSE;
      GvPortDescription pd;
      // Ports the operator no longer declares, or repeated sub ids, are dropped.
      if ((io != GV_PORT_INPUT && io != GV_PORT_OUTPUT) || sub <= 0 || sub == std::numeric_limits<LONG>::max() ||
          n->GetPortBySubID(sub) ||
          !n->GetPortDescription(GvPortIO(io), main, &pd) || !pd.data_type)
        continue;
      // An input that does not allow multiple ports keeps its first stored one; later duplicates
      // are dropped.
      if (io == GV_PORT_INPUT && !pd.multiple && n->GetInPortFirstMainID(main)) continue;
      // The data type comes from the operator's current description, not from the file.
      GvPort* p = GraphAccess::NewPort(n, GvPortIO(io), main, sub, pd.data_type, pname);
      GraphAccess::Renamed(p) = renamed;
      maxSub = std::max(maxSub, sub);
    }
    // maxSub stays below LONG's largest value: no overflow here.
    GraphAccess::NextSubId(n) = std::max(nextSub, maxSub + 1);
    if (NodeData* d = n->GetNodeData(); d && !d->Read(n, hf, level)) return FALSE;
    // Skips whatever the operator left unread, so the next node starts at its own chunk.
    if (!hf->SkipToEndChunk()) return FALSE;
    nodes.push_back(n);
  }
  LONG connections = 0;
  if (!hf->ReadLong(&connections) || connections < 0 || connections > kMaxConnections) return FALSE;
  for (LONG i = 0; i < connections; ++i) {
    LONG sn = 0, ss = 0, dn = 0, ds = 0;
    if (!hf->ReadLong(&sn) || !hf->ReadLong(&ss) || !hf->ReadLong(&dn) || !hf->ReadLong(&ds)) return FALSE;
    // A position outside the node list means a damaged file and fails the load, unlike a null
    // entry, which only loses the connection.
    if (sn < 0 || dn < 0 || sn >= LONG(nodes.size()) || dn >= LONG(nodes.size())) return FALSE;
    GvNode* s = nodes[size_t(sn)];
    GvNode* d = nodes[size_t(dn)];
    if (!s || !d) continue;
    // A connection that no longer holds (kinds changed) is dropped.
    master_->Connect(s, s->GetPortBySubID(ss), d, d->GetPortBySubID(ds));
  }
  return TRUE;
}

Bool GraphTag::CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG flags, AliasTrans* trn) {
  auto* to = static_cast<GraphTag*>(dest);
  GvNodeMaster* m = to->master_;
  // The destination's own nodes are freed next, so its graph is replaced, not merged.
  if (!m || !master_) return FALSE;
  while (GvNode* n = m->GetFirstNode()) m->FreeNode(n);
  const std::vector<GvNode*> nodes = NodesOf(master_);
  // Runs parallel to the source list: copies[i] is the clone of nodes[i], so an index found for
  // one works for the other.
  std::vector<GvNode*> copies;
  for (GvNode* n : nodes) {
    auto* c = static_cast<GvNode*>(n->GetClone(COPYFLAGS_NO_HIERARCHY, trn));
    if (!c) return FALSE;
    GraphAccess::SetMaster(c, m);
    c->InsertUnderLast(GraphAccess::NodeList(m));
    copies.push_back(c);
  }
  // Connecting waits until every node is cloned, because a source may stand later in the list than
  // its target. Ports are matched by sub id, so clones must keep those ids.
  const NodeIndex index(nodes);
  for (size_t i = 0; i < nodes.size(); ++i)
    for (GvPort* p : GraphAccess::Ports(nodes[i], GV_PORT_INPUT))
      if (GvPort* s = GraphAccess::Source(p)) {
        GvNode* sc = copies[size_t(index(s->GetNode()))];
        m->Connect(sc, sc->GetPortBySubID(s->GetSubID()), copies[i], copies[i]->GetPortBySubID(p->GetSubID()));
      }
  return TRUE;
}

// ---- built-in operators ----

class ConstantOperator : public GvOperatorData {
 public:
  // Stores a default under each id that Calculate later looks up by the port's main id.
  Bool iCreateOperator(GvNode* bn) override {
    BaseContainer* bc = bn->GetOpContainerInstance();
    bc->SetLong(GV_CONST_INTEGER, 0);
    bc->SetReal(GV_CONST_REAL, 0.0);
    bc->SetVector(GV_CONST_VECTOR, Vector());
    bc->SetMatrix(GV_CONST_MATRIX, Matrix());
    bc->SetBool(GV_CONST_BOOL, FALSE);
    return GvOperatorData::iCreateOperator(bn);
  }
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc*) override {
    if (!port) return FALSE;
    const GeData* v = bn->GetOpContainerInstance()->GetDataPointer(port->GetMainID());
    // Fails if the container has no entry for this port.
    return v && port->SetData(*v, run);
  }
};

class ObjectOperator : public GvOperatorData {
 public:
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc*) override {
    if (!port) return FALSE;
    BaseList2D* node = bn->GetOpContainerInstance()->GetLink(GV_OBJECT_OBJECT, bn->GetDocument());
    // Gives null for an empty link or a node that is not a BaseObject. The object port still
    // passes the link on, while position and matrix fail.
    auto* op = dynamic_cast<BaseObject*>(node);
    switch (port->GetMainID()) {
      case GV_OBJECT_OBJECT: return port->SetObject(node, run);
      case GV_OBJECT_POSITION: return op && port->SetVector(op->GetMg().off, run);
      case GV_OBJECT_MATRIX: return op && port->SetMatrix(op->GetMg(), run);
      default: return FALSE;
    }
  }
};

class RecordOperator : public GvOperatorData {
 public:
  ~RecordOperator() override { GvFreeValuesTable(nullptr, values_); }

  // Grows across passes; nothing in this class empties it.
  std::vector<GvRecordEntry> entries;

  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override {
    return GvBuildInValuesTable(bn, values_, calc, run);
  }
  // Releases the table that InitCalculation built for this calculation.
  void FreeCalculation(GvNode* bn, GvCalc*) override { GvFreeValuesTable(bn, values_); }
  Bool AddToCalculationTable(GvNode* bn, GvRun* run) override { return run->AddNodeToCalculationTable(bn); }

  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override {
    // Unlike the other two operators, this one works on the node as a whole and refuses a request
    // for a single port.
    if (port) return FALSE;
    for (LONG i = 0; i < values_.nr_of_in_values; ++i) {
      GvValue* v = values_.in_values[i];
      if (v->NrOfPorts() == 0) continue;
      // The first input that fails ends the calculation, but entries already recorded stay.
      if (!v->Calculate(bn, GV_PORT_INPUT, run, calc)) return FALSE;
      for (LONG k = 0; k < v->NrOfPorts(); ++k) {
        if (!v->IsConnected(k)) continue;
        if (entries.size() >= size_t(GV_RECORD_MAX_ENTRIES)) {
          if (!full_)
            GePrint(String(("Record node \"" + bn->GetName().Std() + "\": keeps its first " +
                            std::to_string(GV_RECORD_MAX_ENTRIES) + " values; later ones are dropped")
                               .c_str()));
          full_ = TRUE;
          // Carries on instead of failing, so a full record does not stop the graph. The flag set
          // above limits the message to one per operator.
          continue;
        }
        GvRecordEntry e;
        // The pass number lets a reader group entries by run; it is 0 when the calculation has no
        // master.
        e.pass = calc->GetMaster() ? calc->GetMaster()->GetPassCount() : 0;
        e.id = v->GetMainID();
        v->GetPort(k)->GetData(&e.value, run);
        entries.push_back(std::move(e));
      }
    }
    return TRUE;
  }

 private:
  GvValuesInfo values_;
  Bool full_ = FALSE;
};

}  // namespace

namespace hostimpl {

NodeData* AllocGraphTagData() { return new GraphTag(); }
NodeData* AllocConstantOperator() { return new ConstantOperator(); }
NodeData* AllocObjectOperator() { return new ObjectOperator(); }
NodeData* AllocRecordOperator() { return new RecordOperator(); }

}  // namespace hostimpl

// Gives null for a null tag, another tag type or foreign node data. The tag keeps ownership of the
// master.
GvNodeMaster* GvGetNodeMaster(BaseList2D* tag) {
  auto* d = tag && tag->GetType() == Texpresso ? dynamic_cast<GraphTag*>(tag->GetNodeData()) : nullptr;
  return d ? d->Master() : nullptr;
}

// Returns a copy, so later passes do not change what the caller holds. A null node or another
// operator gives an empty list.
std::vector<GvRecordEntry> GvRecordedValues(GvNode* bn) {
  auto* d = bn ? dynamic_cast<RecordOperator*>(bn->GetNodeData()) : nullptr;
  return d ? d->entries : std::vector<GvRecordEntry>();
}
