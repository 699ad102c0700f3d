/*
 * Turns the placements recorded by an engine node into host objects, and decides when the cached
 * result may stay. A build starts in GetVirtualObjects, which finds the scene and engine node,
 * answers the cases with nothing to show, and clones the generator's children;
 * BuildParticleGeometry then combines that clone with the engine's records. The records are only
 * read here, so the engine must have placed its particles before a build can show them. The dirty
 * counts in `linkDirty` survive between builds and carry a change of the linked group over to the
 * generator.
 */
#include "nodes/particle_geometry_node.h"

#include <cstdint>
#include <random>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "host/hierarchy_clone.h"
#include "host/modeling.h"
#include "host/render.h"
#include "host/value_tag.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodes/multi_variance.h"
#include "nodes/operator_nodes.h"
#include "operators/pop_geometry.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kLinkDirtyFlags = DIRTYFLAGS_MATRIX | DIRTYFLAGS_DATA | DIRTYFLAGS_CACHE;

// Searches the document the build is for, passed in by the caller, instead of the one `op` belongs
// to. A missing document, hook or scene each ends in null.
TolumScene* SceneOfBuild(BaseDocument* doc, const BaseObject* op) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data ? data->FindScene(op) : nullptr;
}

// Null for a missing scene, an unknown node or an engine object of another class, so callers need
// a single test.
POP_Geometry* EngineNode(TolumScene* scene, const BaseObject* op) {
  return scene ? dynamic_cast<POP_Geometry*>(scene->FindObject(op, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny))
               : nullptr;
}

BaseObject* EmptyObject() { return PolygonObject::Alloc(0, 0); }

// The clone belongs to the caller until it is inserted, and it can be null, which each caller
// tests.
BaseObject* Copy(const BaseObject* op) { return static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr)); }

}  // namespace

Bool C4D_Operator_Geometry_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPOPGEOMETRY_SOURCE, nullptr);
    bc->SetLink(TLPOPGEOMETRY_DURATION, nullptr);
    bc->SetLong(TLPOPGEOMETRY_TYPE, TLPOPGEOMETRY_TYPE_LIQUID);
    bc->SetLong(TLPOPGEOMETRY_OUTPUT, TLPOPGEOMETRY_OUTPUT_RENDER_INSTANCES);
    bc->SetLong(TLPOPGEOMETRY_ORIENTATION, TLPOPGEOMETRY_ORIENTATION_VELOCITY);
    bc->SetVector(TLPOPGEOMETRY_SCALE, Vector(1.0));
    bc->SetReal(TLPOPGEOMETRY_SCALE_VARIATION, 0.5);
    bc->SetVector(TLPOPGEOMETRY_STRETCH, Vector(1.0));
    bc->SetReal(TLPOPGEOMETRY_STRETCH_VARIATION, 0.0);
    bc->SetVector(TLPOPGEOMETRY_ROTATION, Vector());
    bc->SetReal(TLPOPGEOMETRY_ROTATION_VARIATION, 0.0);
    // The engine reads a missing list as one that takes every constraint.
    bc->SetData(TLPOPGEOMETRY_SCALE_CONSTRAINTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetData(TLPOPGEOMETRY_ROTATION_CONSTRAINTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetBool(TLPOPGEOMETRY_RENDER_ONLY, FALSE);
    bc->SetBool(TLPOPGEOMETRY_UNIFORM, TRUE);
    bc->SetReal(TLPOPGEOMETRY_SCALE_VARIATION_Y, 0.0);
    bc->SetReal(TLPOPGEOMETRY_SCALE_VARIATION_Z, 0.0);
    bc->SetLong(TLPOPGEOMETRY_POSITION, TLPOPGEOMETRY_POSITION_PARTICLE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Geometry_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLPOPGEOMETRY_SOURCE_LINK, TLPOPGEOMETRY_SOURCE, {CollectParticleGroups}, {{1300036, "Particle Group"}}},
        {TLPOPGEOMETRY_DURATION_LINK, TLPOPGEOMETRY_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    // TRUE ends the message only when one of the rows handled the button; other commands still
    // reach the node base.
    if (RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node),
                      static_cast<const DescriptionCommand*>(data), kRows))
      return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_Geometry_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    const Bool uniform = bc.GetBool(TLPOPGEOMETRY_UNIFORM);
    HideDescriptionParameter(d, objects, TLPOPGEOMETRY_SCALE_VARIATION_Y, uniform);
    HideDescriptionParameter(d, objects, TLPOPGEOMETRY_SCALE_VARIATION_Z, uniform);
  });
}

Bool C4D_Operator_Geometry_Object::TrackLinkDirty(const BaseContainer*, BaseObject* linked, BaseDocument*,
                                                  Bool current, LONG slot) {
  if (slot < 0) return current;
  // The slot is made even when nothing is linked, and starts at 0. A linked object with a count of
  // 7 is thus reported as changed on first sight, 7 is stored, and the next call with 7 returns
  // `current`.
  if (linkDirty.size() < std::size_t(slot) + 1) linkDirty.resize(std::size_t(slot) + 1, 0);
  if (!linked) return current;
  const ULONG count = linked->GetDirty(kLinkDirtyFlags);
  if (count == linkDirty[std::size_t(slot)]) return current;
  linkDirty[std::size_t(slot)] = count;
  return TRUE;
}

BaseObject* C4D_Operator_Geometry_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  BaseDocument* doc = hh ? hh->GetDocument() : op->GetDocument();
  // A generator without children gets no scene on purpose: the engine lookup then gives null and
  // the node base answers.
  TolumScene* scene = op->GetDown() ? SceneOfBuild(doc, op) : nullptr;
  POP_Geometry* engine = EngineNode(scene, op);
  if (!engine) return C4D_TolumNode::GetVirtualObjects(op, hh);

  const BaseContainer* bc = op->GetDataInstance();
  const bool renderBuild = hh && (hh->GetBuildFlags() & BUILDFLAGS_EXTERNALRENDER);
  if (bc->GetBool(TLPOPGEOMETRY_RENDER_ONLY) && !rendering && !renderBuild) return EmptyObject();
  auto* group = static_cast<BaseObject*>(bc->GetLink(TLPOPGEOMETRY_SOURCE, doc, Obase));
  if (engine->GetInstanceRecords().empty() || !group) return EmptyObject();

  // Must come before the hierarchy clone below: that call checks the generator's own dirty state,
  // so a change of the group marked any later would miss this build.
  if (TrackLinkDirty(bc, group, doc, FALSE, 0)) op->SetDirty(DIRTYFLAGS_DATA);
  // Goes in as a demand to rebuild and comes back as the verdict: the clone call also sets it when
  // the generator or its children changed.
  Bool rebuild = engine->IsDirty() || scene->HasSceneState(kSceneTimeChanged);
  BaseObject* clone = GetAndCheckHierarchyClone(hh, op, HIERARCHYCLONEFLAGS_ASIS, &rebuild, nullptr, TRUE);
  if (!clone) return EmptyObject();
  // With no rebuild the returned object is the existing cache, not a clone. It must be neither
  // freed nor altered here, which is why this test precedes all use of `clone`.
  if (!rebuild) return clone;  // the cache
  if (!clone->GetDown()) {
    BaseObject::Free(clone);
    return EmptyObject();
  }
  AtomArray sources;
  // The array only borrows the clone's children, so the clone has to live until the build is done;
  // the array is emptied before it is freed.
  for (BaseObject* c = clone->GetDown(); c; c = c->GetNext()) sources.Append(c);
  BaseObject* root = BuildParticleGeometry(doc, op, bc, &sources);
  sources.Flush();
  BaseObject::Free(clone);
  return root ? root : EmptyObject();
}

BaseObject* C4D_Operator_Geometry_Object::BuildParticleGeometry(BaseDocument* doc, BaseObject* op,
                                                                const BaseContainer* bc, const AtomArray* sources) {
  BaseObject* root = BaseObject::Alloc(Onull);
  if (!root) return nullptr;
  // Always the first child of the root, even when nothing is placed, so readers of the result can
  // skip exactly one object.
  if (BaseObject* empty = BaseObject::Alloc(Onull)) empty->InsertUnderLast(root);
  const auto* first = sources ? static_cast<const BaseObject*>(sources->GetIndex(0)) : nullptr;
  if (!first) return root;
  const bool variants = first->GetType() == ID_MULTIVARIANCE;
  // The records hold world placements: taken into the generator's frame they put each object there.
  const Matrix inv = Invert(op->GetMg());
  POP_Geometry* engine = EngineNode(SceneOfBuild(doc, op), op);
  if (!engine) return root;

  const LONG output = bc->GetLong(TLPOPGEOMETRY_OUTPUT, TLPOPGEOMETRY_OUTPUT_RENDER_INSTANCES);
  const bool copies = output < TLPOPGEOMETRY_OUTPUT_INSTANCES;
  BaseObject* target = nullptr;
  AtomArray variantList;
  // Instances need a target that lives as long as they do. The sources are freed after the build,
  // so the targets are copied under the same root.
  if (!copies) {
    if (variants) {
      for (const BaseObject* c = first->GetDown(); c; c = c->GetNext())
        if (BaseObject* v = Copy(c)) {
          v->InsertUnderLast(root);
          variantList.Append(v);
        }
    } else if ((target = Copy(first))) {
      target->InsertUnderLast(root);
    }
    if (const auto* second = static_cast<const BaseObject*>(sources->GetIndex(1)))
      if (BaseObject* s = Copy(second)) s->InsertUnderLast(root);
  }

  const std::vector<POP_Geometry::InstanceRecord>& records = engine->GetInstanceRecords();
  const BaseTag* valueTag = first->GetTag(Tvalue);
  std::mt19937 random;
  // Seeded anew for each build and drawn from in record order, so the same seed, variants and
  // records lead to the same choices after a rebuild.
  if (variants) random.seed(std::uint32_t(first->GetDataInstance()->GetLong(MULTIVARIANCE_SEED)));
  for (const POP_Geometry::InstanceRecord& r : records) {
    // A negative index marks a particle that was turned away. It is skipped before the variant
    // choice, so it takes no number from the generator.
    if (r.id < 0) continue;
    BaseObject* obj = nullptr;
    if (copies) {
      // When no copy can be made the loop ends, and the objects placed so far are still returned.
      if (!(obj = Copy(first))) break;
    } else {
      BaseObject* ref = target;
      if (variants) {
        const LONG k = ChooseVariantIndex(first->GetNodeData(), first->GetDataInstance(), first, r.id, &variantList,
                                          random);
        // An index outside the variants gives the particle no object.
        if (!(ref = static_cast<BaseObject*>(variantList.GetIndex(k)))) continue;
      }
      if (!(obj = BaseObject::Alloc(Oinstance))) break;
      obj->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, ref);
      if (output == TLPOPGEOMETRY_OUTPUT_RENDER_INSTANCES) obj->GetDataInstance()->SetBool(INSTANCEOBJECT_RENDERINSTANCE, TRUE);
    }
    obj->SetMl(inv * r.m);
    obj->Message(MSG_UPDATE);
    obj->InsertUnderLast(root);
    // The particle's index, not the position in the output, identifies the object, so skipped
    // records do not renumber the others.
    obj->SetUniqueIP(r.id);
    // A copy brings the source's own tag along.
    if (valueTag && !obj->GetTag(Tvalue))
      if (BaseTag* tag = obj->MakeTag(Tvalue))
        tag->GetDataInstance()->SetReal(VALUETAG_VALUE, valueTag->GetDataInstance()->GetReal(VALUETAG_VALUE));
  }
  variantList.Flush();
  return root;
}
