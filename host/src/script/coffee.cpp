/*
 * Compiles script text into a program, sets its globals through handles and calls its functions by
 * pointer. Each global keeps one slot for the engine's lifetime, and names and values share that
 * numbering: the compiler turns names into slots and the machine reads values by slot. A global
 * must therefore be added before compiling text that uses it. Compile and run share one error
 * record. Apart from the engine, requests to open a code editor are logged behind a lock.
 */
#include "host/coffee.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/c4d_noise.h"
#include "script_vm.h"

namespace sc = hostimpl::script;

struct CoffeeGlobal {
  // The Impl that made the handle; SetGlobalValue refuses a handle from another engine.
  const void* owner;
  std::uint32_t slot;
};

struct Coffee::Impl {
  std::shared_ptr<const sc::Program> program;
  std::vector<sc::Value> values;  // by slot; a global never set reads integer 0
  std::vector<std::string> names;
  // A deque, because adding at its end leaves earlier elements in place, so handles already given
  // out and the pointers in byName stay valid.
  std::deque<CoffeeGlobal> handles;
  std::unordered_map<std::string, CoffeeGlobal*> byName;
  sc::Machine machine;
  sc::Error error;
};

namespace {

double HostNoise(double x, double y, double z) { return Noise(Vector(x, y, z)); }

}  // namespace

// The error text keeps room for any message, so that a failing call allocates nothing.
constexpr std::size_t kErrorRoom = 256;

Coffee::Coffee() : impl_(new Impl) { impl_->error.message.reserve(kErrorRoom); }
Coffee::~Coffee() { delete impl_; }

Coffee* Coffee::Alloc() { return new Coffee; }

void Coffee::Free(Coffee*& engine) {
  delete engine;
  engine = nullptr;
}

Bool Coffee::CompileCode(const String& text) {
  // The old program goes first, so a failed compile leaves nothing to run, and function pointers
  // found earlier must not be used again.
  impl_->program.reset();
  sc::CompileResult r = sc::Compile(text.Std(), impl_->names);
  if (!r.program) {
    impl_->error = std::move(r.error);
    // The move replaced the string and its reserved room, so the room is reserved again.
    impl_->error.message.reserve(kErrorRoom);
    return FALSE;
  }
  impl_->machine.Prepare(*r.program);
  impl_->program = std::move(r.program);
  impl_->error.message.clear();
  impl_->error.at = {};
  return TRUE;
}

void Coffee::GetLastError(String* text, LONG* line, LONG* column) const {
  if (text) *text = String(impl_->error.message);
  if (line) *line = LONG(impl_->error.at.line);
  if (column) *column = LONG(impl_->error.at.column);
}

CoffeeGlobal* Coffee::AddGlobalSymbol(const String& name) {
  // Adding a known name again answers the same handle and keeps its value.
  if (auto it = impl_->byName.find(name.Std()); it != impl_->byName.end()) return it->second;
  if (impl_->names.size() >= sc::kMaxGlobals) return nullptr;
  const std::uint32_t slot = std::uint32_t(impl_->names.size());
  impl_->names.push_back(name.Std());
  impl_->values.push_back(sc::Value::Int(0));
  CoffeeGlobal* g = &impl_->handles.emplace_back(CoffeeGlobal{impl_, slot});
  impl_->byName.emplace(name.Std(), g);
  return g;
}

LONG Coffee::SetGlobalValue(CoffeeGlobal* global, const GeData& value) {
  if (!global || global->owner != impl_) return 0;
  sc::Value& v = impl_->values[global->slot];
  switch (value.GetType()) {
    case DA_REAL: v = sc::Value::Real(value.GetReal()); return 1;
    case DA_LONG: v = sc::Value::Int(value.GetLong()); return 1;
    case DA_VECTOR: {
      const Vector p = value.GetVector();
      v = sc::Value::Vec(p.x, p.y, p.z);
      return 1;
    }
    // A type with no script counterpart leaves the old value in place.
    default: return 0;
  }
}

CoffeeFunction* Coffee::FindFunction(const String& name) const {
  if (!impl_->program) return nullptr;
  const sc::Function* f = impl_->program->Find(name.Std());
  return reinterpret_cast<CoffeeFunction*>(const_cast<sc::Function*>(f));
}

LONG Coffee::ExecuteFunction(CoffeeFunction* fn, GeData* result, const GeData& argument) {
  const sc::Program* program = impl_->program.get();
  const auto* f = reinterpret_cast<const sc::Function*>(fn);
  // Only a function of this engine's current program runs.
  if (!program || !f || program->functions.empty() || f < program->functions.data() ||
      f >= program->functions.data() + program->functions.size())
    return 0;
  sc::Value arg;
  switch (argument.GetType()) {
    case DA_LONG: arg = sc::Value::Int(argument.GetLong()); break;
    case DA_REAL: arg = sc::Value::Real(argument.GetReal()); break;
    case DA_VECTOR: {
      const Vector p = argument.GetVector();
      arg = sc::Value::Vec(p.x, p.y, p.z);
      break;
    }
    // Any other argument goes in as a bare Op marker. If the script returns that marker, the
    // caller gets the original argument back below.
    default: arg = sc::Value::Op(); break;
  }
  sc::Value out;
  // On failure the result is left untouched.
  if (!impl_->machine.Call(*program, *f, impl_->values.data(), arg, &out, &HostNoise, &impl_->error)) return 0;
  if (result) {
    switch (out.t) {
      case sc::Type::Int: result->SetLong(out.i); break;
      case sc::Type::Real: result->SetReal(out.x); break;
      case sc::Type::Vector: result->SetVector(Vector(out.x, out.y, out.z)); break;
      case sc::Type::Op: *result = argument; break;
      default: result->Free(); break;
    }
  }
  return 1;
}

namespace {

std::mutex& EditorMutex() {
  static std::mutex m;
  return m;
}

std::vector<hostimpl::CodeEditorRequest>& EditorLog() {
  static std::vector<hostimpl::CodeEditorRequest> log;
  return log;
}

}  // namespace

Bool CodeEditor_Open(BaseList2D* op, CoffeeEditorCallback callback) {
  if (!op || !callback) return FALSE;
  std::lock_guard<std::mutex> lock(EditorMutex());
  EditorLog().push_back({op, callback});
  return TRUE;
}

namespace hostimpl {

std::vector<CodeEditorRequest> CodeEditorRequests() {
  std::lock_guard<std::mutex> lock(EditorMutex());
  return EditorLog();
}

void ClearCodeEditors() {
  std::lock_guard<std::mutex> lock(EditorMutex());
  EditorLog().clear();
}

}  // namespace hostimpl
