// The dynamics classes register with their own descriptions, and every value a new node holds is
// described with the same default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/description.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "utilities/collision_tag.h"
#include "utilities/dynamics_deformer.h"
#include "utilities/dynamics_tag.h"
#include "ptl_paths.h"

namespace {

TEST(DynamicsRegistration, EveryClassRegistersWithADescriptionOfItsDefaults) {
  const struct {
    const char* name;
    LONG id;
    // A function pointer lets the loop register each class inside its own type scope, so
    // registration is part of what is tested.
    Bool (*reg)();
    bool tag;
    LONG parameters;  // described values, buttons and groups left out
    LONG info, diskLevel;
  } cases[] = {
      {"collision tag", CollisionTag::kPluginId, &RegisterCollisionTag, true, 17, 1, 0},
      {"dynamics tag", DynamicsTag::kPluginId, &RegisterDynamicsTag, true, 36, 9, 2},
      {"dynamics deformer", DynamicsDeformer::kPluginId, &RegisterDynamicsDeformer, false, 36, 0x10000001, 0},
  };
  GeResource res;
  // Three steps up lead from the test data to the root: root/a/b/c gives root.
  const std::filesystem::path root = std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
  ASSERT_TRUE(res.Init(Filename(root.string().c_str())));
  for (const auto& c : cases) {
    // Declared before the fixture below, so it is destroyed after the fixture and its nodes.
    hostkit::NodeTypeScope types{c.id};
    const Bool registered = c.reg();
    const auto errors = hostimpl::ResourceErrors();
    ASSERT_TRUE(registered) << c.name << ": " << (errors.empty() ? std::string() : errors.back());
    // Keyed by id, so an id described twice counts once in the comparison with the expected
    // number.
    std::map<LONG, hostimpl::DescriptionParameter> described;
    for (const auto& p : hostimpl::DescribeParameters(c.id))
      if (p.id >= 1000 && p.id < 3000 && p.dtype != DTYPE_BUTTON) described[p.id] = p;
    EXPECT_EQ(LONG(described.size()), c.parameters) << c.name;
    hostkit::DocFixture f;
    BaseObject* carrier = f.Add(Onull, "carrier");
    // The cast gives both branches a common base type, since a tag pointer and an object pointer
    // do not convert to each other.
    BaseList2D* node = c.tag ? static_cast<BaseList2D*>(carrier->MakeTag(c.id)) : f.Add(c.id, "node", carrier);
    ASSERT_NE(node, nullptr) << c.name;
    const hostimpl::NodeType* type = hostimpl::FindNodeType(c.id);
    EXPECT_EQ(type->diskLevel, c.diskLevel) << c.name;
    EXPECT_EQ(type->info, c.info) << c.name;
    const BaseContainer* bc = node->GetDataInstance();
    // The walk goes from the node's values to the descriptions: a held value without a description
    // fails, while a described value the node does not hold goes unnoticed here.
    for (LONG i = 0; i < bc->GetCount(); ++i) {
      const LONG id = bc->GetIndexId(i);
      auto it = described.find(id);
      ASSERT_NE(it, described.end()) << c.name << ": " << id << " is not described";
      const GeData& def = it->second.defaultValue;
      // A description may carry no default; then it is enough that the id is described.
      if (def.GetType() != DA_NIL) {
        EXPECT_EQ(def, *bc->GetIndexData(i)) << c.name << ": default of " << id;
      }
    }
  }
  res.Free();
  hostimpl::ResetDescriptions();
}

}  // namespace
