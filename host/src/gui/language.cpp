/*
 * Keeps one process-wide list of languages with the index of the current one, and answers queries
 * about it by index. The functions share that state under one mutex; it starts with two entries
 * and can be replaced, switched by code or reset.
 */
#include "host/language.h"

#include <mutex>

namespace {

struct Languages {
  std::vector<hostimpl::HostLanguage> list{{"US", "English"}, {"DE", "Deutsch"}};
  LONG current = 0;
};

std::mutex g_mutex;
Languages& State() {
  static Languages s;
  return s;
}

}  // namespace

Bool GeGetLanguage(LONG index, String* code, String* name, Bool* current) {
  std::lock_guard lock(g_mutex);
  const Languages& s = State();
  // With the two starting entries, indexes 0 and 1 answer and 2 gives FALSE.
  if (index < 0 || index >= LONG(s.list.size())) return FALSE;
  if (code) *code = String(s.list[std::size_t(index)].code);
  if (name) *name = String(s.list[std::size_t(index)].name);
  if (current) *current = index == s.current;
  return TRUE;
}

namespace hostimpl {

void SetLanguages(const std::vector<HostLanguage>& languages, LONG current) {
  std::lock_guard lock(g_mutex);
  State().list = languages;
  State().current = current;
}

bool SetCurrentLanguage(const std::string& code) {
  std::lock_guard lock(g_mutex);
  Languages& s = State();
  for (std::size_t i = 0; i < s.list.size(); ++i)
    if (s.list[i].code == code) {
      s.current = LONG(i);
      return true;
    }
  // An unknown code leaves the current language as it was.
  return false;
}

void ResetLanguages() {
  std::lock_guard lock(g_mutex);
  State() = Languages();
}

}  // namespace hostimpl
