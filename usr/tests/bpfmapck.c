/* /bin/bpfmapck: the array map types through the bpf system call (361): arrays, per-CPU
 * arrays, program arrays, cgroup arrays (over a cgroup2 mount of its own) and arrays of maps
 * created, looked up, updated, deleted and walked; a frozen map; the map ids walked and a
 * map reopened by its id; the fdinfo text of a map descriptor. Run as root. Each check runs in a child process of its own; it prints
 * "bpfmapck: ok NAME" per check, one line per failure and "bpfmapck: all N checks passed" (or
 * "bpfmapck: F of N checks failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include "bpflib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

/* Leaves the enclosing check at the first failed condition, so it fits only functions that return
   the message. Descriptors still open then are closed when the check's child process exits. The
   message arguments are evaluated after the condition and only on failure. */
#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

/* `value` needs room for what the map type hands back: 8 bytes per CPU for the small per-CPU
   values here, 4 for the id of a stored map. */
static long lookup(long fd, unsigned key, void *value)
{
    return bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, value, 0);
}

/* The cast drops const because bpf_elem has one pointer for both directions; an update only reads
   through it. */
static long update(long fd, unsigned key, const void *value, unsigned long long flags)
{
    return bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, (void *)value, flags);
}

static long delete_key(long fd, unsigned key)
{
    return bpf_elem(BPF_CMD_MAP_DELETE, fd, &key, NULL, 0);
}

/* Each row has one thing wrong and names the errno it must give, so a change in the order of the
   kernel's own checks does not alter the result. */
static const char *create_checks(void)
{
    static const struct {
        const char *name;
        unsigned type, key_size, value_size, max_entries, flags;
        long expect;
    } cases[] = {
        {"key size 8", BPF_MAPTYPE_ARRAY, 8, 4, 4, 0, -EINVAL},
        {"value size 0", BPF_MAPTYPE_ARRAY, 4, 0, 4, 0, -EINVAL},
        {"no entries", BPF_MAPTYPE_ARRAY, 4, 4, 0, 0, -EINVAL},
        {"value of 4 MiB and a byte", BPF_MAPTYPE_ARRAY, 4, 4194305, 1, 0, -E2BIG},
        {"per-CPU on node 0", BPF_MAPTYPE_PERCPU_ARRAY, 4, 4, 4, BPF_MAPF_NUMA_NODE, -EINVAL},
        {"both program-access flags", BPF_MAPTYPE_ARRAY, 4, 4, 4,
         BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG, -EINVAL},
        {"program array of 8-byte values", BPF_MAPTYPE_PROG_ARRAY, 4, 8, 4, 0, -EINVAL},
        {"cgroup array read-only for programs", BPF_MAPTYPE_CGROUP_ARRAY, 4, 4, 4, BPF_MAPF_RDONLY_PROG, -EINVAL},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        /* The per-CPU case asks for node 0 by the NUMA flag: numa_node is 0 in the record. */
        long r = bpf_map_make(cases[i].type, cases[i].key_size, cases[i].value_size, cases[i].max_entries,
                            cases[i].flags, NULL, 0);
        /* Every expected result is negative, so a map that was made after all is closed here and
           then fails the comparison. */
        if (r >= 0)
            close((int)r);
        EXPECT(r == cases[i].expect, "%s: %ld, expected %ld", cases[i].name, r, cases[i].expect);
    }
    return NULL;
}

/* Follows one array of 4 elements, indices 0 to 3. Later steps rely on earlier ones: element 1
   gets 0x1234, then 0x5678, and must still hold 0x5678 after the refused updates and delete. */
static const char *array_elements(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    /* `out` starts at 99 so that a lookup that succeeds without writing anything is noticed. */
    unsigned long long v = 0x1234, out = 99;
    EXPECT(lookup(fd, 0, &out) == 0 && out == 0, "element 0 starts zeroed: %llu", out);
    EXPECT(update(fd, 1, &v, BPF_ELEM_ANY) == 0, "update any");
    EXPECT(lookup(fd, 1, &out) == 0 && out == 0x1234, "read back: %llx", out);
    v = 0x5678;
    EXPECT(update(fd, 1, &v, BPF_ELEM_EXIST) == 0, "update if present");
    /* Array elements exist from creation on, so an update that requires an absent key can never
       succeed. */
    long r = update(fd, 1, &v, BPF_ELEM_NOEXIST);
    EXPECT(r == -EEXIST, "update if absent: %ld", r);
    r = update(fd, 1, &v, 8);
    EXPECT(r == -EINVAL, "flags 8: %ld", r);
    r = update(fd, 1, &v, BPF_ELEM_LOCK);
    EXPECT(r == -EINVAL, "lock flag without a spin lock: %ld", r);
    /* Index 4 is the first one outside. The errno depends on the command: an update gives -E2BIG,
       a lookup -ENOENT. */
    r = update(fd, 4, &v, BPF_ELEM_ANY);
    EXPECT(r == -E2BIG, "update past the end: %ld", r);
    r = lookup(fd, 4, &out);
    EXPECT(r == -ENOENT, "lookup past the end: %ld", r);
    /* An array cannot lose an element, so even a valid index is refused. */
    r = delete_key(fd, 1);
    EXPECT(r == -EINVAL, "delete: %ld", r);
    EXPECT(lookup(fd, 1, &out) == 0 && out == 0x5678, "still there after the delete: %llx", out);

    /* The walk from no key visits 0, 1, 2, 3 and stops; a key past the end restarts it. */
    unsigned key = 0, next = 77;
    EXPECT(bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0) == 0 && next == 0, "first key: %u", next);
    /* Each key returned is fed back as the current one: 0 gives 1, 1 gives 2, 2 gives 3. */
    for (unsigned want = 1; want < 4; want++) {
        key = next;
        EXPECT(bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &key, &next, 0) == 0 && next == want, "after %u: %u", key, next);
    }
    key = 3;
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &key, &next, 0);
    EXPECT(r == -ENOENT, "after the last key: %ld", r);
    /* Unlike key 3, which is the last and ends the walk, 9 is no index of this map and leads back
       to 0. */
    key = 9;
    EXPECT(bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &key, &next, 0) == 0 && next == 0, "after a key past the end: %u", next);
    close((int)fd);
    return NULL;
}

static const char *percpu_array(void)
{
    /* 4-byte values: the buffer holds one 8-byte slot per CPU, and there is one CPU. */
    long fd = bpf_map_make(BPF_MAPTYPE_PERCPU_ARRAY, 4, 4, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    /* All 8 bytes are set and later compared, although the value size is 4: the slot is copied
       whole, including the half beyond the value. */
    unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
    EXPECT(update(fd, 1, in, BPF_ELEM_ANY) == 0, "update");
    /* The filler differs from every input byte, so a slot copied only in part fails the
       comparison. */
    memset(out, 0xee, sizeof(out));
    EXPECT(lookup(fd, 1, out) == 0, "lookup");
    EXPECT(memcmp(out, in, 8) == 0, "per-CPU slot read back: %02x %02x .. %02x", out[0], out[1], out[7]);
    long r = update(fd, 1, in, BPF_ELEM_LOCK);
    EXPECT(r == -EINVAL, "lock flag: %ld", r);
    r = update(fd, 2, in, BPF_ELEM_ANY);
    EXPECT(r == -E2BIG, "past the end: %ld", r);
    r = lookup(fd, 2, out);
    EXPECT(r == -ENOENT, "lookup past the end: %ld", r);
    close((int)fd);
    return NULL;
}

/* No program is ever stored here; the refusals are the subject. Several calls have two faults at
   once, and the errno shows which one is tested first. */
static const char *program_array(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_PROG_ARRAY, 4, 4, 4, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned id = 0;
    long r = lookup(fd, 0, &id);
    EXPECT(r == -ENOENT, "lookup of an empty slot: %ld", r);
    /* The number must not be an open descriptor in this process, or the store would fail for
       another reason. */
    unsigned bad = 1000;
    r = update(fd, 0, &bad, BPF_ELEM_ANY);
    EXPECT(r == -EBADF, "store of a closed descriptor: %ld", r);
    /* The descriptor is still closed, yet the answer is -EINVAL instead of -EBADF: the flag is
       refused before the descriptor is looked at. The index is too, as the next store shows with
       -E2BIG. */
    r = update(fd, 0, &bad, BPF_ELEM_NOEXIST);
    EXPECT(r == -EINVAL, "store with flag 1: %ld", r);
    r = update(fd, 4, &bad, BPF_ELEM_ANY);
    EXPECT(r == -E2BIG, "store past the end: %ld", r);
    r = delete_key(fd, 0);
    EXPECT(r == -ENOENT, "delete of an empty slot: %ld", r);
    /* A delete past the end gives -E2BIG, while an empty slot within the array gives -ENOENT. */
    r = delete_key(fd, 4);
    EXPECT(r == -E2BIG, "delete past the end: %ld", r);
    /* A map descriptor is no program. */
    unsigned self = (unsigned)fd;
    r = update(fd, 1, &self, BPF_ELEM_ANY);
    EXPECT(r == -EINVAL, "store of a map descriptor: %ld", r);
    close((int)fd);
    return NULL;
}

/* The template `inner` fixes what the outer map accepts: `other` has the same shape with 2
   entries, `wider` differs only in having 3. */
static const char *array_of_maps(void)
{
    long inner = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 2, 0, NULL, 0);
    EXPECT(inner >= 0, "inner: %ld", inner);
    long outer = bpf_map_make(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 4, 3, 0, NULL, (int)inner);
    EXPECT(outer >= 0, "outer: %ld", outer);
    long other = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 2, 0, NULL, 0);
    long wider = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 3, 0, NULL, 0);
    EXPECT(other >= 0 && wider >= 0, "the members: %ld %ld", other, wider);

    /* What goes in is a descriptor and what comes out is an id, both 4 bytes wide, so the two must
       not be compared with each other. */
    unsigned v = (unsigned)other, id = 0;
    EXPECT(update(outer, 1, &v, BPF_ELEM_ANY) == 0, "store a matching map");
    EXPECT(lookup(outer, 1, &id) == 0, "lookup");
    EXPECT((long)id == bpf_map_id(other), "lookup gives the member's id: %u, not %ld", id, bpf_map_id(other));
    v = (unsigned)wider;
    long r = update(outer, 2, &v, BPF_ELEM_ANY);
    EXPECT(r == -EINVAL, "a map of another size: %ld", r);
    r = lookup(outer, 2, &id);
    EXPECT(r == -ENOENT, "the slot stays empty: %ld", r);
    /* The outer map holds its member: closing the member's descriptor keeps it alive. */
    close((int)other);
    EXPECT(lookup(outer, 1, &id) == 0, "member after its descriptor closed");
    EXPECT(delete_key(outer, 1) == 0, "delete");
    r = delete_key(outer, 1);
    EXPECT(r == -ENOENT, "delete again: %ld", r);

    /* The templates themselves are limited: a program array is not supported as one, and an outer
       map is refused, which keeps the nesting to one level. */
    long pa = bpf_map_make(BPF_MAPTYPE_PROG_ARRAY, 4, 4, 2, 0, NULL, 0);
    EXPECT(pa >= 0, "program array: %ld", pa);
    r = bpf_map_make(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 4, 3, 0, NULL, (int)pa);
    EXPECT(r == -BPF_ENOTSUPP, "a program array as template: %ld", r);
    r = bpf_map_make(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 4, 3, 0, NULL, (int)outer);
    EXPECT(r == -EINVAL, "an outer map as template: %ld", r);
    close((int)pa);
    close((int)wider);
    close((int)outer);
    close((int)inner);
    return NULL;
}

/* A cgroup array stores cgroup2 directories; any other descriptor is refused. */
static const char *cgroup_array(void)
{
    /* The result of the mkdir is ignored because the directory may be left from an earlier run; if
       it is really missing, the mount reports it. */
    const char *root = "/tmp/bpfmapck-cg";
    mkdir(root, 0755);
    EXPECT(mount("none", root, "cgroup2", 0, NULL) == 0, "mount cgroup2: %s", strerror(errno));
    char child[64];
    snprintf(child, sizeof(child), "%s/gone", root);
    /* Clears a group that an interrupted run may have left, which would make the mkdir fail with
       EEXIST. Usually there is none, so the result is ignored. */
    rmdir(child);
    EXPECT(mkdir(child, 0755) == 0, "mkdir %s: %s", child, strerror(errno));
    int dir = open(root, O_RDONLY | O_DIRECTORY);
    /* Opened before the rmdir below, so that the descriptor outlives its group and can stand for a
       removed one. */
    int gone = open(child, O_RDONLY | O_DIRECTORY);
    int plain = open("/tmp", O_RDONLY | O_DIRECTORY);
    EXPECT(dir >= 0 && gone >= 0 && plain >= 0, "open the directories: %s", strerror(errno));
    EXPECT(rmdir(child) == 0, "rmdir %s: %s", child, strerror(errno));

    long fd = bpf_map_make(BPF_MAPTYPE_CGROUP_ARRAY, 4, 4, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned v = (unsigned)dir, id;
    EXPECT(update(fd, 0, &v, BPF_ELEM_ANY) == 0, "store the root group's directory");
    /* Slot 0 is occupied at this point, so the error comes from the missing id and not from an
       empty slot, which would be -ENOENT. */
    long r = lookup(fd, 0, &id);
    EXPECT(r == -BPF_ENOTSUPP, "lookup (cgroups have no id here): %ld", r);
    v = (unsigned)plain;
    r = update(fd, 1, &v, BPF_ELEM_ANY);
    EXPECT(r == -EBADF, "store a directory outside cgroup2: %ld", r);
    v = (unsigned)gone;
    r = update(fd, 1, &v, BPF_ELEM_ANY);
    EXPECT(r == -ENOENT, "store a removed group: %ld", r);
    EXPECT(delete_key(fd, 0) == 0, "delete");
    r = delete_key(fd, 1);
    EXPECT(r == -ENOENT, "delete of the slot the refusals left empty: %ld", r);
    /* This member is left in place on purpose, so closing the map has to release it. The map and
       the directories are closed before the umount, since a reference still held could keep the
       mount busy. */
    EXPECT(update(fd, 1, &(unsigned){(unsigned)dir}, BPF_ELEM_ANY) == 0, "store again, freed with the map");
    close((int)fd);
    close(dir);
    close(gone);
    close(plain);
    EXPECT(umount(root) == 0, "umount: %s", strerror(errno));
    rmdir(root);
    return NULL;
}

/* The value is stored first, because after the freeze the system call can read the map but no
   longer change it. */
static const char *frozen_map(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned long long v = 5, out = 0;
    EXPECT(update(fd, 0, &v, BPF_ELEM_ANY) == 0, "update before freezing");
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.freeze.map_fd = (unsigned)fd;
    EXPECT(bpf_call(BPF_CMD_MAP_FREEZE, &a, sizeof(a)) == 0, "freeze");
    long r = update(fd, 0, &v, BPF_ELEM_ANY);
    EXPECT(r == -EPERM, "update of a frozen map: %ld", r);
    EXPECT(lookup(fd, 0, &out) == 0 && out == 5, "lookup of a frozen map: %llu", out);
    /* The same record is sent again; freezing is one-way, and a repeat gives -EBUSY instead of
       passing silently. */
    r = bpf_call(BPF_CMD_MAP_FREEZE, &a, sizeof(a));
    EXPECT(r == -EBUSY, "freeze twice: %ld", r);
    close((int)fd);
    return NULL;
}

static const char *ids_and_reopen(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned long long v = 0xabcd, out = 0;
    EXPECT(update(fd, 1, &v, BPF_ELEM_ANY) == 0, "update");
    long id = bpf_map_id(fd);
    EXPECT(id > 0, "id: %ld", id);

    /* The walk of the map ids reaches this map's. */
    union bpf_attr a;
    /* Starting from 0 gives the lowest id, and each answer becomes the next start. With ids 3 and
       7, the walk asks from 0, 3 and 7 and ends with -ENOENT. */
    unsigned at = 0;
    int seen = 0;
    /* The bound ends the loop even if -ENOENT never comes; the check that ids ascend catches a
       walk that stands still or turns back. */
    for (int n = 0; n < 10000; n++) {
        memset(&a, 0, sizeof(a));
        a.next_id.start_id = at;
        long r = bpf_call(BPF_CMD_MAP_NEXT_ID, &a, sizeof(a));
        if (r == -ENOENT)
            break;
        EXPECT(r == 0, "next id after %u: %ld", at, r);
        EXPECT(a.next_id.next_id > at, "ids ascend: %u after %u", a.next_id.next_id, at);
        at = a.next_id.next_id;
        /* The bit stays set once the id has passed, and the walk goes on to its end, so the later
           ids are checked as well. */
        seen |= at == (unsigned)id;
    }
    EXPECT(seen, "id %ld not in the walk", id);

    /* Cleared again because the record is a union that still holds the fields of the last walk
       step. */
    memset(&a, 0, sizeof(a));
    a.by_id.id = (unsigned)id;
    long again = bpf_call(BPF_CMD_MAP_FD_BY_ID, &a, sizeof(a));
    EXPECT(again >= 0, "reopen by id: %ld", again);
    EXPECT(lookup(again, 1, &out) == 0 && out == 0xabcd, "value through the new descriptor: %llx", out);
    close((int)fd);
    /* The reopened descriptor keeps the map and its id. */
    EXPECT(bpf_map_id(again) == id, "id through the new descriptor: %ld", bpf_map_id(again));
    close((int)again);
    return NULL;
}

static const char *fdinfo_text(void)
{
    /* A value size of 12 is no multiple of 8, so the text shows whether the size as requested is
       reported or one rounded up to the slot. */
    long fd = bpf_map_make(BPF_MAPTYPE_PERCPU_ARRAY, 4, 12, 3, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    char path[64], text[512], want[256];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
    EXPECT(usr_read_text(path, text, sizeof(text)) > 0, "read %s: %s", path, strerror(errno));
    /* Matched as one block, so the lines must be adjacent and in this order; it ends just before
       the flags, whose form may vary. */
    snprintf(want, sizeof(want), "map_type:\t6\nkey_size:\t4\nvalue_size:\t12\nmax_entries:\t3\nmap_flags:\t");
    const char *flags = strstr(text, want);
    EXPECT(flags, "fdinfo lacks the map lines: %s", text);
    /* The flags in the alternate hexadecimal form: no flags is "0" (or "0x0"). */
    flags += strlen(want);
    /* The newline belongs to the comparison: without it, a value such as 0x400 would pass as "0". */
    EXPECT(strncmp(flags, "0\n", 2) == 0 || strncmp(flags, "0x0\n", 4) == 0, "map flags: %s", text);
    snprintf(want, sizeof(want), "map_id:\t%ld\nfrozen:\t0\n", bpf_map_id(fd));
    EXPECT(strstr(text, want), "fdinfo lacks the id and frozen lines: %s", text);
    /* Only the presence of the line is checked, as the amount of memory depends on how the kernel
       lays out the map. */
    EXPECT(strstr(text, "memlock:\t"), "fdinfo lacks memlock: %s", text);
    close((int)fd);
    return NULL;
}

int main(void)
{
    /* A new check runs only once it has a row here; the count passed on follows from the table's
       size. */
    static const struct usr_check checks[] = {
        {"create checks", create_checks},
        {"array lookup, update, delete and walk", array_elements},
        {"per-CPU array values", percpu_array},
        {"program array slots", program_array},
        {"array of maps with its template", array_of_maps},
        {"cgroup array members", cgroup_array},
        {"a frozen map", frozen_map},
        {"ids and reopen by id", ids_and_reopen},
        {"fdinfo text", fdinfo_text},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "bpfmapck");
}
