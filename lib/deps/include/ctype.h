/* mini-gmp's number parser skips white space. */
#ifndef VARNU_DEPS_CTYPE_H
#define VARNU_DEPS_CTYPE_H
#ifdef __cplusplus
extern "C" {
#endif
int isspace(int c);
#ifdef __cplusplus
}
#endif
#endif
