#include <fstream>
#include <map>
#include <mutex>

#include "host/resources.h"

namespace {
std::mutex g_mutex;
std::map<LONG, hostimpl::IconEntry> g_icons;

// Decoding is left to the bitmap layer when an icon is drawn; here a readable, non-empty file counts.
bool Readable(const Filename& file) {
  std::ifstream in(file.Path(), std::ios::binary);
  return in && in.peek() != std::ifstream::traits_type::eof();
}
}  // namespace

Bool RegisterIcon(LONG id, const Filename& file, LONG x, LONG y, LONG w, LONG h, LONG flags) {
  hostimpl::IconEntry e;
  e.id = id;
  e.file = file;
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  e.flags = flags;
  e.loaded = file.Content() && Readable(file);
  std::lock_guard lock(g_mutex);
  g_icons[id] = e;
  return e.loaded;
}

namespace hostimpl {

Bool FindIcon(LONG id, IconEntry* out) {
  std::lock_guard lock(g_mutex);
  auto it = g_icons.find(id);
  if (it == g_icons.end()) return FALSE;
  if (out) *out = it->second;
  return TRUE;
}

void ResetIcons() {
  std::lock_guard lock(g_mutex);
  g_icons.clear();
}

}  // namespace hostimpl
