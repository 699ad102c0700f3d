/*
 * Names one parameter id, 6100, for the description tl_tc_bare.
 */
#ifndef TL_TC_BARE_H
#define TL_TC_BARE_H

enum
{
  TC_BARE_DUMMY = 6100
};

#endif
