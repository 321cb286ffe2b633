// The architecture's side of exec on the host: a processor description for the auxiliary
// vector, start_thread recording the new program's entry and stack, and no randomisation
// beyond the stack top's 16-byte rounding.
#include <asm/cputable.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <varnu/mm_region.h>

#include <host_exec.h>

namespace varnu::host {
int start_thread_calls;
unsigned long start_thread_entry;
unsigned long start_thread_sp;
}  // namespace varnu::host

namespace varnu {

namespace {
cpu_table_entry host_cpu = {
    .cpu_name = "e500v2",
    .cpu_user_features = PPC_FEATURE_32 | PPC_FEATURE_HAS_MMU | PPC_FEATURE_HAS_SPE | PPC_FEATURE_BOOKE,
    .cpu_user_features2 = PPC_FEATURE2_ISEL,
    .icache_bsize = 32,
    .dcache_bsize = 32,
    .platform = "ppc8548",
};
}  // namespace

cpu_table_entry* cur_cpu_spec = &host_cpu;
const char* base_platform_name = nullptr;

void start_thread(exception_regs* regs, unsigned long entry, unsigned long sp)
{
    host::start_thread_calls++;
    host::start_thread_entry = entry;
    host::start_thread_sp = sp;
    if (regs) {
        regs->nip = entry;
        regs->gpr[1] = sp;
    }
}

void thread_reset_debug_regs() {}

unsigned long arch_randomize_stack_top(unsigned long sp) { return sp & ~0xful; }

unsigned long arch_randomize_heap_start(mm_struct* mm) { return mm->brk; }

}  // namespace varnu
