// The host script service: a small sandboxed interpreter, one engine per handle. Engines share
// nothing mutable, so each worker thread may run its own engine without a lock.
//
//   Coffee* engine = Coffee::Alloc();
//   CoffeeGlobal* k = engine->AddGlobalSymbol("intensity");
//   engine->CompileCode("main(op) { return intensity * 2; }");
//   engine->SetGlobalValue(k, GeData(0.5));
//   GeData result;
//   engine->ExecuteFunction(engine->FindFunction("main"), &result, GeData(op));   // 1.0
//   Coffee::Free(engine);
#pragma once

#include <vector>

#include "host/ge_data.h"
#include "host/string_types.h"

class BaseContainer;
class BaseList2D;

// Opaque handles: a global lives as long as its engine, a function as long as the program it
// was found in (the next CompileCode ends it).
struct CoffeeGlobal;
struct CoffeeFunction;

// Bounds every call and compilation keeps (the sandbox's limits).
constexpr LONG COFFEE_MAX_INSTRUCTIONS = 100000;  // executed instructions per call
constexpr LONG COFFEE_MAX_CALL_DEPTH = 64;        // nested script calls
constexpr LONG COFFEE_MAX_NESTING = 256;          // syntactic nesting at compile time

class Coffee {
 public:
  static Coffee* Alloc();
  static void Free(Coffee*& engine);

  // Compiles text as the engine's program, replacing the last one. Declared globals and their
  // values survive. False on an error, which GetLastError then describes.
  Bool CompileCode(const String& text);
  // The last compile error, or the last failed call's: message, 1-based line and byte column.
  void GetLastError(String* text, LONG* line, LONG* column) const;

  // Declares a global (the same handle again for a declared name); nullptr when it can't be.
  CoffeeGlobal* AddGlobalSymbol(const String& name);
  // 1 when the global now holds value (DA_REAL, DA_LONG or DA_VECTOR), else 0 (a null handle too).
  LONG SetGlobalValue(CoffeeGlobal* global, const GeData& value);

  // nullptr unless the compiled program defines the function.
  CoffeeFunction* FindFunction(const String& name) const;
  // Calls fn with one argument. Non-zero when the call ran to its end; result then holds what the
  // script returned (DA_REAL, DA_LONG, DA_VECTOR, the argument's link, or DA_NIL for `return;`).
  LONG ExecuteFunction(CoffeeFunction* fn, GeData* result, const GeData& argument);

  Coffee(const Coffee&) = delete;
  Coffee& operator=(const Coffee&) = delete;

 private:
  Coffee();
  ~Coffee();
  struct Impl;
  Impl* impl_;
};

// The code editor's messages to the plug-in: the id is a four-letter code, first letter in the
// highest byte ('comp', 'exec', 'gets', 'sets'); the answer is a container or a plain value.
using CoffeeEditorCallback = GeData (*)(BaseList2D* op, const BaseContainer& msg);

// Opens the code editor on op's script. Headless: the editor is recorded and a test drives the
// callback (hostkit).
Bool CodeEditor_Open(BaseList2D* op, CoffeeEditorCallback callback);

namespace hostimpl {

// One opening of the code editor, in order.
struct CodeEditorRequest {
  BaseList2D* op;
  CoffeeEditorCallback callback;
};

std::vector<CodeEditorRequest> CodeEditorRequests();
void ClearCodeEditors();

}  // namespace hostimpl
