/*
 * Names the parameter ids that TestNode::Init fills by literal number.
 */
#ifndef TL_TP_NODE_H
#define TL_TP_NODE_H

enum
{
  TP_GROUP = 999,
  TP_SIZE = 1000,
  TP_COUNT,
  TP_ON,
  TP_TARGET,
  TP_LIST,
  TP_RESET
};

#endif
