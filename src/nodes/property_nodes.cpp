/*
 * Turns menu command ids into particle property nodes and answers those nodes' icon requests.
 * PropertyCommandRow maps a command to a node kind, property id and name, and CreatePropertyNode
 * builds the node from them in one undo group. Init has by then written a generic id and a default
 * value; creation replaces only the id, so the value stays. For an icon, Message reads the stored
 * id back and PropertyIconFile looks it up in the table of the node's kind.
 */
#include "nodes/property_nodes.h"

#include <span>

#include "nodebase/property_names.h"

namespace {

constexpr LONG kGenericPropertyId[] = {75, 76};  // scalar and state, vector

struct IconRow {
  LONG id;
  const char* file;
};
constexpr IconRow kScalarIcons[] = {
    {0, "property_radius.tif"},      {2, "property_age.tif"},          {3, "property_density.tif"},
    {4, "property_viscosity.tif"},   {5, "property_pressure.tif"},     {6, "property_temperature.tif"},
    {7, "property_fire.tif"},        {8, "property_fuel.tif"},         {12, "property_anisotropy.tif"},
    {13, "property_curvature.tif"},
};
constexpr IconRow kVectorIcons[] = {
    {25, "property_color.tif"},     {34, "property_normale.tif"},        {36, "property_oldposition.tif"},
    {37, "property_velocity.tif"},  {38, "property_vorticity.tif"},      {39, "property_externalforce.tif"},
    {40, "property_position.tif"},  {45, "property_uv.tif"},
};

// The names the commands register and give their nodes (the shared popup names three of them
// differently).
struct CommandName {
  LONG command;
  const char* name;
};
constexpr CommandName kCommandNames[] = {
    {1300043, "PP::Age"},         {1300044, "PP::Radius"},       {1300045, "PP::Density"},
    {1300046, "PP::Viscosity"},   {1300047, "PP::Pressure"},     {1300048, "PP::Temperature"},
    {1300049, "PP::Fire"},        {1300050, "PP::Fuel"},         {1300117, "PP::Anisotropy"},
    {1300118, "PP::Curvature"},   {1300130, "PP::Mass"},         {1300051, "PP::Color"},
    {1300132, "PP::Position"},    {1300094, "PP::Old Position"}, {1300095, "PP::Velocity"},
    {1300096, "PP::Vorticity"},   {1300097, "PP::Ballistic Forces"}, {1300119, "PP::Normal"},
    {1300120, "PP::UV"},
};

// The scalar symbols serve all three node kinds, since each keeps its id at 2001 and its value at
// 1000.
void WriteDefaults(GeListNode* node, LONG id, const GeData& value) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPROPERTY_SCALAR_ID, id);
    bc->SetData(TLPROPERTY_SCALAR_VALUE, value);
  }
}

// The icon file scaled into the request's size, as a 32-bit bitmap with alpha. A file that cannot
// be read leaves a black icon; the request counts as filled all the same.
void FillIcon(GetCustomIconData& request, const char* file) {
  IconData* dat = request.dat;
  BaseBitmap* loaded = BaseBitmap::Alloc();
  BaseBitmap* scaled = BaseBitmap::Alloc();
  if (loaded && scaled && dat && dat->bmp) {
    loaded->Init(GeGetPluginPath() + Filename("res") + Filename(file));
    scaled->Init(dat->w, dat->h, 32);
    scaled->AddChannel(TRUE, TRUE);
    loaded->ScaleIt(scaled, 256, TRUE, FALSE);
    // The requester's bitmap may arrive without a size: the copy gives it the requested width,
    // height and 32-bit depth.
    scaled->CopyTo(dat->bmp);
  }
  request.filled = TRUE;
  BaseBitmap::Free(loaded);
  BaseBitmap::Free(scaled);
}

}  // namespace

const char* PropertyIconFile(Bool scalar, LONG id) {
  // The tables differ in length, so spans give both branches one type. The kind is chosen first:
  // id 25 is the colour icon on a vector node but falls through to the generic one on a scalar
  // node.
  for (const IconRow& row : scalar ? std::span<const IconRow>(kScalarIcons) : std::span<const IconRow>(kVectorIcons))
    if (row.id == id) return row.file;
  return scalar ? "property_scalar.tif" : "property_vector.tif";
}

Bool PropertyCommandRow(LONG commandId, Bool& scalar, LONG& id, const char*& name) {
  for (const CommandName& row : kCommandNames) {
    if (row.command != commandId) continue;
    LONG kind = commandId;
    String label;
    // `kind` goes in as the command id and comes back as the node type: 1300043 yields the scalar
    // type and id 2. The label is dropped in favour of the row's name.
    id = GetChannelName(kind, label);
    scalar = kind == ID_TLPROPERTY_SCALAR_NODE;
    name = row.name;
    // On a negative id the outputs are already overwritten, so callers may use them only after
    // TRUE.
    return id >= 0;
  }
  return FALSE;
}

Bool CreatePropertyNode(BaseDocument* doc, Bool scalar, LONG id, const String& name) {
  if (!doc || !doc->StartUndo()) return FALSE;
  BaseObject* op = BaseObject::Alloc(scalar ? ID_TLPROPERTY_SCALAR_NODE : ID_TLPROPERTY_VECTOR_NODE);
  if (!op) {
    // Closes the group opened above, or the next StartUndo would meet an open one.
    doc->EndUndo();
    return FALSE;
  }
  op->SetName(name);
  op->SetParameter(DescID(TLPROPERTY_SCALAR_ID), GeData(id));
  doc->InsertObject(op, nullptr, nullptr);
  // A UNDOTYPE_NEW step is recorded after the insertion, once the object is in the document.
  doc->AddUndo(UNDOTYPE_NEW, op);
  op->Message(MSG_UPDATE);
  doc->SetActiveObject(op);
  doc->EndUndo();
  EventAdd();
  return TRUE;
}

Bool ParticlePropertyNode::IsInstanceOf(const GeListNode* node, LONG type) const {
  const auto* bl = dynamic_cast<const BaseList2D*>(node);
  if (type == ID_TLPROPERTY_BASE || (bl && type == bl->GetType())) return TRUE;
  return C4D_TolumNode::IsInstanceOf(node, type);
}

Bool C4D_ParticlePropertyState_Object::Init(GeListNode* node) {
  WriteDefaults(node, kGenericPropertyId[0], GeData(FALSE));
  return TRUE;
}

Bool C4D_ParticlePropertyScalar_Object::Init(GeListNode* node) {
  WriteDefaults(node, kGenericPropertyId[0], GeData(1.0));
  return TRUE;
}

Bool C4D_ParticlePropertyVector_Object::Init(GeListNode* node) {
  WriteDefaults(node, kGenericPropertyId[1], GeData(Vector(0.0, 1.0, 0.0)));
  return TRUE;
}

Bool C4D_ParticlePropertyScalar_Object::Message(GeListNode* node, LONG type, void* data) {
  const auto* bl = dynamic_cast<const BaseList2D*>(node);
  if (type == MSG_GETCUSTOMICON && data && bl) {
    const Bool scalar = bl->GetType() == ID_TLPROPERTY_SCALAR_NODE;
    // The state class does not inherit this handler, but the vector class does, hence the type
    // check. A fresh node's 75 or 76 is in neither table and gives the generic icon.
    FillIcon(*static_cast<GetCustomIconData*>(data),
             PropertyIconFile(scalar, bl->GetDataInstance()->GetLong(TLPROPERTY_SCALAR_ID, 0)));
  }
  return C4D_TolumNode::Message(node, type, data);
}
