/*
 * Ids for the cube's parameter group and its size parameter.
 */
#ifndef OCUBE_H
#define OCUBE_H

enum
{
  ID_OCUBE_GROUP = 990,
  PRIM_CUBE_LEN = 1100
};

#endif
