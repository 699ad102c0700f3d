#include "host_services.h"

#include <algorithm>

#include "host/document_io.h"

namespace tolum {

namespace {

// Plug-ins read the version from the first word; nothing else of the table is read yet.
struct HostFunctionTable {
  LONG version = 13000;
};

}  // namespace

const char* KindName(hostimpl::NodeKind kind) {
  switch (kind) {
    case hostimpl::NodeKind::Object: return "object";
    case hostimpl::NodeKind::Tag: return "tag";
    case hostimpl::NodeKind::SceneHook: return "scene hook";
    case hostimpl::NodeKind::VideoPost: return "video post";
  }
  return "?";
}

void* HostTable() {
  static HostFunctionTable table;
  return &table;
}

void* MenuForBuild() { return GetMenuResource(String("M_EDITOR")); }

std::vector<LONG> RegisteredIds() {
  std::vector<LONG> ids;
  for (const hostimpl::NodeType* t : hostimpl::RegisteredNodeTypes()) ids.push_back(t->id);
  return ids;
}

// TODO(plug-in entry): the host's plug-in registry (commands, tools and message plug-ins too)
// once registration lands; until then the node types that libraries registered.
std::vector<PluginInfo> RegisteredPlugins(const std::vector<LONG>& before) {
  std::vector<PluginInfo> out;
  for (const hostimpl::NodeType* t : hostimpl::RegisteredNodeTypes()) {
    if (std::find(before.begin(), before.end(), t->id) != before.end()) continue;
    out.push_back({t->id, KindName(t->kind), t->name.Std()});
  }
  return out;
}

// The host reports why on the console as well.
bool SaveDocumentFile(BaseDocument* doc, const Filename& file, std::string& error) {
  if (SaveDocument(doc, file, 0, FORMAT_SCENE)) return true;
  error = file.GetString().Std() + ": the document could not be written";
  return false;
}

BaseDocument* LoadDocumentFile(const Filename& file, std::string& error) {
  BaseDocument* doc = LoadDocument(file, SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
  if (!doc) error = file.GetString().Std() + ": not a document that can be read";
  return doc;
}

}  // namespace tolum
