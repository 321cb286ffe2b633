// An emulator plug-in that counts how many times each translation block of the kernel runs,
// for scripts/speed-profile.sh. Each block gets a counter that the emulator's generated code
// adds to in line, so the count is exact (a chained block counts as well as a looked-up one)
// and the guest runs at almost its usual speed; nothing of the guest's state or time changes.
// At exit it writes "PC COUNT INSNS" per block start address of the kernel's half of the
// address space to the file given as out=PATH, adding up the blocks translated more than once.
//
//   qemu-system-ppc ... -plugin PATH/tb-count.so,out=COUNTS[,marks=MARKS,windows=WINDOWS]
//
// With marks=MARKS (scripts/bench-marks.py writes it: "PC KIND" lines, KIND t, b or w) it also
// writes the counts of the figures' timed windows to windows=WINDOWS, in the same form. A
// window is the run from one mark t to the next when that is a t too (a clock read to the next
// one, within one case); a mark w (a case that a figure times whole) opens one that lasts until
// the next mark b (a case's end), and "0 w" opens one at the start. Marks may lie anywhere in
// the address space: a user program's clock reads bound the kernel's work between them.
//
// The emulator's plug-in interface (version 1) is declared here with only what this uses.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t plugin_id;
struct plugin_tb;
enum { INLINE_ADD_U64 = 0 };
typedef void (*tb_trans_cb)(plugin_id id, struct plugin_tb* tb);
typedef void (*udata_cb)(plugin_id id, void* data);

extern void qemu_plugin_register_vcpu_tb_trans_cb(plugin_id id, tb_trans_cb cb);
extern void qemu_plugin_register_vcpu_tb_exec_inline(struct plugin_tb* tb, int op, void* ptr,
                                                     uint64_t imm);
typedef void (*vcpu_udata_cb)(unsigned int vcpu, void* data);
extern void qemu_plugin_register_vcpu_tb_exec_cb(struct plugin_tb* tb, vcpu_udata_cb cb, int flags,
                                                 void* data);
extern size_t qemu_plugin_tb_n_insns(const struct plugin_tb* tb);
extern uint64_t qemu_plugin_tb_vaddr(const struct plugin_tb* tb);
extern void qemu_plugin_register_atexit_cb(plugin_id id, udata_cb cb, void* data);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;

// One counter per (start address, length): an open-addressed table that only grows. The
// emulator holds the counter's address in its generated code, so entries never move: the
// table holds pointers to entries allocated in blocks.
struct block {
    uint64_t count;
    uint64_t at_mark;  // count at the last mark
    uint64_t in_windows;
    uint32_t pc;
    uint32_t insns;
    struct block* next_made;
};

static struct block** table;
static size_t table_size;
static size_t table_used;
static struct block* pool;
static size_t pool_left;
static struct block* made;  // every block, newest first
static char out_path[4096];
static char windows_path[4096];
struct mark {
    uint32_t pc;
    char kind;
};
static struct mark* marks;
static size_t n_marks;
static char last_kind;
static int whole;  // in a window that a mark w opened
static const uint32_t kernel_base = 0x80000000u;

static size_t slot_of(uint32_t pc, uint32_t insns, size_t size)
{
    uint64_t h = ((uint64_t)pc * 0x9e3779b97f4a7c15ull) ^ insns;
    return (size_t)(h >> 20) & (size - 1);
}

static void grow(void)
{
    size_t size = table_size ? table_size * 2 : 1u << 16;
    struct block** t = calloc(size, sizeof *t);
    if (!t) {
        fprintf(stderr, "tb-count: out of memory\n");
        exit(1);
    }
    for (size_t i = 0; i < table_size; i++) {
        struct block* b = table[i];
        if (!b)
            continue;
        size_t j = slot_of(b->pc, b->insns, size);
        while (t[j])
            j = (j + 1) & (size - 1);
        t[j] = b;
    }
    free(table);
    table = t;
    table_size = size;
}

static struct block* lookup(uint32_t pc, uint32_t insns)
{
    if (2 * (table_used + 1) > table_size)
        grow();
    size_t j = slot_of(pc, insns, table_size);
    while (table[j]) {
        if (table[j]->pc == pc && table[j]->insns == insns)
            return table[j];
        j = (j + 1) & (table_size - 1);
    }
    if (!pool_left) {
        pool_left = 1u << 14;
        pool = calloc(pool_left, sizeof *pool);
        if (!pool) {
            fprintf(stderr, "tb-count: out of memory\n");
            exit(1);
        }
    }
    struct block* b = pool++;
    pool_left--;
    b->pc = pc;
    b->insns = insns;
    b->next_made = made;
    made = b;
    table[j] = b;
    table_used++;
    return b;
}

// At a mark: the counts since the last one go to the windows if they were a window's.
static void on_mark(unsigned int vcpu, void* data)
{
    char kind = (char)(uintptr_t)data;
    int window = whole || (kind == 't' && last_kind == 't');
    for (struct block* b = made; b; b = b->next_made) {
        if (window)
            b->in_windows += b->count - b->at_mark;
        b->at_mark = b->count;
    }
    if (kind == 'w')
        whole = 1;
    else if (kind == 'b')
        whole = 0;
    last_kind = kind;
}

static const struct mark* mark_at(uint64_t pc)
{
    size_t lo = 0, hi = n_marks;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (marks[mid].pc < pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n_marks && marks[lo].pc == pc ? &marks[lo] : 0;
}

static void on_translate(plugin_id id, struct plugin_tb* tb)
{
    uint64_t pc = qemu_plugin_tb_vaddr(tb);
    const struct mark* m = n_marks ? mark_at(pc) : 0;
    if (m)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_mark, 0, (void*)(uintptr_t)m->kind);
    if (pc < kernel_base || pc > 0xffffffffu)
        return;
    struct block* b = lookup((uint32_t)pc, (uint32_t)qemu_plugin_tb_n_insns(tb));
    qemu_plugin_register_vcpu_tb_exec_inline(tb, INLINE_ADD_U64, &b->count, 1);
}

static void write_file(const char* path, int windows)
{
    FILE* f = fopen(path, "w");
    if (!f) {
        perror(path);
        return;
    }
    for (size_t i = 0; i < table_size; i++) {
        struct block* b = table[i];
        uint64_t n = !b ? 0 : windows ? b->in_windows : b->count;
        if (n)
            fprintf(f, "%08x %llu %u\n", b->pc, (unsigned long long)n, b->insns);
    }
    fclose(f);
}

static void write_counts(plugin_id id, void* data)
{
    write_file(out_path, 0);
    if (windows_path[0])
        write_file(windows_path, 1);
}

static int by_pc(const void* a, const void* b)
{
    const struct mark *x = a, *y = b;
    return x->pc < y->pc ? -1 : x->pc > y->pc;
}

// The marks file: "PC KIND" lines, PC in hexadecimal.
static int read_marks(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        return -1;
    }
    size_t room = 0;
    unsigned long pc;
    char kind;
    while (fscanf(f, "%lx %c", &pc, &kind) == 2) {
        if (kind != 't' && kind != 'b' && kind != 'w') {
            fprintf(stderr, "tb-count: %s: mark kind %c is not t, b or w\n", path, kind);
            fclose(f);
            return -1;
        }
        if (!pc) {
            whole = kind == 'w';
            continue;
        }
        if (n_marks == room) {
            room = room ? 2 * room : 1024;
            marks = realloc(marks, room * sizeof *marks);
            if (!marks) {
                fprintf(stderr, "tb-count: out of memory\n");
                exit(1);
            }
        }
        marks[n_marks].pc = (uint32_t)pc;
        marks[n_marks++].kind = kind;
    }
    fclose(f);
    qsort(marks, n_marks, sizeof *marks, by_pc);
    return 0;
}

EXPORT int qemu_plugin_install(plugin_id id, const void* info, int argc, char** argv)
{
    const char* marks_path = 0;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "out=", 4) && strlen(argv[i] + 4) < sizeof out_path)
            strcpy(out_path, argv[i] + 4);
        else if (!strncmp(argv[i], "windows=", 8) && strlen(argv[i] + 8) < sizeof windows_path)
            strcpy(windows_path, argv[i] + 8);
        else if (!strncmp(argv[i], "marks=", 6))
            marks_path = argv[i] + 6;
    }
    if (!out_path[0]) {
        fprintf(stderr, "tb-count: give the output file as out=PATH\n");
        return -1;
    }
    if (!marks_path != !windows_path[0]) {
        fprintf(stderr, "tb-count: marks=PATH and windows=PATH go together\n");
        return -1;
    }
    if (marks_path && read_marks(marks_path))
        return -1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_counts, 0);
    return 0;
}
