// @brief The particle property nodes "PP::Scalar", "PP::Vector" and "PP::State" (engine
// `Property<double>`, `Property<Vec3D<double>>`, `Property<bool>`) and the nineteen menu commands
// that each make a ready-named node for one standard property:
//
//   C4D_ParticlePropertyMass_Object mass;
//   mass.Execute(doc);        // a "PP::Scalar" named "PP::Mass" with id 9 at the top of doc
//
// The nodes keep only their property id (2001) and value (1000) and skip the node base's Init, so
// the node base's own parameters are absent on them. The scalar and vector nodes show an icon of
// their property.
#pragma once

#include "host/host.h"
#include "host/plugin_registration.h"
#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_property_scalar.h"
#include "description/tl_property_state.h"
#include "description/tl_property_vector.h"

enum : LONG {
  ID_TLPROPERTY_SCALAR_NODE = 1300037,
  ID_TLPROPERTY_VECTOR_NODE = 1300038,
  ID_TLPROPERTY_STATE_NODE = 13000391,
  ID_TLPROPERTY_BASE = 13000430,  // the description base the three share
};

// The icon file of a scalar or vector node with property id `id`: its property's own, else the
// node kind's generic icon.
const char* PropertyIconFile(Bool scalar, LONG id);

// A new property node at the top of `doc`, named `name`, for property `id` (a scalar node, else a
// vector node), in one undo group. FALSE, with nothing made, when the node cannot be allocated.
Bool CreatePropertyNode(BaseDocument* doc, Bool scalar, LONG id, const String& name);

// What the three nodes share: their type test.
class ParticlePropertyNode : public C4D_TolumNode {
 public:
  // The shared description base and the node's own type, then the node base's answer.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
};

class C4D_ParticlePropertyState_Object : public ParticlePropertyNode {
 public:
  // Id 75 and value false; the node base's values are not written.
  Bool Init(GeListNode* node) override;
};

class C4D_ParticlePropertyScalar_Object : public ParticlePropertyNode {
 public:
  // Id 75 and value 1.0.
  Bool Init(GeListNode* node) override;
  // Answers the icon request (1001090) with the property's icon, then passes every message on.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_ParticlePropertyVector_Object : public C4D_ParticlePropertyScalar_Object {
 public:
  // Id 76 and value (0, 1, 0).
  Bool Init(GeListNode* node) override;
};

// A menu command that makes the property node of its row.
template <LONG commandId>
class C4D_ParticlePropertyCommand : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
};

using C4D_ParticlePropertyAge_Object = C4D_ParticlePropertyCommand<1300043>;
using C4D_ParticlePropertyRadius_Object = C4D_ParticlePropertyCommand<1300044>;
using C4D_ParticlePropertyDensity_Object = C4D_ParticlePropertyCommand<1300045>;
using C4D_ParticlePropertyViscosity_Object = C4D_ParticlePropertyCommand<1300046>;
using C4D_ParticlePropertyPressure_Object = C4D_ParticlePropertyCommand<1300047>;
using C4D_ParticlePropertyTemperature_Object = C4D_ParticlePropertyCommand<1300048>;
using C4D_ParticlePropertyFire_Object = C4D_ParticlePropertyCommand<1300049>;
using C4D_ParticlePropertyFuel_Object = C4D_ParticlePropertyCommand<1300050>;
using C4D_ParticlePropertyAnisotropy_Object = C4D_ParticlePropertyCommand<1300117>;
using C4D_ParticlePropertyCurvature_Object = C4D_ParticlePropertyCommand<1300118>;
using C4D_ParticlePropertyMass_Object = C4D_ParticlePropertyCommand<1300130>;
using C4D_ParticlePropertyColor_Object = C4D_ParticlePropertyCommand<1300051>;
using C4D_ParticlePropertyPosition_Object = C4D_ParticlePropertyCommand<1300132>;
using C4D_ParticlePropertyPositionOld_Object = C4D_ParticlePropertyCommand<1300094>;
using C4D_ParticlePropertyVelocity_Object = C4D_ParticlePropertyCommand<1300095>;
using C4D_ParticlePropertyVorticity_Object = C4D_ParticlePropertyCommand<1300096>;
using C4D_ParticlePropertyExternalForce_Object = C4D_ParticlePropertyCommand<1300097>;
using C4D_ParticlePropertyNormal_Object = C4D_ParticlePropertyCommand<1300119>;
using C4D_ParticlePropertyUV_Object = C4D_ParticlePropertyCommand<1300120>;

// What the command `commandId` makes: FALSE for an id that is no property command.
Bool PropertyCommandRow(LONG commandId, Bool& scalar, LONG& id, const char*& name);

template <LONG commandId>
Bool C4D_ParticlePropertyCommand<commandId>::Execute(BaseDocument* doc) {
  Bool scalar = FALSE;
  LONG id = 0;
  const char* name = nullptr;
  return PropertyCommandRow(commandId, scalar, id, name) && CreatePropertyNode(doc, scalar, id, String(name));
}
