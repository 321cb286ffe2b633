// An emulator plug-in that counts how many times each translation block of the kernel runs,
// for scripts/speed-profile.sh. Each block gets a counter that the emulator's generated code
// adds to in line, so the count is exact (a chained block counts as well as a looked-up one)
// and the guest runs at almost its usual speed; nothing of the guest's state or time changes.
// At exit it writes "PC COUNT INSNS" per block start address of the kernel's half of the
// address space to the file given as out=PATH, adding up the blocks translated more than once.
//
//   qemu-system-ppc ... -plugin PATH/tb-count.so,out=COUNTS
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
    uint32_t pc;
    uint32_t insns;
};

static struct block** table;
static size_t table_size;
static size_t table_used;
static struct block* pool;
static size_t pool_left;
static char out_path[4096];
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
    table[j] = b;
    table_used++;
    return b;
}

static void on_translate(plugin_id id, struct plugin_tb* tb)
{
    uint64_t pc = qemu_plugin_tb_vaddr(tb);
    if (pc < kernel_base || pc > 0xffffffffu)
        return;
    struct block* b = lookup((uint32_t)pc, (uint32_t)qemu_plugin_tb_n_insns(tb));
    qemu_plugin_register_vcpu_tb_exec_inline(tb, INLINE_ADD_U64, &b->count, 1);
}

static void write_counts(plugin_id id, void* data)
{
    FILE* f = fopen(out_path, "w");
    if (!f) {
        perror(out_path);
        return;
    }
    for (size_t i = 0; i < table_size; i++) {
        struct block* b = table[i];
        if (b && b->count)
            fprintf(f, "%08x %llu %u\n", b->pc, (unsigned long long)b->count, b->insns);
    }
    fclose(f);
}

EXPORT int qemu_plugin_install(plugin_id id, const void* info, int argc, char** argv)
{
    for (int i = 0; i < argc; i++)
        if (!strncmp(argv[i], "out=", 4) && strlen(argv[i] + 4) < sizeof out_path)
            strcpy(out_path, argv[i] + 4);
    if (!out_path[0]) {
        fprintf(stderr, "tb-count: give the output file as out=PATH\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_counts, 0);
    return 0;
}
