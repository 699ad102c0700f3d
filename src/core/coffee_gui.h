// @brief The script host of the scripted nodes (`C4D_CoffeeGui`): the script text, one host script
// engine per evaluation thread with a table from global name to the engine's handle, and the last
// compile error. Each scripted node owns one of the subclass for its kind, which declares the
// node's fixed globals after those of the node's variable list (9003):
//
//   C4D_CoffeeGui_Force gui;
//   gui.SetScript(text);
//   gui.PrepareEngines(threads);                   // on the preparing thread, no worker running
//   gui.DeclareVariables(op->GetDataInstance(), doc);
//   gui.SetRealVariable(intensity, "intensity", -1);
//   if (!gui.Compile()) report(gui.GetErrorText(), gui.GetErrorLine(), gui.GetErrorColumn());
//   // worker t, per sample (a fixed name's slot was resolved by DeclareVariables):
//   gui.SetVectorVariable(p, gui.GetFixed().physicalPos, t);
//   Vec3D<double> r = gui.ExecuteMainVector(op, t);
//   gui.FreeEngines();
//
// Worker t touches only engine t and table t, so the per-sample calls take no lock and a result
// never depends on what another worker ran. Everything that touches every engine runs while no
// worker executes.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <vector>

#include "core/vec3d.h"
#include "host/coffee.h"
#include "host/host.h"

class BaseDocument;

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The parameters every scripted host object has.
enum : LONG {
  kCoffeeParamEdit = 9000,       // button: the code editor
  kCoffeeParamCheck = 9001,      // button: compile check
  kCoffeeParamScript = 9002,     // string: the script
  kCoffeeParamVariables = 9003,  // in/exclude: objects that become globals
};

// The parameters a variable object of list 9003 carries (the "Value" node has exactly these).
enum : LONG {
  kCoffeeVarKind = 5000,  // 0 real, 1 vector, 2 integer
  kCoffeeVarReal = 5001,
  kCoffeeVarVector = 5002,
  kCoffeeVarInt = 5003,
};

// The fixed global names, made once so that a per-sample lookup allocates nothing.
struct CoffeeNames {
  static const String kIntensity;
  static const String kCellValue;
  static const String kCellIndex;
  static const String kPhysicalPos;
  static const String kCellVelocity;
  static const String kVelocityU;
  static const String kVelocityV;
  static const String kVelocityW;
  static const String kParticlePos;
  static const String kParticleAcceleration;
  static const String kParticleIndex;
  static const String kInvert;
  static const String kSourceValue;
  static const String kMain;
};

class C4D_CoffeeGui {
 public:
  // How an entry call ended.
  enum CallStatus { kCallRan = 0, kCallNoEngine, kCallNoMain, kCallFailed };

  // One engine, one empty table, empty texts.
  C4D_CoffeeGui();
  // The names of each table declared anew in a fresh engine of its own (one when the source has
  // none), the script and the error; values are not carried over.
  C4D_CoffeeGui(const C4D_CoffeeGui& other);
  // As the copy, but the error text stays this host's own.
  C4D_CoffeeGui& operator=(const C4D_CoffeeGui& other);
  virtual ~C4D_CoffeeGui();

  // Declares the objects of list 9003 of `data` (named after them, valued by their 5000-5003) in
  // every engine; subclasses then declare their fixed names. True on success (and without data or
  // document).
  virtual bool DeclareVariables(const BaseContainer* data, BaseDocument* doc);

  // Frees everything, then `count` fresh engines with empty tables.
  void PrepareEngines(LONG count);
  void FreeEngines();
  // Declares `name` in every engine in order; true at once when an engine already holds it.
  bool AddVariable(const String& name);
  // The handle of `name` in engine `engine`; null when undeclared or out of range.
  CoffeeGlobal* FindVariable(const String& name, LONG engine) const;

  // A name looked up once for the per-sample setters: its handle in every engine, following a
  // later AddVariable of the name. Lives until the engines are replaced; a copy resolves its own.
  struct Slot {
    LONG index = -1;
  };
  // The same name gives the same slot.
  Slot ResolveVariable(const String& name);

  // Engine -1 sets every engine in order, stopping at the first that refuses. False without
  // engines or for an engine out of range. By slot the answers are those by the slot's name.
  bool SetRealVariable(double value, const String& name, LONG engine);
  bool SetVectorVariable(const Vec3D<double>& value, const String& name, LONG engine);
  bool SetIntVariable(LONG value, const String& name, LONG engine);
  bool SetBoolVariable(bool value, const String& name, LONG engine);
  bool SetRealVariable(double value, Slot slot, LONG engine);
  bool SetVectorVariable(const Vec3D<double>& value, Slot slot, LONG engine);
  bool SetIntVariable(LONG value, Slot slot, LONG engine);
  bool SetBoolVariable(bool value, Slot slot, LONG engine);

  CoffeeFunction* FindFunction(const String& name, LONG engine) const;
  // Compiles the script in every engine; at the first refusal keeps its error and answers false.
  // False without engines, the error untouched.
  bool Compile();

  // "main"(op) in engine `engine`: the result as a real (an integer reads as a real), 0.0 when
  // it cannot be had. `status`, when given, tells why.
  double ExecuteMain(BaseList2D* op, LONG engine, CallStatus* status = nullptr);
  // The same as a vector; the zero vector when the script gives no vector.
  Vec3D<double> ExecuteMainVector(BaseList2D* op, LONG engine, CallStatus* status = nullptr);

  const String& GetScript() const { return script_; }
  void SetScript(const String& script) { script_ = script; }
  const String& GetErrorText() const { return errorText_; }
  LONG GetErrorLine() const { return errorLine_; }
  LONG GetErrorColumn() const { return errorColumn_; }
  // The last error of one engine (a failed call's, after a compile the compile's).
  void GetEngineError(LONG engine, String* text, LONG* line, LONG* column) const;
  LONG GetEngineCount() const { return LONG(engines_.size()); }
  LONG GetTableCount() const { return LONG(tables_.size()); }
  // The declared names of one engine, in table order.
  std::vector<String> GetVariableNames(LONG engine) const;

 protected:
  // Declares the names in order; false at the first failure.
  bool AddVariables(std::initializer_list<const String*> names);

 private:
  using Table = std::map<String, CoffeeGlobal*>;
  // What a per-sample call of one engine needs at hand; only that engine's worker touches it.
  struct EngineCache {
    CoffeeFunction* main = nullptr;     // of the engine's current program
    std::vector<CoffeeGlobal*> slots;   // by slot index
    BaseList2D* op = nullptr;
    bool linked = false;
    GeData opData;                      // the link to op: made once, not on every call
  };
  bool SetVariable(const GeData& value, const String& name, LONG engine);
  bool SetVariable(const GeData& value, Slot slot, LONG engine);
  bool AllocEngines(LONG count);
  // Fresh engines for the names of `tables`, one per table (one when there is none), and the
  // slots of `slotNames`.
  void RebuildFrom(const std::vector<Table>& tables, const std::vector<String>& slotNames);
  void FindMains();
  // Null when "main" cannot run here; `status` says why.
  const GeData* CallMain(LONG engine, BaseList2D* op, GeData& result, CallStatus& status);

  std::vector<Table> tables_;
  std::vector<Coffee*> engines_;
  std::vector<EngineCache> caches_;
  std::vector<String> slotNames_;
  String script_;
  String errorText_;
  LONG errorLine_ = 0;
  LONG errorColumn_ = 0;
};

class C4D_CoffeeGui_ChannelOperator : public C4D_CoffeeGui {
 public:
  struct Fixed {
    Slot intensity, cellValue, cellIndex, physicalPos;
  };
  // + "intensity", "cell_value", "cell_index", "physical_pos", each resolved to its slot.
  bool DeclareVariables(const BaseContainer* data, BaseDocument* doc) override;
  const Fixed& GetFixed() const { return fixed_; }

 private:
  Fixed fixed_;
};

class C4D_CoffeeGui_Force : public C4D_CoffeeGui {
 public:
  struct Fixed {
    Slot intensity, physicalPos, cellVelocity, velocityU, velocityV, velocityW;
  };
  // + "intensity", "physical_pos", "cell_velocity", "velocity_u_index", "velocity_v_index",
  // "velocity_w_index", each resolved to its slot.
  bool DeclareVariables(const BaseContainer* data, BaseDocument* doc) override;
  const Fixed& GetFixed() const { return fixed_; }

 private:
  Fixed fixed_;
};

class C4D_CoffeeGui_PForce : public C4D_CoffeeGui {
 public:
  struct Fixed {
    Slot intensity, particlePos, particleAcceleration, particleIndex;
  };
  // + "intensity", "particle_pos", "particle_acceleration", "particle_index", each resolved to its
  // slot.
  bool DeclareVariables(const BaseContainer* data, BaseDocument* doc) override;
  const Fixed& GetFixed() const { return fixed_; }

 private:
  Fixed fixed_;
};

class C4D_CoffeeGui_Constraint : public C4D_CoffeeGui {
 public:
  // + "intensity", "invert", "physical_pos", "source_value".
  bool DeclareVariables(const BaseContainer* data, BaseDocument* doc) override;
};

// The scripts a new scripted host object starts with (parameter 9002).
String DefaultChannelOperatorScript();
String DefaultConstraintScript();
String DefaultGridForceScript();
String DefaultParticleForceScript();

// "<node>: script error, line L, column C: <text>".
String ScriptErrorLine(const String& node, const String& text, LONG line, LONG column);

// What a scripted node prints about its script: a failed compile once per distinct error (again
// after a compile that worked), and the first failed call of a run, whichever worker made it.
class ScriptReport {
 public:
  ScriptReport() = default;
  ScriptReport(const ScriptReport& other) : lastCompileError_(other.lastCompileError_) {}
  ScriptReport& operator=(const ScriptReport& other) {
    lastCompileError_ = other.lastCompileError_;
    return *this;
  }

  // After Compile: prints the error unless it is the one printed last.
  void Compiled(const String& node, const C4D_CoffeeGui& gui, bool ok);
  // After a call on worker `engine`; prints only the run's first failure. Safe on every worker.
  void Called(const String& node, const C4D_CoffeeGui& gui, LONG engine, C4D_CoffeeGui::CallStatus status);
  // A new script starts a new run.
  void NewRun() { callFailed_.store(false, std::memory_order_relaxed); }

 private:
  String lastCompileError_;
  std::atomic<bool> callFailed_{false};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
