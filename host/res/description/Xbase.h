/*
 * Ids for a shader's basic group and its name parameter.
 */
#ifndef XBASE_H
#define XBASE_H

enum
{
  ID_BASESHADER_GROUP_BASIC = 883,
  ID_BASELIST_NAME = 900
};

#endif
