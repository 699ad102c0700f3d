// Object lists (custom data 1009290): entries are links with a flag word each, so an entry whose
// object was deleted reads null while its flags stay.
//
//   auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(1515, CUSTOMDATATYPE_INEXCLUDE_LIST));
//   for (LONG i = 0; i < list->GetObjectCount(); ++i) use(list->ObjectFromIndex(doc, i), list->GetFlags(i));
#pragma once

#include <vector>

#include "host/base_link.h"
#include "host/ge_data.h"

constexpr LONG CUSTOMDATATYPE_INEXCLUDE_LIST = 1009290;

// Description properties of an in/exclude list element: how many flags each entry shows, the
// flags' state in a new entry, then the icons of flag i (from 1): on at COUNT + 2i - 1, off at
// COUNT + 2i.
enum : LONG {
  IN_EXCLUDE_FLAG_COUNT = 2000,
  IN_EXCLUDE_FLAG_INIT_STATE = 2065,
};

class InExcludeData final : public CustomDataType {
 public:
  LONG GetObjectCount() const { return LONG(entries_.size()); }
  // The entry's node resolved in `doc`; nullptr when deleted, elsewhere or out of range.
  BaseList2D* ObjectFromIndex(const BaseDocument* doc, LONG index) const;
  // Index of the entry that resolves to `op` in `doc`, or -1.
  LONG GetObjectIndex(const BaseDocument* doc, const BaseList2D* op) const;
  // 0 for an index out of range.
  LONG GetFlags(LONG index) const;
  void SetFlags(LONG index, LONG flags);
  // Appends `op`; an object already listed keeps its place and takes the new flags.
  Bool InsertObject(BaseList2D* op, LONG flags);
  Bool DeleteObject(LONG index);
  void DeleteAll() { entries_.clear(); }

  LONG GetCustomType() const override { return CUSTOMDATATYPE_INEXCLUDE_LIST; }
  CustomDataType* Clone() const override { return new InExcludeData(*this); }
  Bool IsEqual(const CustomDataType& other) const override;
  void TranslateLinks(AliasTrans* trans) override;
  // Long count, then per entry the link id (see hyperfile.h) and Long flags.
  Bool Write(HyperFile* hf) const override;
  Bool Read(HyperFile* hf, LONG level) override;

 private:
  struct Entry {
    BaseLink link;
    LONG flags = 0;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries_;
};
