// Test support: a scene with a particle cache node, particle groups listed in its 1012 with entry
// flags, property nodes for its 1019 and a constraint that rejects chosen particles; and the stage
// calls the frame driver makes of a cache:
//
//   particle_cache_test::CacheScene s(folder);
//   BaseObject* g = s.AddGroup("water", 2);       // liquid particles
//   s.Build();
//   s.Fill(g, 2, {10});                           // ten seeded particles in one block
//   s.SetFrame(3);
//   s.Record();                                   // <folder>/drops00003.cache
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "caches/cache_test_stages.h"
#include "caches/particle_cacher.h"
#include "constraints/constraint.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace particle_cache_test {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kCacheNode = 1300099;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kScalarPropertyNode = 1300037;
constexpr LONG kVectorPropertyNode = 1300038;
constexpr LONG kRejectNode = 1399120;

// Rejects the particles whose x lies in `rejectX`; a chain that reaches it with a weight other than
// 1.0 fails as well, so that a weight left over from another particle shows.
class RejectConstraint : public Constraint {
 public:
  RejectConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool EvaluateParticle(const Vec3D<double>& position, double& factor, void* owner, LONG thread,
                        TolumParticle* particle) override {
    ++calls;
    if (factor != 1.0) return false;
    for (double x : rejectX)
      if (position.x == x) factor = 0.0;
    return true;
  }
  std::vector<double> rejectX;
  int calls = 0;
};

inline constexpr EngineClassRow kRows[] = {
    {kCacheNode, MakeEngineObject<ParticleCacher>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kScalarPropertyNode, MakeEngineObject<Property<double>>},
    {kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>},
    {kRejectNode, MakeEngineObject<RejectConstraint>},
};

struct CacheScene {
  explicit CacheScene(const std::filesystem::path& folder, LONG format = kParticleCacheFormatVersioned)
      : factory(kRows) {
    for (LONG id : {kCacheNode, kScalarPropertyNode, kVectorPropertyNode, kRejectNode})
      scene_fixture::RegisterNodeType(id);
    scene_fixture::RegisterNodeType(kGroupNode);
    f.scene->SetFactory(&factory);
    f.scene->UpdateDomain(1.0, 1.0, 0.1);
    f.scene->GetFrameController().SetDocument(f.doc.doc());
    cacheOp = f.AddNode(kCacheNode, "cache");
    Set(kCacheParamFolderChoice, GeData(LONG(1)));
    Set(kCacheParamFolder, GeData(String(folder.string())));
    Set(kCacheParamName, GeData(String("drops")));
    Set(kCacheParamMode, GeData(LONG(2)));
    Set(kCacheParamFormat, GeData(format));
    Set(kParticleCacheParamTimeScale, GeData(Real(1.0)));
  }

  BaseObject* AddGroup(const char* name, LONG flags = 2) {
    BaseObject* op = f.AddNode(kGroupNode, name);
    hostkit::AddToList(cacheOp, kCacheParamObjects, op, flags);
    return op;
  }
  // A property node of `node` type standing for property `id`, listed in 1019.
  BaseObject* AddProperty(LONG node, LONG id) {
    BaseObject* op = f.AddNode(node, "property");
    hostkit::SetParam(op, iProperty::kParamPropertyId, GeData(id));
    hostkit::AddToList(cacheOp, kParticleCacheParamProperties, op, 1);
    properties.push_back(op);
    return op;
  }
  RejectConstraint* AddReject(std::vector<double> xs) {
    BaseObject* op = f.AddNode(kRejectNode, "reject");
    hostkit::AddToList(cacheOp, kCacheParamConstraints, op, 1);
    f.Sync();
    auto* c = dynamic_cast<RejectConstraint*>(f.Obj(op));
    if (c) c->rejectX = std::move(xs);
    return c;
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(cacheOp, id, value); }

  void Build() {
    f.Sync();
    for (BaseObject* op : properties)
      if (iBase* p = f.Obj(op)) p->ReadParameters(0);
  }
  ParticleCacher* Cache() const { return dynamic_cast<ParticleCacher*>(f.Obj(cacheOp)); }
  ParticleGroup* Group(BaseObject* op) const { return dynamic_cast<ParticleGroup*>(f.Obj(op)); }
  ParticleFactory& Storage(BaseObject* op, LONG type = 2) const { return *Group(op)->GetFactory(type); }

  // Blocks of seeded particles (x = i / 100 + block, scalar 3, vectors 34 and 36) after whatever the
  // storage held; `free` trailing slots of each block are free.
  void Fill(BaseObject* op, LONG type, const std::vector<int>& blocks, std::uint32_t seed = 1, int free = 0) {
    ParticleFactory& s = Storage(op, type);
    s.DestroyAllParticles();
    s.cells.resize(blocks.size());
    s.freeSlots.assign(blocks.size(), free);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      for (int i = 0; i < blocks[b]; ++i) {
        auto* p = new TolumParticle(Vec3D<double>(i / 100.0 + double(b), u(rng), u(rng)), Vec3D<double>(u(rng), u(rng), u(rng)));
        p->id = std::int32_t(s.nextId++);
        p->flags = std::uint16_t(0x1003 | (i & 1) << 4);
        p->SetScalar(u(rng), ParticlePropertyId::Density);
        p->SetVector(Vec3D<double>(u(rng), u(rng), u(rng)), 34);
        p->SetVector(p->position - Vec3D<double>(0.5, 0.25, 0.125), ParticlePropertyId::OldPosition);
        s.cells[b].push_back(p);
      }
    }
  }

  void SetFrame(LONG frame, LONG start = 0) { cache_test::SetFrame(f, frame, start); }
  void Run(LONG stage) { cache_test::RunStage(*f.scene, Cache(), stage); }
  void Record() {
    Run(kStageLoadCache);
    Run(kStageSaveCache);
  }
  void PlayBack() {
    Run(kStageLoadCache);
    Run(kStageEmitters);
  }

  scene_fixture::SceneFixture f;
  EngineFactory factory;
  BaseObject* cacheOp = nullptr;
  std::vector<BaseObject*> properties;
};

// The file the scene's cache ("drops") names for a frame.
inline std::filesystem::path DropsFrame(const std::filesystem::path& folder, LONG frame, const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "drops%05d.%s", frame, ext);
  return folder / name;
}

// Two liquid groups `a` (blocks {5, 3}) and `b` (block {4}) of seeded particles, with density and
// normals listed in 1019.
inline std::unique_ptr<CacheScene> TwoGroupScene(const std::filesystem::path& folder, LONG format, BaseObject*& a,
                                                 BaseObject*& b, LONG compression = 0) {
  auto s = std::make_unique<CacheScene>(folder, format);
  a = s->AddGroup("a");
  b = s->AddGroup("b");
  s->AddProperty(kScalarPropertyNode, ParticlePropertyId::Density);
  s->AddProperty(kVectorPropertyNode, ParticlePropertyId::Normal);
  s->Set(kCacheParamCompression, GeData(compression));
  s->Build();
  s->Fill(a, 2, {5, 3}, 1);
  s->Fill(b, 2, {4}, 2);
  return s;
}

// Every slot of every block as (id, position, velocity, flags, density, vector 34); an empty slot
// shows as id -2.
struct Snapshot {
  std::vector<std::vector<std::int32_t>> ids;
  std::vector<std::vector<double>> values;
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot Snap(const ParticleFactory& s, bool withIds = true) {
  Snapshot out;
  for (const ParticleCell& cell : s.cells) {
    out.ids.emplace_back();
    out.values.emplace_back();
    for (const TolumParticle* p : cell) {
      out.ids.back().push_back(p ? (withIds ? p->id : 0) : -2);
      if (!p) continue;
      Vec3D<double> n;
      p->GetVectorIfPresent(34, n);
      for (double v : {p->position.x, p->position.y, p->position.z, p->velocity.x, p->velocity.y, p->velocity.z,
                       double(p->flags), p->GetScalar(-7.0, ParticlePropertyId::Density), n.x, n.y, n.z})
        out.values.back().push_back(v);
    }
  }
  return out;
}

inline std::int64_t EmptySlots(const ParticleFactory& s) {
  std::int64_t n = 0;
  for (const ParticleCell& cell : s.cells)
    for (const TolumParticle* p : cell) n += p == nullptr;
  return n;
}

inline std::int64_t Slots(const ParticleFactory& s) {
  std::int64_t n = 0;
  for (const ParticleCell& cell : s.cells) n += std::int64_t(cell.size());
  return n;
}

}  // namespace particle_cache_test
