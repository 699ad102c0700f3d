#include "host/base_container.h"

#include <algorithm>
#include <utility>

#include "host/base_link.h"

namespace hostimpl {
void SetContainerOwner(BaseContainer& bc, ContainerOwner* owner) { bc.owner_ = owner; }
}  // namespace hostimpl

namespace {

const GeData& EmptyData() {
  static const GeData empty;
  return empty;
}

Bool IsNumber(const GeData* d) { return d && (d->GetType() == DA_LONG || d->GetType() == DA_REAL); }
Bool IsText(const GeData* d) { return d && (d->GetType() == DA_STRING || d->GetType() == DA_FILENAME); }

}  // namespace

BaseContainer& BaseContainer::operator=(const BaseContainer& o) {
  if (this != &o) {
    id_ = o.id_;
    items_ = o.items_;
    Changed();
  }
  return *this;
}

BaseContainer& BaseContainer::operator=(BaseContainer&& o) noexcept {
  if (this != &o) {
    id_ = o.id_;
    items_ = std::move(o.items_);
    Changed();
  }
  return *this;
}

void BaseContainer::FlushAll() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

Bool BaseContainer::RemoveData(LONG id) {
  auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& a) { return a.first == id; });
  if (it == items_.end()) return FALSE;
  items_.erase(it);
  Changed();
  return TRUE;
}

LONG BaseContainer::GetIndexId(LONG index) const {
  return index >= 0 && index < LONG(items_.size()) ? items_[size_t(index)].first : -1;
}

const GeData* BaseContainer::GetIndexData(LONG index) const {
  return index >= 0 && index < LONG(items_.size()) ? &items_[size_t(index)].second : nullptr;
}

const GeData* BaseContainer::Find(LONG id) const {
  for (const Item& item : items_)
    if (item.first == id) return &item.second;
  return nullptr;
}

LONG BaseContainer::GetType(LONG id) const {
  const GeData* d = Find(id);
  return d ? d->GetType() : DA_NIL;
}

const GeData* BaseContainer::GetDataPointer(LONG id) const { return Find(id); }

const GeData& BaseContainer::GetData(LONG id) const {
  const GeData* d = Find(id);
  return d ? *d : EmptyData();
}

void BaseContainer::SetData(LONG id, const GeData& data) {
  if (GeData* d = const_cast<GeData*>(Find(id))) *d = data;
  else items_.emplace_back(id, data);
  Changed();
}

void BaseContainer::InsertData(LONG id, const GeData& data) {
  items_.emplace_back(id, data);
  Changed();
}

void BaseContainer::SetData(LONG id, GeData&& data) {
  if (GeData* d = const_cast<GeData*>(Find(id))) *d = std::move(data);
  else items_.emplace_back(id, std::move(data));
  Changed();
}

void BaseContainer::InsertData(LONG id, GeData&& data) {
  items_.emplace_back(id, std::move(data));
  Changed();
}

void BaseContainer::InsertDataAfter(LONG id, const GeData& data, const GeData* after) {
  auto it = std::find_if(items_.begin(), items_.end(), [after](const Item& a) { return &a.second == after; });
  items_.insert(it == items_.end() ? it : it + 1, Item(id, data));
  Changed();
}

LONG BaseContainer::GetLong(LONG id, LONG preset) const {
  const GeData* d = Find(id);
  return IsNumber(d) ? d->GetLong() : preset;
}

Real BaseContainer::GetReal(LONG id, Real preset) const {
  const GeData* d = Find(id);
  return IsNumber(d) ? d->GetReal() : preset;
}

Bool BaseContainer::GetBool(LONG id, Bool preset) const {
  const GeData* d = Find(id);
  return IsNumber(d) ? d->GetBool() : preset;
}

Vector BaseContainer::GetVector(LONG id, const Vector& preset) const {
  const GeData* d = Find(id);
  return d && d->GetType() == DA_VECTOR ? d->GetVector() : preset;
}

Matrix BaseContainer::GetMatrix(LONG id, const Matrix& preset) const {
  const GeData* d = Find(id);
  return d && d->GetType() == DA_MATRIX ? d->GetMatrix() : preset;
}

BaseTime BaseContainer::GetTime(LONG id, const BaseTime& preset) const {
  const GeData* d = Find(id);
  return d && d->GetType() == DA_TIME ? d->GetTime() : preset;
}

String BaseContainer::GetString(LONG id, const String& preset) const {
  const GeData* d = Find(id);
  return IsText(d) ? d->GetString() : preset;
}

Filename BaseContainer::GetFilename(LONG id, const Filename& preset) const {
  const GeData* d = Find(id);
  return IsText(d) ? d->GetFilename() : preset;
}

BaseContainer BaseContainer::GetContainer(LONG id) const {
  const GeData* d = Find(id);
  const BaseContainer* c = d ? d->GetContainer() : nullptr;
  return c ? *c : BaseContainer();
}

BaseContainer* BaseContainer::GetContainerInstance(LONG id) {
  GeData* d = const_cast<GeData*>(Find(id));
  BaseContainer* c = d ? d->GetContainer() : nullptr;
  if (c) c->owner_ = owner_;
  return c;
}

const BaseContainer* BaseContainer::GetContainerInstance(LONG id) const {
  const GeData* d = Find(id);
  return d ? d->GetContainer() : nullptr;
}

BaseList2D* BaseContainer::GetLink(LONG id, const BaseDocument* doc, LONG instanceof) const {
  const GeData* d = Find(id);
  return d ? d->GetLink(doc, instanceof) : nullptr;
}

BaseLink* BaseContainer::GetBaseLink(LONG id) const {
  const GeData* d = Find(id);
  return d ? d->GetBaseLink() : nullptr;
}

CustomDataType* BaseContainer::GetCustomDataType(LONG id, LONG type) const {
  const GeData* d = Find(id);
  return d ? d->GetCustomDataType(type) : nullptr;
}
