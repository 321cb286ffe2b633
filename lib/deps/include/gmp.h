/* The image's multi-precision library is mini-gmp, which offers the mpz calls of GMP's own
   header under its own name; the host build includes GMP's. */
#ifndef VARNU_DEPS_GMP_H
#define VARNU_DEPS_GMP_H
#include "mini-gmp.h"
#endif
