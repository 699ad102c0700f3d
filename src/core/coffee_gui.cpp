/*
 * Runs one user script on one or more Coffee engines and passes values to it through global
 * variables. The vectors engines_, tables_ and caches_ run in parallel by engine index, while
 * slotNames_ is shared, so a Slot means the same name in each engine. PrepareEngines discards
 * variables, slots and programs, so declaring and compiling come after it; callers then set
 * variables and run main. The derived classes add the fixed variables of their kind of script, the
 * default scripts show users those names, and ScriptReport keeps repeated errors from flooding the
 * console.
 */
#include "core/coffee_gui.h"

#include "host/base_document.h"
#include "host/in_exclude_data.h"
#include "host/list_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Scripts spell these names literally, as the default scripts below do. Changing a string breaks
// existing scripts that use it, even though the C++ code still compiles.
const String CoffeeNames::kIntensity("intensity");
const String CoffeeNames::kCellValue("cell_value");
const String CoffeeNames::kCellIndex("cell_index");
const String CoffeeNames::kPhysicalPos("physical_pos");
const String CoffeeNames::kCellVelocity("cell_velocity");
const String CoffeeNames::kVelocityU("velocity_u_index");
const String CoffeeNames::kVelocityV("velocity_v_index");
const String CoffeeNames::kVelocityW("velocity_w_index");
const String CoffeeNames::kParticlePos("particle_pos");
const String CoffeeNames::kParticleAcceleration("particle_acceleration");
const String CoffeeNames::kParticleIndex("particle_index");
const String CoffeeNames::kInvert("invert");
const String CoffeeNames::kSourceValue("source_value");
// Unlike the names above, this one is looked up as a function, by FindMains.
const String CoffeeNames::kMain("main");

// Starts with one engine because AddVariable and Compile fail when there is none.
C4D_CoffeeGui::C4D_CoffeeGui() { AllocEngines(1); }

// Copies the script text and the last error, then builds new engines with the same variables.
// Neither variable values nor compiled programs are carried over, so the copy has to be compiled
// before its main can run.
C4D_CoffeeGui::C4D_CoffeeGui(const C4D_CoffeeGui& other)
    : script_(other.script_),
      errorText_(other.errorText_),
      errorLine_(other.errorLine_),
      errorColumn_(other.errorColumn_) {
  RebuildFrom(other.tables_, other.slotNames_);
}

C4D_CoffeeGui& C4D_CoffeeGui::operator=(const C4D_CoffeeGui& other) {
  // Rebuilding would throw away this object's engines together with their compiled programs, so
  // self-assignment must leave early.
  if (this == &other) return *this;
  script_ = other.script_;
  errorLine_ = other.errorLine_;
  errorColumn_ = other.errorColumn_;
  const std::vector<Table> tables = other.tables_;
  const std::vector<String> slotNames = other.slotNames_;
  RebuildFrom(tables, slotNames);
  return *this;
}

C4D_CoffeeGui::~C4D_CoffeeGui() { FreeEngines(); }

// The arguments must not be this object's own members, because FreeEngines clears those before
// they are read. A name that a new engine refuses is left out of its table.
void C4D_CoffeeGui::RebuildFrom(const std::vector<Table>& tables, const std::vector<String>& slotNames) {
  // A handle belongs to the engine that made it, so the copy's tables hold its own engines'
  // handles for the same names, never the source's.
  FreeEngines();
  // A source without tables still yields one engine, and one with three tables yields three. If
  // allocation fails, the engines made so far remain, without variables.
  if (!AllocEngines(tables.empty() ? 1 : LONG(tables.size()))) return;
  for (std::size_t i = 0; i < tables.size() && i < engines_.size(); ++i)
    for (const auto& entry : tables[i])
      if (CoffeeGlobal* g = engines_[i]->AddGlobalSymbol(entry.first)) tables_[i].emplace(entry.first, g);
  // In the same order, so that the source's slots name the same variables here.
  for (const String& name : slotNames) ResolveVariable(name);
}

// Appends engines, growing the three parallel vectors by one entry each. A failed allocation
// returns before anything is pushed, so their lengths stay equal.
bool C4D_CoffeeGui::AllocEngines(LONG count) {
  for (LONG i = 0; i < count; ++i) {
    Coffee* engine = Coffee::Alloc();
    if (!engine) return false;
    engines_.push_back(engine);
    tables_.emplace_back();
    // The new cache gets one empty entry for each name already resolved, so existing slot indices
    // are valid for this engine too.
    caches_.emplace_back().slots.assign(slotNames_.size(), nullptr);
  }
  return true;
}

// Slots handed out earlier lose their meaning here, since the name list is emptied as well.
// Variables must be declared and slots resolved again before use.
void C4D_CoffeeGui::PrepareEngines(LONG count) {
  FreeEngines();
  AllocEngines(count);
}

// Drops the tables and caches first, because they hold pointers to symbols and functions that
// belong to the engines freed below.
void C4D_CoffeeGui::FreeEngines() {
  tables_.clear();
  caches_.clear();
  slotNames_.clear();
  for (Coffee*& engine : engines_) Coffee::Free(engine);
  engines_.clear();
}

// Declares one variable per object in the user's list, named after the object, and gives it a
// start value in every engine. Having no data, document or list entries is a success with nothing
// to do. Objects that cannot be found in the document are skipped, while a failed declaration or
// assignment ends the call.
bool C4D_CoffeeGui::DeclareVariables(const BaseContainer* data, BaseDocument* doc) {
  if (!data || !doc) return true;
  const auto* list =
      static_cast<const InExcludeData*>(data->GetCustomDataType(kCoffeeParamVariables, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (!list || list->GetObjectCount() == 0) return true;
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    BaseList2D* op = list->ObjectFromIndex(doc, i);
    if (!op) continue;
    // The name is only a key: a name the script cannot spell is declared and never reached.
    const String name = op->GetName();
    if (!AddVariable(name)) return false;
    const BaseContainer* bc = op->GetDataInstance();
    if (!bc) continue;
    bool ok = true;
    // A missing kind reads as 0, a real number. With an unknown kind the variable stays declared
    // but gets no value here.
    switch (bc->GetLong(kCoffeeVarKind, 0)) {
      case 0: ok = SetRealVariable(bc->GetReal(kCoffeeVarReal, 0.0), name, -1); break;
      case 1: {
        const Vector v = bc->GetVector(kCoffeeVarVector, Vector());
        ok = SetVectorVariable(Vec3D<double>{v.x, v.y, v.z}, name, -1);
        break;
      }
      case 2: ok = SetIntVariable(bc->GetLong(kCoffeeVarInt, 0), name, -1); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

bool C4D_CoffeeGui::AddVariable(const String& name) {
  if (engines_.empty()) return false;
  for (std::size_t i = 0; i < engines_.size() && i < tables_.size(); ++i) {
    Table& table = tables_[i];
    // A repeated name counts as success and keeps its symbol. Two listed objects with the same
    // name therefore share one variable, and the later object's value wins.
    if (table.count(name)) return true;
    CoffeeGlobal* g = engines_[i]->AddGlobalSymbol(name);
    if (!g) return false;
    if (!table.emplace(name, g).second) return false;
    // A slot resolved before its name was declared follows it now.
    for (std::size_t k = 0; k < slotNames_.size(); ++k)
      if (slotNames_[k] == name) caches_[i].slots[k] = g;
  }
  return true;
}

// Turns a name into an index that stays the same until FreeEngines. A known name gets its old
// index back; a new one is appended, so after four names the fifth gets index 4. The name need not
// be declared yet: its entries are then null until AddVariable fills them.
C4D_CoffeeGui::Slot C4D_CoffeeGui::ResolveVariable(const String& name) {
  for (std::size_t k = 0; k < slotNames_.size(); ++k)
    if (slotNames_[k] == name) return Slot{LONG(k)};
  slotNames_.push_back(name);
  for (std::size_t i = 0; i < caches_.size(); ++i) caches_[i].slots.push_back(FindVariable(name, LONG(i)));
  return Slot{LONG(slotNames_.size() - 1)};
}

// Stops at the first failure; names declared before it stay declared.
bool C4D_CoffeeGui::AddVariables(std::initializer_list<const String*> names) {
  for (const String* name : names)
    if (!AddVariable(*name)) return false;
  return true;
}

CoffeeGlobal* C4D_CoffeeGui::FindVariable(const String& name, LONG engine) const {
  if (engines_.empty() || tables_.empty() || engine < 0 || engine >= LONG(tables_.size())) return nullptr;
  const Table& table = tables_[std::size_t(engine)];
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// An engine of 0 or more addresses that engine alone, -1 addresses them all, and other negative
// numbers are refused. With -1 the first failure ends the loop, so earlier engines already hold
// the new value when false is returned.
bool C4D_CoffeeGui::SetVariable(const GeData& value, const String& name, LONG engine) {
  const LONG count = LONG(engines_.size());
  if (count == 0) return false;
  if (engine >= 0) {
    if (engine >= count) return false;
    return engines_[std::size_t(engine)]->SetGlobalValue(FindVariable(name, engine), value) == 1;
  }
  if (engine != -1) return false;
  for (LONG i = 0; i < count; ++i)
    if (engines_[std::size_t(i)]->SetGlobalValue(FindVariable(name, i), value) != 1) return false;
  return true;
}

// Follows the same engine rules as the overload by name, but reads the symbol from the cache by
// index. This spares a table search per call, which matters when values change for each cell or
// particle.
bool C4D_CoffeeGui::SetVariable(const GeData& value, Slot slot, LONG engine) {
  const LONG count = LONG(engines_.size());
  if (count == 0) return false;
  // An unknown slot answers as an undeclared name.
  const bool known = slot.index >= 0 && slot.index < LONG(slotNames_.size());
  // A negative index wraps to a huge number here, which does no harm because k is used only when
  // known is true.
  const std::size_t k = std::size_t(slot.index);
  if (engine >= 0) {
    if (engine >= count) return false;
    const std::size_t e = std::size_t(engine);
    return engines_[e]->SetGlobalValue(known ? caches_[e].slots[k] : nullptr, value) == 1;
  }
  if (engine != -1) return false;
  for (std::size_t e = 0; e < std::size_t(count); ++e)
    if (engines_[e]->SetGlobalValue(known ? caches_[e].slots[k] : nullptr, value) != 1) return false;
  return true;
}

bool C4D_CoffeeGui::SetRealVariable(double value, Slot slot, LONG engine) {
  return SetVariable(GeData(Real(value)), slot, engine);
}

bool C4D_CoffeeGui::SetVectorVariable(const Vec3D<double>& value, Slot slot, LONG engine) {
  return SetVariable(GeData(Vector(value.x, value.y, value.z)), slot, engine);
}

bool C4D_CoffeeGui::SetIntVariable(LONG value, Slot slot, LONG engine) { return SetVariable(GeData(value), slot, engine); }

// The value travels as the integer 1 or 0, so scripts see a number.
bool C4D_CoffeeGui::SetBoolVariable(bool value, Slot slot, LONG engine) {
  return SetVariable(GeData(LONG(value ? 1 : 0)), slot, engine);
}

bool C4D_CoffeeGui::SetRealVariable(double value, const String& name, LONG engine) {
  return SetVariable(GeData(Real(value)), name, engine);
}

bool C4D_CoffeeGui::SetVectorVariable(const Vec3D<double>& value, const String& name, LONG engine) {
  return SetVariable(GeData(Vector(value.x, value.y, value.z)), name, engine);
}

bool C4D_CoffeeGui::SetIntVariable(LONG value, const String& name, LONG engine) {
  return SetVariable(GeData(value), name, engine);
}

bool C4D_CoffeeGui::SetBoolVariable(bool value, const String& name, LONG engine) {
  return SetVariable(GeData(LONG(value ? 1 : 0)), name, engine);
}

// Asks the engine directly instead of using the cached main, so it works for any function name. An
// index out of range gives null.
CoffeeFunction* C4D_CoffeeGui::FindFunction(const String& name, LONG engine) const {
  if (engine < 0 || engine >= LONG(engines_.size())) return nullptr;
  return engines_[std::size_t(engine)]->FindFunction(name);
}

// Compiles the same text in each engine and stops at the first refusal, keeping that engine's
// error. The error members are written only on failure, so after a success they may still describe
// an older one; go by the return value.
bool C4D_CoffeeGui::Compile() {
  if (engines_.empty()) return false;
  bool ok = true;
  for (Coffee* engine : engines_) {
    if (engine->CompileCode(script_)) continue;
    engine->GetLastError(&errorText_, &errorLine_, &errorColumn_);
    ok = false;
    break;
  }
  // Engines after a refusal keep their last program, and its "main".
  FindMains();
  return ok;
}

// Must run after each compilation, because CallMain uses the cached pointer without looking the
// function up again.
void C4D_CoffeeGui::FindMains() {
  for (std::size_t i = 0; i < engines_.size() && i < caches_.size(); ++i)
    caches_[i].main = engines_[i]->FindFunction(CoffeeNames::kMain);
}

// The caller must have checked the engine index, as both Execute methods do. Only this engine's
// entries are touched. A non-null return points to the caller's own result object, so it lives
// exactly as long as that does.
const GeData* C4D_CoffeeGui::CallMain(LONG engine, BaseList2D* op, GeData& result, CallStatus& status) {
  EngineCache& cache = caches_[std::size_t(engine)];
  if (!cache.main) {
    status = kCallNoMain;
    return nullptr;
  }
  // The wrapped object is kept between calls, as main is often run many times for the same op. The
  // linked flag marks that opData has been built at all; comparing pointers alone could miss a
  // first call with a null op.
  if (!cache.linked || cache.op != op) {
    cache.opData = GeData(op);
    cache.op = op;
    cache.linked = true;
  }
  if (!engines_[std::size_t(engine)]->ExecuteFunction(cache.main, &result, cache.opData)) {
    status = kCallFailed;
    return nullptr;
  }
  status = kCallRan;
  return &result;
}

// Returns 0.0 for an engine out of range, a missing main, a failed call and a result that is not a
// number. Only status tells these apart from a real zero, and a script that returns a vector still
// reports kCallRan.
double C4D_CoffeeGui::ExecuteMain(BaseList2D* op, LONG engine, CallStatus* status) {
  CallStatus s = kCallNoEngine;
  double out = 0.0;
  if (engine >= 0 && engine < LONG(engines_.size())) {
    GeData result;
    if (const GeData* r = CallMain(engine, op, result, s)) {
      const LONG type = r->GetType();
      if (type == DA_REAL || type == DA_LONG) out = r->GetReal();
    }
  }
  if (status) *status = s;
  return out;
}

// Accepts nothing but a vector result: a script that returns the number 2 gives a default vector
// here, with status kCallRan.
Vec3D<double> C4D_CoffeeGui::ExecuteMainVector(BaseList2D* op, LONG engine, CallStatus* status) {
  CallStatus s = kCallNoEngine;
  Vec3D<double> out;
  if (engine >= 0 && engine < LONG(engines_.size())) {
    GeData result;
    if (const GeData* r = CallMain(engine, op, result, s); r && r->GetType() == DA_VECTOR) {
      const Vector v = r->GetVector();
      out = Vec3D<double>{v.x, v.y, v.z};
    }
  }
  if (status) *status = s;
  return out;
}

// Leaves the outputs untouched when the index is out of range, so callers should initialise them
// first.
void C4D_CoffeeGui::GetEngineError(LONG engine, String* text, LONG* line, LONG* column) const {
  if (engine < 0 || engine >= LONG(engines_.size())) return;
  engines_[std::size_t(engine)]->GetLastError(text, line, column);
}

std::vector<String> C4D_CoffeeGui::GetVariableNames(LONG engine) const {
  std::vector<String> out;
  if (engine < 0 || engine >= LONG(tables_.size())) return out;
  for (const auto& entry : tables_[std::size_t(engine)]) out.push_back(entry.first);
  return out;
}

// The user's variables come first. If one of them is called "cell_value", the fixed name finds it
// already declared and both use the same symbol. When the user's list fails, the fixed names are
// not declared at all.
bool C4D_CoffeeGui_ChannelOperator::DeclareVariables(const BaseContainer* data, BaseDocument* doc) {
  const bool ok = C4D_CoffeeGui::DeclareVariables(data, doc) &&
                  AddVariables({&CoffeeNames::kIntensity, &CoffeeNames::kCellValue, &CoffeeNames::kCellIndex,
                                &CoffeeNames::kPhysicalPos});
  // Resolved even when declaring failed: a slot then answers as its undeclared name.
  fixed_ = {ResolveVariable(CoffeeNames::kIntensity), ResolveVariable(CoffeeNames::kCellValue),
            ResolveVariable(CoffeeNames::kCellIndex), ResolveVariable(CoffeeNames::kPhysicalPos)};
  return ok;
}

bool C4D_CoffeeGui_Force::DeclareVariables(const BaseContainer* data, BaseDocument* doc) {
  const bool ok = C4D_CoffeeGui::DeclareVariables(data, doc) &&
                  AddVariables({&CoffeeNames::kIntensity, &CoffeeNames::kPhysicalPos, &CoffeeNames::kCellVelocity,
                                &CoffeeNames::kVelocityU, &CoffeeNames::kVelocityV, &CoffeeNames::kVelocityW});
  // The braces fill fixed_ by position, so this order has to match its members. Declaring again on
  // the same engines returns the same slots.
  fixed_ = {ResolveVariable(CoffeeNames::kIntensity), ResolveVariable(CoffeeNames::kPhysicalPos),
            ResolveVariable(CoffeeNames::kCellVelocity), ResolveVariable(CoffeeNames::kVelocityU),
            ResolveVariable(CoffeeNames::kVelocityV), ResolveVariable(CoffeeNames::kVelocityW)};
  return ok;
}

bool C4D_CoffeeGui_PForce::DeclareVariables(const BaseContainer* data, BaseDocument* doc) {
  const bool ok = C4D_CoffeeGui::DeclareVariables(data, doc) &&
                  AddVariables({&CoffeeNames::kIntensity, &CoffeeNames::kParticlePos,
                                &CoffeeNames::kParticleAcceleration, &CoffeeNames::kParticleIndex});
  // Must be repeated after PrepareEngines, since slots from before it no longer refer to these
  // names.
  fixed_ = {ResolveVariable(CoffeeNames::kIntensity), ResolveVariable(CoffeeNames::kParticlePos),
            ResolveVariable(CoffeeNames::kParticleAcceleration), ResolveVariable(CoffeeNames::kParticleIndex)};
  return ok;
}

// Resolves no slots, so these four variables are reached by name unless a caller resolves them
// itself.
bool C4D_CoffeeGui_Constraint::DeclareVariables(const BaseContainer* data, BaseDocument* doc) {
  if (!C4D_CoffeeGui::DeclareVariables(data, doc)) return false;
  return AddVariables(
      {&CoffeeNames::kIntensity, &CoffeeNames::kInvert, &CoffeeNames::kPhysicalPos, &CoffeeNames::kSourceValue});
}

namespace {

// Ends with a line break so that each default script can append its own variable lines directly.
const char* const kHeader = "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n";

}  // namespace

// The names listed in the script's comments have to match those declared by
// C4D_CoffeeGui_ChannelOperator, or users would be shown variables that do not exist.
String DefaultChannelOperatorScript() {
  return String(kHeader) +
         String("//physical_pos - the physical position of the cell\n//cell_value - the cell value\n"
                "//cell_index - the cell index in the grid\n\n\n"
                "main(op)\n{\n  return (cell_value + Noise(physical_pos.x,physical_pos.y,physical_pos.z));\n}");
}

// Returns the slider value unchanged, ignoring position and source value, as a neutral starting
// point.
String DefaultConstraintScript() {
  return String(kHeader) +
         String("//invert - the \"Invert\" check box value\n"
                "//physical_pos - the physical position of the sample currently processed\n"
                "//source_value - the current constraint value\n\n\nmain(op)\n{\n  return intensity;\n}");
}

// Returns a vector opposed to the motion: a cell velocity of (10, 0, 0) gives (-0.5, 0, 0).
String DefaultGridForceScript() {
  return String(kHeader) +
         String("//physical_pos - the physical position of the cell\n"
                "//cell_velocity - the current velocity in the grid\n"
                "//velocity_u_index - the velocity x-component index\n"
                "//velocity_v_index - the velocity y-component index\n"
                "//velocity_w_index - the velocity z-component index\n\n"
                "main(op)\n{\n//This example shows a simple drag force \n  return (cell_velocity * -0.05);\n}");
}

// Scales the vector it is given in the same way: an acceleration of (0, 2, 0) gives (0, -0.1, 0).
String DefaultParticleForceScript() {
  return String(kHeader) +
         String("//particle_pos - the physical position of the particle\n"
                "//particle_acceleration - the current acceleration of the particle\n"
                "//particle_index - the particle index in the particle group\n\n"
                "main(op)\n{\n//This example shows a simple drag force \n  return (particle_acceleration * -0.05);\n}");
}

String ScriptErrorLine(const String& node, const String& text, LONG line, LONG column) {
  return node + String(": script error, line ") + LongToString(line) + String(", column ") + LongToString(column) +
         String(": ") + text;
}

// Prints an error once, however often the same script is compiled again. A success clears the
// remembered line, so the same mistake is reported anew if it comes back later.
void ScriptReport::Compiled(const String& node, const C4D_CoffeeGui& gui, bool ok) {
  if (ok) {
    lastCompileError_ = String();
    return;
  }
  const String line = ScriptErrorLine(node, gui.GetErrorText(), gui.GetErrorLine(), gui.GetErrorColumn());
  if (line == lastCompileError_) return;
  lastCompileError_ = line;
  GePrint(line);
}

void ScriptReport::Called(const String& node, const C4D_CoffeeGui& gui, LONG engine,
                          C4D_CoffeeGui::CallStatus status) {
  if (status != C4D_CoffeeGui::kCallFailed) return;
  // The cheap load handles the usual repeat; the exchange then lets exactly one of several threads
  // through to print. Neither this method nor Compiled clears the flag, so later failures stay
  // silent even if their text differs.
  if (callFailed_.load(std::memory_order_relaxed) || callFailed_.exchange(true)) return;
  String text;
  LONG line = 0, column = 0;
  // The error is read from the engine that ran the call, because the text stored in gui comes from
  // compiling.
  gui.GetEngineError(engine, &text, &line, &column);
  GePrint(ScriptErrorLine(node, text, line, column));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
