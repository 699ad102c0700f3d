// @brief The published-parameter store of a node group (`C4D_Dynamic_Description_Interface`): it
// shows the parameters of the nodes below a group as the group's own, carries values both ways,
// keeps the user's styling of each published entry and stores that styling with the document.
//
// Every inner node gets a block of 20000 ids: the first registered node publishes its parameter p
// as p + 50000, the second as p + 70000, and so on. Offsets are never reused while the store lives;
// a reload assigns them afresh in tree order. Tabs (top-level groups) keep their own ids, so the
// same tab of several inner nodes becomes one tab with a sub-group per node.
//
// The group's description operation uses it in this order:
//
//   for (inner node n) store.AddNode(n);
//   store.PurgeNodes(doc);
//   store.Synchronise(group, description, PUBLISH_BUILD, nullptr, ports);
//   ... the group's own additions ...
//   store.Synchronise(group, description, PUBLISH_ELEMENTLIST, nullptr, ports);
//
// and a parameter edit on the group pushes it into the inner node:
//
//   store.Synchronise(group, nullptr, PUBLISH_PUSH, &changedId, ports);
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "host/host.h"

namespace QUARN_GLOBAL {

// Synchronise modes.
enum : LONG {
  PUBLISH_BUILD = 0,        // the published part of the group's description
  PUBLISH_PUSH = 2,         // group values into the inner nodes
  PUBLISH_ELEMENTLIST = 3,  // the flat list the node-group viewer shows
};

// Ids of the published id space.
enum : LONG {
  PUBLISH_FIRST_OFFSET = 50000,
  PUBLISH_OFFSET_STEP = 20000,
  PUBLISH_PORTS_GROUP = 7000,  // the shared "Ports" group
  PUBLISH_PORTS_TAB = 2601,    // inner tab that holds the ports group
  PUBLISH_PORTS_INNER = 2602,  // inner group whose entries move into "Ports"
  PUBLISH_BASE_DESCRIPTION = 1299999,
  PUBLISH_BASE_GROUP = 10000,  // the node base's own group: inner entries start after it
};

// Element flags (values; `TestFlag` takes the bit numbers 1, 2, 3).
enum : LONG {
  ELEMENT_HIDDEN = 2,
  ELEMENT_DISABLED = 4,
  ELEMENT_UNTITLED = 8,
};

// Keys of an element's links container.
enum : LONG {
  ELEMENT_LINK_DRIVER = 1,  // value 1: this entry drives others
  ELEMENT_LINK_DRIVEN = 2,  // value: the id of this entry's driver
  ELEMENT_LINK_FIRST_DRIVEN = 3,  // keys from here, value 1: the entries this driver drives
};

// The parent group that turns an element into a tab.
constexpr LONG ELEMENT_PARENT_TAB = DESCID_ROOT;

// One registered inner node.
struct InnerNodeRecord {
  InnerNodeRecord() = default;
  InnerNodeRecord(const InnerNodeRecord& o);
  InnerNodeRecord& operator=(const InnerNodeRecord& o);

  Bool marked = FALSE;
  std::unique_ptr<Description> description;  // the inner node's description, may be null
  BaseLink link;
  LONG offset = PUBLISH_FIRST_OFFSET;
};

// The user's styling of one published entry; a missing one behaves as the default.
struct ElementSettings {
  LONG flags = 0;
  BaseContainer overrides;  // description properties that replace the inner entry's
  BaseContainer links;      // driver and driven state (ELEMENT_LINK_*)
  LONG parentGroup = -1;    // -1 own group; ELEMENT_PARENT_TAB a tab; else the group it moves into
  LONG placement = -1;
  LONG reserved = -1;
};

// One entry of the description build in progress.
struct PendingParameter {
  BaseContainer properties;
  DescID id;
  DescID parent;
  LONG placement = -1;
  LONG reserved = -1;
  GeData value;  // empty for groups
};

// One row of the viewer's list.
struct PublishedEntryRow {
  LONG id = 0;      // published id; a tab its own id; a folder stop -1
  LONG dtype = 0;   // DTYPE_GROUP for tabs, groups and folder stops
  LONG count = 0;   // 1 for parameters; a group: the entries below it; a folder stop: the running count
  LONG parent = -1; // the enclosing group, -1 at the top
  GeListNode* node = nullptr;  // the group; none for folder stops
  String name;
};

class C4D_Dynamic_Description_Interface {
 public:
  C4D_Dynamic_Description_Interface() = default;
  virtual ~C4D_Dynamic_Description_Interface();
  C4D_Dynamic_Description_Interface(const C4D_Dynamic_Description_Interface&) = delete;
  C4D_Dynamic_Description_Interface& operator=(const C4D_Dynamic_Description_Interface&) = delete;

  // The styling: a Long element count, then per element in ascending id its id, flags, overrides,
  // links, parent group, placement and reserved. FALSE at the first field that cannot be read.
  virtual Bool Read(GeListNode* node, HyperFile* hf, LONG level);
  virtual Bool Write(GeListNode* node, HyperFile* hf);
  // Replaces everything of `dest` but the elements it has already; adds the others.
  virtual Bool CopyTo(C4D_Dynamic_Description_Interface* dest, LONG flags, AliasTrans* trn);

  // Registers `node` or marks it seen again; FALSE when its description cannot be had.
  Bool AddNode(BaseList2D* node);
  // Drops every record not seen since the last purge or whose node is gone from `doc`.
  void PurgeNodes(BaseDocument* doc);
  void RemoveNode(BaseList2D* node);
  // Forgets every record and all styling; offsets start at 50000 again.
  void Clear();
  // FALSE when a push stopped at `changed` (PUBLISH_PUSH with a changed id that was found).
  Bool Synchronise(BaseList2D* group, Description* description, LONG mode, const DescID* changed, Bool ports);

  // Element accessors by published id.
  ElementSettings& GetElement(LONG id);
  const ElementSettings* FindElement(LONG id) const;
  // Bit number `bit` of the flags (1 hidden, 2 disabled, 3 untitled); bit 0: any flag set.
  Bool TestFlag(LONG id, LONG bit) const;
  Bool IsCustomised(LONG id) const;
  // key 0: any entry.
  Bool HasLink(LONG id, LONG key) const;
  Bool HasOverride(LONG id, LONG key) const;
  // TRUE when the element has a parent group or placement other than -1.
  Bool IsMoved(LONG id) const;
  void RemoveElement(LONG id);
  // Moves the record of `a` behind that of `b` (to the end when `b` has none).
  void MoveRecord(BaseList2D* a, BaseList2D* b);

  // The inner node of the first record, in order, that resolves and has plug-in type `type`.
  BaseList2D* FindInnerNode(BaseDocument* doc, LONG type) const;

  Bool valuesPushed = FALSE;
  Bool valuesPulled = FALSE;
  LONG nextOffset = PUBLISH_FIRST_OFFSET;
  String text;
  std::vector<InnerNodeRecord> records;
  std::vector<LONG> tabIds;
  Bool portsPlaced = FALSE;
  std::map<LONG, ElementSettings> elements;
  std::vector<PendingParameter> pending;
  std::vector<PublishedEntryRow> elementList;
  LONG elementCount = 0;
  LONG folderStopId = -1;
  GeListNode* folderStopNode = nullptr;

 private:
  void ClearFlags() { valuesPushed = valuesPulled = FALSE; }
  Bool Build(BaseList2D* group, Description* description, Bool ports);
  Bool Push(BaseList2D* group, const DescID* changed);
  void BuildElementList(BaseList2D* group, Description* description);
  void Register(const BaseContainer& entry, LONG id, const DescID& descId, DescID parent, const String& name,
                const GeData& value);
};

}  // namespace QUARN_GLOBAL
