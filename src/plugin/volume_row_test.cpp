// The "Volume" object as the plug-in registers it, with its description from the plug-in folder.
#include <gtest/gtest.h>

#include <vector>

#include "geometry/volume_nodes.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/registrations.h"
#include "ptl_paths.h"

namespace {

using namespace ptl;

// Node types stay registered for the process, so the row is registered once for the suite.
class VolumeRow : public ::testing::Test {
 protected:
  // Only the one row is registered here, not the whole plug-in. The hook runs once, before the
  // first test of the suite, so the tests must not depend on their own order or register anything
  // themselves.
  static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {ID_TLVOLUME_OBJECT}); }
  static void TearDownTestSuite() { rows.Release(); }
  // The fatal assertion in SetUp makes GoogleTest skip the test body, so a failed registration
  // shows up here and not as a null object further down.
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  // Static because the suite hooks have no fixture instance to work on; all tests of the suite
  // share this one object.
  static inline plugin_rows::PluginRows rows;
  hostkit::DocFixture f;
};

TEST_F(VolumeRow, RegistersWithEveryParameterInItsDescription) {
  EXPECT_NE(FindPlugin(ID_TLVOLUME_OBJECT, PLUGINTYPE_OBJECT), nullptr);
  BaseObject* op = f.Add(ID_TLVOLUME_OBJECT, "volume");
  ASSERT_NE(op, nullptr);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  // Both id ranges are inclusive and without gaps, so removing a parameter from the middle of the
  // description fails with its id printed.
  for (LONG id = 1001; id <= 1019; ++id) EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << id;
  for (LONG id = 6601; id <= 6608; ++id) EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << id;
  for (LONG id : {LONG(TLVOLUME_DISPLAY), LONG(TLBASE_STAGE), LONG(TLBASE_PRIORITY)})
    EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << id;
}

TEST_F(VolumeRow, NewObjectHoldsTheDefaults) {
  BaseObject* op = f.Add(ID_TLVOLUME_OBJECT, "volume");
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  const struct {
    LONG id;
    GeData value;
  } defaults[] = {
      {TLVOLUMEOBJ_SCENE_BOUNDS, GeData(LONG(0))},
      {TLVOLUMEOBJ_KEPT_1002, GeData(LONG(1))},
      {TLVOLUMEOBJ_KEPT_1004, GeData(50.0)},
      {TLVOLUMEOBJ_KEPT_1005, GeData(Vector(100, 100, 100))},
      {TLVOLUMEOBJ_SHELL, GeData(1.0)},
      {TLVOLUMEOBJ_INVERT, GeData(LONG(0))},
      {TLVOLUMEOBJ_MARGIN, GeData(LONG(3))},
      {TLVOLUMEOBJ_KEPT_1009, GeData(LONG(1))},
      {TLVOLUMEOBJ_THREADS, GeData(LONG(0))},
      {TLVOLUMEOBJ_KEPT_1011, GeData(1.0)},
      {TLVOLUMEOBJ_KEPT_1012, GeData(1.0)},
      {TLVOLUMEOBJ_MASS_FROM_VOLUME, GeData(LONG(0))},
      {TLVOLUMEOBJ_KEPT_1019, GeData(LONG(0))},
      {TLVOLUME_DISPLAY, GeData(LONG(0))},
      {TLVOLUME_MODE, GeData(LONG(0))},
      {TLVOLUME_AXIS, GeData(LONG(0))},
      {TLVOLUME_POSITION, GeData(0.5)},
      {TLVOLUME_LOW, GeData(-0.05)},
      {TLVOLUME_HIGH, GeData(0.05)},
      {TLVOLUME_COLOR, GeData(Vector(1, 1, 0))},
      {TLVOLUME_TRANSPARENCY, GeData(LONG(1))},
      {TLVOLUME_BAND, GeData(0.7)},
      {TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const auto& c : defaults) {
    // The raw pointer tells a value that was never stored from one that equals a getter's
    // fallback. The fatal check must come before the dereference.
    const GeData* stored = bc->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_TRUE(*stored == c.value) << c.id;
  }
  // Two separate checks: the link entry has to exist in the container, and it has to resolve to no
  // object in this document.
  const GeData* link = bc->GetDataPointer(TLVOLUMEOBJ_SOURCE);
  ASSERT_NE(link, nullptr) << "an empty link";
  EXPECT_EQ(bc->GetLink(TLVOLUMEOBJ_SOURCE, f.doc()), nullptr);
}

TEST_F(VolumeRow, InstanceOfTheVolumeAndDisplayBases) {
  BaseObject* op = f.Add(ID_TLVOLUME_OBJECT, "volume");
  ASSERT_NE(op, nullptr);
  // The FALSE rows keep an IsInstanceOf that accepts everything from passing.
  const struct {
    LONG type;
    Bool is;
  } cases[] = {
      {ID_TLVOLUME_DESCRIPTION_BASE, TRUE},
      {ID_TLDISPLAY_DESCRIPTION_BASE, TRUE},
      {ID_TOLUM_SCENE_ROOT, TRUE},
      {ID_TLVOLUME_OBJECT, TRUE},
      {1300133, FALSE},
      {13000140, FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(op->IsInstanceOf(c.type), c.is) << c.type;
}

}  // namespace
