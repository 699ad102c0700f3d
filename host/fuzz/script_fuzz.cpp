// libFuzzer target of the script interpreter: the input is a script text, compiled against globals
// of every kind; each function of a text that compiles is called, twice, on a small budget. A
// compile or call error must point inside the text (or just past its end), and the second call
// must give the same result bits as the first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/c4d_noise.h"
#include "script_vm.h"

namespace sc = hostimpl::script;

namespace {

double FuzzNoise(double x, double y, double z) { return Noise(Vector(x, y, z)); }

bool Inside(std::string_view text, sc::Position at) {
  if (at.line < 1 || at.column < 1) return false;
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && line < at.line; ++i)
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  if (line != at.line) return false;
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  return at.column <= end - start + 1;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Same(const sc::Value& a, const sc::Value& b) {
  if (a.t != b.t) return false;
  switch (a.t) {
    case sc::Type::Int: return a.i == b.i;
    case sc::Type::Real: return SameBits(a.x, b.x);
    case sc::Type::Vector: return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z);
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> names = {
      "intensity", "cell_value", "cell_index", "physical_pos", "cell_velocity", "particle_acceleration", "r",
      "n",         "v",          "w",          "never_set",    "stop",          "k",                     "p",
      "not a name"};
  const sc::CompileResult r = sc::Compile(text, names);
  if (!r.program) {
    if (r.error.message.empty() || !Inside(text, r.error.at)) std::abort();
    return 0;
  }
  // The kinds turn with the text's length, so that every name meets every kind.
  std::vector<sc::Value> globals(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) switch ((i + size) % 4) {
      case 0: globals[i] = sc::Value::Int(int(i) - 3); break;
      case 1: globals[i] = sc::Value::Real(0.5 * double(i) - 1.0); break;
      case 2: globals[i] = sc::Value::Vec(double(i), -0.25, 2.0); break;
      default: break;  // never set: integer 0
    }
  sc::Machine machine;
  machine.SetBudget(2000);
  machine.Prepare(*r.program);
  const sc::Value arguments[] = {sc::Value::Op(), sc::Value::Int(3), sc::Value::Real(-1.5),
                                 sc::Value::Vec(1.0, 2.0, 3.0)};
  for (const sc::Function& f : r.program->functions) {
    if (!Inside(text, f.at)) std::abort();
    for (const sc::Value& arg : arguments) {
      sc::Value first, second;
      sc::Error e1, e2;
      const bool ok1 = machine.Call(*r.program, f, globals.data(), arg, &first, &FuzzNoise, &e1);
      const bool ok2 = machine.Call(*r.program, f, globals.data(), arg, &second, &FuzzNoise, &e2);
      if (ok1 != ok2) std::abort();
      if (ok1 ? !Same(first, second) : (!Inside(text, e1.at) || e1.message.empty() || e1.message != e2.message))
        std::abort();
    }
  }
  return 0;
}
