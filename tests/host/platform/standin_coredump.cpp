// Host stand-ins for what the core writer calls and another helper owns.
#include <uapi/varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The register sets of a host task: words that name their set, element and the task, so a
// reader of the notes can tell which task and set each came from.
int fill_words(task_struct* target, const user_regset* set, unsigned pos, unsigned count, void* kbuf,
               void __user* ubuf)
{
    if (!kbuf)
        return -EFAULT;
    auto* out = static_cast<u8*>(kbuf);
    for (unsigned i = 0; i < count; i++) {
        unsigned at = pos + i;
        out[i] = u8((set->core_note_type << 4) ^ (at / 4) ^ unsigned(target->pid));
    }
    return 0;
}

int never_active(task_struct*, const user_regset*) { return 0; }

const user_regset host_regsets[] = {
    {fill_words, nullptr, nullptr, 48, 4, 4, NT_PRSTATUS},
    {fill_words, nullptr, nullptr, 33, 8, 8, NT_PRFPREG},
    {fill_words, nullptr, never_active, 35, 4, 4, NT_PPC_SPE},
};
const user_regset_view host_view = {"ppc", host_regsets, 3, EM_PPC, 0};

}  // namespace

// PLACEHOLDER for ptrace (the architecture's register-set view).
const user_regset_view* task_user_regset_view(task_struct*) { return &host_view; }

}  // namespace varnu
