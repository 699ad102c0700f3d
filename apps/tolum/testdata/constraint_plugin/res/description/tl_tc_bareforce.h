/*
 * Names one parameter id, 6300, for the description tl_tc_bareforce.
 */
#ifndef TL_TC_BAREFORCE_H
#define TL_TC_BAREFORCE_H

enum
{
  TC_BAREFORCE_DUMMY = 6300
};

#endif
