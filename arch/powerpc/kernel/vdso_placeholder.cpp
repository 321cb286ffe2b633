// PLACEHOLDER for the vDSO mapping at exec (the vDSO code of this directory owns it): until
// the image and its data page exist, a new program gets none and AT_SYSINFO_EHDR is 0.
#include <asm/vdso.h>
#include <varnu/binfmts.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>

namespace varnu {

int vdso_map_into_process(binprm* bprm, int uses_interp)
{
    current->mm->vdso_base = 0;
    return 0;
}

}  // namespace varnu
