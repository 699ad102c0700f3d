// A weak reference to a node: it reads null once the node is deleted, and resolves only in the
// document that holds the node.
//
//   BaseLink* link = BaseLink::Alloc();
//   link->SetLink(op);
//   link->GetLink(doc, Obase);   // op while it lives in doc
//   BaseLink::Free(link);
#pragma once

#include "host/types.h"

class BaseDocument;
class BaseList2D;

class BaseLink {
 public:
  BaseLink() = default;
  static BaseLink* Alloc() { return new BaseLink(); }
  static void Free(BaseLink*& link) {
    delete link;
    link = nullptr;
  }

  // The node when it still exists, lies in `doc` (any document when `doc` is nullptr) and, for a
  // non-zero `instanceof`, is an instance of that type; else nullptr.
  BaseList2D* GetLink(const BaseDocument* doc, LONG instanceof = 0) const;
  // Points the link at `node`; nullptr empties it.
  void SetLink(BaseList2D* node);
  void CopyTo(BaseLink* dest) const {
    if (dest) dest->uid_ = uid_;
  }
  BaseLink* GetClone() const {
    BaseLink* l = Alloc();
    l->uid_ = uid_;
    return l;
  }

  // Identity of the target, 0 for an empty link; stays after the target is deleted.
  ULLONG GetTargetId() const { return uid_; }
  void SetTargetId(ULLONG uid) { uid_ = uid; }

  friend bool operator==(const BaseLink& a, const BaseLink& b) { return a.uid_ == b.uid_; }

 private:
  ULLONG uid_ = 0;
};
