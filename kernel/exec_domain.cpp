// Execution domains and the personality word. There is one domain, the native one; the
// personality's flag bits steer program loading and the memory layout (binfmt_elf.cpp,
// exec_args.cpp, the region code).
#include <uapi/varnu/personality.h>
#include <varnu/binfmts.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

// The one line of /proc/execdomains: the range of personalities, the domain's name padded to
// 16 characters, its owner.
constexpr char execdomains_text[] = "0-0\tVarnu           \t[kernel]\n";
static_assert(sizeof(execdomains_text) - 1 == 30);

__init_text int execdomains_proc_init()
{
    (void)proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
    return 0;
}

}  // namespace

fs_initcall(execdomains_proc_init);

long sys_personality(unsigned long personality)
{
    unsigned old = current->personality;
    if (personality != PERSONALITY_QUERY)
        current->personality = unsigned(personality);
    return long(old);
}

int execdomains_proc_show(seq_file* m, void* v)
{
    seq_puts(m, execdomains_text);
    return 0;
}

}  // namespace varnu
