// Test support for the sheet and surface operators: a scene at cell size 0.1 (half voxel 0.05)
// with one particle group linked to one operator node under its real plug-in id, run as the
// scene runs an iterative pool node, and the particles' whole state for bit comparisons.
//
//   surface_ops::SurfaceScene s(surface_ops::kPropertiesNode);
//   s.Put({0.5, 0.5, 0.5});
//   s.Build();
//   s.Run(3);                                       // one substep on 3 workers
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "host/console.h"
#include "operators/particle_sheet.h"
#include "operators/surface_properties.h"
#include "operators/surface_tension.h"

namespace surface_ops {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kSheetNode = 1300064;
constexpr LONG kTensionNode = 1300078;
constexpr LONG kPropertiesNode = 1300079;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kLiquid = 2;

inline std::vector<EngineClassRow> SurfaceRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kSheetNode, MakeEngineObject<ParticleSheet>});
  rows.push_back({kTensionNode, MakeEngineObject<ParticleForce_SurfaceTension>});
  rows.push_back({kPropertiesNode, MakeEngineObject<PSurface_Properties>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

// What the scene does with an iterative pool node for one substep.
inline void RunSubstep(iObject& node, LONG workers) {
  node.SetState(kStateDirty, true);
  node.Prepare(0);
  node.PrepareExecute(0);
  if (node.HasState(kStateDataReady))
    while (node.NextIteration()) RunPoolPass(node, workers);
  node.Finish();
}

struct SurfaceScene {
  explicit SurfaceScene(LONG nodeType, const char* name = "surface") : rows(SurfaceRows()), scene(rows) {
    node = scene.Add(nodeType, name);
    groupNode = scene.Add(kGroupNode, "group");
    Set(1000, GeData(static_cast<BaseList2D*>(groupNode)));
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  // Engine objects, parameters and links; again: parameters and links only (the group keeps its
  // particles).
  void Build() {
    if (built) {
      Reread();
      return;
    }
    scene.Build();
    built = true;
  }
  // Parameters changed after Build.
  bool Reread() {
    iObject& op = *dynamic_cast<iObject*>(scene.Obj(node));
    op.ReleaseLinks();
    return op.ReadParameters(0) && op.ResolveLinks(0);
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  template <class T>
  T& Op() {
    return *scene.As<T>(node);
  }
  TolumParticle* Put(const V& position, const V& velocity = {}, LONG type = kLiquid) {
    Build();
    TolumParticle* p = Group().NewParticle(type);
    p->position = position;
    p->velocity = velocity;
    return p;
  }
  TolumParticle* At(std::int32_t i, LONG type = kLiquid) { return Group().GetFactory(type)->GetParticle(i); }
  std::int32_t Count(LONG type = kLiquid) { return Group().GetFactory(type)->GetLiveCount(0); }
  void Run(LONG workers) {
    scene.scene->SetThreads(workers);
    RunSubstep(*dynamic_cast<iObject*>(scene.Obj(node)), workers);
  }
  // Every particle's id, flags, position, velocity, properties and link weights, as bits.
  std::vector<std::uint64_t> State(LONG type = kLiquid) {
    std::vector<std::uint64_t> out;
    auto put = [&out](double v) {
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      out.push_back(b);
    };
    for (std::int32_t i = 0; i < Count(type); ++i) {
      const TolumParticle* p = At(i, type);
      if (!p) continue;
      out.push_back(std::uint64_t(std::uint32_t(p->id)) << 16 | p->flags);
      for (int a = 0; a < 3; ++a) put(p->position[a]), put(p->velocity[a]);
      for (const auto& [id, e] : p->GetScalars()) out.push_back(std::uint64_t(id)), put(e.value);
      for (const auto& [id, e] : p->GetVectors()) {
        out.push_back(std::uint64_t(id));
        for (int a = 0; a < 3; ++a) put(e.value[a]);
      }
      for (const ParticleLink& l : p->links) put(double(l.weight));
    }
    return out;
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  bool built = false;
};

// The console lines since the last clear that contain `text`.
inline int LinesWith(const std::string& text) {
  int n = 0;
  for (const std::string& line : hostimpl::ConsoleLines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace surface_ops
