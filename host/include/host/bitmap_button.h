// Bitmap buttons in a node's parameters: the button's value names the node, the parameter and a
// dirty counter; whenever the counter differs from the one the host last drew with, the host asks
// the node for a new image with MSG_DESCRIPTION_GETBITMAP.
//
//   GeData(CUSTOMDATATYPE_BITMAPBUTTON, BitmapButtonStruct(node, 2300, dirty))   // in GetDParameter
//   // in Message(MSG_DESCRIPTION_GETBITMAP, data): fill static_cast<DescriptionGetBitmap*>(data)->bmp
#pragma once

#include "host/desc_id.h"
#include "host/ge_data.h"

class BaseBitmap;
class GeListNode;

constexpr LONG CUSTOMDATATYPE_BITMAPBUTTON = 1001053;

// The host asks for a bitmap button's image; data: DescriptionGetBitmap.
constexpr LONG MSG_DESCRIPTION_GETBITMAP = 27;

class BitmapButtonStruct final : public CustomDataType {
 public:
  BitmapButtonStruct() = default;
  BitmapButtonStruct(GeListNode* node, LONG id, ULONG dirty) : node(node), id(id), dirty(dirty) {}

  GeListNode* node = nullptr;
  LONG id = 0;
  ULONG dirty = 0;

  LONG GetCustomType() const override { return CUSTOMDATATYPE_BITMAPBUTTON; }
  CustomDataType* Clone() const override { return new BitmapButtonStruct(*this); }
  Bool IsEqual(const CustomDataType& other) const override {
    const auto* o = dynamic_cast<const BitmapButtonStruct*>(&other);
    return o && o->node == node && o->id == id && o->dirty == dirty;
  }
};

struct DescriptionGetBitmap {
  DescID id;
  BaseBitmap* bmp = nullptr;  // set by the node; the host owns it afterwards
};
