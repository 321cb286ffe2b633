/* The dependencies are built without their internal assertions. */
#ifndef VARNU_DEPS_ASSERT_H
#define VARNU_DEPS_ASSERT_H
#define assert(condition) ((void)0)
#endif
