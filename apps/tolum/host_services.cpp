/*
 * Passes tolum's requests on to the host and turns the answers into plain strings and structs. The
 * plug-in list is built anew on each call from the host's linked chain, and its entries own their
 * text, so they hold no pointers to plug-ins. The one state kept here is the table handed to
 * plug-ins.
 */
#include "host_services.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "host/bitmap_source.h"
#include "host/document_io.h"
#include "host/plugin_registration.h"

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
    case hostimpl::NodeKind::Material: return "material";
    case hostimpl::NodeKind::Shader: return "shader";
    case hostimpl::NodeKind::GraphNode: return "xpresso operator";
  }
  // Reached only by a value outside the cases above; without a default label, compilers can warn
  // about an unhandled enumerator.
  return "?";
}

void* HostTable() {
  // Static, so the returned address stays valid after the call and is the same each time.
  static HostFunctionTable table;
  return &table;
}

void* MenuForBuild() { return GetMenuResource(String("M_EDITOR")); }

namespace {

const char* PluginKindName(LONG type) {
  switch (type) {
    case PLUGINTYPE_SHADER: return "shader";
    case PLUGINTYPE_MATERIAL: return "material";
    case PLUGINTYPE_MESSAGE: return "message";
    case PLUGINTYPE_COMMAND: return "command";
    case PLUGINTYPE_OBJECT: return "object";
    case PLUGINTYPE_TAG: return "tag";
    case PLUGINTYPE_TOOL: return "tool";
    case PLUGINTYPE_VIDEOPOST: return "video post";
    case PLUGINTYPE_SCENEHOOK: return "scene hook";
    case PLUGINTYPE_FALLOFF: return "falloff";
    case PLUGINTYPE_GV_OPERATOR: return "xpresso operator";
    case PLUGINTYPE_CUSTOMGUI: return "custom gui";
  }
  return "?";
}

}  // namespace

std::vector<PluginInfo> RegisteredPlugins() {
  std::vector<PluginInfo> out;
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext())
    out.push_back({p->GetID(), PluginKindName(p->GetPluginType()), p->GetName().Std(),
                   p->GetIcon() ? std::filesystem::path(hostimpl::BitmapSourceFile(*p->GetIcon())).filename().string() : ""});
  return out;
}

// The qualifier matters: an unqualified call would find this function itself and recurse without
// end.
void ReleasePlugins() { hostimpl::ReleasePlugins(); }

// The host reports why on the console as well.
bool SaveDocumentFile(BaseDocument* doc, const Filename& file, std::string& error) {
  if (SaveDocument(doc, file, 0, FORMAT_SCENE)) return true;
  // The host's own line says only that it failed; the system says why.
  std::string reason = "the document could not be written";
  // Append mode leaves an existing file's contents alone, where "wb" would empty it. If this open
  // succeeds, the general reason stands without a system one.
  if (std::FILE* probe = std::fopen(file.Path().c_str(), "ab"))
    std::fclose(probe);
  else
    reason += ": " + hostimpl::SystemReason();
  error = file.GetString().Std() + ": " + reason;
  return false;
}

}  // namespace tolum
