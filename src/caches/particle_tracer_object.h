// @brief The "Particle Tracer" node (`C4D_ParticleTracer_Object`, engine `ParticleTracer`): the
// tracer's parameters, the link menus of its particle and time-window buttons, and as generator the
// traced paths as a host spline. It answers the type test as a spline object, so every spline link
// (spline-following forces and operators) takes it.
//
//   BaseObject* node = BaseObject::Alloc(1300155);
//   node->GetDataInstance()->SetLink(TLTRACER_SOURCE, groupNode);
//   // after a simulated frame the node's cache is a spline of one segment per seen trace
#pragma once

#include "description/tl_c4d_tracer.h"
#include "nodebase/tolum_node.h"

class C4D_ParticleTracer_Object : public C4D_TolumNode {
 public:
  static constexpr LONG kTypeId = 1300155;

  C4D_ParticleTracer_Object() = default;
  ~C4D_ParticleTracer_Object() override;

  Bool Init(GeListNode* node) override;
  void Free(GeListNode* node) override;
  // Buttons 1001 and 1004, then the node base's handling.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Spline objects (5101) and the scene root type.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
  // 1015 hidden in retraction mode 2, 1019 in every other mode.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // Of the last spline built; (0, 0, 0) and (1, 1, 1) before one.
  void GetDimension(BaseObject* op, Vector* mp, Vector* rad) override;
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override { return DRAWRESULT_OK; }
  // The node base's output without a scene or engine tracer; else the traces as a spline in the
  // node's frame (null when nothing is traced).
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  // The cached spline is not copied: a copy builds its own.
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;

  const BaseObject* GetCachedSpline() const { return cached_; }

 private:
  void FreeCached();
  BaseObject* cached_ = nullptr;
};
