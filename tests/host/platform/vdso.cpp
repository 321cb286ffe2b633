// The vDSO hooks on the host: the loader's call is counted and maps nothing (the address
// space keeps a vDSO base of 0, as after a failed image set-up); the time hooks are counted.
#include <asm/vdso.h>
#include <host_vdso.h>

namespace varnu::host {
int vdso_map_calls;
int vdso_last_uses_interp;
int vdso_map_error;
int vdso_time_updates;
int vdso_timezone_updates;
}  // namespace varnu::host

namespace varnu {

int vdso_map_into_process(binprm* bprm, int uses_interp)
{
    host::vdso_map_calls++;
    host::vdso_last_uses_interp = uses_interp;
    return host::vdso_map_error;
}

const char* vdso_vma_name(const vm_area_struct* vma)
{
    return nullptr;
}

void vdso_update_time_data(const timekeeper_state* tk)
{
    host::vdso_time_updates++;
}

void vdso_update_timezone()
{
    host::vdso_timezone_updates++;
}

}  // namespace varnu
