/*
 * Holds node graphs together and calculates them in passes. Execute gives each pass a new number,
 * lets the operators initialise, gathers nodes into calculation tables, sorts these and runs the
 * main one. Values are pulled: a node reading its inputs through GvValue::Calculate makes
 * CalculateOutput run the source operators first, and an output stamped with the current pass
 * number is reused. An operator's outputs can be calculated only after its InitCalculation
 * succeeded in the same pass. Tables allocated during that step may belong to iterations, whose
 * owners take over the nodes downstream of them.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "../doc/node_access.h"
#include "graph_access.h"
#include "host/base_document.h"
#include "host/console.h"
#include "host/description.h"

using hostimpl::GraphAccess;
using hostimpl::NodeAccess;

namespace {

std::atomic<LONG> g_processor{0};
std::atomic<LONG> g_tableAllocations{0};
// Execute increments this before use, so pass numbers start at 1 and a stamp of 0 matches no pass;
// that is how a value is marked as out of date.
std::atomic<ULLONG> g_passStamp{0};
// The node whose InitCalculation runs on this thread: the owner of the tables it allocates.
thread_local GvNode* t_initialising = nullptr;
// The iteration tables allocated in the calculation start of the pass running on this thread.
thread_local std::vector<GvCalcTable*>* t_passTables = nullptr;

Bool IsNumeric(LONG t) { return t == GV_TYPE_INTEGER || t == GV_TYPE_REAL || t == GV_TYPE_BOOL; }

// The three numeric kinds convert among each other, so an integer output fits a real input, while
// a vector fits only a vector. Connect applies this rule to port kinds; Convert then decides for
// the value actually held.
Bool Converts(LONG from, LONG to) { return from == to || (IsNumeric(from) && IsNumeric(to)); }

// The port kind a description element's type stands for; 0 for none.
LONG PortKindOf(LONG dtype) {
  switch (dtype) {
    case DA_LONG: return GV_TYPE_INTEGER;
    case DA_REAL: return GV_TYPE_REAL;
    case DA_VECTOR: return GV_TYPE_VECTOR;
    case DA_MATRIX: return GV_TYPE_MATRIX;
    case DTYPE_BOOL: return GV_TYPE_BOOL;
    case DA_ALIASLINK: return GV_TYPE_OBJECT;
    case CUSTOMDATATYPE_GRADIENT: return GV_TYPE_GRADIENT;
    default: return 0;
  }
}

// The result has the data type Convert expects for the same kind, so a port starts out readable.
// Bool shares the integer form, and a gradient port gets an empty value, which Convert accepts for
// gradients.
GeData ZeroOf(LONG type) {
  switch (type) {
    case GV_TYPE_INTEGER:
    case GV_TYPE_BOOL: return GeData(LONG(0));
    case GV_TYPE_REAL: return GeData(Real(0.0));
    case GV_TYPE_VECTOR: return GeData(Vector());
    case GV_TYPE_MATRIX: return GeData(Matrix());
    case GV_TYPE_OBJECT: return GeData(static_cast<BaseList2D*>(nullptr));
    default: return GeData();
  }
}

// `v` as a value of kind `to`; FALSE when it holds nothing that converts.
Bool Convert(const GeData& v, LONG to, GeData& out) {
  const LONG from = v.GetType();
  // Bool values travel as a LONG of 0 or 1, so they pass this test as DA_LONG and need no case of
  // their own.
  const Bool number = from == DA_LONG || from == DA_REAL;
  switch (to) {
    case GV_TYPE_INTEGER:
      if (!number) return FALSE;
      out = GeData(v.GetLong());
      return TRUE;
    case GV_TYPE_BOOL:
      if (!number) return FALSE;
      out = GeData(LONG(v.GetBool() ? 1 : 0));
      return TRUE;
    case GV_TYPE_REAL:
      if (!number) return FALSE;
      out = GeData(v.GetReal());
      return TRUE;
    case GV_TYPE_VECTOR:
    case GV_TYPE_MATRIX:
      // No conversion takes place between vectors and matrices or from numbers: the held type must
      // match the wanted kind exactly.
      if (from != (to == GV_TYPE_VECTOR ? DA_VECTOR : DA_MATRIX)) return FALSE;
      out = v;
      return TRUE;
    case GV_TYPE_OBJECT:
      if (from != DA_ALIASLINK) return FALSE;
      out = v;
      return TRUE;
    case GV_TYPE_GRADIENT:
      // A gradient port may carry no gradient.
      if (from != CUSTOMDATATYPE_GRADIENT && from != DA_NIL) return FALSE;
      out = v;
      return TRUE;
    default: return FALSE;
  }
}

// Every port element of the operator's registered description, in description order.
std::vector<std::pair<LONG, GvPortDescription>> ReadDescribedPorts(LONG type) {
  std::vector<std::pair<LONG, GvPortDescription>> out;
  Description d;
  if (!d.LoadDescription(type)) return out;
  // Parents whose children are being visited. The walk goes depth first with this explicit stack,
  // so elements nested in groups are found too.
  std::vector<DescEntry*> stack;
  for (DescEntry* e = d.GetFirst(); e;) {
    const BaseContainer* bc = nullptr;
    DescID id;
    d.GetDescEntry(e, &bc, &id);
    if (bc && (bc->GetBool(DESC_GV_INPORT) || bc->GetBool(DESC_GV_OUTPORT))) {
      GvPortDescription pd;
      pd.name = bc->GetString(DESC_NAME);
      pd.data_type = PortKindOf(id[0].dtype);
      // An element flagged both as input and as output is listed as an input only.
      pd.io = bc->GetBool(DESC_GV_INPORT) ? GV_PORT_INPUT : GV_PORT_OUTPUT;
      pd.multiple = bc->GetBool(DESC_GV_MULTIPLE);
      pd.create = bc->GetBool(DESC_GV_CREATEPORT);
      // Elements whose data type has no port kind are left out, so a described port handed on from
      // here has a nonzero kind.
      if (pd.data_type) out.emplace_back(id[0].id, pd);
    }
    if (DescEntry* down = d.GetDown(e)) {
      stack.push_back(e);
      e = down;
      continue;
    }
    DescEntry* next = d.GetNext(e);
    // At the end of a sibling list, climb until some parent has a next sibling. When the stack
    // runs empty as well, next stays null and the walk ends.
    while (!next && !stack.empty()) {
      next = d.GetNext(stack.back());
      stack.pop_back();
    }
    e = next;
  }
  return out;
}

// The same, kept per registered description: building a description for every port and node made
// would make loading a large graph slow.
std::vector<std::pair<LONG, GvPortDescription>> DescribedPortsOf(LONG type) {
  struct Kept {
    std::shared_ptr<const void> identity;
    std::vector<std::pair<LONG, GvPortDescription>> ports;
  };
  static std::mutex lock;
  static std::unordered_map<LONG, Kept> kept;
  // The identity tells whether the kept list still belongs to the description registered now; when
  // it differs, the list is read again and replaced.
  std::shared_ptr<const void> identity = hostimpl::DescriptionIdentity(type);
  {
    std::lock_guard hold(lock);
    auto it = kept.find(type);
    if (it != kept.end() && it->second.identity == identity) return it->second.ports;
  }
  // Read without holding the lock, so a slow description does not block other threads. Two threads
  // may both read the same type; the later one simply overwrites the entry. Callers receive
  // copies, so a replacement cannot disturb a list in use.
  std::vector<std::pair<LONG, GvPortDescription>> ports = ReadDescribedPorts(type);
  std::lock_guard hold(lock);
  kept[type] = Kept{std::move(identity), ports};
  return ports;
}

// Nodes fed, directly or further on, by `port` (an output).
std::vector<GvNode*> Downstream(GvPort* port) {
  std::vector<GvNode*> out;
  std::unordered_set<GvNode*> seen;
  std::vector<GvPort*> todo{port};
  while (!todo.empty()) {
    GvPort* p = todo.back();
    todo.pop_back();
    for (GvPort* in : GraphAccess::Targets(p)) {
      GvNode* m = in->GetNode();
      // Each node is expanded once, which ends the walk when the graph has a loop. In a loop the
      // node that owns the starting port can itself turn up in the result.
      if (!seen.insert(m).second) continue;
      out.push_back(m);
      for (LONG i = 0; i < m->GetOutPortCount(); ++i) todo.push_back(m->GetOutPort(i));
    }
  }
  return out;
}

// Every node fed, directly or further on, by any output of `owner`.
std::unordered_set<GvNode*> DownstreamOf(GvNode* owner) {
  // Merges the walks of the single outputs, since one node may be reachable from several of them.
  // The owner is included when a loop leads back to it; Execute filters it out.
  std::unordered_set<GvNode*> out;
  for (LONG i = 0; i < owner->GetOutPortCount(); ++i)
    for (GvNode* m : Downstream(owner->GetOutPort(i))) out.insert(m);
  return out;
}

// Values downstream of `port` (and the port's own with `self`) are calculated again when read.
void Invalidate(GvPort* port, Bool self) {
  // Only the stamp is cleared. The old value stays in the port until a new calculation overwrites
  // it, but CalculateOutput no longer takes it as current.
  if (self) GraphAccess::Stamp(port) = 0;
  for (GvNode* n : Downstream(port))
    for (LONG i = 0; i < n->GetOutPortCount(); ++i) GraphAccess::Stamp(n->GetOutPort(i)) = 0;
}

// How deep one read may pull through the outputs that feed it. Each level is a few frames of the
// operators' own calculations on the stack; a longer chain is refused rather than overflowing it.
constexpr int kMaxPullDepth = 2000;
// Counts the nested CalculateOutput calls on this thread. With the limit of 2000, that many may be
// open at once and the next one is refused.
thread_local int t_pullDepth = 0;
// Set when a read of this thread's pass went past kMaxPullDepth.
thread_local Bool t_tooDeep = FALSE;

// Busy flags stay truthful when a calculation throws.
struct BusyGuard {
  explicit BusyGuard(Bool& b) : flag(b) { flag = TRUE; }
  ~BusyGuard() { flag = FALSE; }
  Bool& flag;
};

// The output's value for this pass, calculated once.
Bool CalculateOutput(GvPort* out, GvRun* r, GvCalc* c) {
  // A value already made in this pass is reused, so an output feeding ten inputs is calculated
  // once unless Invalidate clears its stamp in between.
  if (GraphAccess::Stamp(out) == GraphAccess::Pass(c)) return TRUE;
  GvNode* n = out->GetNode();
  GvOperatorData* op = n->GetOperatorData();
  // Refuses operators that did not initialise in this pass. The busy test stops a loop: when
  // calculating an output leads back to reading that same output, the inner read fails instead of
  // recursing without end.
  if (!op || GraphAccess::ReadyPass(n) != GraphAccess::Pass(c) || GraphAccess::Busy(out)) return FALSE;
  if (t_pullDepth >= kMaxPullDepth) {
    t_tooDeep = TRUE;
    return FALSE;
  }
  Bool ok = FALSE;
  {
    BusyGuard busy(GraphAccess::Busy(out));
    ++t_pullDepth;
    // Lowers the counter on every way out, exceptions included; otherwise one failed pass would
    // shorten the depth left to later passes on this thread.
    struct Depth {
      ~Depth() { --t_pullDepth; }
    } depth;
    ok = op->Calculate(n, out, r, c);
  }
  // A failed calculation gets no stamp, so the next read in the same pass tries it again.
  if (ok) GraphAccess::Stamp(out) = GraphAccess::Pass(c);
  return ok;
}

Bool CalculateMember(GvNode* n, GvRun* r, GvCalc* c) {
  GvOperatorData* op = n->GetOperatorData();
  if (!op || GraphAccess::ReadyPass(n) != GraphAccess::Pass(c) || GraphAccess::Busy(n)) return FALSE;
  BusyGuard busy(GraphAccess::Busy(n));
  // A null port asks the operator to do its work as a member of a table rather than for one
  // output. The node's busy flag is separate from those of its outputs, so the operator may be
  // asked for an output while it runs as a member.
  return op->Calculate(n, nullptr, r, c);
}

// Members ordered so that a member fed by another comes after it (graph order otherwise): of the
// members no other remaining member feeds, the earliest goes next. Members that feed each other
// (a loop) do not hold each other back. Strongly connected parts of the whole graph are found
// once, then released in that order, so that the cost grows with the size of the graph and not
// with the square of the member count.
void SortMembers(std::vector<GvNode*>& members) {
  if (members.size() < 2) return;
  // The first member's graph supplies all the nodes, because members can depend on each other
  // through nodes that are not members themselves.
  GvNodeMaster* master = members.front()->GetNodeMaster();
  std::vector<GvNode*> nodes;
  std::unordered_map<GvNode*, size_t> index;
  for (GvNode* n = master ? master->GetFirstNode() : nullptr; n; n = n->GetNext()) {
    index.emplace(n, nodes.size());
    nodes.push_back(n);
  }
  // Members that were not found in that list are appended, so the index lookups further down
  // always succeed.
  for (GvNode* m : members)
    if (index.emplace(m, nodes.size()).second) nodes.push_back(m);
  const size_t count = nodes.size();
  std::vector<std::vector<size_t>> next(count);
  // Two connections between the same nodes give two edges. That is harmless, as the waiting count
  // below goes up and down once per edge.
  for (size_t i = 0; i < count; ++i)
    for (LONG k = 0; k < nodes[i]->GetOutPortCount(); ++k)
      for (GvPort* in : GraphAccess::Targets(nodes[i]->GetOutPort(k))) {
        auto it = index.find(in->GetNode());
        if (it != index.end()) next[i].push_back(it->second);
      }

  // Tarjan's components without recursion.
  constexpr size_t kNone = SIZE_MAX;
  // order is the sequence in which nodes are discovered, low the earliest discovery known to be
  // reachable on the stack, and part the number of the finished component. kNone marks nodes not
  // yet visited or assigned.
  std::vector<size_t> order(count, kNone), low(count, 0), part(count, kNone);
  std::vector<char> onStack(count, 0);
  std::vector<size_t> stack;
  std::vector<std::pair<size_t, size_t>> walk;  // node, next edge
  size_t counter = 0, parts = 0;
  for (size_t root = 0; root < count; ++root) {
    if (order[root] != kNone) continue;
    walk.emplace_back(root, 0);
    order[root] = low[root] = counter++;
    stack.push_back(root);
    onStack[root] = 1;
    while (!walk.empty()) {
      auto& [v, e] = walk.back();
      if (e < next[v].size()) {
        const size_t w = next[v][e++];
        if (order[w] == kNone) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = 1;
          // This can move the storage that v and e refer to, so neither is used again before the
          // next round of the loop binds them anew.
          walk.emplace_back(w, 0);
        } else if (onStack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      // Copied before the pop, since v refers to the entry being removed.
      const size_t done = v;
      walk.pop_back();
      if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[done]);
      // The node reaches nothing discovered before it, so it heads a component: everything above
      // it on the stack, itself included, forms one part.
      if (low[done] == order[done]) {
        size_t w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[w] = 0;
          part[w] = parts;
        } while (w != done);
        ++parts;
      }
    }
  }

  // The parts' own graph, and the members each part holds.
  std::vector<std::vector<size_t>> partNext(parts);
  // waiting counts the edges into a part from parts not yet released; held counts its members not
  // yet placed.
  std::vector<size_t> waiting(parts, 0), held(parts, 0);
  for (size_t i = 0; i < count; ++i)
    for (size_t w : next[i])
      if (part[w] != part[i]) {
        partNext[part[i]].push_back(part[w]);
        ++waiting[part[w]];
      }
  std::vector<std::vector<size_t>> memberOf(parts);
  for (size_t k = 0; k < members.size(); ++k) {
    const size_t p = part[index[members[k]]];
    memberOf[p].push_back(k);
    ++held[p];
  }
  // Smallest position first, which keeps graph order among members that are free to go. For
  // members A, B, C where C feeds A, B and C are free at first, so the result is B, C, A.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;  // member positions
  std::vector<size_t> open;                                                  // parts with nothing before them
  for (size_t p = 0; p < parts; ++p)
    if (!waiting[p]) open.push_back(p);
  auto release = [&](size_t p) {
    for (size_t q : partNext[p])
      if (--waiting[q] == 0) open.push_back(q);
  };
  std::vector<GvNode*> sorted;
  sorted.reserve(members.size());
  while (sorted.size() < members.size()) {
    // Parts without members pass at once; those with members offer them.
    while (!open.empty()) {
      const size_t p = open.back();
      open.pop_back();
      if (!held[p]) release(p);
      else
        for (size_t k : memberOf[p]) ready.push(k);
    }
    if (ready.empty()) break;  // not reached: the parts form no loop
    const size_t k = ready.top();
    ready.pop();
    sorted.push_back(members[k]);
    const size_t p = part[index[members[k]]];
    // A part lets its followers go only after its last member is placed, so a node fed by a loop
    // comes after all members in that loop.
    if (--held[p] == 0) release(p);
  }
  if (sorted.size() < members.size()) return;
  members = std::move(sorted);
}

}  // namespace

// ---- operators ----

Bool GvOperatorData::iCreateOperator(GvNode* bn) { return TRUE; }

// Answers from the registered description. With a null pd the call only tells whether such a port
// exists.
Bool GvOperatorData::GetPortDescription(GvNode* bn, GvPortIO port, LONG id, GvPortDescription* pd) {
  if (!bn) return FALSE;
  for (const auto& [pid, d] : DescribedPortsOf(bn->GetOperatorID()))
    if (pid == id && d.io == port) {
      if (pd) *pd = d;
      return TRUE;
    }
  return FALSE;
}

void GvOperatorData::GetBodyColor(GvNode* bn, Vector* body, Vector* title) {
  const Vector c(GV_DEFAULT_BODY_R, GV_DEFAULT_BODY_G, GV_DEFAULT_BODY_B);
  if (body) *body = c;
  if (title) *title = c;
}

// ---- ports ----

GvPort* GraphAccess::NewPort(GvNode* node, GvPortIO io, LONG mainId, LONG subId, LONG type, const String& name) {
  // The new port is owned by the node's list and deleted by RemovePort or by the node's
  // destructor. This step checks nothing: AddPort validates first, and CopyHostData relies on
  // being able to pass existing sub ids.
  auto* p = new GvPort();
  p->node_ = node;
  p->io_ = io;
  p->mainId_ = mainId;
  p->subId_ = subId;
  p->type_ = type;
  p->name_ = name;
  p->value_ = ZeroOf(type);
  Ports(node, io).push_back(p);
  return p;
}

// Names a port for messages by node name and main id, such as "Adder.1000". A missing node or port
// shows as "?", so Connect can build its label before checking for null.
std::string hostimpl::PortLabel(const GvNode* node, const GvPort* port) {
  std::string s = node ? std::string(node->GetName().Std()) : std::string("?");
  s += '.';
  s += port ? std::to_string(port->GetMainID()) : std::string("?");
  return s;
}

const char* hostimpl::KindName(LONG type) {
  switch (type) {
    case GV_TYPE_INTEGER: return "integer";
    case GV_TYPE_REAL: return "real";
    case GV_TYPE_VECTOR: return "vector";
    case GV_TYPE_MATRIX: return "matrix";
    case GV_TYPE_BOOL: return "bool";
    case GV_TYPE_OBJECT: return "object";
    case GV_TYPE_GRADIENT: return "gradient";
    default: return "unknown";
  }
}

String GvPort::GetName(GvNode* bn) const {
  // A name given through SetName wins, even an empty one. Otherwise the operator's description is
  // asked, and the name stored at creation serves when it has no entry.
  if (renamed_) return name_;
  GvNode* n = bn ? bn : node_;
  GvPortDescription pd;
  if (n && n->GetPortDescription(io_, mainId_, &pd)) return pd.name;
  return name_;
}

void GvPort::SetName(const String& name) {
  name_ = name;
  renamed_ = TRUE;
}

Bool GvPort::IsIncomingConnected() const { return source_ != nullptr; }

LONG GvPort::GetNrOfConnections() const { return io_ == GV_PORT_INPUT ? (source_ ? 1 : 0) : LONG(targets_.size()); }

Bool GvPort::GetIncomingSource(GvNode*& node, GvPort*& port) const {
  if (!source_) return FALSE;
  node = source_->node_;
  port = source_;
  return TRUE;
}

// The getters read the value held at the moment and start no calculation; GvValue::Calculate has
// to bring an input up to date first. On failure the caller's variable stays untouched.
Bool GvPort::GetInteger(LONG* v, GvRun*) const {
  GeData d;
  if (!v || !Convert(value_, GV_TYPE_INTEGER, d)) return FALSE;
  *v = d.GetLong();
  return TRUE;
}

Bool GvPort::GetFloat(Real* v, GvRun*) const {
  GeData d;
  if (!v || !Convert(value_, GV_TYPE_REAL, d)) return FALSE;
  *v = d.GetReal();
  return TRUE;
}

Bool GvPort::GetVector(Vector* v, GvRun*) const {
  if (!v || value_.GetType() != DA_VECTOR) return FALSE;
  *v = value_.GetVector();
  return TRUE;
}

Bool GvPort::GetMatrix(Matrix* v, GvRun*) const {
  if (!v || value_.GetType() != DA_MATRIX) return FALSE;
  *v = value_.GetMatrix();
  return TRUE;
}

Bool GvPort::GetBool(Bool* v, GvRun*) const {
  GeData d;
  if (!v || !Convert(value_, GV_TYPE_BOOL, d)) return FALSE;
  *v = d.GetLong() != 0;
  return TRUE;
}

Bool GvPort::GetObject(BaseList2D** v, GvRun*) const {
  // The link is resolved against the node's document. TRUE means that the port holds a link, not
  // that an object was found, so callers have to check the pointer.
  if (!v || value_.GetType() != DA_ALIASLINK) return FALSE;
  *v = value_.GetLink(node_ ? node_->GetDocument() : nullptr);
  return TRUE;
}

Bool GvPort::GetData(GeData* v, GvRun*) const {
  if (!v) return FALSE;
  *v = value_;
  return TRUE;
}

Bool GvPort::SetData(const GeData& v, GvRun*) {
  GeData d;
  // Values are brought to the port's own kind before storing, so an integer set on a real port is
  // kept as a real. A value that does not convert leaves the old one in place.
  if (!Convert(v, type_, d)) return FALSE;
  value_ = std::move(d);
  return TRUE;
}

Bool GvPort::SetInteger(LONG v, GvRun* r) { return SetData(GeData(v), r); }
Bool GvPort::SetFloat(Real v, GvRun* r) { return SetData(GeData(v), r); }
Bool GvPort::SetVector(const Vector& v, GvRun* r) { return SetData(GeData(v), r); }
Bool GvPort::SetMatrix(const Matrix& v, GvRun* r) { return SetData(GeData(v), r); }
Bool GvPort::SetBool(Bool v, GvRun* r) { return SetData(GeData(LONG(v ? 1 : 0)), r); }
Bool GvPort::SetObject(BaseList2D* v, GvRun* r) { return SetData(GeData(v), r); }

// ---- nodes ----

GvNode::~GvNode() {
  for (GvPort* p : in_) delete p;
  for (GvPort* p : out_) delete p;
}

BaseDocument* GvNode::GetDocument() const { return master_ ? master_->GetDocument() : nullptr; }

GvOperatorData* GvNode::GetOperatorData() const { return dynamic_cast<GvOperatorData*>(GetNodeData()); }

GvPort* GvNode::GetInPort(LONG i) const { return i >= 0 && i < GetInPortCount() ? in_[size_t(i)] : nullptr; }
GvPort* GvNode::GetOutPort(LONG i) const { return i >= 0 && i < GetOutPortCount() ? out_[size_t(i)] : nullptr; }

GvPort* GvNode::GetInPortFirstMainID(LONG id) const {
  for (GvPort* p : in_)
    if (p->GetMainID() == id) return p;
  return nullptr;
}

GvPort* GvNode::GetOutPortFirstMainID(LONG id) const {
  for (GvPort* p : out_)
    if (p->GetMainID() == id) return p;
  return nullptr;
}

// Inputs are searched before outputs. Both draw their sub ids from the same counter in AddPort, so
// one id is enough to find a port of either direction.
GvPort* GvNode::GetPortBySubID(LONG sub_id) const {
  for (const auto* list : {&in_, &out_})
    for (GvPort* p : *list)
      if (p->GetSubID() == sub_id) return p;
  return nullptr;
}

GvPort* GvNode::AddPort(GvPortIO io, LONG id, String* error) {
  auto fail = [&](const std::string& what) -> GvPort* {
    if (error) *error = String(what);
    return nullptr;
  };
  const std::string label = std::string(GetName().Std()) + "." + std::to_string(id);
  if (io != GV_PORT_INPUT && io != GV_PORT_OUTPUT) return fail("port \"" + label + "\": no direction");
  GvPortDescription pd;
  if (!GetPortDescription(io, id, &pd) || !pd.data_type)
    return fail("node \"" + std::string(GetName().Std()) + "\" has no " + (io == GV_PORT_INPUT ? "input" : "output") +
                " port " + std::to_string(id));
  // Without the multiple flag an input id may exist once per node; outputs have no such limit.
  if (io == GV_PORT_INPUT && !pd.multiple && GetInPortFirstMainID(id))
    return fail("input \"" + label + "\" takes one port only");
  // A stored node may come with its sub ids used up.
  if (nextSubId_ <= 0 || nextSubId_ == std::numeric_limits<LONG>::max())
    return fail("node \"" + std::string(GetName().Std()) + "\" has no port id left");
  GvPort* p = GraphAccess::NewPort(this, io, id, nextSubId_++, pd.data_type, pd.name);
  return p;
}

Bool GvNode::RemovePort(GvPort* port) {
  if (!port || port->GetNode() != this) return FALSE;
  auto& list = GraphAccess::Ports(this, port->GetIO());
  auto it = std::find(list.begin(), list.end(), port);
  if (it == list.end()) return FALSE;
  // Links are stored at both ends, and both have to be cut before the port is deleted, or a
  // neighbour would keep a pointer to freed memory. Disconnect does this for an input; for an
  // output each fed input loses its source.
  if (port->GetIO() == GV_PORT_INPUT) {
    if (master_) master_->Disconnect(port);
  } else {
    for (GvPort* in : std::vector<GvPort*>(GraphAccess::Targets(port))) GraphAccess::SetSource(in, nullptr);
    GraphAccess::Targets(port).clear();
  }
  list.erase(it);
  delete port;
  return TRUE;
}

Bool GvNode::GetPortDescription(GvPortIO io, LONG id, GvPortDescription* pd) {
  GvOperatorData* op = GetOperatorData();
  return op ? op->GetPortDescription(this, io, id, pd) : FALSE;
}

std::vector<std::pair<LONG, GvPortDescription>> GvNode::GetDescribedPorts(GvPortIO io) const {
  std::vector<std::pair<LONG, GvPortDescription>> out;
  for (auto& p : DescribedPortsOf(GetOperatorID()))
    if (p.second.io == io) out.push_back(p);
  return out;
}

// A node without an operator still gets the default colours, from a temporary plain operator.
void GvNode::GetBodyColor(Vector* body, Vector* title) {
  if (GvOperatorData* op = GetOperatorData()) op->GetBodyColor(this, body, title);
  else GvOperatorData().GetBodyColor(this, body, title);
}

// Copies the ports with their sub ids, so GetPortBySubID finds the matching port on the copy.
// Connections are not carried over here, and the values start at zero.
void GvNode::CopyHostData(BaseList2D* dest, LONG, AliasTrans*) const {
  auto* d = static_cast<GvNode*>(dest);
  for (const auto* list : {&in_, &out_})
    for (const GvPort* p : *list) {
      GvPort* c = GraphAccess::NewPort(d, p->GetIO(), p->GetMainID(), p->GetSubID(), p->GetValueType(),
                                       GraphAccess::RawName(const_cast<GvPort*>(p)));
      GraphAccess::Renamed(c) = GraphAccess::Renamed(const_cast<GvPort*>(p));
    }
  // The counter is copied too, so ports added to the copy later do not clash with the sub ids just
  // taken over.
  d->nextSubId_ = nextSubId_;
}

// ---- values tables ----

Bool GvValue::IsConnected(LONG i) const {
  GvPort* p = GetPort(i);
  return p && p->IsIncomingConnected();
}

Bool GvValue::Calculate(GvNode* bn, GvPortIO io, GvRun* r, GvCalc* c, LONG index) {
  if (!bn || !c) return FALSE;
  for (LONG i = 0; i < NrOfPorts(); ++i) {
    // A negative index means all ports of this value; otherwise only the port at that position is
    // brought up to date.
    if (index >= 0 && i != index) continue;
    GvPort* p = ports_[size_t(i)];
    if (io != GV_PORT_INPUT || p->GetIO() != GV_PORT_INPUT) continue;
    GeData v;
    if (GvPort* src = GraphAccess::Source(p)) {
      // Pulls the source up to date and converts its value to this input's kind. A failure ends
      // the call at once, so ports handled earlier already carry new values while later ones keep
      // their old ones.
      if (!CalculateOutput(src, r, c) || !Convert(GraphAccess::Value(src), p->GetValueType(), v)) return FALSE;
    } else if (const GeData* own = bn->GetDataInstance()->GetDataPointer(p->GetMainID());
               !own || !Convert(*own, p->GetValueType(), v)) {
      v = ZeroOf(p->GetValueType());
    }
    GraphAccess::Value(p) = std::move(v);
  }
  return TRUE;
}

namespace {

// An id for which the node has no port still gets a value with an empty port list. The positions
// in the table therefore follow the id list whatever ports exist.
Bool AppendValue(GvNode* bn, std::vector<GvValue*>& out, LONG id) {
  auto* v = new GvValue();
  GraphAccess::SetValueId(v, id);
  for (LONG i = 0; i < bn->GetInPortCount(); ++i)
    if (bn->GetInPort(i)->GetMainID() == id) GraphAccess::ValuePorts(v).push_back(bn->GetInPort(i));
  out.push_back(v);
  return TRUE;
}

Bool StoreValues(GvValuesInfo& info, std::vector<GvValue*>& values) {
  // With no values the list stays null and the count becomes 0, so loops over the count do
  // nothing.
  GvValue** list = values.empty() ? nullptr : new GvValue*[values.size()];
  std::copy(values.begin(), values.end(), list);
  delete[] info.in_values;
  info.in_values = list;
  info.nr_of_in_values = LONG(values.size());
  return TRUE;
}

}  // namespace

// The order of ids fixes the order of the table, so an operator can address its values by
// position.
Bool GvBuildInValuesTable(GvNode* bn, GvValuesInfo& info, GvCalc*, GvRun*, const std::vector<LONG>& ids) {
  if (!bn) return FALSE;
  std::vector<GvValue*> values;
  for (LONG id : ids) AppendValue(bn, values, id);
  return StoreValues(info, values);
}

Bool GvBuildInValuesTable(GvNode* bn, GvValuesInfo& info, GvCalc*, GvRun*) {
  if (!bn) return FALSE;
  std::vector<GvValue*> values;
  // Uses description order and covers every described input, including those for which no port was
  // created.
  for (const auto& [id, pd] : bn->GetDescribedPorts(GV_PORT_INPUT)) AppendValue(bn, values, id);
  return StoreValues(info, values);
}

// A snapshot of the current output ports. Adding or removing outputs afterwards is not reflected,
// so the table has to be built again after such a change.
Bool GvBuildOutPortsTable(GvNode* bn, GvValuesInfo& info) {
  if (!bn) return FALSE;
  delete[] info.out_ports;
  info.out_ports = nullptr;
  info.nr_of_out_ports = bn->GetOutPortCount();
  if (info.nr_of_out_ports > 0) {
    info.out_ports = new GvPort*[size_t(info.nr_of_out_ports)];
    for (LONG i = 0; i < info.nr_of_out_ports; ++i) info.out_ports[i] = bn->GetOutPort(i);
  }
  return TRUE;
}

// Deletes the values and both arrays, but not the ports they point to, which belong to the node.
// The final reset lets the same info be filled again.
void GvFreeValuesTable(GvNode*, GvValuesInfo& info) {
  for (LONG i = 0; i < info.nr_of_in_values; ++i) delete info.in_values[i];
  delete[] info.in_values;
  delete[] info.out_ports;
  info = GvValuesInfo();
}

// ---- calculation tables ----

void GvCalcTable::ResetTable() { marked_.clear(); }

GvCalcTable* GvWorld::AllocCalculationTable(LONG cpu_count, Bool sort, LONG nr_of_preallocated_entries, Bool iteration) {
  if (cpu_count < 1) return nullptr;
  GvCalcTable* t = GraphAccess::NewTable();
  GraphAccess::SetTable(t, t_initialising, cpu_count, sort, iteration);
  // Only tables made while Execute runs an operator's InitCalculation are registered with the
  // pass. A table allocated at another time gets no owner and takes no part in the assignment of
  // nodes to iterations.
  if (t_initialising && t_passTables) t_passTables->push_back(t);
  // The limit applies to the memory reserved in advance, not to the number of members: asking for
  // 10000 reserves 4096, and the vector grows beyond that when needed.
  GraphAccess::Members(t).reserve(size_t(std::clamp<LONG>(nr_of_preallocated_entries, 0, 4096)));
  g_tableAllocations.fetch_add(1);
  return t;
}

void GvWorld::FreeCalculationTable(GvCalcTable*& table) {
  GraphAccess::DeleteTable(table);
  table = nullptr;
}

GvWorld* GvGetWorld() {
  // Created on first use and kept for the rest of the program. Initialisation of a static local is
  // thread-safe, so threads calling at once get the same world.
  static GvWorld* world = GraphAccess::NewWorld();
  return world;
}

Bool GvRun::AddNodeToCalculationTable(GvNode* bn, Bool) {
  if (!table_ || !bn) return FALSE;
  // The set filters out duplicates while the vector keeps the order of arrival, which SortMembers
  // uses to decide between members that are free to go.
  if (GraphAccess::MemberSet(table_).insert(bn).second) GraphAccess::Members(table_).push_back(bn);
  return TRUE;
}

Bool GvRun::AddPortToCalculationTable(GvPort* port, Bool force) {
  if (!table_ || !port || port->GetIO() != GV_PORT_OUTPUT) return FALSE;
  auto& m = GraphAccess::Marked(table_);
  if (std::find(m.begin(), m.end(), port) == m.end()) m.push_back(port);
  // What depends on the port is out of date at once; force also makes the port itself count as not
  // calculated. The mark stays on the table, so CalculateTable repeats this on each run.
  Invalidate(port, force);
  return TRUE;
}

Bool GvRun::CalculateTable(GvCalc* calc) {
  if (!table_ || !calc) return FALSE;
  // Without this a second run of the table in the same pass would find current stamps and reuse
  // the values of the first. An iteration depends on marked ports and all that follows them being
  // calculated again.
  for (GvPort* p : GraphAccess::Marked(table_)) Invalidate(p, TRUE);
  Bool all = TRUE;
  // A member may change the table (an iteration inside): walk a copy.
  const std::vector<GvNode*> members = GraphAccess::Members(table_);
  GvCalcTable* table = table_;
  for (GvNode* n : members) {
    // No short cut here: a member that fails makes the result FALSE, but the remaining members are
    // still calculated.
    all &= CalculateMember(n, this, calc);
    // A member that runs an iteration may have switched this run to its own table, so the table is
    // put back before the next member.
    table_ = table;
  }
  return all;
}

// ---- the graph ----

GvNodeMaster::~GvNodeMaster() {
  while (GvNode* n = GetFirstNode()) FreeNode(n);
}

BaseDocument* GvNodeMaster::GetDocument() const { return owner_ ? owner_->GetDocument() : nullptr; }

GvNode* GvNodeMaster::GetFirstNode() const { return static_cast<GvNode*>(nodes_.GetDown()); }

GvNode* GvNodeMaster::FindNode(const String& name) const {
  for (GvNode* n = GetFirstNode(); n; n = n->GetNext())
    if (n->GetName() == name) return n;
  return nullptr;
}

GvNode* GvNodeMaster::CreateNode(LONG operator_id, String* error) {
  auto fail = [&](const std::string& what) -> GvNode* {
    if (error) *error = String(what);
    return nullptr;
  };
  const hostimpl::NodeType* t = hostimpl::FindNodeType(operator_id);
  if (!t || t->kind != hostimpl::NodeKind::GraphNode) return fail("unknown node type " + std::to_string(operator_id));
  auto* n = static_cast<GvNode*>(NodeAccess::Alloc(operator_id, hostimpl::NodeKind::GraphNode));
  if (!n) return fail("node type " + std::to_string(operator_id) + " could not be made");
  n->SetName(t->name);
  GraphAccess::SetMaster(n, this);
  // The node is placed in the graph before iCreateOperator is called, so the operator can already
  // reach its graph and document. If it refuses, the node is freed again.
  n->InsertUnderLast(&nodes_);
  GvOperatorData* op = n->GetOperatorData();
  if (!op || !op->iCreateOperator(n)) {
    NodeAccess::Free(n);
    return fail("node type " + std::to_string(operator_id) + " refused its creation");
  }
  // Only ports marked for creation are made right away; the others wait for an explicit AddPort.
  for (const auto& [id, pd] : n->GetDescribedPorts(GV_PORT_INPUT))
    if (pd.create) n->AddPort(GV_PORT_INPUT, id);
  for (const auto& [id, pd] : n->GetDescribedPorts(GV_PORT_OUTPUT))
    if (pd.create) n->AddPort(GV_PORT_OUTPUT, id);
  return n;
}

void GvNodeMaster::FreeNode(GvNode*& node) {
  // A node of another graph is left alone and the caller's pointer keeps its value. On success the
  // pointer is set to null.
  if (!node || node->GetNodeMaster() != this) return;
  while (node->GetInPortCount() > 0) node->RemovePort(node->GetInPort(0));
  while (node->GetOutPortCount() > 0) node->RemovePort(node->GetOutPort(0));
  GeListNode* n = node;
  NodeAccess::Free(n);
  node = nullptr;
}

Bool GvNodeMaster::Connect(GvNode* source, GvPort* out, GvNode* dest, GvPort* in, String* error) {
  auto fail = [&](const std::string& what) -> Bool {
    if (error) *error = String(what);
    return FALSE;
  };
  // Made before the null checks, because the message for a missing port uses these labels too.
  const std::string from = hostimpl::PortLabel(source, out), to = hostimpl::PortLabel(dest, in);
  const std::string both = "cannot connect \"" + from + "\" to \"" + to + "\": ";
  if (!source || !dest || !out || !in) return fail(both + "a port is missing");
  if (source->GetNodeMaster() != this || dest->GetNodeMaster() != this || out->GetNode() != source ||
      in->GetNode() != dest)
    return fail(both + "the ports are not in this graph");
  if (out->GetIO() != GV_PORT_OUTPUT) return fail(both + "\"" + from + "\" is not an output");
  if (in->GetIO() != GV_PORT_INPUT) return fail(both + "\"" + to + "\" is not an input");
  if (!Converts(out->GetValueType(), in->GetValueType()))
    return fail(both + "a " + hostimpl::KindName(out->GetValueType()) + " does not go into a " +
                hostimpl::KindName(in->GetValueType()));
  // An input takes a single source, so an existing connection has to be removed before a new one
  // is made. Connections that close a loop are accepted here; the busy flags and SortMembers deal
  // with them during a pass.
  if (in->IsIncomingConnected()) return fail(both + "\"" + to + "\" is connected already");
  GraphAccess::SetSource(in, out);
  GraphAccess::Targets(out).push_back(in);
  if (owner_) owner_->SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

Bool GvNodeMaster::Disconnect(GvPort* in) {
  GvPort* src = in ? GraphAccess::Source(in) : nullptr;
  if (!src) return FALSE;
  auto& t = GraphAccess::Targets(src);
  // Removes the input from the source's list as well, so that walks such as Downstream no longer
  // reach it.
  t.erase(std::remove(t.begin(), t.end(), in), t.end());
  GraphAccess::SetSource(in, nullptr);
  return TRUE;
}

namespace {

// "graph on "holder"": the object whose tag holds the graph, for the console.
std::string GraphLabel(const GvNodeMaster* m) {
  const auto* tag = dynamic_cast<const BaseTag*>(m->GetOwner());
  const BaseObject* op = tag ? tag->GetObject() : nullptr;
  return std::string("graph on \"") + (op ? op->GetName().Std() : std::string("?")) + "\"";
}

}  // namespace

Bool GvNodeMaster::Execute(BaseDocument* doc, BaseThread* thread) {
  std::unique_ptr<GvCalc> calc(GraphAccess::NewCalc());
  std::unique_ptr<GvRun> run(GraphAccess::NewRun());
  const ULLONG pass = ++g_passStamp;
  GraphAccess::Setup(calc.get(), GvGetWorld(), doc ? doc : GetDocument(), this, pass, thread);
  std::unique_ptr<GvCalcTable, void (*)(GvCalcTable*)> table(GraphAccess::NewTable(), GraphAccess::DeleteTable);
  // The main table has no owner, is sorted and is not an iteration. It lives only for this call,
  // and run and calc are released after it too.
  GraphAccess::SetTable(table.get(), nullptr, 1, TRUE, FALSE);
  GraphAccess::Setup(run.get(), g_processor, calc.get(), table.get());

  std::vector<GvNode*> nodes;
  for (GvNode* n = GetFirstNode(); n; n = n->GetNext()) nodes.push_back(n);
  // Outputs hold nothing from earlier passes.
  for (GvNode* n : nodes)
    for (LONG i = 0; i < n->GetOutPortCount(); ++i) {
      GraphAccess::Stamp(n->GetOutPort(i)) = 0;
      GraphAccess::Value(n->GetOutPort(i)) = ZeroOf(n->GetOutPort(i)->GetValueType());
    }

  std::vector<GvCalcTable*> iterationTables;
  // Saved because a calculation may execute another graph on the same thread; the outer pass must
  // get its own list back. The depth warning flag below is treated the same way.
  std::vector<GvCalcTable*>* outer = t_passTables;
  std::vector<GvNode*> ready;
  Bool ok = FALSE, outOfMemory = FALSE;
  const Bool tooDeepBefore = t_tooDeep;
  t_tooDeep = FALSE;
  // An operator that cannot get memory (a record fed without end, an iteration too large) ends
  // this pass, not the program.
  try {
    t_passTables = &iterationTables;
    for (GvNode* n : nodes) {
      GvOperatorData* op = n->GetOperatorData();
      if (!op) continue;
      t_initialising = n;
      // Set again for each node, since the InitCalculation before it may have pointed the run at
      // another table.
      run->SetCalculationTable(table.get());
      const Bool started = op->InitCalculation(n, calc.get(), run.get());
      t_initialising = nullptr;
      // A node that declines stays out of ready: it joins no table, is not freed below, and
      // reading one of its outputs in this pass fails.
      if (!started) continue;
      GraphAccess::ReadyPass(n) = pass;
      ready.push_back(n);
    }
    t_passTables = outer;

    // Nodes fed by an iteration table's owner belong to that table (the first such table).
    std::unordered_map<GvNode*, GvCalcTable*> iterated;
    for (GvCalcTable* it : iterationTables)
      if (it->IsIteration() && it->GetOwner())
        for (GvNode* m : DownstreamOf(it->GetOwner()))
          if (m != it->GetOwner()) iterated.emplace(m, it);
    for (GvNode* n : ready) {
      auto found = iterated.find(n);
      // Nodes inside an iteration go to its table instead of the main one, so they run when the
      // owner calculates that table and not once more with the main members.
      run->SetCalculationTable(found != iterated.end() ? found->second : table.get());
      n->GetOperatorData()->AddToCalculationTable(n, run.get());
    }
    // Sorting has to wait until every node was added, and must come before the main table runs, as
    // that run may start the iterations.
    for (GvCalcTable* it : iterationTables)
      if (GraphAccess::Sorted(it)) SortMembers(GraphAccess::Members(it));
    SortMembers(GraphAccess::Members(table.get()));

    run->SetCalculationTable(table.get());
    ok = run->CalculateTable(calc.get());
  } catch (const std::bad_alloc&) {
    t_initialising = nullptr;
    t_passTables = outer;
    outOfMemory = TRUE;
    ok = FALSE;
  }

  // Each operator that initialised successfully gets its FreeCalculation, also after memory ran
  // out halfway through the pass.
  for (GvNode* n : ready)
    if (GvOperatorData* op = n->GetOperatorData()) op->FreeCalculation(n, calc.get());
  ++passes_;
  if (outOfMemory) GePrint(String((GraphLabel(this) + ": out of memory; the pass is dropped").c_str()));
  if (t_tooDeep && !warnedDepth_)
    GePrint(String((GraphLabel(this) + ": a value is fed through more than " + std::to_string(kMaxPullDepth) +
                    " nodes in a row; it is not calculated")
                       .c_str()));
  // Remembered for the graph's lifetime, so a graph that is too deep is reported once and not on
  // every pass.
  warnedDepth_ = warnedDepth_ || t_tooDeep;
  t_tooDeep = tooDeepBefore;
  return ok;
}

namespace hostimpl {

// Execute reads the index when it sets up its run, so a change made during a pass takes effect
// with the next one.
void SetGraphProcessor(LONG index) { g_processor = index; }
LONG GetGraphProcessor() { return g_processor; }
LONG GraphTableAllocations() { return g_tableAllocations; }

}  // namespace hostimpl
