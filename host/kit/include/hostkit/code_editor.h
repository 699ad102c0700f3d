// Driving the code editor a scripted object opened: each call sends one message to the callback
// of the last editor opened, as the host's editor would.
//
//   hostkit::CodeEditorScope scope;
//   ... the plug-in opens the editor (CodeEditor_Open) ...
//   hostkit::EditorSetText("main(op) { return 1; }");
//   hostkit::EditorResult r = hostkit::EditorCompile();   // r.ok 1, r.line -1
#pragma once

#include "host/base_container.h"
#include "host/coffee.h"

namespace hostkit {

// A four-character message code, first letter in the highest byte.
constexpr LONG EditorCode(const char (&c)[5]) {
  return LONG((ULONG(UCHAR(c[0])) << 24) | (ULONG(UCHAR(c[1])) << 16) | (ULONG(UCHAR(c[2])) << 8) | ULONG(UCHAR(c[3])));
}

constexpr LONG kEditorCompile = EditorCode("comp");
constexpr LONG kEditorExecute = EditorCode("exec");
constexpr LONG kEditorGetText = EditorCode("gets");
constexpr LONG kEditorSetText = EditorCode("sets");
// Keys of the compile and execute answers.
constexpr LONG kEditorResult = EditorCode("resr");
constexpr LONG kEditorMessage = EditorCode("ress");
constexpr LONG kEditorLine = EditorCode("resl");
constexpr LONG kEditorColumn = EditorCode("resp");

// The editors opened, oldest first.
std::vector<hostimpl::CodeEditorRequest> CodeEditorsOpened();

// Sends msg (its id the code) to the last editor's callback; an empty value when none is open.
GeData SendEditorMessage(const BaseContainer& msg);

struct EditorResult {
  LONG ok = 0;  // resr
  String message;
  LONG line = 0, column = 0;
};

// `comp` and `exec`, their answers read from the container (all zero when there is none).
EditorResult EditorCompile();
EditorResult EditorExecute();
// `gets`: the object's script text.
GeData EditorGetText();
// `sets` with the text under the key `sets`.
GeData EditorSetText(const String& text);

// Starts and ends with no editor opened.
class CodeEditorScope {
 public:
  CodeEditorScope() { hostimpl::ClearCodeEditors(); }
  ~CodeEditorScope() { hostimpl::ClearCodeEditors(); }
  CodeEditorScope(const CodeEditorScope&) = delete;
  CodeEditorScope& operator=(const CodeEditorScope&) = delete;
};

}  // namespace hostkit
