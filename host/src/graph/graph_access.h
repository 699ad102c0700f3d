// Host-internal access to graph nodes, ports and calculation records.
#pragma once

#include <string>
#include <unordered_set>

#include "host/base_document.h"
#include "host/graph.h"

namespace hostimpl {

// Static functions create, read or change the inner state of graph nodes, ports, masters,
// calculations and calculation tables for host code. Many return a reference, so the caller edits
// the field in place with no check on the new value. Setup and SetTable fill in records that the
// New functions hand out empty. Saving, loading and copying a graph go through these calls to
// restore ports and sub ids and to attach cloned nodes.
struct GraphAccess {
  static GvPort* NewPort(GvNode* node, GvPortIO io, LONG mainId, LONG subId, LONG type, const String& name);
  // Anything other than GV_PORT_INPUT selects the outputs, so an io value read from a file must be
  // checked before it gets here.
  static std::vector<GvPort*>& Ports(GvNode* n, GvPortIO io) { return io == GV_PORT_INPUT ? n->in_ : n->out_; }
  static LONG& NextSubId(GvNode* n) { return n->nextSubId_; }
  // Sets the back pointer and nothing else. A cloned node must also be inserted under NodeList, as
  // GraphTag::CopyTo does.
  static void SetMaster(GvNode* n, GvNodeMaster* m) { n->master_ = m; }
  static GvNodeMaster* NewMaster(BaseList2D* owner) { return new GvNodeMaster(owner); }
  static void DeleteMaster(GvNodeMaster* m) { delete m; }
  static GeListNode* NodeList(GvNodeMaster* m) { return &m->nodes_; }
  static Bool& Renamed(GvPort* p) { return p->renamed_; }
  static String& RawName(GvPort* p) { return p->name_; }
  static GvPort* Source(const GvPort* p) { return p->source_; }
  // Changes one end of a connection. The source port's Targets list is a separate vector that this
  // call leaves as it was.
  static void SetSource(GvPort* p, GvPort* s) { p->source_ = s; }
  static std::vector<GvPort*>& Targets(GvPort* p) { return p->targets_; }
  static ULLONG& Stamp(GvPort* p) { return p->stamp_; }
  static GeData& Value(GvPort* p) { return p->value_; }
  static ULLONG& ReadyPass(GvNode* n) { return n->readyPass_; }
  static Bool& Busy(GvNode* n) { return n->busy_; }
  static Bool& Busy(GvPort* p) { return p->busy_; }
  static ULLONG Pass(const GvCalc* c) { return c->pass_; }
  static GvCalc* NewCalc() { return new GvCalc(); }
  static GvRun* NewRun() { return new GvRun(); }
  static void Setup(GvCalc* c, GvWorld* w, BaseDocument* doc, GvNodeMaster* m, ULLONG pass, BaseThread* thread) {
    c->world_ = w;
    c->thread_ = thread;
    c->document_ = doc;
    c->master_ = m;
    c->pass_ = pass;
    // Without a document the calculation keeps the time it already had.
    if (doc) c->time_ = doc->GetTime();
  }
  static void Setup(GvRun* r, LONG cpu, GvCalc* c, GvCalcTable* t) {
    r->cpu_ = cpu;
    r->calc_ = c;
    r->table_ = t;
  }
  static GvCalcTable* NewTable() { return new GvCalcTable(); }
  static void DeleteTable(GvCalcTable* t) { delete t; }
  static std::vector<GvNode*>& Members(GvCalcTable* t) { return t->members_; }
  static std::unordered_set<GvNode*>& MemberSet(GvCalcTable* t) { return t->memberSet_; }
  static std::vector<GvPort*>& Marked(GvCalcTable* t) { return t->marked_; }
  // Sets the owner and options only; members, member set and marked ports stay untouched.
  static void SetTable(GvCalcTable* t, GvNode* owner, LONG cpus, Bool sort, Bool iteration) {
    t->owner_ = owner;
    t->cpuCount_ = cpus;
    t->sort_ = sort;
    t->iteration_ = iteration;
  }
  static Bool Sorted(const GvCalcTable* t) { return t->sort_; }
  static LONG& Passes(GvNodeMaster* m) { return m->passes_; }
  static GvWorld* NewWorld() { return new GvWorld(); }
  static std::vector<GvPort*>& ValuePorts(GvValue* v) { return v->ports_; }
  static void SetValueId(GvValue* v, LONG id) { v->mainId_ = id; }
};

// The text a port goes by in messages and scene files: "<node name>.<main id>".
std::string PortLabel(const GvNode* node, const GvPort* port);
// Name of a port kind ("integer", "vector" ...).
const char* KindName(LONG type);

// The tag data behind Texpresso, and the built-in operators.
NodeData* AllocGraphTagData();
NodeData* AllocConstantOperator();
NodeData* AllocObjectOperator();
NodeData* AllocRecordOperator();

}  // namespace hostimpl
