/*
 * Publishes the parameters of a group's inner nodes as parameters of the group and carries values
 * between the two. Each inner node has a record with a cached description and an id offset, and
 * both the build and the push walk that cached description, adding the offset to the first id
 * level. A build queues its entries in `pending`, writes them to the group's description and then,
 * if `valuesPulled` was unset, copies the inner values to the group. A push goes the other way.
 * Styling in `elements` is keyed by published id, so it fits only while a record keeps its offset.
 */
#include "nodes/published_parameters.h"

#include <algorithm>

namespace QUARN_GLOBAL {

namespace {

LONG EntryId(const Description& d, DescEntry* e) {
  DescID id;
  d.GetDescEntry(e, nullptr, &id);
  return id[0].id;
}

// The first published entry of a node description: the one after the first top-level entry of
// the node base (1299999 or 10000); none when there is no such entry.
DescEntry* FirstPublished(const Description& d) {
  // Only top-level siblings are searched. When the base entry is the last one, the result is null
  // too, and callers treat that as nothing to publish.
  for (DescEntry* e = d.GetFirst(); e; e = d.GetNext(e)) {
    const LONG id = EntryId(d, e);
    if (id == PUBLISH_BASE_DESCRIPTION || id == PUBLISH_BASE_GROUP) return d.GetNext(e);
  }
  return nullptr;
}

// Deeper levels and the first level's dtype and creator survive, because callers still tell groups
// from parameters by `id[0].dtype`. `d` needs at least one level.
DescID WithFirstId(const DescID& d, LONG id) {
  DescID out;
  out.PushId(DescLevel(id, d[0].dtype, d[0].creator));
  for (LONG i = 1; i < d.GetDepth(); ++i) out.PushId(d[i]);
  return out;
}

DescID WithEveryId(const DescID& d, LONG id) {
  DescID out;
  for (LONG i = 0; i < d.GetDepth(); ++i) out.PushId(DescLevel(id, d[i].dtype, d[i].creator));
  return out;
}

const DescID& Root() {
  static const DescID root{DescLevel(DESCID_ROOT)};
  return root;
}

// An empty id counts as the root, so a parent without levels is treated as the top.
Bool IsRoot(const DescID& id) { return id.GetDepth() == 0 || id[0].id == DESCID_ROOT; }

BaseDocument* DocumentOf(const BaseList2D* node) { return node ? node->GetDocument() : nullptr; }

}  // namespace

// ---- records ----

InnerNodeRecord::InnerNodeRecord(const InnerNodeRecord& o) { *this = o; }

// The self-check matters because `link` is reset before it is copied. Descriptions are duplicated,
// so two records never share one. As the copy operations are declared by hand, there is no
// implicit move: `std::move` on a record ends up here as well and makes a full copy.
InnerNodeRecord& InnerNodeRecord::operator=(const InnerNodeRecord& o) {
  if (this == &o) return *this;
  marked = o.marked;
  offset = o.offset;
  link = BaseLink();
  o.link.CopyTo(&link);
  description = o.description ? std::make_unique<Description>(*o.description) : nullptr;
  return *this;
}

// ---- store ----

C4D_Dynamic_Description_Interface::~C4D_Dynamic_Description_Interface() = default;

// A node that is already known keeps its record and offset, so its published ids and their styling
// stay valid; only its description is fetched again.
Bool C4D_Dynamic_Description_Interface::AddNode(BaseList2D* node) {
  if (!node) return FALSE;
  BaseDocument* doc = DocumentOf(node);
  for (InnerNodeRecord& r : records) {
    if (r.link.GetLink(doc) != node) continue;
    r.marked = TRUE;
    if (!r.description) r.description = std::make_unique<Description>();
    return node->GetDescription(r.description.get(), DESCFLAGS_DESC_FETCHED);
  }
  InnerNodeRecord r;
  r.link.SetLink(node);
  r.description = std::make_unique<Description>();
  // The fetch comes before an offset is taken, so a failing node leaves no record and uses up no
  // block.
  if (!node->GetDescription(r.description.get(), DESCFLAGS_DESC_FETCHED)) return FALSE;
  r.marked = TRUE;
  // A third node gets 90000, so its parameter 1000 is published as 91000. Blocks stay disjoint
  // only for inner ids below 20000: 20500 in the first block and 500 in the second would both give
  // 70500.
  r.offset = nextOffset;
  nextOffset += PUBLISH_OFFSET_STEP;
  records.push_back(std::move(r));
  // A changed set of records makes the next build pull the inner values again.
  ClearFlags();
  return TRUE;
}

void C4D_Dynamic_Description_Interface::PurgeNodes(BaseDocument* doc) {
  for (auto it = records.begin(); it != records.end();) {
    // Survivors lose their mark here, so each of them needs another `AddNode` before the next
    // purge.
    if (it->marked && it->link.GetLink(doc)) {
      it->marked = FALSE;
      ++it;
      continue;
    }
    it = records.erase(it);
    ClearFlags();
  }
}

// The offset of the removed record is not handed out again, and its styling stays in `elements`. A
// null node removes nothing.
void C4D_Dynamic_Description_Interface::RemoveNode(BaseList2D* node) {
  BaseDocument* doc = DocumentOf(node);
  for (auto it = records.begin(); it != records.end(); ++it)
    if (node && it->link.GetLink(doc) == node) {
      records.erase(it);
      ClearFlags();
      return;
    }
}

void C4D_Dynamic_Description_Interface::Clear() {
  // Restarting the offsets fits only because the styling goes as well; old elements would
  // otherwise attach to whichever node gets their block next.
  nextOffset = PUBLISH_FIRST_OFFSET;
  records.clear();
  pending.clear();
  elementList.clear();
  elements.clear();
  ClearFlags();
}

Bool C4D_Dynamic_Description_Interface::Synchronise(BaseList2D* group, Description* description, LONG mode,
                                                     const DescID* changed, Bool ports) {
  if (!group) return FALSE;
  // Modes outside the three cases succeed without doing anything. A list request without a
  // description also succeeds and keeps the previous list.
  switch (mode) {
    case PUBLISH_BUILD: return description ? Build(group, description, ports) : FALSE;
    case PUBLISH_PUSH: return Push(group, changed);
    case PUBLISH_ELEMENTLIST:
      if (description) BuildElementList(group, description);
      return TRUE;
    default: return TRUE;
  }
}

// ---- building the description ----

void C4D_Dynamic_Description_Interface::Register(const BaseContainer& entry, LONG id, const DescID& descId,
                                                 DescID parent, const String& name, const GeData& value) {
  // Works on a copy, so the cached inner description stays as fetched. Later steps win: the name
  // given here, then the user's overrides, then the flags. An override of DESC_NAME thus replaces
  // a node's name, and ELEMENT_UNTITLED clears both.
  BaseContainer props = entry;
  if (!name.Std().empty()) {
    props.SetString(DESC_NAME, name);
    props.SetString(DESC_SHORT_NAME, name);
  }
  // `FindElement` creates nothing, so entries without styling do not fill the map during a build.
  const ElementSettings* el = FindElement(id);
  if (el)
    for (LONG i = 0; i < el->overrides.GetCount(); ++i)
      props.SetData(el->overrides.GetIndexId(i), *el->overrides.GetIndexData(i));
  if (descId[0].dtype == DTYPE_GROUP) {
    if (el && (el->flags & ELEMENT_UNTITLED)) {
      props.SetString(DESC_NAME, String());
      props.SetLong(DESC_DEFAULT, -1);
      props.SetBool(DESC_TITLEBAR, FALSE);
    } else if (!IsRoot(parent)) {
      props.SetLong(DESC_DEFAULT, 0);
    }
  }
  if (el && (el->flags & ELEMENT_HIDDEN)) props.SetBool(DESC_HIDE, TRUE);
  // A placement alone leaves the parent unchanged. A tab moves to the root and is listed in
  // `tabIds` once; any other parent group replaces the parent by a one-level id that keeps the old
  // dtype and creator.
  if (el && (el->parentGroup != -1 || el->placement != -1)) {
    if (el->parentGroup == ELEMENT_PARENT_TAB) {
      parent = Root();
      if (std::find(tabIds.begin(), tabIds.end(), id) == tabIds.end()) tabIds.push_back(id);
    } else if (el->parentGroup != -1) {
      parent = DescID(DescLevel(el->parentGroup, parent[0].dtype, parent[0].creator));
    }
  }
  PendingParameter p;
  p.properties = std::move(props);
  p.id = descId;
  p.parent = std::move(parent);
  p.placement = el ? el->placement : -1;
  p.reserved = el ? el->reserved : -1;
  p.value = value;
  pending.push_back(std::move(p));
}

Bool C4D_Dynamic_Description_Interface::Build(BaseList2D* group, Description* description, Bool ports) {
  tabIds.clear();
  portsPlaced = FALSE;
  // Read before the walk because the flag is set at the end. Only a build that finds it unset
  // copies inner values, so later builds keep what the user has entered on the group.
  const Bool pull = !valuesPulled;
  BaseDocument* doc = DocumentOf(group);
  // Declared outside the loop over the records so that later nodes can add to the "Ports" group an
  // earlier one created.
  DescID portsId;
  for (const InnerNodeRecord& r : records) {
    if (!r.description) continue;
    BaseList2D* inner = r.link.GetLink(doc);
    if (!inner) continue;
    const Description& d = *r.description;
    const LONG offset = r.offset;
    // `parent` is the published group that receives the entries; the root at the top.
    auto walk = [&](auto&& self, DescEntry* e, const DescID& parent) -> void {
      for (; e; e = d.GetNext(e)) {
        const BaseContainer* bc = nullptr;
        DescID id;
        d.GetDescEntry(e, &bc, &id);
        // An entry without properties is skipped together with everything below it.
        if (!bc) continue;
        const LONG p = id[0].id;
        const LONG q = p + offset;
        const DescID published = WithFirstId(id, q);
        if (id[0].dtype != DTYPE_GROUP) {
          GeData value;
          if (pull) inner->GetParameter(id, value);
          DescID to = parent;
          // For the first node the inner ports group is published as 52602; entries with that
          // parent are sent to group 7000 instead.
          if (ports && portsPlaced && !IsRoot(parent) && parent[0].id == offset + PUBLISH_PORTS_INNER) to = portsId;
          Register(*bc, q, published, to, String(), value);
        } else if (!IsRoot(parent)) {
          Register(*bc, q, published, parent, String(), GeData());
          self(self, d.GetDown(e), published);
        } else {
          // A tab keeps its own id and is registered once. A second node with the same tab finds
          // it in `tabIds` and adds only its sub-group, for tab 2601 as 72601.
          if (std::find(tabIds.begin(), tabIds.end(), p) == tabIds.end()) {
            Register(*bc, p, id, Root(), String(), GeData());
            tabIds.push_back(p);
          }
          if (ports && !portsPlaced && p == PUBLISH_PORTS_TAB) {
            portsId = WithEveryId(id, PUBLISH_PORTS_GROUP);
            BaseContainer portsGroup;
            // `GetElement` creates the element if needed, and `Register` then applies the column
            // count as an override. Element 7000 therefore counts as customised and is written
            // with the styling.
            GetElement(PUBLISH_PORTS_GROUP).overrides.SetLong(DESC_COLUMNS, 2);
            Register(portsGroup, PUBLISH_PORTS_GROUP, portsId, id, String("Ports"), GeData());
            portsPlaced = TRUE;
          }
          Register(*bc, q, published, id, inner->GetName(), GeData());
          self(self, d.GetDown(e), published);
        }
      }
    };
    walk(walk, FirstPublished(d), Root());
  }
  // Entries go in walk order, which puts a group before the entries found below it. Values follow
  // in a second pass, once all entries are described.
  for (const PendingParameter& p : pending) description->SetParameter(p.id, p.properties, p.parent);
  if (pull)
    for (const PendingParameter& p : pending)
      // Entries without a value (buttons, texts) leave the group's container alone.
      if (p.id[0].dtype != DTYPE_GROUP && p.value.GetType() != DA_NIL) group->SetParameter(p.id, p.value);
  pending.clear();
  valuesPulled = TRUE;
  return TRUE;
}

// ---- pushing values ----

Bool C4D_Dynamic_Description_Interface::Push(BaseList2D* group, const DescID* changed) {
  BaseDocument* doc = DocumentOf(group);
  BaseContainer* own = group->GetDataInstance();
  Bool found = FALSE;
  for (const InnerNodeRecord& r : records) {
    if (!r.description) continue;
    BaseList2D* inner = r.link.GetLink(doc);
    if (!inner) continue;
    const Description& d = *r.description;
    DescEntry* first = FirstPublished(d);
    if (!first) continue;
    auto walk = [&](auto&& self, DescEntry* e) -> void {
      // Testing `found` here ends every level of the recursion after a match.
      for (; e && !found; e = d.GetNext(e)) {
        DescID id;
        d.GetDescEntry(e, nullptr, &id);
        if (id[0].dtype == DTYPE_GROUP) {
          self(self, d.GetDown(e));
          continue;
        }
        const LONG q = id[0].id + r.offset;
        // Only the first level is compared, so an edit of one component pushes the whole
        // parameter.
        if (changed && (*changed)[0].id != q) continue;
        GeData value;
        if (group->GetParameter(WithFirstId(id, q), value)) {
          const ElementSettings* el = FindElement(q);
          // A driven entry takes its driver's value, both in the group's container and in the
          // inner node, so an edit made on the driven entry itself is replaced.
          if (el && el->links.GetDataPointer(ELEMENT_LINK_DRIVEN)) {
            GeData driver;
            if (group->GetParameter(DescID(el->links.GetLong(ELEMENT_LINK_DRIVEN)), driver)) {
              own->SetData(q, driver);
              value = driver;
            }
          } else if (el && el->links.GetDataPointer(ELEMENT_LINK_DRIVER)) {
            // Driven ids are keys of the container: links {1: 1, 71000: 1} copy the value to
            // 71000. Only the group's container is written here; the inner node behind 71000 gets
            // the value when a push reaches that entry.
            for (LONG i = 0; i < el->links.GetCount(); ++i) {
              const LONG key = el->links.GetIndexId(i);
              if (key >= ELEMENT_LINK_FIRST_DRIVEN && el->links.GetLong(key) == 1) own->SetData(key, value);
            }
          }
          inner->SetParameter(id, value);
        }
        if (changed) found = TRUE;
      }
    };
    walk(walk, first);
    // Sent to every node walked, even if none of its entries matched.
    inner->Message(MSG_CHANGE);
    if (found) break;
  }
  if (found || (!changed && !records.empty())) valuesPushed = TRUE;
  return !found;
}

// ---- the viewer's list ----

void C4D_Dynamic_Description_Interface::BuildElementList(BaseList2D* group, Description* description) {
  // Flattens the tree: a group's row, its contents, then a folder stop. For a group with two
  // parameters the count runs 1, 2, 3, so the group's row gets 3 - 1 = 2 and the stop gets 3.
  // Stops themselves are not counted.
  elementCount = 0;
  elementList.clear();
  const Description& d = *description;
  auto nameOf = [](const BaseContainer* bc, const char* fallback) {
    const String name = bc ? bc->GetString(DESC_NAME) : String();
    return name.Std().empty() ? String(fallback) : name;
  };
  auto walk = [&](auto&& self, DescEntry* e, LONG parent) -> void {
    for (; e; e = d.GetNext(e)) {
      const BaseContainer* bc = nullptr;
      DescID id;
      d.GetDescEntry(e, &bc, &id);
      ++elementCount;
      PublishedEntryRow row;
      row.id = id[0].id;
      row.parent = parent;
      row.node = group;
      row.count = 1;
      if (id[0].dtype == DTYPE_GROUP) {
        row.dtype = DTYPE_GROUP;
        row.count = elementCount;
        row.name = nameOf(bc, parent == -1 ? "Unnamed Tab" : "Unnamed Group");
        // An index, since the recursion's `push_back` calls may reallocate the list.
        const std::size_t at = elementList.size();
        const LONG start = elementCount;
        elementList.push_back(row);
        self(self, d.GetDown(e), row.id);
        if (elementList.size() > at + 1) {
          elementList[at].count = elementCount - start;
          PublishedEntryRow stop;
          stop.id = folderStopId;
          stop.dtype = DTYPE_GROUP;
          stop.count = elementCount;
          stop.parent = parent;
          stop.node = folderStopNode;
          stop.name = String("Folder Stop");
          elementList.push_back(stop);
        } else {
          // Nothing was added below, so the group is the last row, and its count is taken back.
          // Groups that hold only empty groups vanish too, as the inner ones go first.
          elementList.erase(elementList.begin() + std::ptrdiff_t(at));
          --elementCount;
        }
      } else if (id[0].dtype == DTYPE_SEPARATOR) {
        row.dtype = DTYPE_SEPARATOR;
        row.name = nameOf(bc, "Separator");
        elementList.push_back(row);
      } else {
        row.dtype = id[0].dtype;
        row.name = nameOf(bc, "Unnamed Element");
        elementList.push_back(row);
      }
    }
  };
  walk(walk, FirstPublished(d), -1);
}

// ---- elements ----

ElementSettings& C4D_Dynamic_Description_Interface::GetElement(LONG id) { return elements[id]; }

const ElementSettings* C4D_Dynamic_Description_Interface::FindElement(LONG id) const {
  auto it = elements.find(id);
  return it == elements.end() ? nullptr : &it->second;
}

Bool C4D_Dynamic_Description_Interface::TestFlag(LONG id, LONG bit) const {
  const ElementSettings* el = FindElement(id);
  if (!el) return FALSE;
  // Bit 1 tests value 2, the hidden flag. Bit 30 is the limit because shifting a 32-bit signed 1
  // further would reach the sign bit.
  if (bit < 0 || bit > 30) return FALSE;
  return bit == 0 ? el->flags != 0 : (el->flags & (1 << bit)) != 0;
}

Bool C4D_Dynamic_Description_Interface::IsCustomised(LONG id) const {
  const ElementSettings* el = FindElement(id);
  return el && (el->flags != 0 || el->overrides.GetCount() > 0);
}

Bool C4D_Dynamic_Description_Interface::HasLink(LONG id, LONG key) const {
  const ElementSettings* el = FindElement(id);
  if (!el) return FALSE;
  // Presence is tested, not the value, so an entry stored as 0 counts.
  return key == 0 ? el->links.GetCount() > 0 : el->links.GetDataPointer(key) != nullptr;
}

Bool C4D_Dynamic_Description_Interface::HasOverride(LONG id, LONG key) const {
  const ElementSettings* el = FindElement(id);
  if (!el) return FALSE;
  return key == 0 ? el->overrides.GetCount() > 0 : el->overrides.GetDataPointer(key) != nullptr;
}

Bool C4D_Dynamic_Description_Interface::IsMoved(LONG id) const {
  const ElementSettings* el = FindElement(id);
  return el && (el->parentGroup != -1 || el->placement != -1);
}

void C4D_Dynamic_Description_Interface::RemoveElement(LONG id) { elements.erase(id); }

// The offset travels with the record, so published ids and styling stay and only the order
// changes: A moved behind C turns A, B, C into B, C, A.
void C4D_Dynamic_Description_Interface::MoveRecord(BaseList2D* a, BaseList2D* b) {
  auto find = [this](BaseList2D* node) {
    BaseDocument* doc = DocumentOf(node);
    return std::find_if(records.begin(), records.end(),
                        [&](const InnerNodeRecord& r) { return node && r.link.GetLink(doc) == node; });
  };
  auto ia = find(a);
  if (ia == records.end()) return;
  InnerNodeRecord moved = std::move(*ia);
  records.erase(ia);
  // Searched after the erase, which invalidates earlier iterators. With `a` equal to `b` nothing
  // is found and the record goes to the end.
  auto ib = find(b);
  records.insert(ib == records.end() ? records.end() : ib + 1, std::move(moved));
}

BaseList2D* C4D_Dynamic_Description_Interface::FindInnerNode(BaseDocument* doc, LONG type) const {
  for (const InnerNodeRecord& r : records)
    if (BaseList2D* n = r.link.GetLink(doc); n && n->GetType() == type) return n;
  return nullptr;
}

// ---- files and copies ----

Bool C4D_Dynamic_Description_Interface::Write(GeListNode* node, HyperFile* hf) {
  // Only styling is stored, not records or offsets, so it meets the same parameters after loading
  // only if the nodes are registered in the same order.
  if (!hf || !hf->WriteLong(LONG(elements.size()))) return FALSE;
  for (const auto& [id, el] : elements)
    if (!hf->WriteLong(id) || !hf->WriteLong(el.flags) || !hf->WriteContainer(el.overrides) ||
        !hf->WriteContainer(el.links) || !hf->WriteLong(el.parentGroup) || !hf->WriteLong(el.placement) ||
        !hf->WriteLong(el.reserved))
      return FALSE;
  return TRUE;
}

Bool C4D_Dynamic_Description_Interface::Read(GeListNode* node, HyperFile* hf, LONG level) {
  LONG count = 0;
  if (!hf || !hf->ReadLong(&count)) return FALSE;
  // The count allocates nothing: each element is made once its fields have been read.
  for (LONG i = 0; i < count; ++i) {
    LONG id = 0;
    ElementSettings el;
    if (!hf->ReadLong(&id) || !hf->ReadLong(&el.flags) || !hf->ReadContainer(&el.overrides, TRUE) ||
        !hf->ReadContainer(&el.links, TRUE) || !hf->ReadLong(&el.parentGroup) || !hf->ReadLong(&el.placement) ||
        !hf->ReadLong(&el.reserved))
      return FALSE;
    // Replaces an element with the same id and leaves others in place. Elements read before a
    // failure remain.
    elements[id] = std::move(el);
  }
  return TRUE;
}

Bool C4D_Dynamic_Description_Interface::CopyTo(C4D_Dynamic_Description_Interface* dest, LONG flags,
                                               AliasTrans* trn) {
  if (!dest) return FALSE;
  if (dest == this) return TRUE;
  dest->valuesPushed = valuesPushed;
  dest->valuesPulled = valuesPulled;
  dest->nextOffset = nextOffset;
  dest->text = text;
  dest->records = records;
  dest->tabIds = tabIds;
  dest->portsPlaced = portsPlaced;
  dest->pending = pending;
  dest->elementList = elementList;
  dest->elementCount = elementCount;
  // `try_emplace` leaves an element that `dest` already has untouched.
  for (const auto& [id, el] : elements) dest->elements.try_emplace(id, el);
  return TRUE;
}

}  // namespace QUARN_GLOBAL
