/*
 * Builds scenes for tests: a document that is active for the fixture's lifetime, objects and
 * parameter values to fill it, and temporary node types. The fixture owns its document and
 * restores the former active one at the end. NodeTypeScope does the same for type registrations,
 * so test types can replace registered ones for a while.
 */
#include "hostkit/doc_fixture.h"

namespace hostkit {

DocFixture::DocFixture() : doc_(BaseDocument::Alloc()), previous_(GetActiveDocument()) { SetActiveDocument(doc_); }

DocFixture::~DocFixture() {
  // Another document made active in the meantime stays active. This check comes before the free,
  // so the active document is not left pointing at freed memory.
  if (GetActiveDocument() == doc_) SetActiveDocument(previous_);
  BaseDocument::Free(doc_);
}

BaseObject* DocFixture::Add(LONG type, const char* name, BaseObject* parent) {
  BaseObject* op = BaseObject::Alloc(type);
  if (!op) return nullptr;
  if (name) op->SetName(name);
  // New objects go last among their siblings. Without a parent, the top level is walked to its
  // end; in an empty document `last` stays null.
  BaseObject* last = parent ? parent->GetDownLast() : doc_->GetFirstObject();
  while (!parent && last && last->GetNext()) last = last->GetNext();
  doc_->InsertObject(op, parent, last);
  return op;
}

// Searches depth first and returns the first match. After a childless object it climbs until an
// ancestor has a next sibling: with A holding B, followed by C, the order is A, B, C. Climbing
// past the top level gives null and ends the search.
BaseObject* DocFixture::Find(const String& name) const {
  BaseObject* op = doc_->GetFirstObject();
  while (op) {
    if (op->GetName() == name) return op;
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return nullptr;
}

Bool DocFixture::Step(LONG flags) { return doc_->ExecutePasses(nullptr, TRUE, TRUE, TRUE, flags); }

void SetParam(BaseList2D* node, LONG id, const GeData& value) {
  if (node) node->SetParameter(DescID(id), value);
}

void SetLinkParam(BaseList2D* node, LONG id, BaseList2D* target) { SetParam(node, id, GeData(target)); }

InExcludeData* AddToList(BaseList2D* node, LONG id, BaseList2D* op, LONG flags) {
  if (!node) return nullptr;
  BaseContainer* bc = node->GetDataInstance();
  // A list is created just when the parameter has none, so repeated calls add to the same list.
  if (!bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST))
    bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, DEFAULTVALUE));
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (list && op) list->InsertObject(op, flags);
  return list;
}

SplineData* SetCurve(BaseList2D* node, LONG id, std::initializer_list<std::pair<Real, Real>> knots,
                     LONG interpolation) {
  if (!node) return nullptr;
  SplineData curve;
  for (const auto& [x, y] : knots) curve.InsertKnot(x, y);
  curve.SetInterpolation(interpolation);
  BaseContainer* bc = node->GetDataInstance();
  bc->SetData(id, GeData(CUSTOMDATATYPE_SPLINE, curve));
  // Returns the curve held in the node's container, as the local one ends with this call.
  return static_cast<SplineData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_SPLINE));
}

NodeTypeScope::NodeTypeScope(std::vector<LONG> ids) : ids_(std::move(ids)) {
  for (LONG id : ids_)
    if (auto taken = hostimpl::TakeNodeType(id)) saved_.push_back(std::move(taken));
}

NodeTypeScope::~NodeTypeScope() {
  // Types registered during the scope are removed before the saved ones return; the other order
  // would take the restored types out again.
  for (LONG id : ids_) hostimpl::TakeNodeType(id);
  for (auto& t : saved_) hostimpl::RestoreNodeType(std::move(t));
}

Bool RegisterTestType(LONG id, hostimpl::NodeKind kind, hostimpl::DataAllocator alloc, LONG info, Bool generator) {
  // An id already registered counts as success, and the existing type is kept whatever the other
  // arguments say.
  if (hostimpl::FindNodeType(id)) return TRUE;
  hostimpl::NodeType t;
  t.id = id;
  t.kind = kind;
  t.name = "Test " + LongToString(id);
  t.info = info;
  t.alloc = alloc;
  t.hookGetVirtualObjects = generator;
  return hostimpl::RegisterNodeType(t);
}

BaseObject* CurrentState(BaseDocument* doc, BaseObject* op) {
  ModelingCommandData mcd;
  mcd.doc = doc;
  mcd.op = op;
  if (!SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) return nullptr;
  // The object is read out of the result array before the array is freed.
  auto* out = static_cast<BaseObject*>(mcd.result->GetIndex(0));
  AtomArray::Free(mcd.result);
  return out;
}

}  // namespace hostkit
