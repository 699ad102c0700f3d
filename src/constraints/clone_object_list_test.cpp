#include "constraints/clone_object_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "constraints/constraint.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// A constraint that carries a value of its own and counts live instances.
class Counted : public Constraint {
 public:
  explicit Counted(double v) : value(v) { ++alive; }
  Counted(const Counted& other) : Constraint(other), value(other.value) { ++alive; }
  ~Counted() override { --alive; }
  iBase* Clone() const override { return CloneAs(*this); }
  double value;
  static int alive;
};
int Counted::alive = 0;

// Answers no copy, as a class does when memory is short.
class Uncopyable : public Constraint {
 public:
  iBase* Clone() const override { return nullptr; }
};

TEST(CloneObjectList, ClonesInOrderDropsNullsAndFailuresAndDeletesItsOwn) {
  {
    Counted a(1.5), b(-2.0);
    Uncopyable u;
    std::vector<iBase*> list{&a, nullptr, &u, &b};
    CloneObjectList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Counted::alive, 4);
    auto* first = dynamic_cast<Counted*>(list[0]);
    auto* second = dynamic_cast<Counted*>(list[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, &a);
    EXPECT_EQ(first->value, 1.5);
    EXPECT_EQ(second->value, -2.0);
    // A clone is independent of its original.
    a.value = 9.0;
    EXPECT_EQ(first->value, 1.5);
    DeleteObjects(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Counted::alive, 2);
  }
  EXPECT_EQ(Counted::alive, 0);
  std::vector<iBase*> none;
  CloneObjectList(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
