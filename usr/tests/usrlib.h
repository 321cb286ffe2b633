/* Helpers shared by the test programs: the auxiliary vector, the vDSO's symbols, the time
 * base and a small check-table runner. The programs are static and single-threaded. */
#ifndef USRLIB_H
#define USRLIB_H

#include <stddef.h>
#include <stdint.h>

/* The auxiliary vector as the kernel laid it out, found from the environment's end. */
const uint32_t *usr_auxv(void);
/* The value of the first entry of a type, or `fallback` when there is none. */
uint32_t usr_aux(uint32_t type, uint32_t fallback);

/* A symbol of the vDSO this process was given (AT_SYSINFO_EHDR), or NULL. */
void *usr_vdso_sym(const char *name);

/* The time base, read in user mode. */
uint64_t usr_timebase(void);

/* One check: a name and a function that returns NULL when the check holds, else a short
 * text saying what was wrong (usr_fail formats it). */
struct usr_check {
    const char *name;
    const char *(*run)(void);
};
const char *usr_fail(const char *fmt, ...);
/* Runs each check in a child process of its own, so that one that crashes or leaves
 * state behind cannot affect the next; the child prints a line for its failure, the parent
 * one for a child that died. Returns the number of failed checks. */
int usr_run_checks(const struct usr_check *checks, size_t n, const char *prog);

/* Reads the whole of a small file (at most size - 1 bytes) into buf, NUL-terminated: the
 * length, or -1 with errno set. */
long usr_read_text(const char *path, char *buf, size_t size);

/* Brings lo up through its sysfs flags file (mounting sysfs at /sys first when it is not
 * there, as for a program that runs as init), which gives it 127.0.0.1: 0, or -1 with errno
 * set. */
int usr_lo_up(void);

/* The state letter of /proc/PID/stat (R, S, D, Z, ...), or 0 when it cannot be read. */
char usr_task_state(int pid);

/* Whether a record of the kernel log (/dev/kmsg) contains `text`: 1 or 0, or -1 when the log
 * cannot be read. */
int usr_kmsg_contains(const char *text);
/* How many records of the kernel log contain `text`, or -1 when the log cannot be read. */
int usr_kmsg_count(const char *text);

/* Runs each check alone (usr_run_checks), prints "PROG: ok NAME" for each that passes and
 * then "PROG: all N checks passed" or "PROG: K of N checks failed"; returns the failures. */
int usr_run_and_report(const struct usr_check *checks, size_t n, const char *prog);

/* The value of a hexadecimal digit (either case), or -1 for another character. */
int usr_hex_digit(int c);

/* Raw system call without the C library's errno handling: returns -errno on failure. */
long usr_syscall(long nr, long a, long b, long c, long d, long e, long f);

/* Prints the text ("text: ...") and offset ("offset: N") of a netlink acknowledgement or
 * dump end whose extended-ack attributes start `copied` bytes into its payload. */
struct nl_msghdr;
void usr_print_ack_attrs(const struct nl_msghdr *m, size_t copied);

/* Appends attribute `type` with `size` payload bytes to the message at msg + *len and moves
 * *len past it (aligned). */
void usr_nla_put(char *msg, unsigned *len, unsigned short type, const void *data, unsigned short size);
/* The payload of the first attribute `type` of `m`, whose attributes start `fixed` bytes into
 * its payload (after the family header), with its length in *plen; NULL when there is none. */
const void *usr_nla_find(const struct nl_msghdr *m, size_t fixed, unsigned short type, unsigned *plen);

/* The next zero-copy notification on the error queue of an IPv4 socket: its range in *lo and
 * *hi and its code, or -1 when none came within two seconds. */
int usr_zerocopy_notice(int s, unsigned *lo, unsigned *hi);

#endif
