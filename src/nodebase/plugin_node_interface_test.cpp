// The binary contract of the published force and operator node classes: the vtable slot of each
// operation, read from its pointer to member as the g++ ABI lays it out (the vtable byte offset plus
// one), and the records' bytes as a plug-in reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "nodebase/api/tl_plugin_node_data.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API;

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

using HostExecute = LONG (ObjectData::*)(BaseObject*, BaseDocument*, BaseThread*, LONG, LONG);

template <class Node, class Record>
void ExpectEightAfterReleaseLinks() {
  const long release = Entry(&TLNodeData::ReleaseLinks);
  ASSERT_EQ(release, Entry(&NodeData::Init) + 36);  // slot 37
  const long operations[] = {
      Entry(&Node::Prepare),
      Entry(&Node::PrepareExecute),
      Entry(static_cast<void (Node::*)(Record&)>(&Node::Execute)),
      Entry(&Node::Finish),
      Entry(&Node::IsSerial),
      Entry(&Node::IsIterative),
      Entry(&Node::PrepareEachIteration),
      Entry(&Node::RunsOnCachedFrame),
  };
  for (long i = 0; i < 8; ++i) EXPECT_EQ(operations[i], release + 1 + i) << "operation " << i;
  // The scene-root answer overrides the host's slot and adds none; the host's object Execute
  // keeps its own.
  EXPECT_EQ(Entry(&Node::IsInstanceOf), Entry(&NodeData::IsInstanceOf));
  EXPECT_EQ(Entry(static_cast<HostExecute>(&Node::Execute)), Entry(static_cast<HostExecute>(&ObjectData::Execute)));
  EXPECT_LT(Entry(static_cast<HostExecute>(&Node::Execute)), Entry(&TLNodeData::AddDataFlags));
}

TEST(PluginNodeInterface, TheEightOperationsFollowReleaseLinksInOrder) {
  ExpectEightAfterReleaseLinks<TLForceNodeData, PluginForceRecord>();
  ExpectEightAfterReleaseLinks<TLOperatorNodeData, PluginOperatorRecord>();
}

// Little-endian bytes of a value at an offset of a record, as a plug-in built elsewhere reads them.
template <class T, class R>
T At(const R& record, std::size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof v);
  return v;
}

TEST(PluginNodeInterface, TheRecordsFieldsSitAtTheirOffsets) {
  PluginForceRecord r;
  std::memset(&r, 0, sizeof r);
  r.threadIndex = 0x01020304;
  r.kind = PluginForceRecord::kCell;
  r.cell.cellIndex = 77;
  r.cell.weight = 0.25;
  r.cell.accumulator[2] = -3.5;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);
  EXPECT_EQ(bytes[12], 0x04);  // little-endian
  EXPECT_EQ(At<std::int32_t>(r, 68), 77);
  EXPECT_EQ(At<double>(r, 128), 0.25);
  EXPECT_EQ(At<double>(r, 184 + 16), -3.5);
  r.kind = PluginForceRecord::kParticle;
  r.particle.weight = 0.5;
  r.particle.type = 2;
  r.particle.hostPosition[1] = 9.0;
  EXPECT_EQ(At<double>(r, 40), 0.5);
  EXPECT_EQ(bytes[52], 2);
  EXPECT_EQ(At<double>(r, 80 + 8), 9.0);

  PluginOperatorRecord o{};
  o.word24 = -7;
  EXPECT_EQ(At<std::int32_t>(o, 24), -7);
}

}  // namespace
