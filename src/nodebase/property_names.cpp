/*
 * Keeps one table of property commands and searches it from two sides: by command, to find the
 * node, property and name, and by property, to find the name.
 */
#include "nodebase/property_names.h"

#include <array>

namespace {

constexpr LONG kScalarPropertyNode = 1300037;
constexpr LONG kVectorPropertyNode = 1300038;

struct PropertyCommand {
  LONG command;
  LONG node;
  LONG property;
  const char* name;
};

// Property ids must stay unique, or the later row's name is never found. The array size must match
// the rows: spare rows would be zero and match command 0.
constexpr std::array<PropertyCommand, 19> kPropertyCommands{{
    {1300043, kScalarPropertyNode, 2, "Age"},
    {1300044, kScalarPropertyNode, 0, "Radius"},
    {1300045, kScalarPropertyNode, 3, "Density"},
    {1300046, kScalarPropertyNode, 4, "Viscosity"},
    {1300047, kScalarPropertyNode, 5, "Pressure"},
    {1300048, kScalarPropertyNode, 6, "Temperature"},
    {1300049, kScalarPropertyNode, 7, "Fire"},
    {1300050, kScalarPropertyNode, 8, "Fuel"},
    {1300130, kScalarPropertyNode, 9, "Mass"},
    {1300117, kScalarPropertyNode, 12, "Anisotropy"},
    {1300118, kScalarPropertyNode, 13, "Curvature"},
    {1300051, kVectorPropertyNode, 25, "Color"},
    {1300119, kVectorPropertyNode, 34, "Normal"},
    {1300094, kVectorPropertyNode, 36, "Old Position"},
    {1300095, kVectorPropertyNode, 37, "Velocity"},
    {1300096, kVectorPropertyNode, 38, "Vorticity"},
    {1300097, kVectorPropertyNode, 39, "External Force"},
    {1300132, kVectorPropertyNode, 40, "Position"},
    {1300120, kVectorPropertyNode, 45, "UV"},
}};

}  // namespace

// Property 0 is a valid answer (1300044, "Radius"), so callers test for -1, not for zero.
LONG GetChannelName(LONG& id, String& name) {
  for (const auto& row : kPropertyCommands) {
    if (row.command != id) continue;
    id = row.node;
    name = String(row.name);
    return row.property;
  }
  return -1;
}

// The result points to a string literal and needs no freeing.
const char* PropertyNameOf(LONG property) {
  for (const auto& row : kPropertyCommands)
    if (row.property == property) return row.name;
  return nullptr;
}
