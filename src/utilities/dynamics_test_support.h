// Registers the dynamics classes for a test and builds the splines they act on.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host/base_container.h"
#include "host/base_object.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"
#include "hostkit/doc_fixture.h"
#include "utilities/dynamics_deformer.h"
#include "utilities/dynamics_tag.h"

namespace dynamics_test {

// The tag and the deformer with their disk levels, and a plain goal tag; declare the scope first.
class Types : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const hostimpl::NodeType& t : {Type(DynamicsTag::kPluginId, hostimpl::NodeKind::Tag, TAG_VISIBLE | TAG_EXPRESSION,
                                             DynamicsTag::kDiskLevel, &DynamicsTag::Alloc),
                                        Type(DynamicsDeformer::kPluginId, hostimpl::NodeKind::Object, OBJECT_MODIFIER,
                                             DynamicsDeformer::kDiskLevel, &DynamicsDeformer::Alloc),
                                        Type(DynamicsOwner::kGoalTagType, hostimpl::NodeKind::Tag, TAG_VISIBLE, 0, nullptr)})
      if (!hostimpl::FindNodeType(t.id)) {
        ASSERT_TRUE(hostimpl::RegisterNodeType(t)) << t.id;
      }
  }
  static hostimpl::NodeType Type(LONG id, hostimpl::NodeKind kind, LONG info, LONG level, hostimpl::DataAllocator a) {
    hostimpl::NodeType t;
    t.id = id;
    t.kind = kind;
    t.name = "Test " + LongToString(id);
    t.info = info;
    t.diskLevel = level;
    t.alloc = a;
    return t;
  }
  hostkit::NodeTypeScope types_{DynamicsTag::kPluginId, DynamicsDeformer::kPluginId, DynamicsOwner::kGoalTagType};
};

// A linear spline in the document: segments of these point counts (one segment without), points
// 10 apart along x, each segment 100 lower in y than the one before.
inline SplineObject* AddSpline(hostkit::DocFixture& f, std::vector<LONG> segments, const char* name = "rope") {
  auto* sp = static_cast<SplineObject*>(f.Add(Ospline, name));
  if (!sp) return nullptr;
  LONG n = 0;
  for (LONG c : segments) n += c;
  sp->ResizeObject(n);
  LONG i = 0;
  for (size_t s = 0; s < segments.size(); ++s)
    for (LONG k = 0; k < segments[s]; ++k, ++i) sp->GetPointW()[i] = Vector(10.0 * k, -100.0 * Real(s), 0.0);
  if (segments.size() > 1) sp->SetSegments(segments);
  return sp;
}

inline DynamicsTag* DataOf(BaseTag* tag) { return tag ? dynamic_cast<DynamicsTag*>(tag->GetNodeData()) : nullptr; }
inline DynamicsDeformer* DataOf(BaseObject* op) {
  return op ? dynamic_cast<DynamicsDeformer*>(op->GetNodeData()) : nullptr;
}

}  // namespace dynamics_test
