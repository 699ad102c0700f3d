// The system clipboard, kept by the host: text only.
#pragma once

#include "host/string_types.h"
#include "host/types.h"

// The clipboard's text; FALSE (text untouched) when it holds none.
Bool GetStringFromClipboard(String* text);
// Puts text on the clipboard; an empty text is text too.
Bool CopyStringToClipboard(const String& text);

namespace hostimpl {
// Empties the clipboard.
void ClearClipboard();
}  // namespace hostimpl
