#include <termios.h>

// Compiles only with the headers of a C library whose speed_t is the rate (glibc 2.42 on).
_Static_assert(B9600 == 9600, "speed_t is a code here, not the rate");
