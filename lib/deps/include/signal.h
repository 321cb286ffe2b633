/* liblzma's thread helpers declare a signal-mask call for single-threaded programs; its
   decoder never calls it, so the type and the declaration are all it needs. */
#ifndef VARNU_DEPS_SIGNAL_H
#define VARNU_DEPS_SIGNAL_H
#ifdef __cplusplus
extern "C" {
#endif
typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t* set, sigset_t* oldset);
#ifdef __cplusplus
}
#endif
#endif
