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
  // 2; it is then closed again.
  bool LoadLibrary(const std::filesystem::path& file, std::string& error);

  // Message 1001 (end of activity) to each library, once.
  void EndActivity();
  // Action 3 (end) and dlclose, the last loaded first; ends the activity first when needed.
  void Unload();

  std::size_t Count() const { return libs_.size(); }
  // Classes registered before the first library was loaded: the host's own.
  const std::vector<LONG>& HostClasses() const { return hostClasses_; }

 private:
  using PluginMain = LONG (*)(LONG action, void* p1, void* p2, void* p3);
  struct Library {
    std::filesystem::path file;
    void* handle = nullptr;
    PluginMain main = nullptr;
    bool activityEnded = false;
  };
  static LONG Message(const Library& lib, LONG id, void* data);
  static void Close(Library& lib, bool initialised);
  void TakeHostClasses();

  std::vector<Library> libs_;
  std::vector<LONG> hostClasses_;
  bool hostClassesTaken_ = false;
};

}  // namespace tolum
