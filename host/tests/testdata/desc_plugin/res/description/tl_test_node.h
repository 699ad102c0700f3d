/*
 * Numbers a node's description ids from 1000 and mode values from 0.
 */
#ifndef TL_TEST_NODE_H
#define TL_TEST_NODE_H

enum
{
  ID_NODE_GROUP = 1000,
  ID_SIZE,
  ID_MODE,
  ID_TARGET,
  ID_FLAG,
  ID_DIR,
  ID_RATE,
  ID_LABEL,
  ID_CURVE,

  ID_MODE_A = 0,
  ID_MODE_B,
  ID_MODE_C
};

#endif
