/*
 * Ids for a tag's basic group and its name parameter.
 */
#ifndef TBASE_H
#define TBASE_H

enum
{
  ID_BASETAG_GROUP_BASIC = 881,
  ID_BASELIST_NAME = 900
};

#endif
