/*
 * Shared plumbing for nodes that write into grid cells: port record reset, teardown, box copying,
 * and vector lookups that check an entry's type at run time.
 */
#include "emitters/to_grid_operator.h"

#include <algorithm>

#include "channels/channel_pair.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

void Operator_ToGrid::ToGridPortData::Reset() {
  // Assigns only the base part, hence the separate clears; the lists hold raw pointers, so the
  // records themselves are not deleted.
  static_cast<iPortData&>(*this) = iPortData();
  entries.clear();
  constraints.clear();
}

Operator_ToGrid::~Operator_ToGrid() {
  // The base forms: the derived parts are gone by now.
  iObject::Finish();
  iObject::ReleaseLinks();
}

void Operator_ToGrid::CopyTables(const Operator_ToGrid& other) {
  std::copy(other.slabStart, other.slabStart + kMaxGridSlabs, slabStart);
  std::copy(other.slabEnd, other.slabEnd + kMaxGridSlabs, slabEnd);
}

iBase* Operator_ToGrid::EntryVectorChannel(const iBase* entry) {
  // The cast of a null entry is null too, so one test covers both cases.
  const auto* value = dynamic_cast<const ChannelValue*>(entry);
  return value ? value->GetVectorChannel() : nullptr;
}

iBase* Operator_ToGrid::EntryVectorProperty(const iBase* entry) {
  const auto* value = dynamic_cast<const ChannelValue*>(entry);
  return value ? value->GetVectorProperty() : nullptr;
}

void Operator_ToGrid::EntryVectorValue(Vec3D<double>& out, const iBase* entry) {
  // Cleared first so that a failed cast doesn't leave the caller's old value.
  out = Vec3D<double>{};
  if (const auto* value = dynamic_cast<const ChannelValue*>(entry)) value->GetVectorValue(out);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
