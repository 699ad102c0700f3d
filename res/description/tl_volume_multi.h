#ifndef TL_VOLUME_MULTI_H
#define TL_VOLUME_MULTI_H

enum
{
  // The "Volume" object's main group, opened again for the object list.
  ID_TLVOLUMEMULTI_GROUP = 3000,

  TLVOLUMEMULTI_OBJECTS = 1100,
  TLVOLUMEMULTI_OBJECTS_LINK = 1101,

  TL_VOLUME_MULTI_DUMMY
};

#endif
