/* /bin/cgns: runs a program in a new cgroup namespace (unshare(CLONE_NEWCGROUP), then exec),
 * for the control-group cases of tests/system/cgroups.py. "cgns PROG ARGS..."; exits 127
 * when the program cannot be run and 1 when the namespace cannot be made. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cgns PROG ARGS...\n");
        return 2;
    }
    if (unshare(CLONE_NEWCGROUP)) {
        fprintf(stderr, "cgns: unshare: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "cgns: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
