/*
 * Ids for a material's basic group and its name parameter.
 */
#ifndef MBASE_H
#define MBASE_H

enum
{
  ID_BASEMATERIAL_GROUP_BASIC = 882,
  ID_BASELIST_NAME = 900
};

#endif
