// Tags that hold one record per polygon of their object: texture coordinates (`UVWTag`) and
// corner normals (`NormalTag`).
//
//   UVWTag* uvw = UVWTag::Alloc(poly->GetPolygonCount());
//   poly->InsertTag(uvw);
//   uvw->SetSlow(0, UVWStruct(Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 0)));
//   UVWStruct corners = static_cast<UVWTag*>(poly->GetTag(Tuvw))->GetSlow(0);
//
// The points and polygons of point and polygon objects are the objects' own arrays (the host
// types 5600 and 5604 name them); they are not tags of their own here.
#pragma once

#include <vector>

#include "host/base_object.h"

enum : LONG {
  Tpoint = 5600,
  Tpolygon = 5604,
  Tuvw = 5671,
  Tnormal = 5711,
};

class VariableTag : public BaseTag {
 public:
  // A tag of `type` (Tuvw or Tnormal) with `count` zeroed records; nullptr for another type, a
  // negative count or when memory is short.
  static VariableTag* Alloc(LONG type, LONG count);

  LONG GetDataCount() const { return count_; }
  // Bytes of one record.
  LONG GetDataSize() const { return recordSize_; }
  const void* GetDataAddressR() const { return data_.data(); }
  void* GetDataAddressW() { return data_.data(); }
  // Keeps the leading records, new ones are zero; FALSE for a negative count or when memory is short.
  Bool Resize(LONG count);

 protected:
  friend struct hostimpl::NodeAccess;
  explicit VariableTag(LONG recordSize) : recordSize_(recordSize) {}
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  std::vector<UCHAR> data_;
  LONG count_ = 0;
  LONG recordSize_ = 0;
};

// Texture coordinates of a polygon's four corners (d repeats c on triangles).
struct UVWStruct {
  Vector a, b, c, d;
  UVWStruct() = default;
  UVWStruct(const Vector& ia, const Vector& ib, const Vector& ic, const Vector& id) : a(ia), b(ib), c(ic), d(id) {}
  bool operator==(const UVWStruct&) const = default;
};

class UVWTag : public VariableTag {
 public:
  static UVWTag* Alloc(LONG count) { return static_cast<UVWTag*>(VariableTag::Alloc(Tuvw, count)); }
  // Records outside the tag read as zero and are not written.
  UVWStruct GetSlow(LONG i) const;
  void SetSlow(LONG i, const UVWStruct& uvw);

 protected:
  friend struct hostimpl::NodeAccess;
  UVWTag() : VariableTag(LONG(sizeof(UVWStruct))) {}
};

// Unit normals of a polygon's four corners.
struct NormalStruct {
  Vector a, b, c, d;
};

// Each record stores twelve 16-bit values (a, b, c, d, three components each), a component n as
// round(n * 32000) clamped to +-32000, so a read gives the normal to about 3e-5.
class NormalTag : public VariableTag {
 public:
  static constexpr Real kScale = 32000.0;

  static NormalTag* Alloc(LONG count) { return static_cast<NormalTag*>(VariableTag::Alloc(Tnormal, count)); }
  // Records outside the tag read as zero and are not written.
  NormalStruct Get(LONG i) const;
  void Set(LONG i, const NormalStruct& n);

 protected:
  friend struct hostimpl::NodeAccess;
  NormalTag() : VariableTag(LONG(12 * sizeof(SWORD))) {}
};
