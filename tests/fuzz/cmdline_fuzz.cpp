// The boot command line: the early pass, then the main parse against a table that holds one
// parameter of every type (and an array of each element kind), the boot-option table and the
// first program's words, then every parameter read back through its getter. The line lives
// in one static buffer, as the boot's own copy does, so that the words the parse keeps stay
// valid from one input to the next.
#include <cstdint>
#include <cstring>

#include <host_hooks.h>
#include <varnu/moduleparam.h>
#include <varnu/start.h>

#include "../../kernel/printk/internal.h"

using namespace varnu;

namespace {

unsigned char v_byte;
short v_short;
unsigned short v_ushort;
int v_int, v_bint;
unsigned int v_uint;
long v_long;
unsigned long v_ulong;
unsigned long long v_ullong;
char* v_charp;
char v_string[8];
param_string s_string = {sizeof(v_string), v_string};
bool v_bool, v_enable_only, v_invbool;

int int_elems[4];
u32 int_count;
param_array a_int = {4, sizeof(int), &int_count, &param_ops_int, int_elems};
bool bool_elems[3];
param_array a_bool = {3, sizeof(bool), nullptr, &param_ops_bool, bool_elems};
char* charp_elems[2];
u32 charp_count;
param_array a_charp = {2, sizeof(char*), &charp_count, &param_ops_charp, charp_elems};

const kernel_param params[] = {
    {"p.byte", nullptr, &param_ops_byte, 0644, -1, 0, &v_byte},
    {"p.short", nullptr, &param_ops_short, 0644, -1, 0, &v_short},
    {"p.ushort", nullptr, &param_ops_ushort, 0644, -1, 0, &v_ushort},
    {"p.int", nullptr, &param_ops_int, 0644, -1, 0, &v_int},
    {"p.uint", nullptr, &param_ops_uint, 0644, -1, 0, &v_uint},
    {"p.long", nullptr, &param_ops_long, 0644, -1, 0, &v_long},
    {"p.ulong", nullptr, &param_ops_ulong, 0644, -1, 0, &v_ulong},
    {"p.ullong", nullptr, &param_ops_ullong, 0644, -1, 0, &v_ullong},
    {"p.charp", nullptr, &param_ops_charp, 0644, -1, 0, &v_charp},
    {"p.string", nullptr, &param_ops_string, 0644, -1, 0, &s_string},
    {"p.bool", nullptr, &param_ops_bool, 0644, -1, 0, &v_bool},
    {"p.enable", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, &v_enable_only},
    {"p.invbool", nullptr, &param_ops_invbool, 0644, -1, 0, &v_invbool},
    {"p.bint", nullptr, &param_ops_bint, 0644, -1, 0, &v_bint},
    {"p.ints", nullptr, &param_array_ops, 0644, -1, 0, &a_int},
    {"p.bools", nullptr, &param_array_ops, 0644, -1, 0, &a_bool},
    {"p.charps", nullptr, &param_array_ops, 0644, -1, 0, &a_charp},
    {"p.unsafe", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, &v_int},
    {"p.later", nullptr, &param_ops_int, 0644, 3, 0, &v_int},
};
constexpr unsigned NPARAMS = sizeof(params) / sizeof(params[0]);

char early_line[COMMAND_LINE_SIZE];
char main_line[COMMAND_LINE_SIZE];
char getbuf[PARAM_GET_BUFFER];

// What one boot starts from: the first program's defaults, no late panic.
void reset_boot_words()
{
    for (auto& s : init_argv)
        s = nullptr;
    for (auto& s : init_envp)
        s = nullptr;
    init_argv[0] = "init";
    init_envp[0] = "HOME=/";
    init_envp[1] = "TERM=varnu";
    init_program = ramdisk_program = nullptr;
    late_panic_kind = late_panic_option = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= COMMAND_LINE_SIZE)
        return 0;
    reset_boot_words();
    // Each line names its own preferred consoles ("console="), which must not carry over to
    // the next input. The console state can only be reset with the log, since it holds the
    // console's place in the ring (a console reset alone would have the next message walk
    // the whole ring again). The ring's own wrap-around is checked by the log's model test.
    printk_test_reset();
    memcpy(early_line, data, size);
    early_line[size] = '\0';
    memcpy(main_line, early_line, size + 1);

    early_options_parse_line(early_line);
    boot_main_parse(main_line, params, NPARAMS);
    // Readers of parameters hold the parameter lock, as the sysfs files do.
    kernel_param_lock(nullptr);
    for (const kernel_param& kp : params)
        (void)kp.ops->get(getbuf, &kp);
    kernel_param_unlock(nullptr);
    // The strings a parameter allocated go with it; the next input starts from none.
    // The table goes as a module's does: its variables with it, so they start empty again.
    param_table_free(params, NPARAMS);
    v_charp = nullptr;
    charp_elems[0] = charp_elems[1] = nullptr;
    charp_count = 0;
    return 0;
}
