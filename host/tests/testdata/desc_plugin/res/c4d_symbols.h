/* Assigns the numeric id 1492 to the resource symbol IDS_CHECK. */
enum
{
  IDS_CHECK = 1492
};
