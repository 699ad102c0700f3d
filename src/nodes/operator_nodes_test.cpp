/*
 * Checks that RestrictCycleEntries cuts a drop-down down to the wanted ids in the wanted order, by
 * building a small description, restricting it and reading the remaining ids back.
 */
#include "nodes/operator_nodes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr LONG kMode = 1002;

// A description with one drop-down of entries 0 to 3.
Description WithDropDown() {
  Description d;
  BaseContainer cycle;
  for (LONG i = 0; i < 4; ++i) cycle.SetString(i, String("entry"));
  BaseContainer element;
  element.SetContainer(DESC_CYCLE, cycle);
  EXPECT_TRUE(d.SetParameter(DescID(kMode), element, DescID(DESCID_ROOT)));
  return d;
}

std::vector<LONG> Entries(Description& d) {
  std::vector<LONG> out;
  // Ids are read by position, so a comparison covers their order as well as their presence; a
  // missing cycle container yields an empty list.
  const BaseContainer* cycle = d.GetParameterI(DescID(kMode))->GetContainerInstance(DESC_CYCLE);
  for (LONG i = 0; cycle && i < cycle->GetCount(); ++i) out.push_back(cycle->GetIndexId(i));
  return out;
}

TEST(RestrictCycleEntries, KeepsTheListedEntriesInTheirOrder) {
  const struct {
    std::vector<LONG> keep, left;
  } cases[] = {
      {{0, 1}, {0, 1}},
      {{3, 0}, {3, 0}},
      {{1, 9}, {1}},  // entries the drop-down lacks are not made up
      {{}, {}},
  };
  for (const auto& c : cases) {
    Description d = WithDropDown();
    RestrictCycleEntries(&d, nullptr, kMode, c.keep);
    EXPECT_EQ(Entries(d), c.left);
  }
}

TEST(RestrictCycleEntries, WithoutTheElementNothingHappens) {
  Description d = WithDropDown();
  // Both calls must return without creating an element, first for an id the description lacks,
  // then for a null description.
  RestrictCycleEntries(&d, nullptr, kMode + 1, {0});
  RestrictCycleEntries(nullptr, nullptr, kMode, {0});
  EXPECT_EQ(Entries(d), (std::vector<LONG>{0, 1, 2, 3}));
  EXPECT_EQ(d.GetCount(), 1);
}

}  // namespace
