/* Included before every source of the toolbox (cc.sh's -include).
 *
 * busybox reaches each applet's globals through one pointer that it declares constant
 * ("extern struct globals *const ptr_to_globals") and assigns once at the applet's start
 * through a cast-away pointer. clang takes a constant object at its word and may move a
 * load of it before that store: awk, diff, pstree, iostat, mpstat and others then use the
 * null pointer it held before. Here the name stands for the object a second pointer points
 * to: the declaration then makes only that object's type constant, not the object itself,
 * so every load after the assignment (which ends in a compiler barrier) reads it again.
 * busybox's own definition of the name becomes the definition of the second pointer;
 * globals.c points it at the cell before main runs. */
#ifndef TOOLBOX_GLOBALS_H
#define TOOLBOX_GLOBALS_H

#define ptr_to_globals (*toolbox_globals_ref)

#endif
