// Node graphs on an expression tag: operators with typed ports, connections, pull evaluation and
// calculation tables.
//
//   BaseTag* tag = op->MakeTag(Texpresso);
//   GvNodeMaster* master = GvGetNodeMaster(tag);
//   GvNode* c = master->CreateNode(ID_GV_OPERATOR_CONSTANT);          // inserted, defaults written
//   GvNode* r = master->CreateNode(ID_GV_OPERATOR_RECORD);
//   c->GetOpContainerInstance()->SetReal(GV_CONST_REAL, 2.5);
//   String error;
//   if (!master->Connect(c, c->AddPort(GV_PORT_OUTPUT, GV_CONST_REAL), r,
//                        r->AddPort(GV_PORT_INPUT, GV_RECORD_REAL), &error)) ...
//   master->Execute(doc);                                              // one evaluation pass
//
// An operator (`GvOperatorData`) is calculated for an output port when something reads that port
// (once per pass: the value is kept until the pass ends or an iteration recalculates it), and with
// no port once per pass when it joined the pass's calculation table. Ports and parameters share one
// id space per node: the operator container holds the parameters, and an unconnected input shows
// the container's value under its id (zero of its kind when there is none).
//
// A node's ports come from its description: an element with INPORT or OUTPORT is a port of that
// direction whose kind is the element's type; MULTIPLE lets an input have several ports of one id;
// CREATEPORT makes the port with the node. Other ports are added by `AddPort`.
#pragma once

#include <unordered_set>
#include <vector>

#include "host/base_object.h"
#include "host/gradient.h"
#include "host/node_data.h"

class GvCalc;
class GvCalcTable;
class GvNode;
class GvNodeMaster;
class GvPort;
class GvRun;
class GvValue;
class GvWorld;

namespace hostimpl {
struct GraphAccess;
}

// The expression tag that holds a graph (`GvGetNodeMaster`).
enum : LONG {
  Texpresso = 1001149,
  EXPRESSION_PRIORITY = 1000,  // integer: the priority the tag's graph runs at (3000)
  EXPRESSION_ENABLE = 1001,    // bool: FALSE keeps the graph from running (TRUE)
};

// Kinds of port values: the host's data type codes.
enum : LONG {
  GV_TYPE_INTEGER = DA_LONG,
  GV_TYPE_REAL = DA_REAL,
  GV_TYPE_VECTOR = DA_VECTOR,
  GV_TYPE_MATRIX = DA_MATRIX,
  GV_TYPE_BOOL = DTYPE_BOOL,
  GV_TYPE_OBJECT = DA_ALIASLINK,
  GV_TYPE_GRADIENT = CUSTOMDATATYPE_GRADIENT,
};

enum GvPortIO : LONG {
  GV_PORT_INVALID = 0,
  GV_PORT_INPUT = 1,
  GV_PORT_OUTPUT = 2,
};

// Description properties of a port element (set by INPORT, OUTPORT, MULTIPLE, CREATEPORT).
enum : LONG {
  DESC_GV_INPORT = 40,
  DESC_GV_OUTPORT = 41,
  DESC_GV_MULTIPLE = 42,
  DESC_GV_CREATEPORT = 43,
};

// The host's built-in operators.
enum : LONG {
  // Outputs its parameters: 1000 integer, 1001 real, 1002 vector, 1003 matrix, 1004 bool.
  ID_GV_OPERATOR_CONSTANT = 1001300,
  // 1000 the object (link; parameter and output), 1001 its global position, 1002 its global matrix.
  ID_GV_OPERATOR_OBJECT = 1001301,
  // Keeps every value its connected inputs receive, once per pass (`GvRecordedValues`): inputs
  // 1000 integer, 1001 real, 1002 vector, 1003 matrix, 1004 bool, 1005 object. It keeps the first
  // GV_RECORD_MAX_ENTRIES values and says once on the console that it drops the rest.
  ID_GV_OPERATOR_RECORD = 1001302,
  GV_RECORD_MAX_ENTRIES = 65536,
};

enum : LONG {
  GV_CONST_INTEGER = 1000,
  GV_CONST_REAL = 1001,
  GV_CONST_VECTOR = 1002,
  GV_CONST_MATRIX = 1003,
  GV_CONST_BOOL = 1004,
  GV_OBJECT_OBJECT = 1000,
  GV_OBJECT_POSITION = 1001,
  GV_OBJECT_MATRIX = 1002,
  GV_RECORD_INTEGER = 1000,
  GV_RECORD_REAL = 1001,
  GV_RECORD_VECTOR = 1002,
  GV_RECORD_MATRIX = 1003,
  GV_RECORD_BOOL = 1004,
  GV_RECORD_OBJECT = 1005,
};

// What a node's description (or its operator) says of one port id.
struct GvPortDescription {
  String name;
  LONG data_type = 0;  // GV_TYPE_*
  GvPortIO io = GV_PORT_INVALID;
  Bool multiple = FALSE;
  Bool create = FALSE;  // made with the node
};

// Body colour of nodes whose operator does not choose one.
constexpr Real GV_DEFAULT_BODY_R = 0.36, GV_DEFAULT_BODY_G = 0.45, GV_DEFAULT_BODY_B = 0.58;

// The operator's data: registered with GvRegisterOperatorPlugin, allocated per graph node.
class GvOperatorData : public NodeData {
 public:
  // Writes the node's defaults (overrides end by calling this); FALSE: the node is not made.
  virtual Bool iCreateOperator(GvNode* bn);
  // The port's name and kind; the default answers from the node's description. FALSE for an id
  // the description does not declare in that direction. (A renamed port shows its own name.)
  virtual Bool GetPortDescription(GvNode* bn, GvPortIO port, LONG id, GvPortDescription* pd);
  // Default: the host's body colour; the title bar as the body.
  virtual void GetBodyColor(GvNode* bn, Vector* body, Vector* title);
  // Bracket one evaluation pass; FALSE from InitCalculation: the node is not calculated in it.
  virtual Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) { return TRUE; }
  virtual void FreeCalculation(GvNode* bn, GvCalc* calc) {}
  // `port` given: compute that output and set it on the port. nullptr: the node's side effect (a
  // member of the calculation table).
  virtual Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) { return FALSE; }
  // Offered once per pass; the node may join with `run->AddNodeToCalculationTable(bn)`.
  virtual Bool AddToCalculationTable(GvNode* bn, GvRun* run) { return FALSE; }
};

class GvPort {
 public:
  GvPort(const GvPort&) = delete;
  GvPort& operator=(const GvPort&) = delete;

  LONG GetMainID() const { return mainId_; }
  // Unique among the node's ports; stays with the port.
  LONG GetSubID() const { return subId_; }
  GvPortIO GetIO() const { return io_; }
  LONG GetValueType() const { return type_; }
  GvNode* GetNode() const { return node_; }

  // Its own name once renamed, else the operator's port description.
  String GetName(GvNode* bn = nullptr) const;
  void SetName(const String& name);

  // Inputs: whether a connection arrives; outputs: how many leave.
  Bool IsIncomingConnected() const;
  LONG GetNrOfConnections() const;
  // The output an input is connected to; FALSE when none.
  Bool GetIncomingSource(GvNode*& node, GvPort*& port) const;

  // A number the operator keeps on the port (-1 at first, not stored).
  LONG GetUserIndex() const { return userIndex_; }
  void SetUserIndex(LONG index) { userIndex_ = index; }

  // The value the port holds in the run. Integers, reals and bools convert into each other;
  // other kinds only into themselves. FALSE when the kinds do not convert.
  Bool GetInteger(LONG* v, GvRun* r) const;
  Bool GetFloat(Real* v, GvRun* r) const;
  Bool GetVector(Vector* v, GvRun* r) const;
  Bool GetMatrix(Matrix* v, GvRun* r) const;
  Bool GetBool(Bool* v, GvRun* r) const;
  // The linked node resolved in the graph's document; nullptr for an empty link.
  Bool GetObject(BaseList2D** v, GvRun* r) const;
  // The value as a host value of the port's kind (a gradient port: GradientData custom data).
  Bool GetData(GeData* v, GvRun* r) const;

  Bool SetInteger(LONG v, GvRun* r);
  Bool SetFloat(Real v, GvRun* r);
  Bool SetVector(const Vector& v, GvRun* r);
  Bool SetMatrix(const Matrix& v, GvRun* r);
  Bool SetBool(Bool v, GvRun* r);
  Bool SetObject(BaseList2D* v, GvRun* r);
  Bool SetData(const GeData& v, GvRun* r);

 private:
  friend struct hostimpl::GraphAccess;
  GvPort() = default;
  GvNode* node_ = nullptr;
  LONG mainId_ = 0;
  LONG subId_ = 0;
  GvPortIO io_ = GV_PORT_INVALID;
  LONG type_ = 0;
  String name_;
  Bool renamed_ = FALSE;
  LONG userIndex_ = -1;
  GeData value_;
  ULLONG stamp_ = 0;  // the pass (and iteration) the value belongs to
  Bool busy_ = FALSE;  // being calculated (a loop back to it fails)
  // Inputs: the connected output.
  GvPort* source_ = nullptr;
  // Outputs: the connected inputs.
  std::vector<GvPort*> targets_;
};

class GvNode : public BaseList2D {
 public:
  GvNode* GetNext() const { return static_cast<GvNode*>(GeListNode::GetNext()); }
  GvNode* GetPred() const { return static_cast<GvNode*>(GeListNode::GetPred()); }

  GvNodeMaster* GetNodeMaster() const { return master_; }
  // The document of the graph's tag, or nullptr.
  BaseDocument* GetDocument() const override;
  LONG GetOperatorID() const { return GetType(); }
  GvOperatorData* GetOperatorData() const;
  // The node's parameters.
  BaseContainer* GetOpContainerInstance() { return GetDataInstance(); }

  LONG GetInPortCount() const { return LONG(in_.size()); }
  LONG GetOutPortCount() const { return LONG(out_.size()); }
  GvPort* GetInPort(LONG i) const;
  GvPort* GetOutPort(LONG i) const;
  // The first port of that main id, or nullptr.
  GvPort* GetInPortFirstMainID(LONG id) const;
  GvPort* GetOutPortFirstMainID(LONG id) const;
  GvPort* GetPortBySubID(LONG sub_id) const;

  // A new port of a described id in that direction; nullptr (and `*error`) when the description
  // declares no such port, or an input that is not MULTIPLE has its port already.
  GvPort* AddPort(GvPortIO io, LONG id, String* error = nullptr);
  // Takes the port and its connections away.
  Bool RemovePort(GvPort* port);

  // The operator's answer (its default: the description).
  Bool GetPortDescription(GvPortIO io, LONG id, GvPortDescription* pd);
  // Every port the description declares, in description order.
  std::vector<std::pair<LONG, GvPortDescription>> GetDescribedPorts(GvPortIO io) const;
  void GetBodyColor(Vector* body, Vector* title);

 protected:
  GvNode() = default;
  ~GvNode() override;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  friend struct hostimpl::GraphAccess;
  friend struct hostimpl::NodeAccess;
  GvNodeMaster* master_ = nullptr;
  std::vector<GvPort*> in_;
  std::vector<GvPort*> out_;
  LONG nextSubId_ = 1;
  ULLONG readyPass_ = 0;  // the pass whose InitCalculation succeeded
  Bool busy_ = FALSE;     // being calculated (a loop back to it fails)
};

// One input of a values table: the ports of one main id (several for a multi-input).
class GvValue {
 public:
  LONG GetMainID() const { return mainId_; }
  LONG NrOfPorts() const { return LONG(ports_.size()); }
  // nullptr when the node has no such port.
  GvPort* GetPort(LONG i = 0) const { return i >= 0 && i < NrOfPorts() ? ports_[size_t(i)] : nullptr; }
  Bool IsConnected(LONG i = 0) const;
  // Gives every port of the input (`index` -1) or one of them its value for this run: a connected
  // port the value of its source output, calculated first when it was not yet in this pass (or
  // iteration); an unconnected port the container's value of the id. FALSE when a source's
  // calculation fails or its value does not convert.
  Bool Calculate(GvNode* bn, GvPortIO io, GvRun* r, GvCalc* c, LONG index = -1);

 private:
  friend struct hostimpl::GraphAccess;
  LONG mainId_ = 0;
  std::vector<GvPort*> ports_;
};

// A node's input list and output ports for one calculation.
struct GvValuesInfo {
  GvValue** in_values = nullptr;
  LONG nr_of_in_values = 0;
  GvPort** out_ports = nullptr;
  LONG nr_of_out_ports = 0;
};

// Builds the input list over `ids` (one entry per id, in order, also for ids without ports).
Bool GvBuildInValuesTable(GvNode* bn, GvValuesInfo& info, GvCalc* calc, GvRun* run, const std::vector<LONG>& ids);
// The same over every input the node's description declares, in description order.
Bool GvBuildInValuesTable(GvNode* bn, GvValuesInfo& info, GvCalc* calc, GvRun* run);
// The node's output ports as they stand.
Bool GvBuildOutPortsTable(GvNode* bn, GvValuesInfo& info);
// Frees both lists; the info is empty after.
void GvFreeValuesTable(GvNode* bn, GvValuesInfo& info);

// Nodes calculated once per pass (or per iteration) with no port.
class GvCalcTable {
 public:
  LONG GetTableCount() const { return LONG(members_.size()); }
  GvNode* GetTableNode(LONG i) const { return i >= 0 && i < GetTableCount() ? members_[size_t(i)] : nullptr; }
  Bool IsIteration() const { return iteration_; }
  LONG GetCpuCount() const { return cpuCount_; }
  // The node whose calculation start allocated the table (iteration tables), or nullptr.
  GvNode* GetOwner() const { return owner_; }
  // Forgets the marked ports.
  void ResetTable();

 private:
  friend struct hostimpl::GraphAccess;
  GvCalcTable() = default;
  std::vector<GvNode*> members_;
  std::unordered_set<GvNode*> memberSet_;  // members_ again, for joining in constant time
  std::vector<GvPort*> marked_;
  GvNode* owner_ = nullptr;
  LONG cpuCount_ = 1;
  Bool sort_ = FALSE;
  Bool iteration_ = FALSE;
};

// What allocates and frees calculation tables.
class GvWorld {
 public:
  // A table for `cpu_count` processors with room for `nr_of_preallocated_entries` members; an
  // iteration table (`iteration`) holds the side-effect nodes downstream of its owner (the node in
  // whose InitCalculation it is allocated) and recalculates what lies downstream of a marked port.
  // nullptr for a count below 1.
  GvCalcTable* AllocCalculationTable(LONG cpu_count, Bool sort, LONG nr_of_preallocated_entries, Bool iteration);
  void FreeCalculationTable(GvCalcTable*& table);

 private:
  friend struct hostimpl::GraphAccess;
  GvWorld() = default;
};

// The host's graph world.
GvWorld* GvGetWorld();

// One evaluation pass of a graph.
class GvCalc {
 public:
  GvWorld* GetWorld() const { return world_; }
  LONG GetCpuCount() const { return cpuCount_; }
  BaseDocument* GetDocument() const { return document_; }
  GvNodeMaster* GetMaster() const { return master_; }
  BaseTime GetTime() const { return time_; }
  // The thread that runs the pass, for its break test; null when none was given.
  BaseThread* GetThread() const { return thread_; }

 private:
  friend struct hostimpl::GraphAccess;
  GvCalc() = default;
  GvWorld* world_ = nullptr;
  LONG cpuCount_ = 1;
  BaseDocument* document_ = nullptr;
  GvNodeMaster* master_ = nullptr;
  BaseTime time_;
  BaseThread* thread_ = nullptr;
  ULLONG pass_ = 0;
};

// One processor's run through a pass.
class GvRun {
 public:
  LONG GetCpuID() const { return cpu_; }
  // The table that AddNodeToCalculationTable, AddPortToCalculationTable and CalculateTable act on.
  GvCalcTable* GetCalculationTable() const { return table_; }
  void SetCalculationTable(GvCalcTable* table) { table_ = table; }
  // The node joins the current table (once); `force` is kept for the host's interface and changes
  // nothing here. FALSE without a table.
  Bool AddNodeToCalculationTable(GvNode* bn, Bool force = FALSE);
  // Marks an output port: the next CalculateTable recalculates everything downstream of it (and
  // with `force` the port itself).
  Bool AddPortToCalculationTable(GvPort* port, Bool force = FALSE);
  // Recalculates what lies downstream of the marked ports, then calculates every member once with
  // no port. FALSE when a member's calculation fails (the others still run).
  Bool CalculateTable(GvCalc* calc);

 private:
  friend struct hostimpl::GraphAccess;
  GvRun() = default;
  LONG cpu_ = 0;
  GvCalcTable* table_ = nullptr;
  GvCalc* calc_ = nullptr;
};

// The graph of one expression tag; the tag owns it.
class GvNodeMaster {
 public:
  GvNodeMaster(const GvNodeMaster&) = delete;
  GvNodeMaster& operator=(const GvNodeMaster&) = delete;

  // The tag holding the graph.
  BaseList2D* GetOwner() const { return owner_; }
  BaseDocument* GetDocument() const;

  // A new node of a registered operator at the end of the graph: its data's Init, its
  // iCreateOperator and its CREATEPORT ports; nullptr (and `*error`) for an unknown operator or a
  // refused creation.
  GvNode* CreateNode(LONG operator_id, String* error = nullptr);
  // Takes the node and its connections out of the graph and frees it.
  void FreeNode(GvNode*& node);
  GvNode* GetFirstNode() const;
  // The first node of that name, or nullptr.
  GvNode* FindNode(const String& name) const;

  // Connects an output to an input of another (or the same) node. Refused, with `*error` naming
  // both ends, when either port is missing or not in this graph, the directions are wrong, the
  // kinds do not convert, or the input is connected already.
  Bool Connect(GvNode* source, GvPort* out, GvNode* dest, GvPort* in, String* error = nullptr);
  Bool Disconnect(GvPort* in);

  // One evaluation pass at the document's time on one processor (`hostimpl::SetGraphProcessor`):
  // InitCalculation of every node, the offer of the calculation table (nodes downstream of an
  // iteration table's owner join that table), every member of the pass's table once, then
  // FreeCalculation. FALSE when a member failed. A read that pulls through more than 2000 outputs
  // in a row fails (said once on the console); an operator that cannot get memory drops the pass
  // with one console line.
  Bool Execute(BaseDocument* doc, BaseThread* thread = nullptr);
  // Completed passes.
  LONG GetPassCount() const { return passes_; }

 private:
  friend struct hostimpl::GraphAccess;
  explicit GvNodeMaster(BaseList2D* owner) : owner_(owner), nodes_(owner) {}
  ~GvNodeMaster();
  BaseList2D* owner_ = nullptr;
  hostimpl::ListHead nodes_;
  LONG passes_ = 0;
  Bool warnedDepth_ = FALSE;  // the console heard once that a chain is too long
};

// The graph of an expression tag (Texpresso), or nullptr for any other node.
GvNodeMaster* GvGetNodeMaster(BaseList2D* tag);

// One value the record operator received.
struct GvRecordEntry {
  LONG pass = 0;  // the graph's pass it came in
  LONG id = 0;    // the input's main id
  GeData value;
};
// What a record node received, in order; empty for any other node.
std::vector<GvRecordEntry> GvRecordedValues(GvNode* bn);

namespace hostimpl {

// The processor index graph runs carry (0 at first); test helpers choose it.
void SetGraphProcessor(LONG index);
LONG GetGraphProcessor();
// Calculation tables allocated so far (AllocCalculationTable answers that were not null).
LONG GraphTableAllocations();

}  // namespace hostimpl
