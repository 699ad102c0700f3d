// The one check of a value that reaches a parameter from outside, whichever way it comes: a scene
// file's params, animation keys and `set` actions, a document's stored parameter values, tracks and
// actions. A value is kept, set into its described range, or refused: a number that is not finite, a
// value of another type than the parameter's, a check box other than 0 or 1, a choice outside its
// labels, a shape the host cannot build.
//
//   hostimpl::ValueCheck check;
//   std::string words;
//   GeData value = given;
//   switch (check.Check(node, id, value, check.NameOf(node, id), [&] { return hostimpl::ShownValue(given); }, words)) {
//     case hostimpl::ValueCheck::Verdict::Refused: /* one line with `words`; the value stays out */ break;
//     case hostimpl::ValueCheck::Verdict::Clamped: /* one line with `words`; `value` is in range */ break;
//     case hostimpl::ValueCheck::Verdict::Kept: break;
//   }
//
// One check serves one load: it keeps what it learns of each class and node.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/base_container.h"
#include "host/description.h"

class BaseList2D;

namespace hostimpl {

// A number as JSON writes it (shortest round trip), nan and inf as they are.
std::string NumberWords(double v);
// A value as lines show it: "the number 7", "the vector [1, nan, 0]", "a string".
std::string ShownValue(const GeData& d);
// False for a real or vector with a component that is NaN or infinite.
bool FiniteValue(const GeData& d);
// Groups, separators and static texts: elements that hold no value.
bool IsLayoutElement(LONG dtype);
// The base description a node of no description of its own shows (objects, tags, materials,
// shaders, video posts); 0 for other kinds.
LONG BaseDescriptionOf(const BaseList2D* node);
// The labels of an integer parameter of the node's class description (value -> label); empty when
// it has none.
BaseContainer DescriptionCycle(const BaseList2D* node, LONG id);

class ValueCheck {
 public:
  enum class Verdict { Kept, Clamped, Refused };
  // Words made only for a refusal.
  using Words = std::function<std::string()>;

  // Everything below. `name` and `shown` tell the parameter and the given value in a refusal's words.
  Verdict Check(BaseList2D* node, LONG id, GeData& value, const std::string& name, const Words& shown,
                std::string& words);
  // The part that needs no labels: a loader takes it while the document is built and `CheckLabels`
  // once it is whole (some classes fill their choices from the scene).
  Verdict CheckValue(BaseList2D* node, LONG id, GeData& value, const std::string& name, const Words& shown,
                     std::string& words);
  // A choice holds one of its labelled values: those of the class's resource, or of the description
  // the node shows. FALSE with `why` for any other.
  bool CheckLabels(BaseList2D* node, LONG id, const GeData& value, const std::string& name, const Words& shown,
                   std::string& why);
  // Whether the parameter is a choice: its values have no in-between.
  bool IsChoice(BaseList2D* node, LONG id);
  // The registered description of the node's class, else the base of its kind.
  const std::vector<DescriptionParameter>& Desc(const BaseList2D* node);
  // The words naming a parameter in lines: "Steps" (1013), else its id.
  std::string NameOf(BaseList2D* node, LONG id);

 private:
  struct Info {
    const DescriptionParameter* element = nullptr;
    BaseContainer cycle;
  };
  const Info& InfoOf(const BaseList2D* node, LONG id);
  const BaseContainer& Shown(BaseList2D* node);

  std::map<LONG, std::vector<DescriptionParameter>> descs_;
  std::map<std::pair<LONG, LONG>, Info> info_;
  std::map<const BaseList2D*, BaseContainer> shown_;
};

}  // namespace hostimpl
