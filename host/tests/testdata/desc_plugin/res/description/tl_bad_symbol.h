/* Defines a single description id, ID_A, with the value 1000. */
enum { ID_A = 1000 };
