/* /bin/keyck: the key retention service through its raw system calls (add_key 269,
 * request_key 270, keyctl 271; the C library has no wrappers for them), and, under the name
 * /sbin/request-key, the program the kernel starts to construct a requested key.
 *
 * "keyck" runs the checks of keys, keyrings, quotas, permissions and /proc/keys;
 * "keyck request" those of construction on demand, which need the kernel to start programs.
 * Each check runs in a child of its own that first joins a fresh session keyring, so that no
 * check sees another's keys. It prints "keyck: ok NAME" per check and "keyck: all N checks
 * passed" (or "keyck: F of N checks failed"), and exits with the number of failures.
 *
 * As /sbin/request-key (argv: operation, target serial, uid, gid, thread, process and session
 * keyring serials) it appends its arguments to /tmp/request-key.log, assumes the authority
 * for the target, reads the callout text from its authorisation key and acts on it:
 * "reject:N" rejects with error N, "negate" negates, "exit" leaves the key alone, "slow:TEXT"
 * waits a while and then instantiates with TEXT, "iov:TEXT" instantiates TEXT from a vector
 * of two pieces, and any other text is instantiated as it is. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <varnu/keys.h>

/* Drives the kernel's key service with raw system calls and holds return values, payloads read
   back and /proc text against exact expected results. A check returns NULL when it passes and a
   message at its first mismatch; main hands a table of checks to usr_run_and_report. The same
   binary is also the construction helper, chosen by the base name it was started under. The two
   roles never call each other: a check's request_key makes the kernel start the helper, and the
   check then counts the helper's lines in the log by key serial. Several checks change system-wide
   settings and put them back, since later ones rely on the defaults. */
#define LOG_PATH "/tmp/request-key.log"

/* The raw result comes back unchanged: a positive serial, or a negative error number, which is why
   the checks compare with values such as -EINVAL and do not look at errno. */
static long add_key(const char *type, const char *desc, const void *data, size_t len, long ring)
{
    return usr_syscall(SYS_add_key, (long)type, (long)desc, (long)data, (long)len, ring, 0);
}

/* A NULL callout asks for a search without construction, so a missing key is simply -ENOKEY; dest
   0 names no destination keyring. */
static long request_key(const char *type, const char *desc, const char *callout, long dest)
{
    return usr_syscall(SYS_request_key, (long)type, (long)desc, (long)callout, dest, 0, 0);
}

/* Pointers travel as long, and an operation with fewer than four arguments gets 0 for the rest. */
static long keyctl(long op, long a, long b, long c, long d)
{
    return usr_syscall(SYS_keyctl, op, a, b, c, d, 0);
}

/* Each check starts in a session keyring of its own. */
static const char *fresh_session(void)
{
    /* The null name asks for a new anonymous keyring, so success is a positive serial. The result
       0, which means joining the named session one is already in, cannot be right here and counts
       as failure. */
    long s = keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0);
    return s > 0 ? NULL : usr_fail("join a session: %ld", s);
}

/* Returns from the enclosing function, so it belongs in functions that yield a message. A forked
   child must use _exit instead, or it would return into the runner as a second copy of the check.
   The message arguments are evaluated on failure alone, so a call placed among them costs nothing
   when the check passes. */
#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

/* The trailing underscore in why_ keeps it apart from the variable why that several checks declare
   themselves. */
#define FRESH()                              \
    do {                                     \
        const char *why_ = fresh_session();  \
        if (why_)                            \
            return why_;                     \
    } while (0)

/* The /proc/keys row of a key: its text after the serial, or NULL. */
static const char *proc_keys_row(long serial, char *buf, size_t size)
{
    /* Static to keep 16 KB off the stack. Each call reads the file afresh and cuts it up in place,
       so nothing may keep a pointer into it; the caller gets a copy in buf. */
    static char text[16384];
    if (usr_read_text("/proc/keys", text, sizeof(text)) < 0)
        return NULL;
    char want[16];
    /* Eight hex digits and a blank make nine characters, the count used for the comparison and for
       skipping: serial 0x1a2b becomes "00001a2b ". The padding and the blank make this a match on
       the whole serial. */
    snprintf(want, sizeof(want), "%08lx ", serial);
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        /* The newline was replaced by a terminator just before, so the copy ends with this row. A
           small buf merely shortens the copy, which suits callers that ask whether the row exists. */
        if (strncmp(line, want, 9) == 0) {
            snprintf(buf, size, "%s", line + 9);
            return buf;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return NULL;
}

/* The fields of a /proc/keys row: flags, usage, expiry, perm, uid, gid, type, description. */
struct key_row {
    /* Seven flag characters and the terminator, as in "I--Q---"; position 1 holds R for a revoked
       key and position 5 holds N for a negative one. */
    char flags[8];
    int usage;
    char expiry[8];
    unsigned perm;
    int uid, gid;
    char type[16];
    /* Takes the remainder of the row, blanks included, with what the key type appends: "shown: 5"
       for a five-byte user key, "shown ring: empty" for a keyring without links. */
    char desc[128];
};

/* The next field of a row, separated by blanks, copied into buf. */
static const char *field(const char *p, char *buf, size_t size)
{
    while (*p == ' ')
        p++;
    size_t n = 0;
    while (p[n] && p[n] != ' ')
        n++;
    /* An empty field or one that does not fit with its terminator is an error, so a row of
       unexpected form is reported rather than compared in shortened form. */
    if (!n || n >= size)
        return NULL;
    memcpy(buf, p, n);
    buf[n] = 0;
    /* Points at the blank or the end just after the field, ready to be passed to the next call. */
    return p + n;
}

/* Takes the fields from left to right. A failed field leaves p NULL, and each later step passes
   that on, so one test after the type covers them all. */
static int parse_row(const char *row, struct key_row *r)
{
    char num[5][16];
    const char *p = field(row, r->flags, sizeof(r->flags));
    p = p ? field(p, num[0], sizeof(num[0])) : NULL;
    p = p ? field(p, r->expiry, sizeof(r->expiry)) : NULL;
    /* Collects perm, uid and gid into num[1] to num[3]; num[0] already holds the usage count. */
    for (int i = 1; p && i < 4; i++)
        p = field(p, num[i], sizeof(num[i]));
    p = p ? field(p, r->type, sizeof(r->type)) : NULL;
    if (!p)
        return -1;
    /* The description is not read with field(), because it may contain blanks itself. */
    while (*p == ' ')
        p++;
    r->usage = (int)strtol(num[0], NULL, 10);
    /* The permission mask is printed in hex without a prefix, so the base has to be given:
       "3f010000" is 0x3f010000. */
    r->perm = (unsigned)strtoul(num[1], NULL, 16);
    r->uid = (int)strtol(num[2], NULL, 10);
    r->gid = (int)strtol(num[3], NULL, 10);
    snprintf(r->desc, sizeof(r->desc), "%s", p);
    return 0;
}

/* Returns NULL on success, the reverse of proc_keys_row, so that a check can return the message as
   its own result. */
static const char *row_of(long serial, struct key_row *r)
{
    char buf[256];
    if (!proc_keys_row(serial, buf, sizeof(buf)))
        return usr_fail("key %lx not in /proc/keys", serial);
    if (parse_row(buf, r))
        return usr_fail("row out of form: %s", buf);
    return NULL;
}

/* ---- keys ---- */

static const char *add_read_update_describe(void)
{
    FRESH();
    /* The length is 5, without the string's terminator; the payload is bytes, and the reads below
       expect exactly that count. */
    long k = add_key("user", "greeting", "hello", 5, KEY_ID_SESSION_KEYRING);
    EXPECT(k > 0, "add_key: %ld", k);
    char buf[64] = {0};
    long n = keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0);
    EXPECT(n == 5 && memcmp(buf, "hello", 5) == 0, "read: %ld %.5s", n, buf);
    EXPECT(keyctl(KEY_OP_UPDATE, k, (long)"changed", 7, 0) == 0, "update");
    n = keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0);
    EXPECT(n == 7 && memcmp(buf, "changed", 7) == 0, "read after update: %ld", n);
    /* A second add of the same description updates that key. */
    long again = add_key("user", "greeting", "third", 5, KEY_ID_SESSION_KEYRING);
    EXPECT(again == k, "second add gave %ld, not %ld", again, k);

    /* The form is type;uid;gid;perm;description. The mask 3f010000 gives a possessor all six
       rights and the owner view alone, and the two zeros hold because the check runs as root. */
    const char *want = "user;0;0;3f010000;greeting";
    /* DESCRIBE counts the terminator: 26 characters make 27 here, so the short call offers 26
       bytes. */
    long total = (long)strlen(want) + 1;
    /* The filler shows whether the refused short call touched the buffer at all. */
    memset(buf, '#', sizeof(buf));
    EXPECT(keyctl(KEY_OP_DESCRIBE, k, (long)buf, total - 1, 0) == total, "describe, short buffer");
    EXPECT(buf[0] == '#', "a short buffer was written");
    EXPECT(keyctl(KEY_OP_DESCRIBE, k, (long)buf, sizeof(buf), 0) == total && strcmp(buf, want) == 0,
           "describe: %s", buf);
    /* Turns the special id into the real serial of the session keyring. */
    long session = keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_SESSION_KEYRING, 0, 0, 0);
    int32_t serials[4] = {0};
    n = keyctl(KEY_OP_READ, session, (long)serials, sizeof(serials), 0);
    /* A keyring reads as an array of 4-byte serials. Four bytes mean a single link, so the second
       add above did not leave another one. */
    EXPECT(n == 4 && serials[0] == k, "the session keyring lists %ld bytes, %ld", n, serials[0]);
    return NULL;
}

static const char *argument_limits(void)
{
    FRESH();
    static char big[1048576];
    long r = add_key("user", "big", big, 1048576, KEY_ID_SESSION_KEYRING);
    EXPECT(r == -EINVAL, "1048576 bytes: %ld", r);
    /* The same error as before from a different limit: this length passes the general bound of the
       call, but a user key holds at most 32767 bytes, as the next line shows. */
    r = add_key("user", "big", big, 1048575, KEY_ID_SESSION_KEYRING);
    EXPECT(r == -EINVAL, "1048575 bytes of a user key: %ld", r);
    EXPECT(add_key("user", "max", big, 32767, KEY_ID_SESSION_KEYRING) > 0, "32767 bytes");
    /* A leading dot is reserved in the names of keyrings, not in descriptions of user keys, hence
       the opposite result two lines on. */
    r = add_key("keyring", ".x", NULL, 0, KEY_ID_SESSION_KEYRING);
    EXPECT(r == -EPERM, "keyring .x: %ld", r);
    EXPECT(add_key("user", ".x", "v", 1, KEY_ID_SESSION_KEYRING) > 0, "user .x");
    EXPECT(add_key("", "d", "v", 1, KEY_ID_SESSION_KEYRING) == -EINVAL, "empty type");
    EXPECT(add_key(".dead", "d", "v", 1, KEY_ID_SESSION_KEYRING) == -EPERM, "dotted type");
    EXPECT(add_key("nosuch", "d", "v", 1, KEY_ID_SESSION_KEYRING) == -ENODEV, "unknown type in add_key");
    /* The two calls differ here: add_key reports an unknown type as -ENODEV, while request_key
       reports that no key was found. */
    EXPECT(request_key("nosuch", "d", NULL, 0) == -ENOKEY, "unknown type in request_key");
    /* Address 8 lies in the unmapped first page, so the kernel's copy from user space faults. The
       payload case below passes length 1, since a length of 0 would leave nothing to copy. */
    EXPECT(add_key("user", (const char *)8, "v", 1, KEY_ID_SESSION_KEYRING) == -EFAULT, "faulting description");
    EXPECT(add_key("user", "d", (const void *)8, 1, KEY_ID_SESSION_KEYRING) == -EFAULT, "faulting payload");
    /* A logon description needs a non-empty prefix before a colon: ":name" has an empty prefix,
       "noprefix" has no colon, and "svc:name" passes. */
    EXPECT(add_key("logon", ":name", "pw", 2, KEY_ID_SESSION_KEYRING) == -EINVAL, "logon :name");
    EXPECT(add_key("logon", "noprefix", "pw", 2, KEY_ID_SESSION_KEYRING) == -EINVAL, "logon without a colon");
    long logon = add_key("logon", "svc:name", "pw", 2, KEY_ID_SESSION_KEYRING);
    EXPECT(logon > 0, "logon svc:name: %ld", logon);
    char buf[8];
    r = keyctl(KEY_OP_READ, logon, (long)buf, sizeof(buf), 0);
    /* A logon payload is for the kernel's use and cannot be read back even by its possessor. */
    EXPECT(r == -EOPNOTSUPP, "reading a logon key: %ld", r);
    EXPECT(keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_GROUP_KEYRING, 0, 0, 0) == -EINVAL, "group keyring");
    EXPECT(keyctl(KEY_OP_GET_KEYRING_ID, 0x3ffffff0, 0, 0, 0) == -ENOKEY, "no such key");
    return NULL;
}

/* The /proc/key-users row of uid: "N/M" figures, or -1. */
static int key_users(int uid, int *qnkeys, int *maxkeys)
{
    static char text[4096];
    if (usr_read_text("/proc/key-users", text, sizeof(text)) < 0)
        return -1;
    /* "%5u: %5d %d/%d %d/%d %d/%d": uid, usage, keys, instantiated, quota keys and limit, bytes. */
    for (char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
        char *p;
        /* strtol skips the padding before the uid and stops at the colon. Comparing numbers keeps
           uid 100 from matching the row of 1000. */
        if (strtol(line, &p, 10) != uid || *p != ':')
            continue;
        /* The steps over one character pass the colon here and the slashes below. In a row like
           "1000: 5 4/4 200/200 ..." the calls consume 5, 4 and 4, then store 200 and 200. */
        strtol(p + 1, &p, 10);          /* usage */
        strtol(p, &p, 10);              /* keys */
        strtol(p + 1, &p, 10);          /* instantiated */
        *qnkeys = (int)strtol(p, &p, 10);
        *maxkeys = (int)strtol(p + 1, &p, 10);
        return 0;
    }
    return -1;
}

/* Gives 0 or a negative error number, so that a refused setting can be compared like a system
   call's result. The text goes out in a single write, which lets a /proc/sys file see the whole
   value at once. */
static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int r = write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : -errno;
    close(fd);
    return r;
}

static const char *quota_of_another_owner(void)
{
    FRESH();
    /* The child writes to done when it has met its quota; the parent writes to go when the limit
       has been raised. */
    int go[2], done[2];
    if (pipe(go) || pipe(done))
        return usr_fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        /* As uid 1000: keys until the quota says no, then one more after the limit rose. */
        char c = 0;
        /* The group has to change first: after setuid the process no longer has the privilege to
           change it. */
        if (setgid(1000) || setuid(1000))
            _exit(10);
        /* Joined after the change of uid, so that the session keyring belongs to uid 1000 and its
           keys can be linked there. */
        if (keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0)
            _exit(11);
        int made = 0;
        for (;;) {
            char desc[16];
            snprintf(desc, sizeof(desc), "q%d", made);
            long r = add_key("user", desc, "v", 1, KEY_ID_SESSION_KEYRING);
            /* Meeting the quota is the expected way out of the loop; the bound of 1000 below ends
               it should no limit apply. */
            if (r == -EDQUOT)
                break;
            if (r < 0 || ++made > 1000)
                _exit(12);
        }
        /* Blocks between the two signals, which keeps this process and its session keyring alive
           while the parent reads the figures. */
        if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(13);
        _exit(add_key("user", "after the rise", "v", 1, KEY_ID_SESSION_KEYRING) > 0 ? 0 : 14);
    }
    char c;
    EXPECT(read(done[0], &c, 1) == 1, "the owner stopped early");
    int qnkeys = 0, maxkeys = 0;
    EXPECT(key_users(1000, &qnkeys, &maxkeys) == 0, "no /proc/key-users row for 1000");
    /* The figures are the kernel's own count for the uid, not the child's count of successful
       adds. */
    EXPECT(qnkeys == 200 && maxkeys == 200, "the owner stopped at %d/%d", qnkeys, maxkeys);
    EXPECT(write_text("/proc/sys/kernel/keys/maxkeys", "300\n") == 0, "raise maxkeys");
    EXPECT(write(go[1], &c, 1) == 1, "wake");
    int st = 0;
    waitpid(pid, &st, 0);
    /* Restored before the child's status is tested, so a failure there does not leave 300 behind;
       the settings check expects to read 200. */
    write_text("/proc/sys/kernel/keys/maxkeys", "200\n");
    /* The status is printed raw, with the exit code in its second byte: a child that left with 12
       shows as 0xc00. Each exit code in the child names a different step. */
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the owner's side ended with %#x", st);
    return NULL;
}

static const char *settings(void)
{
    char text[32];
    /* The expected text includes the newline the files end with. These are the system's values at
       this moment, so the check depends on earlier ones having restored what they changed. */
    static const char *const defaults[][2] = {{"maxkeys", "200\n"},
                                              {"maxbytes", "20000\n"},
                                              {"root_maxkeys", "1000000\n"},
                                              {"root_maxbytes", "25000000\n"},
                                              {"gc_delay", "300\n"}};
    for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/sys/kernel/keys/%s", defaults[i][0]);
        EXPECT(usr_read_text(path, text, sizeof(text)) > 0 && strcmp(text, defaults[i][1]) == 0, "%s reads %s",
               defaults[i][0], text);
    }
    int r = write_text("/proc/sys/kernel/keys/maxkeys", "0\n");
    EXPECT(r == -EINVAL, "maxkeys 0 gave %d", r);
    usr_read_text("/proc/sys/kernel/keys/maxkeys", text, sizeof(text));
    /* A refused write must also leave the old value in place, not just return an error. */
    EXPECT(strcmp(text, "200\n") == 0, "maxkeys after a refused write: %s", text);
    EXPECT(write_text("/proc/sys/kernel/keys/gc_delay", "0\n") == 0, "gc_delay 0");
    usr_read_text("/proc/sys/kernel/keys/gc_delay", text, sizeof(text));
    /* Put back before the comparison, so that a mismatch does not leave the delay at 0. The
       collector would then remove revoked and expired keys at once, and the later check of their
       rows would find none. */
    write_text("/proc/sys/kernel/keys/gc_delay", "300\n");
    EXPECT(strcmp(text, "0\n") == 0, "gc_delay after writing 0: %s", text);
    return NULL;
}

/* ---- keyrings ---- */

static long new_keyring(const char *name, long in)
{
    /* A keyring is created empty, so there is no payload to pass. */
    return add_key("keyring", name, NULL, 0, in);
}

static const char *keyring_links(void)
{
    FRESH();
    long ring = new_keyring("links", KEY_ID_SESSION_KEYRING);
    long first = add_key("user", "twin", "1", 1, ring);
    long other = add_key("user", "other", "2", 1, KEY_ID_SESSION_KEYRING);
    /* The three results are tested together: if the ring could not be made, the add into it fails
       as well. */
    EXPECT(ring > 0 && first > 0 && other > 0, "setting up");
    EXPECT(keyctl(KEY_OP_LINK, other, ring, 0, 0) == 0, "link");
    int32_t serials[4];
    EXPECT(keyctl(KEY_OP_READ, ring, (long)serials, sizeof(serials), 0) == 8, "two links");
    /* The buffer length must be a multiple of 4, the size of a serial. A length of 4 is valid but
       too small for two links, and the next line gets the needed 8 back. */
    EXPECT(keyctl(KEY_OP_READ, ring, (long)serials, 6, 0) == -EINVAL, "a 6-byte read");
    EXPECT(keyctl(KEY_OP_READ, ring, (long)serials, 4, 0) == 8, "a 4-byte read gives the length");

    /* A key of the same description linked in replaces the first; the length stays. */
    long second = add_key("user", "twin", "3", 1, KEY_ID_SESSION_KEYRING);
    /* This twin goes into the session keyring, which has no key of that description yet, so it is
       a new key and not an update of the first. */
    EXPECT(second > 0 && second != first, "second twin");
    EXPECT(keyctl(KEY_OP_LINK, second, ring, 0, 0) == 0, "link the twin");
    /* With no buffer the call returns the length alone. A twin added beside the first would make
       this 12. */
    EXPECT(keyctl(KEY_OP_READ, ring, 0, 0, 0) == 8, "the twin replaced the first");
    long found = keyctl(KEY_OP_SEARCH, ring, (long)"user", (long)"twin", 0);
    EXPECT(found == second, "search found %ld", found);

    EXPECT(keyctl(KEY_OP_UNLINK, other, ring, 0, 0) == 0, "unlink");
    EXPECT(keyctl(KEY_OP_UNLINK, other, ring, 0, 0) == -ENOENT, "unlink twice");
    /* The session keyring already links `second` itself from its creation above, and that link is
       the twin the exclusive move collides with. */
    EXPECT(keyctl(KEY_OP_MOVE, second, ring, KEY_ID_SESSION_KEYRING, KEY_MOVE_EXCLUSIVE) == -EEXIST,
           "an exclusive move onto a twin");

    /* Cycles: A in B, then B in A. */
    long a = new_keyring("A", KEY_ID_SESSION_KEYRING), b = new_keyring("B", a);
    /* A already contains B, so linking A into B would close a loop. */
    long r = keyctl(KEY_OP_LINK, a, b, 0, 0);
    EXPECT(r == -EDEADLK, "A into B gave %ld", r);
    return NULL;
}

static const char *nesting_limits(void)
{
    FRESH();
    /* A chain of keyrings seven levels below its top one cannot be linked anywhere; a
     * chain of six can. */
    long chain[9];
    chain[0] = new_keyring("n0", KEY_ID_SESSION_KEYRING);
    /* Each ring is created inside the one before it, so n7 ends up seven levels below n0 and six
       below n1, which gives the two link attempts their different results. */
    for (int i = 1; i <= 7; i++) {
        char name[8];
        snprintf(name, sizeof(name), "n%d", i);
        chain[i] = new_keyring(name, chain[i - 1]);
        EXPECT(chain[i] > 0, "level %d: %ld", i, chain[i]);
    }
    long home = new_keyring("home", KEY_ID_SESSION_KEYRING);
    long r = keyctl(KEY_OP_LINK, chain[1], home, 0, 0);
    EXPECT(r == 0, "six levels below: %ld", r);
    r = keyctl(KEY_OP_LINK, chain[0], home, 0, 0);
    EXPECT(r == -ELOOP, "seven levels below: %ld", r);
    /* A search reaches a key six levels down, and no further. */
    long deep = add_key("user", "deep", "v", 1, chain[6]);
    long found = keyctl(KEY_OP_SEARCH, chain[0], (long)"user", (long)"deep", 0);
    EXPECT(found == deep, "search six levels down: %ld", found);
    /* Starting from the session puts n0 at level 1 and n6 at level 7. The link made above gives no
       shorter way: home is at level 1, n1 at level 2 and n6 again at level 7. */
    found = keyctl(KEY_OP_SEARCH, KEY_ID_SESSION_KEYRING, (long)"user", (long)"deep", 0);
    EXPECT(found == -ENOKEY, "search seven levels down: %ld", found);
    return NULL;
}

/* ---- revocation, invalidation, expiry ---- */

static const char *revocation_invalidation_expiry(void)
{
    FRESH();
    long ring = new_keyring("states", KEY_ID_SESSION_KEYRING);
    long revoked = add_key("user", "revoked", "v", 1, ring);
    long invalid = add_key("user", "invalid", "v", 1, ring);
    long expiring = add_key("user", "expiring", "v", 1, ring);
    EXPECT(revoked > 0 && invalid > 0 && expiring > 0, "setting up");
    char buf[8];

    EXPECT(keyctl(KEY_OP_REVOKE, revoked, 0, 0, 0) == 0, "revoke");
    EXPECT(keyctl(KEY_OP_READ, revoked, (long)buf, sizeof(buf), 0) == -EKEYREVOKED, "read revoked");
    long r = keyctl(KEY_OP_SEARCH, ring, (long)"user", (long)"revoked", 0);
    /* A search whose match is revoked reports the revocation, not -ENOKEY. */
    EXPECT(r == -EKEYREVOKED, "a search meeting it: %ld", r);
    struct key_row row;
    const char *why = row_of(revoked, &row);
    if (why)
        return why;
    EXPECT(row.flags[1] == 'R', "flags %s", row.flags);

    /* The owner may read it too: once the collector has unlinked it, the caller no longer
       possesses it, and the read must still meet the invalidation, not a permission refusal. */
    EXPECT(keyctl(KEY_OP_SET_PERM, invalid, 0x3f030000, 0, 0) == 0, "let the owner read");
    EXPECT(keyctl(KEY_OP_INVALIDATE, invalid, 0, 0, 0) == 0, "invalidate");
    r = keyctl(KEY_OP_READ, invalid, (long)buf, sizeof(buf), 0);
    EXPECT(r == -ENOKEY, "read invalidated: %ld", r);
    /* The collector takes invalidated keys out at once. */
    for (int i = 0; i < 100 && proc_keys_row(invalid, buf, sizeof(buf)); i++)
        usleep(10000);
    /* The loop above gives the collector up to 100 waits of 10 ms, about a second. The eight-byte
       buf cuts the row short, which is enough to learn whether there is one. */
    EXPECT(!proc_keys_row(invalid, buf, sizeof(buf)), "the invalidated key stays in /proc/keys");
    /* The revoked and the expiring key are still linked, 2 × 4 bytes; just the invalidated one has
       gone. */
    EXPECT(keyctl(KEY_OP_READ, ring, 0, 0, 0) == 8, "two links left");

    EXPECT(keyctl(KEY_OP_SET_TIMEOUT, expiring, 1, 0, 0) == 0, "set a timeout");
    /* Half a second beyond the one-second timeout, so the read falls clearly after the expiry. */
    usleep(1500000);
    r = keyctl(KEY_OP_READ, expiring, (long)buf, sizeof(buf), 0);
    EXPECT(r == -EKEYEXPIRED, "read expired: %ld", r);
    why = row_of(expiring, &row);
    if (why)
        return why;
    /* The row is still there because expired keys stay until gc_delay has passed, 300 seconds by
       default. */
    EXPECT(strcmp(row.expiry, "expd") == 0, "an expired key shows %s", row.expiry);
    return NULL;
}

static const char *proc_keys_rows(void)
{
    FRESH();
    long k = add_key("user", "shown", "12345", 5, KEY_ID_SESSION_KEYRING);
    struct key_row row;
    const char *why = row_of(k, &row);
    if (why)
        return why;
    EXPECT(strcmp(row.flags, "I--Q---") == 0, "flags %s", row.flags);
    EXPECT(strcmp(row.expiry, "perm") == 0, "expiry %s", row.expiry);
    EXPECT(row.perm == 0x3f010000 && row.uid == 0 && row.gid == 0, "perm %08x uid %d gid %d", row.perm, row.uid,
           row.gid);
    EXPECT(strcmp(row.type, "user") == 0 && strcmp(row.desc, "shown: 5") == 0, "type %s desc %s", row.type, row.desc);

    /* The expiry is shown in the largest whole unit, rounded down: 90 seconds give "1m", and 15
       days give "2w". The extra 30 seconds in 7230 and in the three-day entry keep a second's
       delay from dropping them to "1h" or "2d". */
    struct {
        long seconds;
        const char *shown;
    } times[] = {{90, "1m"}, {30, "30s"}, {7230, "2h"}, {3 * 86400 + 30, "3d"}, {15 * 86400, "2w"}};
    for (size_t i = 0; i < sizeof(times) / sizeof(times[0]); i++) {
        /* Each call replaces the timeout set in the round before, so one key serves for the whole
           table. */
        EXPECT(keyctl(KEY_OP_SET_TIMEOUT, k, times[i].seconds, 0, 0) == 0, "timeout");
        why = row_of(k, &row);
        if (why)
            return why;
        /* A second may pass between setting and reading. */
        EXPECT(strcmp(row.expiry, times[i].shown) == 0 || (times[i].seconds == 30 && strcmp(row.expiry, "29s") == 0),
               "%ld seconds show as %s", times[i].seconds, row.expiry);
    }

    long ring = new_keyring("shown ring", KEY_ID_SESSION_KEYRING);
    why = row_of(ring, &row);
    if (why)
        return why;
    EXPECT(strcmp(row.type, "keyring") == 0 && strcmp(row.desc, "shown ring: empty") == 0, "keyring row %s", row.desc);
    add_key("user", "one", "1", 1, ring);
    why = row_of(ring, &row);
    if (why)
        return why;
    EXPECT(strcmp(row.desc, "shown ring: 1") == 0, "keyring row %s", row.desc);
    return NULL;
}

/* ---- permissions and possession ---- */

static const char *possession_rules(void)
{
    FRESH();
    long k = add_key("user", "mine", "secret", 6, KEY_ID_SESSION_KEYRING);
    /* From the top, the mask's bytes are for possessor, owner, group and others; here the last
       three are empty. */
    EXPECT(keyctl(KEY_OP_SET_PERM, k, 0x3f000000, 0, 0) == 0, "possessor only");
    char buf[8];
    EXPECT(keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0) == 6, "the possessor reads it");
    /* Each byte defines six bits, 0x3f; 0xc0 lies outside them. */
    EXPECT(keyctl(KEY_OP_SET_PERM, k, 0x3f0000c0, 0, 0) == -EINVAL, "undefined bits");

    /* In a session of its own the owner no longer possesses it. */
    pid_t pid = fork();
    if (pid == 0) {
        /* Joining a new session drops the inherited one, and with it the link that made this
           process a possessor. It still has the key's uid, but the owner byte is empty. */
        if (keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0)
            _exit(10);
        _exit(keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0) == -EACCES ? 0 : 11);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a non-possessor's read: %#x", st);

    /* Group bytes: one without bits leaves a member to the other byte. */
    EXPECT(keyctl(KEY_OP_SET_PERM, k, 0x3f000002, 0, 0) == 0, "other read");
    pid = fork();
    if (pid == 0) {
        if (keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0 || setuid(1001))
            _exit(10);
        /* uid 1001, still in group 0, the key's group. */
        _exit(keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0) == 6 ? 0 : 11);
    }
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a group member with an empty group byte: %#x", st);
    /* Now the group byte holds view, so it alone decides for a member. The read bit in the other
       byte is not consulted, and the read below must fail where the previous child's succeeded. */
    EXPECT(keyctl(KEY_OP_SET_PERM, k, 0x3f000102, 0, 0) == 0, "group view");
    pid = fork();
    if (pid == 0) {
        if (keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0 || setuid(1001))
            _exit(10);
        _exit(keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0) == -EACCES ? 0 : 11);
    }
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a group member with a group byte: %#x", st);
    return NULL;
}

static const char *per_user_keyrings(void)
{
    FRESH();
    /* Root's exist from boot. */
    static char text[16384];
    EXPECT(usr_read_text("/proc/keys", text, sizeof(text)) > 0, "read /proc/keys");
    /* The blanks are part of the match, since the type column is padded; the colon after the name
       keeps longer names out. */
    EXPECT(strstr(text, " keyring   _uid.0: ") && strstr(text, " keyring   _uid_ses.0: "),
           "root's user keyrings are not in /proc/keys");
    int qn, max;
    /* Root is held to root_maxkeys, other users to maxkeys, hence 1000000 here and 200 for uid
       1002 below. */
    EXPECT(key_users(0, &qn, &max) == 0 && max == 1000000, "root's /proc/key-users row");

    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1002))
            _exit(10);
        char buf[64] = {0};
        long user = keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_USER_KEYRING, 0, 0, 0);
        if (user <= 0 || keyctl(KEY_OP_DESCRIBE, user, (long)buf, sizeof(buf), 0) <= 0)
            _exit(11);
        /* The group is 65534 although this child still runs with group 0: these keyrings do not
           take the caller's group. The mask gives the owner all six rights and a possessor all but
           setattr. */
        if (strcmp(buf, "keyring;1002;65534;1f3f0000;_uid.1002") != 0)
            _exit(12);
        long us = keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_USER_SESSION_KEYRING, 0, 0, 0);
        if (us <= 0 || keyctl(KEY_OP_DESCRIBE, us, (long)buf, sizeof(buf), 0) <= 0 ||
            strcmp(buf, "keyring;1002;65534;1f3f0000;_uid_ses.1002") != 0)
            _exit(13);
        int32_t linked[4] = {0};
        /* The user session keyring holds a single link, four bytes, and that link is the user
           keyring. */
        _exit(keyctl(KEY_OP_READ, us, (long)linked, sizeof(linked), 0) == 4 && linked[0] == user ? 0 : 14);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 1002's keyrings: %#x", st);
    EXPECT(key_users(1002, &qn, &max) == 0 && max == 200, "uid 1002's /proc/key-users row");
    return NULL;
}

static const char *session_keyrings(void)
{
    FRESH();
    /* A named session keyring: joining it again where it already is the session is 0; a
     * process may join it by name once its owner may search it. */
    long named = keyctl(KEY_OP_JOIN_SESSION, (long)"ktest-named", 0, 0, 0);
    EXPECT(named > 0, "join a named session: %ld", named);
    EXPECT(keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_SESSION_KEYRING, 0, 0, 0) == named, "the named session");
    EXPECT(keyctl(KEY_OP_JOIN_SESSION, (long)".dotted", 0, 0, 0) == -EPERM, "a dotted name");
    /* The owner byte 0x1b is view, read, search and link. The child below does not possess the
       keyring until it has joined, so the search bit has to come from here. */
    EXPECT(keyctl(KEY_OP_SET_PERM, named, 0x3f1b0000, 0, 0) == 0, "let the owner search it");
    EXPECT(keyctl(KEY_OP_JOIN_SESSION, (long)"ktest-named", 0, 0, 0) == 0, "joining it again");
    pid_t pid = fork();
    if (pid == 0) {
        /* Leaves the inherited named session first; otherwise joining by name would return 0, as
           just above, and not the serial. */
        if (keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0) <= 0)
            _exit(10);
        _exit(keyctl(KEY_OP_JOIN_SESSION, (long)"ktest-named", 0, 0, 0) == named ? 0 : 11);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "another process joining by name: %#x", st);

    /* A child hands its session keyring to its parent, which installs it on its way back to
     * user space. */
    int fds[2];
    if (pipe(fds))
        return usr_fail("pipe");
    pid = fork();
    if (pid == 0) {
        long own = keyctl(KEY_OP_JOIN_SESSION, 0, 0, 0, 0);
        long r = keyctl(KEY_OP_SESSION_TO_PARENT, 0, 0, 0, 0);
        /* The serial goes through the pipe because the parent has no other way to know which
           keyring to expect. */
        if (write(fds[1], &own, sizeof(own)) != sizeof(own))
            _exit(10);
        _exit(r == 0 ? 0 : 11);
    }
    long childs = 0;
    EXPECT(read(fds[0], &childs, sizeof(childs)) == sizeof(childs) && childs > 0, "the child's session");
    waitpid(pid, &st, 0);
    EXPECT(WIFEXITED(st) && WEXITSTATUS(st) == 0, "session to parent: %#x", st);
    /* Asked after read and waitpid have returned, so this process has been back in user space
       since the child's request and the new session is in force. */
    long mine = keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_SESSION_KEYRING, 0, 0, 0);
    EXPECT(mine == childs, "the parent's session is %ld, not the child's %ld", mine, childs);
    return NULL;
}

static const char *operation_table(void)
{
    FRESH();
    unsigned char caps[8];
    /* The filler shows that the call clears the rest of the buffer: it returns 2, yet all eight
       bytes are compared, and the last six of `want` are zero. */
    memset(caps, 0x55, sizeof(caps));
    EXPECT(keyctl(KEY_OP_CAPABILITIES, (long)caps, sizeof(caps), 0, 0) == 2, "capabilities");
    static const unsigned char want[8] = {0xe1, 0x03};
    EXPECT(memcmp(caps, want, 8) == 0, "capability bytes %02x %02x %02x", caps[0], caps[1], caps[2]);
    EXPECT(keyctl(32, 0, 0, 0, 0) == -EOPNOTSUPP, "operation 32");
    /* The operation returns the previous setting, so the no-change value serves as a plain query. */
    EXPECT(keyctl(KEY_OP_SET_REQUEST_DEST, KEY_DEST_NO_CHANGE, 0, 0, 0) == KEY_DEST_DEFAULT, "default dest");
    EXPECT(keyctl(KEY_OP_SET_REQUEST_DEST, KEY_DEST_GROUP_KEYRING, 0, 0, 0) == -EINVAL, "group dest");
    /* Still the default as the previous setting, which shows that the refused group destination
       changed nothing. */
    EXPECT(keyctl(KEY_OP_SET_REQUEST_DEST, KEY_DEST_PROCESS_KEYRING, 0, 0, 0) == KEY_DEST_DEFAULT, "process dest");
    /* The create argument is 0, so this finds a keyring that exists already: setting the process
       destination made it. */
    EXPECT(keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_PROCESS_KEYRING, 0, 0, 0) > 0, "a process keyring was made");
    long k = add_key("user", "table", "v", 1, KEY_ID_SESSION_KEYRING);
    EXPECT(keyctl(KEY_OP_REJECT, k, 1, 516, 0) == -EINVAL, "reject with 516");
    /* 515 passes the range test that stops 516, and the call then fails for want of authority, so
       the range is tested first. */
    EXPECT(keyctl(KEY_OP_REJECT, k, 1, 515, 0) == -EPERM, "reject with 515 and no authority");
    EXPECT(keyctl(KEY_OP_INSTANTIATE, k, (long)"x", 1, 0) == -EPERM, "instantiate without authority");
    EXPECT(keyctl(24, 0, 1, 0, 0) == -EINVAL, "operation 24");
    char sec[4] = {1, 1};
    /* The label is empty and its length of 1 is the terminator. sec starts out non-zero, so a zero
       first byte proves that it was written. */
    EXPECT(keyctl(KEY_OP_GET_SECURITY, k, (long)sec, sizeof(sec), 0) == 1 && sec[0] == 0, "security label");
    return NULL;
}

/* ---- construction on demand ---- */

/* The log lines of the request-key program that name `serial` as their target. */
static int log_lines_for(long serial, char *last, size_t size)
{
    static char text[8192];
    /* A missing log means that the program has not run, so this is a count of 0 and not an error. */
    if (usr_read_text(LOG_PATH, text, sizeof(text)) < 0)
        return 0;
    int n = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        const char *blank = strchr(line, ' ');
        /* The target is the second word of a line such as "create 123 0 0 0 0 45". The log is
           appended to by all runs, and the serial tells them apart. `last` keeps the latest
           matching line and stays untouched when there is none. */
        if (blank && strtol(blank + 1, NULL, 10) == serial) {
            n++;
            snprintf(last, size, "%s", line);
        }
        if (!end)
            break;
        line = end + 1;
    }
    return n;
}

static const char *request_instantiates(void)
{
    FRESH();
    long k = request_key("user", "rk:plain", "made by request-key", KEY_ID_SESSION_KEYRING);
    EXPECT(k > 0, "request_key: %ld", k);
    char buf[32] = {0};
    long n = keyctl(KEY_OP_READ, k, (long)buf, sizeof(buf), 0);
    EXPECT(n == 19 && strcmp(buf, "made by request-key") == 0, "payload %ld %s", n, buf);
    char line[128];
    EXPECT(log_lines_for(k, line, sizeof(line)) == 1, "the program ran %d times", log_lines_for(k, line, sizeof(line)));
    long session = keyctl(KEY_OP_GET_KEYRING_ID, KEY_ID_SESSION_KEYRING, 0, 0, 0);
    char want[128];
    /* The thread and process keyring fields are 0 because this process has neither; uid and gid
       are root's. */
    snprintf(want, sizeof(want), "create %ld 0 0 0 0 %ld", k, session);
    EXPECT(strcmp(line, want) == 0, "arguments %s, not %s", line, want);
    /* Found the next time, without another run. */
    EXPECT(request_key("user", "rk:plain", "again", 0) == k, "second request");
    EXPECT(log_lines_for(k, line, sizeof(line)) == 1, "a second run");
    /* From a vector of two pieces. */
    long v = request_key("user", "rk:iov", "iov:two pieces", 0);
    EXPECT(v > 0, "iov request: %ld", v);
    n = keyctl(KEY_OP_READ, v, (long)buf, sizeof(buf), 0);
    /* Compared by length, since buf still holds the end of the 19-byte payload read before. */
    EXPECT(n == 10 && memcmp(buf, "two pieces", 10) == 0, "iov payload %ld", n);
    return NULL;
}

static const char *request_failures(void)
{
    FRESH();
    long r = request_key("user", "rk:none", NULL, 0);
    EXPECT(r == -ENOKEY, "no callout: %ld", r);
    r = request_key("user", "rk:rejected", "reject:129", 0);
    EXPECT(r == -EKEYREJECTED, "rejected: %ld", r);
    r = request_key("user", "rk:odd", "reject:515", 0);
    /* The number given to the rejection comes back to the requester as it is, even one that is no
       ordinary error code; 515 is the highest the operation accepts. */
    EXPECT(r == -515, "rejected with 515: %ld", r);
    r = request_key("user", "rk:negated", "negate", 0);
    EXPECT(r == -ENOKEY, "negated: %ld", r);
    /* A program that does nothing leaves a negative key for a minute; meanwhile requests
     * fail at once. */
    r = request_key("user", "rk:ignored", "exit", 0);
    EXPECT(r == -ENOKEY, "ignored: %ld", r);
    /* This callout would instantiate the key if the program ran, so -ENOKEY shows that the
       negative key answered instead. */
    r = request_key("user", "rk:ignored", "made", 0);
    EXPECT(r == -ENOKEY, "while negative: %ld", r);
    static char text[16384];
    EXPECT(usr_read_text("/proc/keys", text, sizeof(text)) > 0, "read /proc/keys");
    char *line = strstr(text, "rk:ignored");
    EXPECT(line, "the negative key is not in /proc/keys");
    /* strstr lands on the description in the middle of a row; stepping back to the line's start
       allows skipping the eight digits and blank of the serial. The text is not cut at the
       newline, so the parsed desc runs on into later rows and is not used here. */
    while (line > text && line[-1] != '\n')
        line--;
    struct key_row row;
    EXPECT(parse_row(line + 9, &row) == 0, "row");
    EXPECT(strcmp(row.flags, "I--Q-N-") == 0, "negative key flags %s", row.flags);
    EXPECT(strcmp(row.expiry, "1m") == 0 || strcmp(row.expiry, "59s") == 0, "expiry %s", row.expiry);
    return NULL;
}

static const char *concurrent_requests(void)
{
    FRESH();
    int out[2];
    if (pipe(out))
        return usr_fail("pipe");
    pid_t kids[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            if (i == 1) {
                /* The second asks once the first's key is under construction. */
                for (int t = 0; t < 500; t++) {
                    static char text[16384];
                    /* Polls for up to a second, every 2 ms. The helper sleeps 300 ms before
                       instantiating, and the second request is meant to fall within that time. */
                    if (usr_read_text("/proc/keys", text, sizeof(text)) > 0 && strstr(text, "rk:shared"))
                        break;
                    usleep(2000);
                }
            }
            /* Both children inherited the same session keyring from the check, so they search the
               same place for the key. */
            long k = request_key("user", "rk:shared", "slow:shared", 0);
            if (write(out[1], &k, sizeof(k)) != sizeof(k))
                _exit(1);
            _exit(0);
        }
    }
    long got[2];
    for (int i = 0; i < 2; i++) {
        /* Results arrive in the order the requests finish, not in the order of kids; the
           comparison below does not depend on which is which. */
        EXPECT(read(out[0], &got[i], sizeof(got[i])) == sizeof(got[i]), "a requester died");
        waitpid(kids[i], NULL, 0);
    }
    EXPECT(got[0] > 0 && got[0] == got[1], "the requests got %ld and %ld", got[0], got[1]);
    char line[128];
    int runs = log_lines_for(got[0], line, sizeof(line));
    EXPECT(runs == 1, "one construction, %d runs", runs);
    char buf[16] = {0};
    EXPECT(keyctl(KEY_OP_READ, got[0], (long)buf, sizeof(buf), 0) == 6 && strcmp(buf, "shared") == 0, "payload %s",
           buf);
    return NULL;
}

/* ---- /sbin/request-key ---- */

static int request_key_main(int argc, char **argv)
{
    /* The program name and seven arguments. Each failure below has its own exit status. */
    if (argc != 8)
        return 2;
    int log = open(LOG_PATH, O_WRONLY | O_CREAT | O_APPEND, 0644);
    /* The log is for the checks; when it cannot be opened, the key is still constructed. */
    if (log >= 0) {
        char line[160];
        int n = snprintf(line, sizeof(line), "%s %s %s %s %s %s %s\n", argv[1], argv[2], argv[3], argv[4], argv[5],
                         argv[6], argv[7]);
        if (write(log, line, (size_t)n) != n)
            return 6;
        close(log);
    }
    long target = strtol(argv[2], NULL, 10);
    /* Comes before the read, since the special id of the authorisation key refers to the authority
       assumed here, and instantiating needs it too. */
    if (keyctl(KEY_OP_ASSUME_AUTHORITY, target, 0, 0, 0) <= 0)
        return 3;
    char callout[256];
    long n = keyctl(KEY_OP_READ, KEY_ID_AUTH_KEY, (long)callout, sizeof(callout) - 1, 0);
    /* READ returns the full length even when the buffer is smaller: a 300-byte callout gives 300
       and is refused here, while up to 255 bytes fit with the terminator. */
    if (n < 0 || n >= (long)sizeof(callout))
        return 4;
    callout[n] = 0;

    long r;
    if (strncmp(callout, "reject:", 7) == 0) {
        /* The 60 is the lifetime in seconds of the resulting negative key; the error number is the
           text after the seven characters of "reject:". */
        r = keyctl(KEY_OP_REJECT, target, 60, strtol(callout + 7, NULL, 10), 0);
    } else if (strcmp(callout, "negate") == 0) {
        r = keyctl(KEY_OP_NEGATE, target, 60, 0, 0);
    } else if (strcmp(callout, "exit") == 0) {
        /* Success without instantiating: the kernel itself then has to settle the unfinished key,
           which request_failures observes. */
        r = 0;
    } else if (strncmp(callout, "slow:", 5) == 0) {
        /* 300 ms, long enough for concurrent_requests to bring in its second request during
           construction. */
        struct timespec ts = {0, 300000000};
        nanosleep(&ts, NULL);
        r = keyctl(KEY_OP_INSTANTIATE, target, (long)(callout + 5), (long)strlen(callout + 5), 0);
    } else if (strncmp(callout, "iov:", 4) == 0) {
        const char *text = callout + 4;
        /* For "two pieces", ten characters, half is 5 and the pieces are "two p" and "ieces". With
           an odd length the second piece takes the extra byte. */
        size_t half = strlen(text) / 2;
        struct iovec iov[2] = {{(void *)text, half}, {(void *)(text + half), strlen(text) - half}};
        r = keyctl(KEY_OP_INSTANTIATE_IOV, target, (long)iov, 2, KEY_ID_REQUESTOR_KEYRING);
    } else {
        /* n is the length as read, so the payload does not include the terminator added above. */
        r = keyctl(KEY_OP_INSTANTIATE, target, (long)callout, n, 0);
    }
    return r < 0 ? 5 : 0;
}

int main(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    /* Decided before the arguments are looked at, because the kernel starts the helper with an
       argument list of its own. */
    if (strcmp(name, "request-key") == 0)
        return request_key_main(argc, argv);

    /* The quota check stands before the settings check, which therefore also sees whether maxkeys
       was restored. */
    static const struct usr_check key_checks[] = {
        {"add, read, update and describe", add_read_update_describe},
        {"argument limits", argument_limits},
        {"the quota of another owner", quota_of_another_owner},
        {"the settings", settings},
        {"links, replacement and cycles", keyring_links},
        {"nesting limits", nesting_limits},
        {"revocation, invalidation and expiry", revocation_invalidation_expiry},
        {"/proc/keys rows", proc_keys_rows},
        {"possession and permission bytes", possession_rules},
        {"per-user keyrings", per_user_keyrings},
        {"named sessions and a session handed to the parent", session_keyrings},
        {"the operation table", operation_table},
    };
    static const struct usr_check request_checks[] = {
        {"a request runs request-key, which instantiates", request_instantiates},
        {"rejections and a program that does nothing", request_failures},
        {"two requests share one construction", concurrent_requests},
    };
    /* An argument other than "request" is ignored, and the key checks run. */
    if (argc > 1 && strcmp(argv[1], "request") == 0)
        return usr_run_and_report(request_checks, sizeof(request_checks) / sizeof(request_checks[0]), "keyck");
    return usr_run_and_report(key_checks, sizeof(key_checks) / sizeof(key_checks[0]), "keyck");
}
