// The binary contract of the published constraint node class: the vtable slot of each operation,
// read from its pointer to member as the g++ ABI lays it out (the vtable byte offset plus one).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "nodebase/api/tl_constraint_node_data.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLConstraintNodeData;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData;

// The vtable entry of a virtual member function; -1 for a non-virtual one.
template <class F>
long Entry(F member) {
  struct Rep {
    std::uintptr_t ptr;
    std::ptrdiff_t adjust;
  } rep;
  static_assert(sizeof(F) == sizeof(Rep));
  std::memcpy(&rep, &member, sizeof rep);
  if ((rep.ptr & 1u) == 0) return -1;
  return long((rep.ptr - 1) / sizeof(void*));
}

TEST(ConstraintNodeInterface, TheFiveOperationsFollowReleaseLinksInOrder) {
  // The host counts the destructor as slot 0; the ABI gives it two entries, so slot n sits at
  // entry n + 1 from Init (slot 1) on.
  const long init = Entry(&NodeData::Init);
  ASSERT_EQ(init, 2);
  EXPECT_EQ(Entry(&ObjectData::SetHandle), init + 30);       // slot 31, the host's last
  EXPECT_EQ(Entry(&TLNodeData::AddDataFlags), init + 31);    // slot 32
  const long release = Entry(&TLNodeData::ReleaseLinks);
  EXPECT_EQ(release, init + 36);                             // slot 37
  const long operations[] = {
      Entry(&TLConstraintNodeData::ConstraintUsesParticles),
      Entry(&TLConstraintNodeData::ConstraintPrepare),
      Entry(&TLConstraintNodeData::ConstraintFinish),
      Entry(&TLConstraintNodeData::ConstraintEvaluate),
      Entry(&TLConstraintNodeData::ConstraintEvaluateParticle),
  };
  for (long i = 0; i < 5; ++i) EXPECT_EQ(operations[i], release + 1 + i) << "operation " << i;
  // Its answer for the scene root type overrides the host's slot and adds none.
  EXPECT_EQ(Entry(&TLConstraintNodeData::IsInstanceOf), Entry(&NodeData::IsInstanceOf));
  EXPECT_EQ(Entry(&TLConstraintNodeData::ReleaseLinks), release);
}

}  // namespace
