// Test support: a few of the plug-in's own classes registered for one test suite, as the plug-in
// registers them, with their descriptions from the build's plug-in folder. The classes' ids (and
// any further ids the suite names) leave the host's type list for the suite's life.
//
//   static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {kMesh, kObstacle}); }
//   static void TearDownTestSuite() { rows.Release(); }
//   void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "plugin/registrations.h"

namespace plugin_rows {

class PluginRows {
 public:
  void Register(const Filename& pluginFolder, std::initializer_list<LONG> ids,
                const std::vector<LONG>& moreTypes = {}) {
    hostimpl::SetPluginPath(pluginFolder);
    hostimpl::ResetDescriptions();
    hostimpl::ReleasePlugins();
    resourcesRead_ = res_.Init(pluginFolder);
    std::vector<ptl::ClassRow> rows;
    for (auto table : {ptl::ObjectRows(), ptl::TagAndNodeRows(), ptl::ShaderAndMaterialRows()})
      for (const ptl::ClassRow& r : table)
        for (LONG id : ids)
          if (r.id == id) rows.push_back(r);
    wanted_ = LONG(ids.size());
    found_ = LONG(rows.size());
    std::vector<LONG> taken(ids);
    taken.insert(taken.end(), moreTypes.begin(), moreTypes.end());
    types_ = std::make_unique<hostkit::NodeTypeScope>(taken);
    registered_ = ptl::RegisterClassRows(rows);
  }
  void Release() {
    hostimpl::ReleasePlugins();
    types_.reset();
    hostimpl::ResetDescriptions();
    res_.Free();
  }
  // The resources were read and every asked class was found and registered.
  bool AllRegistered() const { return resourcesRead_ && found_ == wanted_ && registered_ == wanted_; }

 private:
  GeResource res_;
  std::unique_ptr<hostkit::NodeTypeScope> types_;
  Bool resourcesRead_ = FALSE;
  LONG wanted_ = 0;
  LONG found_ = 0;
  LONG registered_ = 0;
};

}  // namespace plugin_rows
