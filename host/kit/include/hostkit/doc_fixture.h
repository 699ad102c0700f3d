// A document to test against, in a few lines:
//
//   hostkit::DocFixture f;                       // a fresh active document
//   BaseObject* a = f.Add(Onull, "a");
//   BaseObject* b = f.Add(Onull, "b", a);        // under a
//   hostkit::SetParam(a, 1002, 0.2);
//   hostkit::SetLinkParam(a, 1003, b);
//   hostkit::AddToList(a, 1515, b, 2);           // in/exclude entry with flags 2
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "host/host.h"

namespace hostkit {

// Owns a document that is the active document while the fixture lives.
class DocFixture {
 public:
  DocFixture();
  ~DocFixture();
  DocFixture(const DocFixture&) = delete;
  DocFixture& operator=(const DocFixture&) = delete;

  BaseDocument* doc() const { return doc_; }
  // A new object of `type`, inserted last under `parent` (at the top when nullptr); nullptr
  // when the type is unknown.
  BaseObject* Add(LONG type, const char* name = nullptr, BaseObject* parent = nullptr);
  // The first object of that name, depth first.
  BaseObject* Find(const String& name) const;
  // ExecutePasses with animation, expressions and caches.
  Bool Step(LONG flags = 0);

 private:
  BaseDocument* doc_ = nullptr;
  BaseDocument* previous_ = nullptr;
};

// Writes a parameter through `SetParameter`.
void SetParam(BaseList2D* node, LONG id, const GeData& value);
void SetLinkParam(BaseList2D* node, LONG id, BaseList2D* target);
// The in/exclude list under `id`, made when absent; `op` is appended with `flags`.
InExcludeData* AddToList(BaseList2D* node, LONG id, BaseList2D* op, LONG flags = 0);
// A curve under `id` with these (x, y) knots.
SplineData* SetCurve(BaseList2D* node, LONG id, std::initializer_list<std::pair<Real, Real>> knots,
                     LONG interpolation = SplineData::LINEAR);

// Plug-in data of class T for `hostimpl::NodeType::alloc`.
template <class T>
NodeData* AllocData() {
  return new T();
}

// Gives a test its own node types: the types of `ids` leave the host's list for the scope's life,
// so the test registers them afresh whatever ran before it in the process; at the end what the
// test registered under those ids goes and the earlier types come back. Declare it before any
// document that holds nodes of these types.
class NodeTypeScope {
 public:
  explicit NodeTypeScope(std::initializer_list<LONG> ids) : NodeTypeScope(std::vector<LONG>(ids)) {}
  explicit NodeTypeScope(std::vector<LONG> ids);
  ~NodeTypeScope();
  NodeTypeScope(const NodeTypeScope&) = delete;
  NodeTypeScope& operator=(const NodeTypeScope&) = delete;

 private:
  std::vector<LONG> ids_;
  std::vector<std::unique_ptr<hostimpl::NodeType>> saved_;
};

// Registers a node type for a test (once per id; later calls with the same id answer TRUE
// without changing it).
Bool RegisterTestType(LONG id, hostimpl::NodeKind kind, hostimpl::DataAllocator alloc, LONG info = 0,
                      Bool generator = FALSE);

// The object's current state (modeling command 245), owned by the caller; null when it fails.
BaseObject* CurrentState(BaseDocument* doc, BaseObject* op);

}  // namespace hostkit
