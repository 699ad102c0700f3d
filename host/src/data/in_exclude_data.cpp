#include "host/in_exclude_data.h"

#include "host/list_node.h"

BaseList2D* InExcludeData::ObjectFromIndex(const BaseDocument* doc, LONG index) const {
  if (index < 0 || index >= GetObjectCount()) return nullptr;
  return entries_[size_t(index)].link.GetLink(doc);
}

LONG InExcludeData::GetObjectIndex(const BaseDocument* doc, const BaseList2D* op) const {
  if (!op) return -1;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].link.GetTargetId() == op->GetUniqueId() && entries_[i].link.GetLink(doc) == op) return LONG(i);
  return -1;
}

LONG InExcludeData::GetFlags(LONG index) const {
  return index >= 0 && index < GetObjectCount() ? entries_[size_t(index)].flags : 0;
}

void InExcludeData::SetFlags(LONG index, LONG flags) {
  if (index >= 0 && index < GetObjectCount()) entries_[size_t(index)].flags = flags;
}

Bool InExcludeData::InsertObject(BaseList2D* op, LONG flags) {
  if (!op) return FALSE;
  for (Entry& e : entries_)
    if (e.link.GetTargetId() == op->GetUniqueId()) {
      e.flags = flags;
      return TRUE;
    }
  Entry e;
  e.link.SetLink(op);
  e.flags = flags;
  entries_.push_back(e);
  return TRUE;
}

Bool InExcludeData::DeleteObject(LONG index) {
  if (index < 0 || index >= GetObjectCount()) return FALSE;
  entries_.erase(entries_.begin() + index);
  return TRUE;
}

Bool InExcludeData::IsEqual(const CustomDataType& other) const {
  return entries_ == static_cast<const InExcludeData&>(other).entries_;
}

void InExcludeData::TranslateLinks(AliasTrans* trans) {
  if (!trans) return;
  for (Entry& e : entries_) trans->TranslateLink(e.link);
}
