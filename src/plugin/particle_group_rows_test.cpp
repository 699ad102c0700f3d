// "Particle Group" and the three property nodes as the plug-in registers them, with their
// descriptions from the plug-in folder; the creator commands as registered.
#include <gtest/gtest.h>

#include <vector>

#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "nodes/particle_group_node.h"
#include "nodes/property_nodes.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/registrations.h"
#include "ptl_paths.h"

namespace {

class ParticleGroupRows : public plugin_rows::RowsTest {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), {ID_TLPARTICLEGROUP, ID_TLPROPERTY_SCALAR_NODE, ID_TLPROPERTY_VECTOR_NODE,
                                         ID_TLPROPERTY_STATE_NODE});
  }
};

TEST_F(ParticleGroupRows, EveryValueInitWritesIsInTheDescription) {
  for (LONG type : {LONG(ID_TLPARTICLEGROUP), LONG(ID_TLPROPERTY_SCALAR_NODE), LONG(ID_TLPROPERTY_VECTOR_NODE),
                    LONG(ID_TLPROPERTY_STATE_NODE)}) {
    BaseObject* op = f.Add(type);
    ASSERT_NE(op, nullptr) << type;
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << type;
    const BaseContainer* bc = op->GetDataInstance();
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << type << ": " << bc->GetIndexId(i);
    EXPECT_TRUE(op->IsInstanceOf(ID_TLPROPERTY_BASE) == (type != ID_TLPARTICLEGROUP)) << type;
    if (type != ID_TLPARTICLEGROUP) continue;
    for (LONG button = TLPGROUP_PROPERTY_PASSIVE_LINK; button <= TLPGROUP_TREE_VORTICITY_PARTICLES; ++button) {
      if (button > TLPGROUP_PROPERTY_VORTICITY_LINK && button < TLPGROUP_TREE_ADVECTION) continue;
      EXPECT_NE(d.GetParameterI(DescID(button)), nullptr) << button;
    }
  }
}

TEST(ParticlePropertyCommands, EveryCommandRowHasItsClass) {
  LONG commands = 0;
  for (const ptl::ClassRow& r : ptl::CommandRows()) {
    Bool scalar = FALSE;
    LONG id = 0;
    const char* name = nullptr;
    if (!PropertyCommandRow(r.id, scalar, id, name)) continue;
    ++commands;
    EXPECT_STREQ(r.name, name) << r.id;
    EXPECT_NE(r.instance, nullptr) << r.id;
  }
  EXPECT_EQ(commands, 19);
}

}  // namespace
