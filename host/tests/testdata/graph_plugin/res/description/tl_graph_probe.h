/*
 * Numbers a graph node's description ids consecutively, from 1000 to 1006.
 */
#ifndef TL_GRAPH_PROBE_H
#define TL_GRAPH_PROBE_H

enum
{
  GP_IN = 1000,
  GP_MULTI,
  GP_OUT,
  GP_INDEX,
  GP_VECTOR,
  GP_COUNT,
  GP_GROUP
};

#endif
