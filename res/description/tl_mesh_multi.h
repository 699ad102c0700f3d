#ifndef TL_MESH_MULTI_H
#define TL_MESH_MULTI_H

enum
{
  // The "Mesh" node's main group, opened again for the object list.
  ID_TLMESHMULTI_GROUP = 3000,

  TLMESHMULTI_OBJECTS = 1050,
  TLMESHMULTI_OBJECTS_LINK = 1051,

  TL_MESH_MULTI_DUMMY
};

#endif
