/*
 * Ids for the camera's parameter group and its focus parameter.
 */
#ifndef OCAMERA_H
#define OCAMERA_H

enum
{
  ID_OCAMERA_GROUP = 990,
  CAMERA_FOCUS = 1000
};

#endif
