/*
 * Runs the tag inside the host test kit. One test fixes the exact contents of a fresh container;
 * the other takes a snapshot, sends a command, steps the document and clones the tag, expecting
 * the data and the dirty counts to stay as they were.
 */
#include "utilities/collision_tag.h"

#include <gtest/gtest.h>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/messages.h"
#include "host/plugin_registration.h"
#include "hostkit/doc_fixture.h"

namespace {

class CollisionTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(CollisionTag::kPluginId, hostimpl::NodeKind::Tag, &CollisionTag::Alloc,
                                          TAG_VISIBLE));
  }
  // As a member it is built before SetUp registers the type and destroyed after the test body, so
  // it spans the whole registration.
  hostkit::NodeTypeScope types_{CollisionTag::kPluginId};
};

TEST_F(CollisionTagTest, ANewTagHoldsExactlyItsSeventeenValues) {
  hostkit::DocFixture f;
  BaseTag* tag = f.Add(Onull, "carrier")->MakeTag(CollisionTag::kPluginId);
  ASSERT_NE(tag, nullptr);
  const BaseContainer* bc = tag->GetDataInstance();
  // Switches are listed as LONG 0 or 1, the form in which the container holds them.
  const struct {
    LONG id;
    GeData value;
  } expected[] = {{1000, GeData(LONG(1))}, {1001, GeData(0.5)},  {1002, GeData(3.0)},  {1003, GeData(LONG(0))},
                  {1005, GeData(LONG(0))}, {1006, GeData(LONG(4))}, {1008, GeData(LONG(0))}, {1009, GeData(LONG(8))},
                  {1010, GeData(0.0)},     {1011, GeData(LONG(10))}, {1012, GeData(12.0)}, {1013, GeData(0.0)},
                  {1014, GeData(1.0)},     {1015, GeData(0.0)},     {1016, GeData(LONG(10))}, {1017, GeData(0.0)},
                  {1018, GeData(LONG(0))}};
  // Together with the loop below this rules out extra entries: seventeen are found by id and there
  // are seventeen in total.
  EXPECT_EQ(bc->GetCount(), 17);
  for (const auto& e : expected) {
    const GeData* v = bc->GetDataPointer(e.id);
    ASSERT_NE(v, nullptr) << e.id;
    EXPECT_EQ(*v, e.value) << e.id;
  }
  for (LONG absent : {1004, 1007}) EXPECT_EQ(bc->GetDataPointer(absent), nullptr) << absent;
}

TEST_F(CollisionTagTest, ExecutingCommandsAndCopiesChangeNothing) {
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "carrier");
  BaseTag* tag = op->MakeTag(CollisionTag::kPluginId);
  ASSERT_NE(tag, nullptr);
  // Held by value, since a pointer would follow later changes and the comparison would prove
  // nothing.
  const BaseContainer before = *tag->GetDataInstance();
  const ULONG tagDirty = tag->GetDirty(DIRTYFLAGS_DATA);
  const ULONG opDirty = op->GetDirty(DIRTYFLAGS_DATA | DIRTYFLAGS_MATRIX);
  DescriptionCommand cmd;
  cmd.id = DescID(COLLISIONTAG_ENABLE);
  EXPECT_TRUE(tag->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.Step());
  EXPECT_EQ(*tag->GetDataInstance(), before);
  EXPECT_EQ(tag->GetDirty(DIRTYFLAGS_DATA), tagDirty);
  EXPECT_EQ(op->GetDirty(DIRTYFLAGS_DATA | DIRTYFLAGS_MATRIX), opDirty);
  // The clone is not inserted in the document, so the test frees it itself.
  auto* copy = static_cast<BaseTag*>(tag->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy->GetDataInstance(), before);
  BaseTag::Free(copy);
}

}  // namespace
