// The host script interpreter beside Lua 5.4 on the scripted nodes' default scripts: compile time
// (each default script, generated 1 KB and 10 KB texts) and calls per second with the node's
// per-sample globals set before each call, on 1 and 8 threads with an engine or a Lua state each.
// Lua keeps vectors as tables updated in place and calls the same host Noise as a C function.
#include <lua5.4/lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/coffee_gui.h"
#include "host/base_object.h"
#include "host/c4d_noise.h"
#include "host/coffee.h"
#include "host/ge_data.h"

namespace {

// The default scripts (the comment headers as the nodes write them) and their Lua peers.
struct Script {
  const char* name;
  const char* coffee;
  const char* lua;
  std::vector<const char*> globals;  // declared, in the nodes' order
  std::vector<const char*> perSample;  // set before each call
};

// Prepended to the default scripts for both compiling and calling, so the interpreter also reads
// these comment lines. The Lua peers and the generated texts go without it.
const char* const kHeader = "//Global Variables:\n//*********************\n//intensity - the \"Intensity\" slider value\n";

// The index is the benchmark argument, so the order is fixed: GridForceSample takes entry 1, main
// prints the Lua figure of entry 1 beside it, and compileNames in main repeats the names in this
// order. The force peers in Lua write into one `out` table made when the chunk runs, so a call
// allocates no new table.
const Script kScripts[] = {
    {"channel_operator",
     "main(op)\n{\n  return (cell_value + Noise(physical_pos.x,physical_pos.y,physical_pos.z));\n}",
     "function main(op)\n  return cell_value + Noise(physical_pos.x, physical_pos.y, physical_pos.z)\nend",
     {"intensity", "cell_value", "cell_index", "physical_pos"},
     {"physical_pos", "cell_index", "cell_value"}},
    {"grid_force",
     "main(op)\n{\n//This example shows a simple drag force \n  return (cell_velocity * -0.05);\n}",
     "local out = {x = 0, y = 0, z = 0}\n"
     "function main(op)\n  local v = cell_velocity\n  out.x = v.x * -0.05\n  out.y = v.y * -0.05\n"
     "  out.z = v.z * -0.05\n  return out\nend",
     {"intensity", "physical_pos", "cell_velocity", "velocity_u_index", "velocity_v_index", "velocity_w_index"},
     {"physical_pos", "velocity_u_index", "velocity_v_index", "velocity_w_index", "cell_velocity"}},
    {"particle_force",
     "main(op)\n{\n//This example shows a simple drag force \n  return (particle_acceleration * -0.05);\n}",
     "local out = {x = 0, y = 0, z = 0}\n"
     "function main(op)\n  local v = particle_acceleration\n  out.x = v.x * -0.05\n  out.y = v.y * -0.05\n"
     "  out.z = v.z * -0.05\n  return out\nend",
     {"intensity", "particle_pos", "particle_acceleration", "particle_index"},
     {"particle_index", "particle_pos", "particle_acceleration"}},
    {"constraint", "main(op)\n{\n  return intensity;\n}", "function main(op)\n  return intensity\nend",
     {"intensity", "invert", "physical_pos", "source_value"},
     {"physical_pos", "source_value", "invert"}},
};

// A vector name missing here would fall through to int or real. The Lua global would then hold a
// plain number, and a peer script reading physical_pos.x from it would fail.
bool IsVectorName(const std::string& n) {
  return n == "physical_pos" || n == "cell_velocity" || n == "particle_pos" || n == "particle_acceleration";
}
// Matches by substring, so cell_index and velocity_u_index are ints; cell_value and source_value
// match neither test and are set as reals.
bool IsIntName(const std::string& n) { return n.find("index") != std::string::npos || n == "invert"; }

// Generated texts of at least `bytes` bytes: functions of arithmetic, branches and loops, the same
// program in both languages.
std::pair<std::string, std::string> Generated(std::size_t bytes) {
  std::string c, l;
  int f = 0;
  // Only the first text's length counts. The last function is written whole and main follows, so
  // the text ends above `bytes`, which must be more than 0 or main would call an f0 that does not
  // exist.
  while (c.size() < bytes) {
    // Appended: g++ 12 cannot bound the move of a literal inserted before a temporary (-Wrestrict).
    std::string n = "f";
    n += std::to_string(f++);
    // By its arithmetic f0(1.5) starts at b = 1.75 and goes through 5, 7.92, 9.25 and 10.25,
    // taking the else branch in the first two rounds and the other in the last two. The result
    // would be 10.25 times intensity, but here the text is only compiled.
    c += n + "(a)\n{\n  var b = a * 0.5 + 1;\n  var i = 0;\n  while (i < 4) {\n    b = b + a * 2.0 - i / 3.0;\n"
         "    if (b > 10) b = b - 1; else b = b + 0.25;\n    i = i + 1;\n  }\n  return b * intensity;\n}\n";
    l += "function " + n + "(a)\n  local b = a * 0.5 + 1\n  local i = 0\n  while i < 4 do\n    b = b + a * 2.0 - i / 3.0\n"
         "    if b > 10 then b = b - 1 else b = b + 0.25 end\n    i = i + 1\n  end\n  return b * intensity\nend\n";
  }
  c += "main(op)\n{\n  return f0(1.5);\n}\n";
  l += "function main(op)\n  return f0(1.5)\nend\n";
  return {c, l};
}

const std::pair<std::string, std::string>& GeneratedText(int kb) {
  static const auto one = Generated(1024), ten = Generated(10240);
  return kb == 1 ? one : ten;
}

// Compile: 0-3 the default scripts, 4 and 5 the generated 1 KB and 10 KB texts.
std::pair<std::string, std::string> CompileTexts(int which, std::vector<const char*>* globals) {
  if (which < 4) {
    const Script& s = kScripts[which];
    *globals = s.globals;
    return {std::string(kHeader) + s.coffee, s.lua};
  }
  *globals = {"intensity"};
  return GeneratedText(which == 4 ? 1 : 10);
}

void BM_CoffeeCompile(benchmark::State& state) {
  std::vector<const char*> names;
  const auto [text, lua] = CompileTexts(int(state.range(0)), &names);
  Coffee* engine = Coffee::Alloc();
  // The names are declared before compiling, since the default scripts read globals such as
  // cell_value that their own text never declares.
  for (const char* n : names) engine->AddGlobalSymbol(n);
  const String source(text);
  for (auto _ : state) {
    if (!engine->CompileCode(source)) state.SkipWithError("compile failed");
  }
  Coffee::Free(engine);
}

void BM_LuaCompile(benchmark::State& state) {
  std::vector<const char*> names;
  const auto [text, lua] = CompileTexts(int(state.range(0)), &names);
  // No libraries are opened and no names declared: the chunk is loaded but never run, and Lua
  // resolves globals only at run time.
  lua_State* L = luaL_newstate();
  for (auto _ : state) {
    if (luaL_loadbuffer(L, lua.data(), lua.size(), "script") != LUA_OK) state.SkipWithError("load failed");
    // A load leaves one value either way, the compiled chunk or an error message; popping it keeps
    // the stack level over the iterations.
    lua_pop(L, 1);
  }
  lua_close(L);
}

// Per-sample values: positions move along a line, so every call sees other inputs.
Vector SamplePos(long i) { return Vector(0.01 * double(i % 97), 0.02 * double(i % 89), 0.03 * double(i % 83)); }

void BM_CoffeeCall(benchmark::State& state) {
  const Script& s = kScripts[state.range(0)];
  Coffee* engine = Coffee::Alloc();
  // Slots and kinds are worked out once per script, so the timed loop does no name look-ups or
  // string tests.
  std::vector<CoffeeGlobal*> perSample;
  std::vector<int> kinds;  // 0 real, 1 int, 2 vector
  for (const char* n : s.globals) engine->AddGlobalSymbol(n);
  // intensity is in no perSample list, so this one value serves the whole run; the constraint
  // script returns it.
  engine->SetGlobalValue(engine->AddGlobalSymbol("intensity"), GeData(Real(1.0)));
  for (const char* n : s.perSample) {
    perSample.push_back(engine->AddGlobalSymbol(n));
    kinds.push_back(IsVectorName(n) ? 2 : IsIntName(n) ? 1 : 0);
  }
  if (!engine->CompileCode(String(std::string(kHeader) + s.coffee))) state.SkipWithError("compile failed");
  CoffeeFunction* main = engine->FindFunction("main");
  const GeData op;  // a null link
  GeData result;
  double sink = 0.0;
  // Threads start far apart in the sample sequence. Thread 0 begins at (0, 0, 0); thread 1 begins
  // at i = 1000003, whose remainders 30, 88 and 19 give (0.30, 1.76, 0.57).
  long i = state.thread_index() * 1000003L;
  for (auto _ : state) {
    // The positions repeat only after 97 * 89 * 83 = 716,539 calls, since the three moduli share
    // no factor.
    const Vector p = SamplePos(i);
    for (std::size_t k = 0; k < perSample.size(); ++k) {
      switch (kinds[k]) {
        case 0: engine->SetGlobalValue(perSample[k], GeData(p.x)); break;
        case 1: engine->SetGlobalValue(perSample[k], GeData(LONG(i))); break;
        default: engine->SetGlobalValue(perSample[k], GeData(p)); break;
      }
    }
    if (!engine->ExecuteFunction(main, &result, op)) state.SkipWithError("call failed");
    // The force scripts return a vector and the others a number, so the type picks the getter.
    // Adding into sink makes use of each result.
    sink += result.GetType() == DA_VECTOR ? result.GetVector().x : result.GetReal();
    ++i;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  Coffee::Free(engine);
}

// Reads three numbers from the stack and leaves one; the returned 1 tells Lua how many results to
// take. A non-number raises a Lua error, which the lua_pcall in BM_LuaCall turns into a failed
// call.
int LuaNoise(lua_State* L) {
  lua_pushnumber(L, Noise(Vector(luaL_checknumber(L, 1), luaL_checknumber(L, 2), luaL_checknumber(L, 3))));
  return 1;
}

void BM_LuaCall(benchmark::State& state) {
  const Script& s = kScripts[state.range(0)];
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "Noise", &LuaNoise);
  // Vector globals must exist as tables before the timed loop, which fetches them and writes their
  // fields; the other globals start at 0.
  for (const char* n : s.globals) {
    if (IsVectorName(n)) {
      lua_createtable(L, 0, 3);
      for (const char* c : {"x", "y", "z"}) {
        lua_pushnumber(L, 0.0);
        lua_setfield(L, -2, c);
      }
    } else {
      lua_pushnumber(L, 0.0);
    }
    lua_setglobal(L, n);
  }
  // This has to follow the loop above, which has just set intensity to 0.
  lua_pushnumber(L, 1.0);
  lua_setglobal(L, "intensity");
  if (luaL_dostring(L, s.lua) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
  std::vector<int> kinds;
  for (const char* n : s.perSample) kinds.push_back(IsVectorName(n) ? 2 : IsIntName(n) ? 1 : 0);
  double sink = 0.0;
  long i = state.thread_index() * 1000003L;
  for (auto _ : state) {
    const Vector p = SamplePos(i);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const char* n = s.perSample[k];
      switch (kinds[k]) {
        case 0:
          lua_pushnumber(L, p.x);
          lua_setglobal(L, n);
          break;
        case 1:
          lua_pushinteger(L, lua_Integer(i));
          lua_setglobal(L, n);
          break;
        default:
          lua_getglobal(L, n);  // the table, updated in place
          lua_pushnumber(L, p.x);
          lua_setfield(L, -2, "x");
          lua_pushnumber(L, p.y);
          lua_setfield(L, -2, "y");
          lua_pushnumber(L, p.z);
          lua_setfield(L, -2, "z");
          lua_pop(L, 1);
          break;
      }
    }
    // Looked up by name on each call, where BM_CoffeeCall reuses the function it found once.
    lua_getglobal(L, "main");
    lua_pushlightuserdata(L, nullptr);
    // Takes the function and its argument off the stack and leaves one value, the result or an
    // error message, so the pops below balance in either case.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) state.SkipWithError("call failed");
    if (lua_istable(L, -1)) {
      // Each push moves the table one place down, hence -1, -2, -3. The three fields and the table
      // then make four values to pop.
      lua_getfield(L, -1, "x");
      lua_getfield(L, -2, "y");
      lua_getfield(L, -3, "z");
      sink += lua_tonumber(L, -3) + lua_tonumber(L, -2) + lua_tonumber(L, -1);
      lua_pop(L, 4);
    } else {
      sink += lua_tonumber(L, -1);
      lua_pop(L, 1);
    }
    ++i;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  lua_close(L);
}

// One grid-force sample as the scripted grid force makes it: five globals through the script host
// by their resolved slots (or by name, the setters' other form), then `main` through
// ExecuteMainVector.
template <bool kByName>
void GridForceSample(benchmark::State& state) {
  using namespace QUARN_GLOBAL::QUARN_TOLUM;
  using QUARN_GLOBAL::Vec3D;
  C4D_CoffeeGui_Force gui;
  // The script, the engine and the variable declarations are in place before Compile; the slots
  // are read from GetFixed after it.
  gui.SetScript(String(std::string(kHeader) + kScripts[1].coffee));
  gui.PrepareEngines(1);
  gui.DeclareVariables(nullptr, nullptr);
  gui.SetRealVariable(1.0, CoffeeNames::kIntensity, -1);
  if (!gui.Compile()) state.SkipWithError("compile failed");
  BaseObject* op = BaseObject::Alloc(Onull);
  const C4D_CoffeeGui_Force::Fixed& f = gui.GetFixed();
  double sink = 0.0;
  long i = 0;
  for (auto _ : state) {
    const Vector p = SamplePos(i);
    // Chosen at compile time, so no test is timed. Both branches set the same five values and
    // differ only in how the global is found.
    if constexpr (kByName) {
      gui.SetVectorVariable(Vec3D<double>(p.x, p.y, p.z), CoffeeNames::kPhysicalPos, 0);
      gui.SetIntVariable(LONG(i), CoffeeNames::kVelocityU, 0);
      gui.SetIntVariable(LONG(i + 1), CoffeeNames::kVelocityV, 0);
      gui.SetIntVariable(LONG(i + 2), CoffeeNames::kVelocityW, 0);
      gui.SetVectorVariable(Vec3D<double>(p.z, p.y, p.x), CoffeeNames::kCellVelocity, 0);
    } else {
      gui.SetVectorVariable(Vec3D<double>(p.x, p.y, p.z), f.physicalPos, 0);
      gui.SetIntVariable(LONG(i), f.velocityU, 0);
      gui.SetIntVariable(LONG(i + 1), f.velocityV, 0);
      gui.SetIntVariable(LONG(i + 2), f.velocityW, 0);
      // The velocity is the position with x and z exchanged. For i = 1 it is (0.03, 0.02, 0.01),
      // and the script's factor of -0.05 makes the returned x -0.0015.
      gui.SetVectorVariable(Vec3D<double>(p.z, p.y, p.x), f.cellVelocity, 0);
    }
    sink += gui.ExecuteMainVector(op, 0).x;
    ++i;
  }
  benchmark::DoNotOptimize(sink);
  BaseObject::Free(op);
  gui.FreeEngines();
}

void BM_ExecuteMainVector(benchmark::State& state) { GridForceSample<false>(state); }
void BM_ExecuteMainVectorByName(benchmark::State& state) { GridForceSample<true>(state); }

}  // namespace

BENCHMARK(BM_ExecuteMainVector);
BENCHMARK(BM_ExecuteMainVectorByName);
BENCHMARK(BM_CoffeeCompile)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaCompile)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // One name per thread count: the medians are keyed by name and argument.
  for (int t : {1, 8}) {
    benchmark::RegisterBenchmark(("BM_CoffeeCall" + std::to_string(t)).c_str(), BM_CoffeeCall)
        ->DenseRange(0, 3)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_LuaCall" + std::to_string(t)).c_str(), BM_LuaCall)
        ->DenseRange(0, 3)->Threads(t)->UseRealTime();
  }
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  const char* compileNames[] = {"channel_operator", "grid_force", "particle_force", "constraint", "generated 1 KB",
                                "generated 10 KB"};
  std::printf("\nCompile (us)            %10s %10s %8s\n", "script", "Lua", "Lua/us");
  for (int i = 0; i < 6; ++i) {
    // The figures are in nanoseconds, so 1e-3 gives microseconds; a ratio above 1 means the script
    // compiles faster than its Lua peer.
    const double c = m["BM_CoffeeCompile/" + std::to_string(i)], l = m["BM_LuaCompile/" + std::to_string(i)];
    std::printf("%-22s %10.2f %10.2f %7.2fx\n", compileNames[i], c * 1e-3, l * 1e-3, l / c);
  }
  std::printf("\nCalls (million per second, all threads)   %10s %10s %8s\n", "script", "Lua", "us/Lua");
  for (int i = 0; i < 4; ++i)
    for (int t : {1, 8}) {
      const std::string key = std::to_string(t) + "/" + std::to_string(i);
      // Wall time over the calls of all threads.
      const double c = m["BM_CoffeeCall" + key], l = m["BM_LuaCall" + key];
      // With c nanoseconds per call, 1e3 / c is millions of calls per second: 50 ns gives 20. The
      // ratio divides Lua's time by the script's, so above 1 the script is ahead.
      std::printf("%-16s %d thread%s            %10.2f %10.2f %7.2fx\n", kScripts[i].name, t, t == 1 ? " " : "s",
                  1e3 / c, 1e3 / l, l / c);
    }
  std::printf("\nOne grid-force sample through ExecuteMainVector: %.1f ns, globals by name %.1f ns (Lua, the same "
              "sample: %.1f ns)\n",
              m["BM_ExecuteMainVector"], m["BM_ExecuteMainVectorByName"], m["BM_LuaCall1/1"]);
  return 0;
}
