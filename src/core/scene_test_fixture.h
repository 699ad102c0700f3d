// Test support: a document with a scene root object, a scene over it, and probe engine classes
// whose category, type, data kinds, stage mask and priority come from their host node, so a test
// builds any mix of objects in a few lines:
//
//   scene_fixture::SceneFixture f;
//   BaseObject* ch = f.AddProbe("ch", {.category = 1, .type = 49, .flags = 2});
//   f.Sync();
//   iBase* obj = f.scene.FindObject(ch, 1, 1, 31, 2000);
#pragma once

#include <initializer_list>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"

namespace scene_fixture {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Host node types of the tests; all are instances of the scene root type.
constexpr LONG kProbeNode = 1399000;      // builds a ProbeObject
constexpr LONG kProbeSettingsNode = 1399001;  // builds a ProbeEmission
constexpr LONG kUnknownNode = 1399002;    // no factory row

// Probe parameters, read once at construction.
constexpr LONG kParamCategory = 9001;
constexpr LONG kParamType = 9002;
constexpr LONG kParamFlags = 9003;
constexpr LONG kParamStageMask = 9004;
constexpr LONG kParamPriority = 9005;

// A node type that is an instance of the root type and of `bases`.
inline void RegisterNodeType(LONG id, std::initializer_list<LONG> bases = {}) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  t.bases.insert(t.bases.end(), bases.begin(), bases.end());
  hostimpl::RegisterNodeType(t);
}

struct ProbeConfig {
  LONG category = kCategoryOperator;
  LONG type = 0;
  LONG flags = 0;
  LONG stageMask = 0;
  LONG priority = 0;
};

inline void WriteConfig(BaseObject* op, const ProbeConfig& c) {
  hostkit::SetParam(op, kParamCategory, GeData(c.category));
  hostkit::SetParam(op, kParamType, GeData(c.type));
  hostkit::SetParam(op, kParamFlags, GeData(c.flags));
  hostkit::SetParam(op, kParamStageMask, GeData(c.stageMask));
  hostkit::SetParam(op, kParamPriority, GeData(c.priority));
}

template <class Base>
class Probe : public Base {
 public:
  Probe(BaseObject* host, TolumScene* scene) : Base(host, scene) {
    category_ = this->handle_.GetLong(kParamCategory, kCategoryOperator);
    type_ = this->handle_.GetLong(kParamType, 0);
    flags_ = ULONG(this->handle_.GetLong(kParamFlags, 0));
    this->SetClassDefaults(ULONG(this->handle_.GetLong(kParamStageMask, 0)), this->handle_.GetLong(kParamPriority, 0));
  }
  int GetTypeId() const override { return type_; }
  int GetCategory() const override { return category_; }
  void GetDataFlags(ULONG& mask) const override { mask |= flags_; }
  iBase* Clone() const override { return iBase::CloneAs(*this); }

 private:
  LONG category_ = 0;
  LONG type_ = 0;
  ULONG flags_ = 0;
};

using ProbeObject = Probe<iObject>;
using ProbeEmission = Probe<iEmissionSettings>;

// A fixed class per row, to tell rows apart by type id.
template <LONG kType, LONG kCategory>
class Tagged : public iObject {
 public:
  using iObject::iObject;
  int GetTypeId() const override { return kType; }
  int GetCategory() const override { return kCategory; }
  iBase* Clone() const override { return CloneAs(*this); }
};

inline constexpr EngineClassRow kProbeRows[] = {
    {kProbeNode, MakeEngineObject<ProbeObject>},
    {kProbeSettingsNode, MakeEngineObject<ProbeEmission>},
    {kPluginConstraintId, MakeEngineObject<Tagged<kTypePluginConstraint, kCategorySettings>>},
    {kPluginOperatorId, MakeEngineObject<Tagged<kTypePluginOperator, kCategoryOperator>>},
    {kPluginForceId, MakeEngineObject<Tagged<kTypePluginForce, kCategoryForce>>},
    {13000141, MakeEngineObject<Tagged<kTypeForce_Coffee, kCategoryForce>>},
};

// A document with a root object of the scene root type, and a scene over it with the probe rows.
struct SceneFixture {
  SceneFixture() : factory(kProbeRows) {
    RegisterNodeType(kSceneRootType);
    RegisterNodeType(kProbeNode);
    RegisterNodeType(kProbeSettingsNode);
    RegisterNodeType(kUnknownNode);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TolumScene>(root);
    scene->SetFactory(&factory);
  }

  BaseObject* AddProbe(const char* name, const ProbeConfig& c = {}, BaseObject* parent = nullptr) {
    BaseObject* op = doc.Add(kProbeNode, name, parent ? parent : root);
    WriteConfig(op, c);
    return op;
  }
  BaseObject* AddNode(LONG type, const char* name, BaseObject* parent = nullptr) {
    return doc.Add(type, name, parent ? parent : root);
  }
  void Sync() { scene->SyncWithHost(doc.doc()); }
  // Objects of the scene read their host objects as the frame driver has them do.
  void SyncDirty() {
    for (LONG c : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(c)) {
        obj->ReleaseLinks();
        obj->SyncDirtyState();
      }
  }
  // The object of `host` in any category, enabled or not.
  iBase* Obj(const BaseList2D* host) const {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return obj;
    return nullptr;
  }

  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<TolumScene> scene;
};

}  // namespace scene_fixture
