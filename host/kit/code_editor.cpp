/*
 * Plays the user of a script editor: it builds a message container, passes it to the callback of
 * the editor request recorded last, and returns the reply. Compile and execute replies are decoded
 * into an EditorResult, while text replies come back unchanged.
 */
#include "hostkit/code_editor.h"

namespace hostkit {

std::vector<hostimpl::CodeEditorRequest> CodeEditorsOpened() { return hostimpl::CodeEditorRequests(); }

// With no editor opened the reply is an empty GeData and no callback runs.
GeData SendEditorMessage(const BaseContainer& msg) {
  const std::vector<hostimpl::CodeEditorRequest> opened = hostimpl::CodeEditorRequests();
  if (opened.empty()) return GeData();
  return opened.back().callback(opened.back().op, msg);
}

// A reply without a container leaves the EditorResult at its defaults.
static EditorResult Decode(const GeData& answer) {
  EditorResult r;
  if (const BaseContainer* bc = answer.GetContainer()) {
    r.ok = bc->GetLong(kEditorResult);
    r.message = bc->GetString(kEditorMessage);
    r.line = bc->GetLong(kEditorLine);
    r.column = bc->GetLong(kEditorColumn);
  }
  return r;
}

EditorResult EditorCompile() { return Decode(SendEditorMessage(BaseContainer(kEditorCompile))); }
EditorResult EditorExecute() { return Decode(SendEditorMessage(BaseContainer(kEditorExecute))); }
GeData EditorGetText() { return SendEditorMessage(BaseContainer(kEditorGetText)); }

GeData EditorSetText(const String& text) {
  BaseContainer msg(kEditorSetText);
  msg.SetString(kEditorSetText, text);
  return SendEditorMessage(msg);
}

}  // namespace hostkit
