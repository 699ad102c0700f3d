/* Lists description ids in an enum whose numbering starts at 1000. */
enum {
  ID_A = 1000
  ID_B
};
