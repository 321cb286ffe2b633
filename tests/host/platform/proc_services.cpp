// Host stand-ins for the e500 MMU contexts and for open-file
// reference counts (see host_proc_services.h). They replace the image's weak placeholders.
#include <map>

#include <host_proc_services.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_region.h>
#include <varnu/slab.h>

namespace varnu::host {

long mmu_contexts_live;

bool mmu_context_fail;

namespace {
std::map<filp*, long>& refs()
{
    static std::map<filp*, long> m;
    return m;
}
}  // namespace

long file_refs(filp* f)
{
    auto it = refs().find(f);
    return it == refs().end() ? 0 : it->second;
}

void file_set_refs(filp* f, long n)
{
    refs()[f] = n;
}

void file_refs_reset()
{
    refs().clear();
}

}  // namespace varnu::host

namespace varnu {

int mmu_context_init_new(task_struct* task, mm_struct* mm)
{
    if (host::mmu_context_fail)
        return -ENOMEM;
    mm->context_id = -1;
    mm->context_active = 0;
    host::mmu_contexts_live++;
    return 0;
}

void mmu_context_destroy(mm_struct* mm)
{
    host::mmu_contexts_live--;
}

filp* get_file(filp* f)
{
    host::refs()[f]++;
    return f;
}

bool get_file_rcu(filp* f)
{
    auto it = host::refs().find(f);
    if (it == host::refs().end() || it->second == 0)
        return false;
    it->second++;
    return true;
}

void fput(filp* f)
{
    host::refs()[f]--;
}

}  // namespace varnu
