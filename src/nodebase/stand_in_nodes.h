// Test support: stand-ins for the node kinds a host object creates (operators, channels, emitters
// ...) while their own classes live elsewhere. A stand-in is a node of the system with the lists a
// test asks for, counts the updates (message 5) it gets, and its kind can be refused as a class
// that cannot be made:
//
//   hostkit::RegisterTestType(1300122, NodeKind::Object, stand_in::Make<1300122>);
//   stand_in::Refused() = {1300122};           // allocation fails from now on
//   EXPECT_EQ(stand_in::UpdatesOf(made), 1);
#pragma once

#include <set>
#include <vector>

#include "nodebase/tolum_node.h"

namespace stand_in {

// Kinds whose allocation fails.
inline std::set<LONG>& Refused() {
  static std::set<LONG> refused;
  return refused;
}
// In/exclude lists every new stand-in holds.
inline std::vector<LONG>& Lists() {
  static std::vector<LONG> lists;
  return lists;
}

class Node : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    for (LONG id : Lists()) bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    return C4D_TolumNode::Init(node);
  }
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type == MSG_UPDATE) ++updates;
    return C4D_TolumNode::Message(node, type, data);
  }
  int updates = 0;
};

template <LONG id>
NodeData* Make() {
  return Refused().count(id) ? nullptr : new Node();
}

inline int UpdatesOf(BaseObject* op) {
  auto* node = op ? dynamic_cast<Node*>(op->GetNodeData()) : nullptr;
  return node ? node->updates : -1;
}

}  // namespace stand_in
