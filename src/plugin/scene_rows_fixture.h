// Test support: plug-in classes registered as the plug-in registers them (plugin_rows_fixture.h),
// in a document whose scene root is stepped through the scene hook and the plug-in's engine
// factory, so that buttons find their scene and its objects. Kinds whose host class is not under
// test stand in as nodes of the node base; the engine factory still makes their engine objects.
//
//   static void SetUpTestSuite() { SceneRows::Register<1300027, 1300112>(Filename(PTL_FOLDER), {1300015}); }
//   static void TearDownTestSuite() { SceneRows::Release(); }
//   void SetUp() override { ASSERT_TRUE(SceneRows::AllRegistered()); root = f.Add(kRoot, "root"); }
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "hostkit/hostkit.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"

namespace scene_rows {

constexpr LONG kRoot = 1300000;

// A node with the node base only, counting the update messages it gets. Its allocation is refused
// for the ids in `refused`, as for a class that cannot be made.
class StandIn : public C4D_TolumNode {
 public:
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type == MSG_UPDATE) ++updates;
    return C4D_TolumNode::Message(node, type, data);
  }
  int updates = 0;
  static inline std::set<LONG> refused;
};

template <LONG id>
NodeData* MakeStandIn() {
  return StandIn::refused.count(id) ? nullptr : new StandIn();
}

class SceneRows {
 public:
  // The plug-in's rows of `classes`, the scene root and hook, and stand-ins for `standIns`.
  template <LONG... standIns>
  static void Register(const Filename& pluginFolder, std::initializer_list<LONG> classes) {
    std::vector<LONG> more = {kRoot, ID_TOLUM_SCENE_HOOK, standIns...};
    rows.Register(pluginFolder, classes, more);
    using hostimpl::NodeKind;
    ok = hostkit::RegisterTestType(kRoot, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>, OBJECT_GENERATOR,
                                   TRUE) &&
         hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook,
                                   hostkit::AllocData<QUARN_GLOBAL::QUARN_TOLUM::TolumHook>) &&
         (hostkit::RegisterTestType(standIns, NodeKind::Object, MakeStandIn<standIns>) && ...);
    QUARN_GLOBAL::QUARN_TOLUM::InstallPluginEngineFactory();
  }
  static void Release() {
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(nullptr);
    rows.Release();
  }
  static bool AllRegistered() { return ok && rows.AllRegistered(); }

  static inline plugin_rows::PluginRows rows;
  static inline bool ok = false;
};

// The scene of the root above `op` after its document was stepped to frames 0 and 1; null outside
// a simulation.
inline QUARN_GLOBAL::QUARN_TOLUM::TolumScene* SceneOf(hostkit::DocFixture& f, BaseObject* op) {
  for (LONG frame : {0, 1}) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    f.Step();
  }
  return QUARN_GLOBAL::QUARN_TOLUM::FindSceneOfObject(op, f.doc());
}

// Presses button `id` of `node`, as from a node group's published parameter with `fromGroup`.
inline Bool Press(BaseList2D* node, LONG id, bool fromGroup = false) {
  DescriptionCommand cmd;
  cmd.id = DescID(id);
  if (fromGroup) cmd.msg.SetId(ID_TOLUM_NODE_GROUP);
  return node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
}

// The entries of the last menu shown: a candidate by its object's name, a kind to create by its
// plug-in id in the form "+id".
inline std::vector<std::string> LastMenu() {
  std::vector<std::string> out;
  const auto requests = hostkit::PopupRequests();
  if (requests.empty()) return out;
  for (const auto& e : hostimpl::PopupEntries(requests.back().menu))
    out.push_back(e.id >= LINKMENU_FIRST_ID && e.id < 1000000 ? e.text.substr(0, e.text.find('&'))
                                                              : "+" + std::to_string(e.id));
  return out;
}

// Whether `node`'s description hides parameter `id` (null when it lacks it: false).
inline bool Hidden(BaseList2D* node, LONG id) {
  Description d;
  if (!BuildNodeDescription(node, &d)) return false;
  const BaseContainer* e = d.GetParameterI(DescID(id));
  return e && e->GetBool(DESC_HIDE);
}

inline Bool Enabled(BaseList2D* node, LONG id) {
  return node->GetNodeData()->GetDEnabling(node, DescID(id), GeData(), 0, nullptr);
}

}  // namespace scene_rows
