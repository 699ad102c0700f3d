/*
 * Keeps one optional string behind a mutex, so a clipboard that was never set or was cleared stays
 * distinct from one holding empty text.
 */
#include "host/clipboard.h"

#include <mutex>
#include <optional>
#include <string>

namespace {
std::mutex g_mutex;
std::optional<std::string>& Text() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

Bool GetStringFromClipboard(String* text) {
  std::lock_guard lock(g_mutex);
  if (!Text()) return FALSE;
  // A null target still learns whether text is present.
  if (text) *text = String(*Text());
  return TRUE;
}

Bool CopyStringToClipboard(const String& text) {
  std::lock_guard lock(g_mutex);
  Text() = text.Std();
  return TRUE;
}

namespace hostimpl {
void ClearClipboard() {
  std::lock_guard lock(g_mutex);
  Text().reset();
}
}  // namespace hostimpl
