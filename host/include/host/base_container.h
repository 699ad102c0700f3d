// Parameter containers: values by integer id, kept in id order.
//
// An absent id is not the same as a stored zero: every getter returns the caller's default when
// the id is absent or holds a kind it cannot convert.
//
//   BaseContainer bc;
//   bc.SetReal(1002, 0.2);
//   bc.GetReal(1002, 1.0);   // 0.2
//   bc.GetReal(1003, 1.0);   // 1.0 (absent)
//   bc.GetLong(1002, 7);     // 0 (a real read as an integer truncates)
#pragma once

#include <utility>
#include <vector>

#include "host/ge_data.h"

class BaseContainer;

namespace hostimpl {

// Told about every write to a container it owns (a node's parameters count as its data changing).
class ContainerOwner {
 public:
  virtual void ContainerChanged() = 0;

 protected:
  ~ContainerOwner() = default;
};

void SetContainerOwner(BaseContainer& bc, ContainerOwner* owner);

}  // namespace hostimpl

class BaseContainer {
 public:
  BaseContainer() = default;
  explicit BaseContainer(LONG id) : id_(id) {}
  // Copies id and values; the copy has no owner.
  BaseContainer(const BaseContainer& o) : id_(o.id_), items_(o.items_) {}
  BaseContainer(BaseContainer&& o) noexcept : id_(o.id_), items_(std::move(o.items_)) {}
  // Replaces id and values; this container keeps its owner.
  BaseContainer& operator=(const BaseContainer& o);
  BaseContainer& operator=(BaseContainer&& o) noexcept;

  LONG GetId() const { return id_; }
  void SetId(LONG id) { id_ = id; }

  void FlushAll();
  // FALSE when the id was absent.
  Bool RemoveData(LONG id);

  // Walk in insertion order: ids of index 0, 1, ... ; -1 past the end.
  LONG GetIndexId(LONG index) const;
  const GeData* GetIndexData(LONG index) const;
  LONG GetCount() const { return LONG(items_.size()); }

  // DA_* code or custom type id of the stored value; DA_NIL when absent.
  LONG GetType(LONG id) const;
  // The stored value, or nullptr when absent.
  const GeData* GetDataPointer(LONG id) const;
  // The stored value, or an empty value when absent.
  const GeData& GetData(LONG id) const;
  // Replaces the first value under id, or appends one.
  void SetData(LONG id, const GeData& data);
  // The same, the value moved in: a sub-container is taken over whole, not copied.
  void SetData(LONG id, GeData&& data);
  // Appends a value even when the id is present (menus repeat their keys); reads find the first.
  void InsertData(LONG id, const GeData& data);
  void InsertData(LONG id, GeData&& data);
  // Inserts right after the stored value `after` (from GetIndexData/GetDataPointer), or appends.
  void InsertDataAfter(LONG id, const GeData& data, const GeData* after);

  // Integers and reals convert into each other (reals truncate toward zero); a check box is an
  // integer, true when not 0.
  LONG GetLong(LONG id, LONG preset = 0) const;
  Real GetReal(LONG id, Real preset = 0.0) const;
  Bool GetBool(LONG id, Bool preset = FALSE) const;
  Vector GetVector(LONG id, const Vector& preset = Vector()) const;
  Matrix GetMatrix(LONG id, const Matrix& preset = Matrix()) const;
  BaseTime GetTime(LONG id, const BaseTime& preset = BaseTime()) const;
  // A file name reads as its text and a text as a file name.
  String GetString(LONG id, const String& preset = String()) const;
  Filename GetFilename(LONG id, const Filename& preset = Filename()) const;
  // A copy of the sub-container, or an empty one.
  BaseContainer GetContainer(LONG id) const;
  // The stored sub-container itself (writes to it reach this container's owner), or nullptr.
  BaseContainer* GetContainerInstance(LONG id);
  const BaseContainer* GetContainerInstance(LONG id) const;
  // The linked node resolved in `doc` (see `BaseLink::GetLink`), or nullptr.
  BaseList2D* GetLink(LONG id, const BaseDocument* doc, LONG instanceof = 0) const;
  BaseLink* GetBaseLink(LONG id) const;
  // The stored custom value when it is of `type`, else nullptr.
  CustomDataType* GetCustomDataType(LONG id, LONG type) const;

  void SetLong(LONG id, LONG v) { SetData(id, GeData(v)); }
  void SetReal(LONG id, Real v) { SetData(id, GeData(v)); }
  void SetBool(LONG id, Bool v) { SetData(id, GeData(v)); }
  void SetVector(LONG id, const Vector& v) { SetData(id, GeData(v)); }
  void SetMatrix(LONG id, const Matrix& v) { SetData(id, GeData(v)); }
  void SetTime(LONG id, const BaseTime& v) { SetData(id, GeData(v)); }
  void SetString(LONG id, const String& v) { SetData(id, GeData(v)); }
  void SetFilename(LONG id, const Filename& v) { SetData(id, GeData(v)); }
  void SetContainer(LONG id, const BaseContainer& v) { SetData(id, GeData(v)); }
  // nullptr stores an empty link.
  void SetLink(LONG id, BaseList2D* node) { SetData(id, GeData(node)); }

  // Same id and the same values under the same ids in the same order.
  friend bool operator==(const BaseContainer& a, const BaseContainer& b) {
    return a.id_ == b.id_ && a.items_ == b.items_;
  }
  friend bool operator!=(const BaseContainer& a, const BaseContainer& b) { return !(a == b); }

 private:
  friend void hostimpl::SetContainerOwner(BaseContainer& bc, hostimpl::ContainerOwner* owner);
  using Item = std::pair<LONG, GeData>;

  const GeData* Find(LONG id) const;
  void Changed() const {
    if (owner_) owner_->ContainerChanged();
  }

  LONG id_ = 0;
  std::vector<Item> items_;
  hostimpl::ContainerOwner* owner_ = nullptr;
};
