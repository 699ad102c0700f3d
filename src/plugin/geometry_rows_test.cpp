// The geometry classes as the plug-in registers them: the mesh node, the rigid-forces node and the
// Obstacle tag, with their descriptions from the plug-in folder.
#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry_nodes.h"
#include "geometry/rigid_body.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/registrations.h"
#include "ptl_paths.h"

namespace {

using namespace ptl;
using namespace QUARN_GLOBAL;

// Registers three plug-in classes once, then adds fresh nodes to a document and reads back what
// they store, which parameters they report as enabled and how the mesh node answers a button
// press. Enabling is checked by changing a switch through SetParam and asking the node again, so
// the order of steps within a test matters. The tag is reached through a mesh node, by its button
// in one test and by MakeTag in another.
constexpr LONG kMesh = 1300143, kRigidForces = 1300123, kObstacle = 1300111;

// Node types stay registered for the process, so the rows are registered once for the suite.
class GeometryRows : public plugin_rows::RowsTest {
 protected:
  static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {kMesh, kRigidForces, kObstacle}); }
  // The value, flags and last argument are fixed, so a changed answer for the same id comes from
  // parameters set on the node beforehand.
  static Bool Enabled(BaseList2D* node, LONG id) {
    return node->GetNodeData()->GetDEnabling(node, DescID(id), GeData(), 0, nullptr);
  }
};

TEST_F(GeometryRows, EveryClassRegistersWithItsDescription) {
  for (const auto& [id, type] : {std::pair{kMesh, PLUGINTYPE_OBJECT}, std::pair{kRigidForces, PLUGINTYPE_OBJECT},
                                 std::pair{kObstacle, PLUGINTYPE_TAG}})
    EXPECT_NE(FindPlugin(id, type), nullptr) << id;
}

TEST_F(GeometryRows, NewMeshNodeHasItsDefaultsAndTogglesTheObstacleTag) {
  BaseObject* node = f.Add(kMesh, "mesh");
  ASSERT_NE(node, nullptr);
  const BaseContainer* bc = node->GetDataInstance();
  // The fallback differs from the expected value here and on the next line, so an absent entry
  // cannot pass: -10 is read against 0, and 0 against -1.
  EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY, 0), -10);
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0);
  EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE));
  EXPECT_DOUBLE_EQ(bc->GetReal(TLMESH_PROPERTY_RANGE), 10.0);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLMESH_PARTICLE_RANGE), 10.0);
  EXPECT_TRUE(node->IsInstanceOf(ID_TOLUM_SCENE_ROOT));

  DescriptionCommand press;
  press.id = DescID(TLMESH_OBSTACLE);
  // The button is a toggle: the first message adds the tag and the same message sent again removes
  // it, so the tag pointer must not be used after the second press.
  EXPECT_TRUE(node->Message(MSG_DESCRIPTION_COMMAND, &press));
  BaseTag* tag = node->GetTag(kObstacle);
  ASSERT_NE(tag, nullptr);
  EXPECT_DOUBLE_EQ(tag->GetDataInstance()->GetReal(kObstacleForceThreshold), 10.0);
  EXPECT_TRUE(node->Message(MSG_DESCRIPTION_COMMAND, &press));
  EXPECT_EQ(node->GetTag(kObstacle), nullptr);

  // The display parameters follow the display switches.
  EXPECT_FALSE(Enabled(node, TLMESH_PROPERTY));
  hostkit::SetParam(node, TLMESH_DISPLAY, GeData(TRUE));
  EXPECT_TRUE(Enabled(node, TLMESH_PROPERTY));
  // The display switch alone enables TLMESH_PROPERTY; the particle range also waits for its own
  // switch.
  EXPECT_FALSE(Enabled(node, TLMESH_PARTICLE_RANGE));
  hostkit::SetParam(node, TLMESH_SHOW_PARTICLES, GeData(TRUE));
  EXPECT_TRUE(Enabled(node, TLMESH_PARTICLE_RANGE));
  EXPECT_TRUE(Enabled(node, TLMESH_OBJECT));
}

TEST_F(GeometryRows, ObstacleTagDefaultsAndEnabling) {
  BaseObject* node = f.Add(kMesh, "mesh");
  BaseTag* tag = node->MakeTag(kObstacle);
  ASSERT_NE(tag, nullptr);
  const BaseContainer* bc = tag->GetDataInstance();
  struct Real_ {
    LONG id;
    double value;
  };
  // No expected value is negative, so the fallback of -1.0 exposes an entry that was not stored,
  // even where the default is 0.0.
  for (const Real_& r : {Real_{kObstacleMass, 0.0}, Real_{kObstacleDensity, 100.0}, Real_{kObstacleLinearSleeping, 0.1},
                         Real_{kObstacleMargin, 0.04}, Real_{kObstacleRestitution, 0.4}, Real_{kObstacleFriction, 0.3},
                         Real_{kObstacleRollingFriction, 0.3}, Real_{kObstacleAngularSleeping, 0.08726646259971647},
                         Real_{kObstacleInitialSpeed, 1.0}, Real_{kObstacleFrameOffset, 0.0}})
    EXPECT_DOUBLE_EQ(bc->GetReal(r.id, -1.0), r.value) << r.id;
  EXPECT_TRUE(bc->GetBool(kObstacleWriteBack));
  EXPECT_TRUE(bc->GetBool(kObstaclePlayBack));
  EXPECT_FALSE(bc->GetBool(kObstacleRecord));
  EXPECT_EQ(bc->GetVector(kObstacleLinearFactor), Vector(1, 1, 1));
  EXPECT_NE(bc->GetCustomDataType(kObstacleFrictionList, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);

  // The first three fields are set on the tag; the other five are the enabled states expected
  // afterwards.
  struct Case {
    LONG mode;
    Bool record, playBack;
    Bool mass, density, playBackEnabled, everySubstep, offset;
  };
  // Mode 0 enables the mass and mode 1 the density. Play back can be changed only while record is
  // on; then its value decides between two parameters: off enables the substep switch (third row),
  // on enables the frame offset (fourth row).
  const Case cases[] = {
      {0, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE},
      {1, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE},
      {0, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE},
      {0, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE},
  };
  // One tag serves all the cases, so each sets all three switches; a skipped one would keep its
  // value from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << c.record << c.playBack);
    hostkit::SetParam(tag, kObstacleMassMode, GeData(c.mode));
    hostkit::SetParam(tag, kObstacleRecord, GeData(c.record));
    hostkit::SetParam(tag, kObstaclePlayBack, GeData(c.playBack));
    EXPECT_EQ(Enabled(tag, kObstacleMass), c.mass);
    EXPECT_EQ(Enabled(tag, kObstacleDensity), c.density);
    EXPECT_EQ(Enabled(tag, kObstaclePlayBack), c.playBackEnabled);
    EXPECT_EQ(Enabled(tag, kObstacleRecordEverySubstep), c.everySubstep);
    EXPECT_EQ(Enabled(tag, 2037), c.playBackEnabled) << "with the recording switch, as 2040";
    EXPECT_EQ(Enabled(tag, 2039), c.everySubstep) << "the cache button, as 2038";
    EXPECT_EQ(Enabled(tag, kObstacleFrameOffset), c.offset);
    EXPECT_TRUE(Enabled(tag, kObstacleFriction));
  }
}

TEST_F(GeometryRows, NewRigidForcesNodeHasEmptyListsAndModeZero) {
  BaseObject* node = f.Add(kRigidForces, "forces");
  ASSERT_NE(node, nullptr);
  const BaseContainer* bc = node->GetDataInstance();
  EXPECT_NE(bc->GetCustomDataType(TLRIGIDFORCES_VOLUMES, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  EXPECT_NE(bc->GetCustomDataType(TLRIGIDFORCES_FORCES, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  // Zero is the expected value, so the fallback is -1 to tell a stored zero from no entry.
  EXPECT_EQ(bc->GetLong(TLRIGIDFORCES_MODE, -1), 0);
  EXPECT_EQ(bc->GetLong(TLRIGIDFORCES_EXCLUDE, -1), 0);
  EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY, -1), 0);
}

}  // namespace
