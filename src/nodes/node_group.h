// @brief The "Node Group" object (`C4D_Group_Object`): the user puts nodes below it and drives
// them from its parameters. It publishes the inner nodes' parameters as its own (published
// parameters, published_parameters.h), pushes edited values into them, forwards button presses
// and drag-and-drop checks to them, can take the icon of one of them and sets the host's fold and
// member bits on them.
//
//   BaseObject* group = BaseObject::Alloc(ID_TOLUM_NODE_GROUP);
//   doc->InsertObject(group, nullptr, nullptr);
//   channel->InsertUnder(group);
//   Description d;
//   group->GetDescription(&d, DESCFLAGS_DESC_NONE);   // publishes: the channel's p is p + 50000
#pragma once

#include "nodebase/tolum_node.h"
#include "nodes/published_parameters.h"

#include "description/tl_group.h"

class C4D_Group_Object : public C4D_TolumNode {
 public:
  C4D_Group_Object() = default;
  ~C4D_Group_Object() override = default;

  Bool Init(GeListNode* node) override;
  // The store's styling, then the node base's data.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A published entry the user disabled in the viewer is disabled here.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;

  // For the node-group viewer: the store's element accessors.
  QUARN_GLOBAL::ElementSettings& GetElement(LONG id) { return store.GetElement(id); }
  Bool TestFlag(LONG id, LONG bit) const { return store.TestFlag(id, bit); }
  Bool IsCustomised(LONG id) const { return store.IsCustomised(id); }
  Bool HasLink(LONG id, LONG key) const { return store.HasLink(id, key); }
  Bool HasOverride(LONG id, LONG key) const { return store.HasOverride(id, key); }
  Bool IsMoved(LONG id) const { return store.IsMoved(id); }
  void RemoveElement(LONG id) { store.RemoveElement(id); }
  void MoveRecord(BaseList2D* a, BaseList2D* b) { store.MoveRecord(a, b); }

  // The inner node whose type the group's icon choice (1001) names: the first registered one of
  // that type; null when the choice is 0 or no inner node has it.
  BaseList2D* IconNode(GeListNode* node) const;

  QUARN_GLOBAL::C4D_Dynamic_Description_Interface store;

 private:
  // Registers the inner nodes with the store and sets their member bit.
  void RegisterInnerNodes(BaseObject* group);
  // A button of a published entry, handed to every inner node.
  void ForwardCommand(BaseObject* group, const DescriptionCommand& cmd);
  // Saves the group into the preset library (button 1004); the node base's answer when nothing is
  // saved.
  Bool SaveAsPreset(GeListNode* node, void* data);
};

// Sets the fold bits of every object below `group` and clears its object bit 64, as a saved preset
// shows them.
void MarkInnerNodes(BaseObject* group);
