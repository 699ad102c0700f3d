// What tolum asks of the host beyond documents and nodes: the table handed to plug-ins, the
// registered plug-ins, the document format.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace tolum {

// The host table of action 1; its first 32-bit word is the host's version.
void* HostTable();
// The data of message 1001188 (menu build): the host's main menu.
void* MenuForBuild();

// "object", "tag", "scene hook", "video post".
const char* KindName(hostimpl::NodeKind kind);

struct PluginInfo {
  LONG id = 0;
  std::string kind;  // "object", "tag", "scene hook" ...
  std::string name;
  std::string icon;  // the file name of the icon the class registered with; "" without one
};

// The host's list of registered plug-ins, in registration order.
std::vector<PluginInfo> RegisteredPlugins();
// The host lets go of the plug-ins' instances; before their libraries are closed.
void ReleasePlugins();

// A document on disk. FALSE with `error` naming the file and the system's reason.
bool SaveDocumentFile(BaseDocument* doc, const Filename& file, std::string& error);

}  // namespace tolum
