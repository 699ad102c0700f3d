// Plug-in libraries: loading through dlopen and driving them through their one export, c4d_main.
//
//   PluginLoader plugins;
//   if (!plugins.LoadFolder("build/release/plugins", error)) ...   // start-up calls made
//   ... documents ...
//   plugins.EndActivity();   // message 1001
//   ... free the documents ...
//   plugins.Unload();        // action 3, dlclose
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"

namespace tolum {

class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Every <folder>/<name>/*.so in path order. FALSE with `error` when the folder is missing or a
  // library fails; the libraries loaded before stay loaded.
  bool LoadFolder(const std::filesystem::path& folder, std::string& error);
  // dlopen, c4d_main, then action 1 (host table, the library's file name), message 1 (system
  // start), action 2 (start), message 1000 (start of activity), message 1001188 (menu build).
  // FALSE with `error` when the library cannot be opened, has no c4d_main, or refuses action 1 or
  // 2; it is then ended.
  bool LoadLibrary(const std::filesystem::path& file, std::string& error);

  // Message 450000215 (the host has started) to each library, once all are loaded.
  void HostStarted();
  // Message 1001 (end of activity) to each library, once.
  void EndActivity();
  // Action 3 (end) to each library, the last loaded first, then the host lets go of the
  // plug-ins' instances and the libraries are closed; ends the activity first when needed.
  void Unload();

  std::size_t Count() const { return libs_.size(); }

 private:
  using PluginMain = LONG (*)(LONG action, void* p1, void* p2, void* p3);
  struct Library {
    std::filesystem::path file;
    void* handle = nullptr;
    PluginMain main = nullptr;
    bool activityEnded = false;
  };
  static LONG Message(const Library& lib, LONG id, void* data);
  static void End(const Library& lib);

  std::vector<Library> libs_;
  // Libraries that failed after their start-up calls began: they may have registered classes,
  // so they stay open until the host has let go of its plug-ins.
  std::vector<void*> failed_;
};

}  // namespace tolum
