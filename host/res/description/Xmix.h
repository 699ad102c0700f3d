/*
 * Ids for the mix shader's group, two colours, amount and mode.
 */
#ifndef XMIX_H
#define XMIX_H

enum
{
  ID_XMIX_GROUP = 990,
  MIX_COLOR_A = 1009,
  MIX_COLOR_B = 1010,
  MIX_AMOUNT = 1016,
  MIX_MODE = 1022
};

#endif
