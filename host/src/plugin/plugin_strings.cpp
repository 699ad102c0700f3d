/*
 * Loads a plug-in's string table from its res folder and answers texts by number. Init parses the
 * strings file and the symbol header, joins them into one map from id to text, and makes the
 * object the current resource. GeLoadString reads from whichever resource is current, and Free
 * empties the object and withdraws it from that role.
 */
#include <map>
#include <mutex>

#include "host/resource_parser.h"
#include "host/resources.h"

namespace {
std::mutex g_currentMutex;
GeResource* g_current = nullptr;
}  // namespace

struct GeResource::Impl {
  Filename folder;
  std::map<LONG, String> strings;
  bool loaded = false;
};

GeResource::GeResource() : p_(std::make_unique<Impl>()) {}

// Free also clears g_current if it points here, so no pointer to a destroyed object remains.
GeResource::~GeResource() { Free(); }

Bool GeResource::Init(const Filename& pluginFolder) {
  // The old content goes first, so an Init that fails leaves the object empty and not current.
  Free();
  Filename res = pluginFolder + Filename("res");
  std::string strPath = (res + Filename("strings_en") + Filename("c4d_strings.str")).GetString().Std();
  std::string hPath = (res + Filename("c4d_symbols.h")).GetString().Std();
  hostimpl::ResError err;
  std::string text;
  if (!hostimpl::ReadTextFile(strPath, text)) {
    err.file = strPath;
    err.message = "plug-in strings not found";
    hostimpl::AddResourceError(err);
    return FALSE;
  }
  hostimpl::ResStringTable table;
  if (!hostimpl::ParseStringTable(text, strPath, table, err)) {
    hostimpl::AddResourceError(err);
    return FALSE;
  }
  std::map<std::string, LONG> symbols;
  // A header that cannot be read is no error: a table keyed by plain numbers still loads, while a
  // symbolic key fails in the lookup below.
  if (hostimpl::ReadTextFile(hPath, text)) {
    std::vector<hostimpl::ResSymbol> syms;
    if (!hostimpl::ParseSymbolHeader(text, hPath, syms, err)) {
      hostimpl::AddResourceError(err);
      return FALSE;
    }
    for (const auto& s : syms) symbols[s.name] = s.value;
  }
  std::map<LONG, String> strings;
  for (const auto& e : table.entries) {
    LONG id;
    // A key written as a number is its own id, so 0x10 means 16; other keys are looked up in the
    // header's symbols.
    if (!hostimpl::ResInteger(e.symbol, id)) {
      auto it = symbols.find(e.symbol);
      if (it == symbols.end()) {
        err.file = strPath;
        err.line = e.line;
        err.message = "unknown symbol " + e.symbol + " (not in c4d_symbols.h)";
        hostimpl::AddResourceError(err);
        return FALSE;
      }
      id = it->second;
    }
    // Two spellings of one id, such as 16 and 0x10, pass the parser's duplicate check; here the
    // later text replaces the earlier.
    strings[id] = String(e.text);
  }
  // The object is changed only after the last step that can fail.
  p_->folder = res;
  p_->strings = std::move(strings);
  p_->loaded = true;
  std::lock_guard lock(g_currentMutex);
  g_current = this;
  return TRUE;
}

void GeResource::Free() {
  p_->strings.clear();
  p_->folder = Filename();
  p_->loaded = false;
  std::lock_guard lock(g_currentMutex);
  // Freeing a resource that is no longer current leaves the newer one in place.
  if (g_current == this) g_current = nullptr;
}

Bool GeResource::IsLoaded() const { return p_->loaded; }

String GeResource::LoadString(LONG id) const {
  // An unknown id gives an empty string, as GeLoadString does when no resource is current.
  auto it = p_->strings.find(id);
  return it == p_->strings.end() ? String() : it->second;
}

Filename GeResource::GetResourceFolder() const { return p_->folder; }

String GeLoadString(LONG id) {
  std::lock_guard lock(g_currentMutex);
  return g_current ? g_current->LoadString(id) : String();
}

namespace hostimpl {
GeResource* CurrentPluginResource() {
  std::lock_guard lock(g_currentMutex);
  return g_current;
}
}  // namespace hostimpl
