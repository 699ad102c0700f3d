/*
 * Names the ids half_constraint.cpp reads as its factor and answer.
 */
#ifndef TL_TC_HALF_H
#define TL_TC_HALF_H

enum
{
  TC_HALF_GROUP = 5999,
  TC_HALF_FACTOR = 6000,
  TC_HALF_ANSWER = 6001
};

#endif
