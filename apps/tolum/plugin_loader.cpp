/*
 * Opens plug-in libraries and drives each through its single entry point with numbered actions; a
 * message is action 6 with its number in the first pointer. A library joins libs_ once the whole
 * start-up sequence has run, while one that fails after its first call goes to failed_ and stays
 * open. The host's plug-in path is shared state, so it is pointed at a library's folder before
 * each call into it. Unload ends the libraries before the host releases its instances, and closes
 * them last.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "host_services.h"

namespace tolum {

namespace fs = std::filesystem;

namespace {

enum : LONG {
  kActionInit = 1,
  kActionStart = 2,
  kActionEnd = 3,
  kActionMessage = 6,
};

enum : LONG {
  kMsgSystemStart = 1,
  kMsgStartActivity = 1000,
  kMsgEndActivity = 1001,
  kMsgBuildMenu = 1001188,
  kMsgHostStarted = 450000215,
};

void Warn(const fs::path& file, const std::string& what) {
  std::fprintf(stderr, "tolum: warning: %s: %s\n", file.string().c_str(), what.c_str());
}

}  // namespace

PluginLoader::~PluginLoader() { Unload(); }

LONG PluginLoader::Message(const Library& lib, LONG id, void* data) {
  // The library serves from its own folder while it is called.
  hostimpl::SetPluginPath(Filename(lib.file.parent_path()));
  // The id travels as the pointer's value, not as an address: message 1001 arrives as a pointer
  // equal to 1001. The step through intptr_t gives it pointer width first.
  return lib.main(kActionMessage, reinterpret_cast<void*>(static_cast<std::intptr_t>(id)), data, nullptr);
}

void PluginLoader::End(const Library& lib) {
  hostimpl::SetPluginPath(Filename(lib.file.parent_path()));
  lib.main(kActionEnd, nullptr, nullptr, nullptr);
}

bool PluginLoader::LoadFolder(const fs::path& folder, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    error = "plug-in folder " + folder.string() + " does not exist";
    return false;
  }
  std::vector<fs::path> files;
  for (const auto& sub : fs::directory_iterator(folder, ec)) {
    if (!sub.is_directory(ec)) continue;
    for (const auto& f : fs::directory_iterator(sub.path(), ec))
      if (f.is_regular_file(ec) && f.path().extension() == ".so") files.push_back(f.path());
  }
  if (ec) {
    error = "plug-in folder " + folder.string() + " cannot be read: " + ec.message();
    return false;
  }
  // An installer goes first: the libraries it replaced are the ones loaded after it.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const bool ia = a.filename() == "installer.so", ib = b.filename() == "installer.so";
    // An installer beats any other name, so b/installer.so precedes a/x.so; two installers, or two
    // ordinary libraries, fall back to path order.
    return ia != ib ? ia : a < b;
  });
  // An empty folder is only a warning: the loop below does nothing and the load succeeds.
  if (files.empty()) Warn(folder, "no plug-in libraries (*/*.so) in this folder");
  for (const auto& f : files)
    if (!LoadLibrary(f, error)) return false;
  return true;
}

bool PluginLoader::LoadLibrary(const fs::path& file, std::string& error) {
  Library lib;
  std::error_code ec;
  // An absolute path contains a slash, which keeps dlopen from searching the system's library
  // directories for a bare name.
  lib.file = fs::absolute(file, ec);
  if (ec) lib.file = file;
  if (!fs::is_regular_file(lib.file, ec)) {
    error = "plug-in library " + file.string() + " does not exist";
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps one library's c4d_main from being used to resolve another's symbols.
  lib.handle = dlopen(lib.file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char* why = dlerror();
    error = "plug-in library " + file.string() + " cannot be loaded: " + (why ? why : "unknown reason");
    return false;
  }
  lib.main = reinterpret_cast<PluginMain>(dlsym(lib.handle, "c4d_main"));
  if (!lib.main) {
    error = "plug-in library " + file.string() + " has no c4d_main";
    dlclose(lib.handle);
    return false;
  }

  hostimpl::SetPluginPath(Filename(lib.file.parent_path()));
  Filename name(lib.file);
  const LONG init = lib.main(kActionInit, HostTable(), nullptr, &name);
  if (init != 1) {
    error = "plug-in library " + file.string() + " refused to initialise (answer " + std::to_string(init) + ")";
    // A refused initialisation still counts: end it so that the library's count comes back to 0.
    End(lib);
    failed_.push_back(lib.handle);
    return false;
  }
  if (Message(lib, kMsgSystemStart, nullptr) != 1) Warn(lib.file, "system start (message 1) was not handled");
  hostimpl::SetPluginPath(Filename(lib.file.parent_path()));
  if (lib.main(kActionStart, nullptr, nullptr, nullptr) != 1) {
    error = "plug-in library " + file.string() + " failed to start";
    End(lib);
    failed_.push_back(lib.handle);
    return false;
  }
  Message(lib, kMsgStartActivity, nullptr);
  Message(lib, kMsgBuildMenu, MenuForBuild());
  // Added last, so EndActivity and Unload see only libraries that were sent the start of activity.
  libs_.push_back(lib);
  return true;
}

void PluginLoader::HostStarted() {
  for (Library& lib : libs_) Message(lib, kMsgHostStarted, nullptr);
}

void PluginLoader::EndActivity() {
  for (Library& lib : libs_) {
    // The flag is kept per library, so one loaded after an earlier EndActivity still gets its
    // message.
    if (lib.activityEnded) continue;
    Message(lib, kMsgEndActivity, nullptr);
    lib.activityEnded = true;
  }
}

void PluginLoader::Unload() {
  EndActivity();
  for (auto it = libs_.rbegin(); it != libs_.rend(); ++it) End(*it);
  if (libs_.empty() && failed_.empty()) return;
  // Must come before dlclose: the instances' code lives in the libraries. Failed libraries had
  // their end action in LoadLibrary and are only closed here.
  ReleasePlugins();
  for (auto it = libs_.rbegin(); it != libs_.rend(); ++it) dlclose(it->handle);
  for (void* handle : failed_) dlclose(handle);
  libs_.clear();
  failed_.clear();
}

}  // namespace tolum
