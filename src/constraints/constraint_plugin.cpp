#include "constraints/constraint_plugin.h"

#include <string>

#include "core/scene.h"
#include "nodebase/api/tl_constraint_node_data.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using QUARN_API::TLConstraintNodeData;

PluginConstraint::PluginConstraint(const PluginConstraint& other)
    : Constraint(other), ports_(other.ports_), reported_(other.reported_.load()) {}

PluginConstraint& PluginConstraint::operator=(const PluginConstraint& other) {
  if (this != &other) {
    Constraint::operator=(other);
    ports_ = other.ports_;
    reported_ = other.reported_.load();
  }
  return *this;
}

BaseDocument* PluginConstraint::SceneDocument() const { return scene_ ? scene_->GetDocument() : nullptr; }

TLConstraintNodeData* PluginConstraint::Node() {
  // The link first: the node data of a host object that is gone must not be touched.
  if (!handle_.IsLinkedTo(0, SceneDocument())) return nullptr;
  BaseObject* host = GetHostObject();
  // Each module holds its own copy of the interface's type information; dynamic_cast matches the
  // copies by name, which a comparison of addresses would not.
  auto* node = dynamic_cast<TLConstraintNodeData*>(host->GetNodeData());
  if (!node && !reported_.exchange(true))
    GePrint(String(("Plug-in constraint " + host->GetName().Std() +
                    ": its node has no constraint interface; the constraint leaves every value unchanged")
                       .c_str()));
  return node;
}

bool PluginConstraint::ReadParameters(int) {
  TLConstraintNodeData* node = Node();
  return node && node->ReadParameters(GetHostObject());
}

bool PluginConstraint::ResolveLinks(int) {
  TLConstraintNodeData* node = Node();
  if (!node) return false;
  BaseDocument* doc = SceneDocument();
  return node->ResolveLinks(GetHostObject(), doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr);
}

void PluginConstraint::ReleaseLinks() {
  // The engine side is released in any case, or the next frames would never read the host
  // object's switch and dirty state again.
  Constraint::ReleaseLinks();
  if (!IsHostObject(kPluginConstraintId, SceneDocument())) return;
  if (TLConstraintNodeData* node = Node()) node->ReleaseLinks();
}

bool PluginConstraint::UsesParticles() const {
  TLConstraintNodeData* node = const_cast<PluginConstraint*>(this)->Node();
  return node && node->ConstraintUsesParticles();
}

void PluginConstraint::Prepare(void* owner) {
  if (TLConstraintNodeData* node = Node()) node->ConstraintPrepare(owner);
}

void PluginConstraint::Finish() {
  if (TLConstraintNodeData* node = Node()) node->ConstraintFinish();
}

bool PluginConstraint::Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) {
  TLConstraintNodeData* node = Node();
  if (node && node->ConstraintEvaluate(Vector(position.x, position.y, position.z), value, owner, thread))
    Constraint::Evaluate(position, value, owner, thread);
  return true;
}

bool PluginConstraint::EvaluateParticle(const Vec3D<double>& position, double& value, void* owner, LONG thread,
                                        TolumParticle* particle) {
  TLConstraintNodeData* node = Node();
  if (node && node->ConstraintEvaluateParticle(Vector(position.x, position.y, position.z), value, owner, thread,
                                                particle))
    Constraint::Evaluate(position, value, owner, thread);  // the base's weighing, not this class's forwarding
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
