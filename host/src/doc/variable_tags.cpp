/*
 * Keeps per-record tag data, UVW coordinates and packed normals, in one byte buffer that Resize
 * sizes as count times recordSize_. The accessors copy whole records in and out with memcpy, so
 * callers work on values, not on the buffer. Reads outside the count give a default record and
 * writes there are dropped. A successful resize or write marks the tag's data dirty.
 */
#include "host/variable_tags.h"

#include <cmath>
#include <cstring>
#include <new>

#include "node_access.h"

using hostimpl::NodeAccess;
using hostimpl::NodeKind;

VariableTag* VariableTag::Alloc(LONG type, LONG count) {
  if ((type != Tuvw && type != Tnormal) || count < 0) return nullptr;
  auto* tag = static_cast<VariableTag*>(NodeAccess::Alloc(type, NodeKind::Tag));
  if (tag && !tag->Resize(count)) {
    NodeAccess::Free(tag);
    return nullptr;
  }
  return tag;
}

Bool VariableTag::Resize(LONG count) {
  if (count < 0) return FALSE;
  try {
    // The buffer grows before count_ changes, so a failed allocation leaves the old count and data
    // in step.
    data_.resize(size_t(count) * size_t(recordSize_));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  count_ = count;
  SetDirty(DIRTYFLAGS_DATA);
  return TRUE;
}

void VariableTag::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  BaseTag::CopyHostData(dest, flags, trans);
  auto* d = static_cast<VariableTag*>(dest);
  // recordSize_ is not copied here, so dest must already use the same record size.
  d->data_ = data_;
  d->count_ = count_;
}

UVWStruct UVWTag::GetSlow(LONG i) const {
  UVWStruct s;
  if (i >= 0 && i < GetDataCount())
    std::memcpy(static_cast<void*>(&s), static_cast<const UCHAR*>(GetDataAddressR()) + size_t(i) * sizeof(UVWStruct),
                sizeof(UVWStruct));
  return s;
}

void UVWTag::SetSlow(LONG i, const UVWStruct& uvw) {
  if (i < 0 || i >= GetDataCount()) return;
  std::memcpy(static_cast<UCHAR*>(GetDataAddressW()) + size_t(i) * sizeof(UVWStruct), &uvw, sizeof(UVWStruct));
  SetDirty(DIRTYFLAGS_DATA);
}

namespace {

SWORD Encode(Real v) {
  // NaN is the one value unequal to itself; it is stored as 0, since converting it to an integer
  // is undefined.
  if (!(v == v)) return 0;
  const Real s = std::round(v * NormalTag::kScale);
  // Clamping happens before the narrowing cast, so a component of 1.5 is stored as kScale, not
  // wrapped.
  return SWORD(s > NormalTag::kScale ? NormalTag::kScale : (s < -NormalTag::kScale ? -NormalTag::kScale : s));
}

}  // namespace

NormalStruct NormalTag::Get(LONG i) const {
  NormalStruct n;
  if (i < 0 || i >= GetDataCount()) return n;
  SWORD w[12];
  std::memcpy(w, static_cast<const UCHAR*>(GetDataAddressR()) + size_t(i) * sizeof(w), sizeof(w));
  Vector* corners[4] = {&n.a, &n.b, &n.c, &n.d};
  for (int c = 0; c < 4; ++c) *corners[c] = Vector(w[3 * c], w[3 * c + 1], w[3 * c + 2]) / kScale;
  return n;
}

void NormalTag::Set(LONG i, const NormalStruct& n) {
  if (i < 0 || i >= GetDataCount()) return;
  const Vector* corners[4] = {&n.a, &n.b, &n.c, &n.d};
  SWORD w[12];
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 3; ++k) w[3 * c + k] = Encode((*corners[c])[k]);
  std::memcpy(static_cast<UCHAR*>(GetDataAddressW()) + size_t(i) * sizeof(w), w, sizeof(w));
  SetDirty(DIRTYFLAGS_DATA);
}
