// The host's interface languages. Without a screen the list is the host's own (English, current;
// German) until a test or program sets another.
//
//   String code;
//   Bool current = FALSE;
//   for (LONG i = 0; GeGetLanguage(i, &code, nullptr, &current); ++i)
//     if (current) break;   // code: "US"
#pragma once

#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

// The language at `index` of the list: its code ("US", "DE" ...), name, and whether the host shows
// it now. FALSE past the end; any pointer may be null.
Bool GeGetLanguage(LONG index, String* code, String* name, Bool* current);

namespace hostimpl {

struct HostLanguage {
  std::string code, name;
};
// Replaces the list; `current` is an index into it (none when outside).
void SetLanguages(const std::vector<HostLanguage>& languages, LONG current);
// Makes the language of that code current; FALSE (nothing changed) when the list has none.
bool SetCurrentLanguage(const std::string& code);
// Back to the host's own list: "US" English (current), "DE" Deutsch.
void ResetLanguages();

}  // namespace hostimpl
