#include "particles/property_objects.h"

#include <cmath>

#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kRadius = 0;

// The domain's voxel size; 1 (the unit grid of a scene-less object) while there is none.
double VoxelSize(const iBase& object) {
  GridSpace domain;
  return GetSceneDomain(object, domain) ? double(domain.cellSize) : 1.0;
}

int TruncateToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int(v);
}

}  // namespace

bool iProperty::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  propertyId = handle_.GetLong(kParamPropertyId, 75);
  return true;
}

template <>
void Property<double>::GetDataFlags(ULONG& mask) const {
  mask |= 0x402;
}
template <>
void Property<int>::GetDataFlags(ULONG& mask) const {
  mask |= 0x402;
}
template <>
void Property<Vec3D<double>>::GetDataFlags(ULONG& mask) const {
  mask |= 0x404;
}
template <>
void Property<bool>::GetDataFlags(ULONG& mask) const {
  mask |= 0x408;
}

template <>
bool Property<double>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetDouble(kParamValue, 1.0);
  // Radii are given in voxels.
  if (propertyId == kRadius) value *= VoxelSize(*this);
  return true;
}

void ReadIntegerPropertyValue(Property<int>& property, int& value) {
  value = TruncateToInt(property.GetHandle().GetDouble(iProperty::kParamValue, 1.0));
  if (property.propertyId != kRadius) return;
  GridSpace domain;
  const double voxel = GetSceneDomain(property, domain) ? domain.cellSizeAxis.x : 1.0;
  value = TruncateToInt(std::floor((double(value) + 0.5) * voxel));
}

template <>
bool Property<int>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  ReadIntegerPropertyValue(*this, value);
  return true;
}

template <>
bool Property<Vec3D<double>>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetVector(kParamValue, Vec3D<double>());
  return true;
}

template <>
bool Property<bool>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetBool(kParamValue, false);
  return true;
}

template class Property<double>;
template class Property<int>;
template class Property<Vec3D<double>>;
template class Property<bool>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
