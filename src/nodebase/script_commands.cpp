/*
 * Checks, edits and stores the scripts of four kinds of host object. The check button and the
 * editor's compile message share one path: the object's type picks a script host, which gets the
 * globals and the script and compiles them, and the outcome is printed or packed into an answer
 * container. Nothing is kept between calls; the script lives in the object's container, where the
 * editor reads and replaces it.
 */
#include "nodebase/script_commands.h"

#include "host/base_document.h"
#include "host/list_node.h"
#include "host/messages.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Host types of the scripted objects.
enum : LONG {
  kChannelOperatorType = 1300059,
  kGridForceType = 13000141,
  kParticleForceType = 1300060,
  kConstraintType = 1300057,
};

constexpr LONG kComp = ScriptEditorCode("comp");
constexpr LONG kExec = ScriptEditorCode("exec");
constexpr LONG kGets = ScriptEditorCode("gets");
constexpr LONG kSets = ScriptEditorCode("sets");
constexpr LONG kResult = ScriptEditorCode("resr");
constexpr LONG kText = ScriptEditorCode("ress");
constexpr LONG kLine = ScriptEditorCode("resl");
constexpr LONG kColumn = ScriptEditorCode("resp");

GeData EditorAnswer(LONG result, const String& text, LONG line, LONG column) {
  BaseContainer answer;
  answer.SetLong(kResult, result);
  answer.SetString(kText, text);
  answer.SetLong(kLine, line);
  answer.SetLong(kColumn, column);
  return GeData(answer);
}

}  // namespace

std::unique_ptr<C4D_CoffeeGui> NewScriptHostFor(const BaseList2D* op) {
  if (!op) return nullptr;
  switch (op->GetType()) {
    case kChannelOperatorType: return std::make_unique<C4D_CoffeeGui_ChannelOperator>();
    case kGridForceType: return std::make_unique<C4D_CoffeeGui_Force>();
    case kParticleForceType: return std::make_unique<C4D_CoffeeGui_PForce>();
    case kConstraintType: return std::make_unique<C4D_CoffeeGui_Constraint>();
    default: return nullptr;
  }
}

std::unique_ptr<C4D_CoffeeGui> CompileObjectScript(BaseList2D* op, bool* compiled) {
  std::unique_ptr<C4D_CoffeeGui> gui = NewScriptHostFor(op);
  // Set before the first return, so a caller that gets null back finds false here and not a stale
  // value.
  if (compiled) *compiled = false;
  if (!gui) return nullptr;
  const BaseContainer* bc = op->GetDataInstance();
  // Globals go in before the compile, so that the names a script uses are known by then. The
  // container may be null; the script is then empty.
  gui->DeclareVariables(bc, op->GetDocument());
  gui->SetScript(bc ? bc->GetString(kCoffeeParamScript) : String());
  const bool ok = gui->Compile();
  if (compiled) *compiled = ok;
  return gui;
}

Bool HandleScriptCommand(void* data, BaseList2D* op) {
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (!cmd || !op || cmd->id.GetDepth() < 1) return FALSE;
  switch (cmd->id[0].id) {
    case kCoffeeParamCheck: {
      bool ok = false;
      std::unique_ptr<C4D_CoffeeGui> gui = CompileObjectScript(op, &ok);
      if (!gui) return FALSE;
      GePrint(ok ? op->GetName() + String(": script compiles")
                 : ScriptErrorLine(op->GetName(), gui->GetErrorText(), gui->GetErrorLine(), gui->GetErrorColumn()));
      return TRUE;
    }
    case kCoffeeParamEdit: CodeEditor_Open(op, ScriptEditorCallback); return TRUE;
    default: return FALSE;
  }
}

GeData ScriptEditorCallback(BaseList2D* op, const BaseContainer& msg) {
  if (!op) return GeData();
  BaseContainer* bc = op->GetDataInstance();
  switch (msg.GetId()) {
    case kComp: {
      bool ok = false;
      std::unique_ptr<C4D_CoffeeGui> gui = CompileObjectScript(op, &ok);
      if (!gui) return GeData();
      // With no error there is no position either, hence -1 for line and column.
      if (ok) return EditorAnswer(1, String(), -1, -1);
      return EditorAnswer(0, gui->GetErrorText(), gui->GetErrorLine(), gui->GetErrorColumn());
    }
    case kExec: EventAdd(); return EditorAnswer(1, String(), -1, -1);
    case kGets: {
      const GeData* script = bc ? bc->GetDataPointer(kCoffeeParamScript) : nullptr;
      // A container with no script, or with another type under its id, gets an empty GeData rather
      // than an empty string.
      return script && script->GetType() == DA_STRING ? GeData(script->GetString()) : GeData();
    }
    case kSets:
      if (!bc) return GeData();
      // The text replaces the stored script without being compiled; the event afterwards lets the
      // host refresh.
      bc->SetString(kCoffeeParamScript, msg.GetString(kSets));
      EventAdd();
      return GeData(LONG(1));
    default: return GeData();
  }
}
