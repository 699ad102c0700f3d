/*
 * Ids for the light's parameter group, its colour and its brightness.
 */
#ifndef OLIGHT_H
#define OLIGHT_H

enum
{
  ID_OLIGHT_GROUP = 990,
  LIGHT_COLOR = 1000,
  LIGHT_BRIGHTNESS = 1001
};

#endif
