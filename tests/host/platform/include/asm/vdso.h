// The vDSO hooks on the host: the host build has no user address space to map it into, so
// the platform's vdso.cpp records the calls (host_vdso.h) and maps nothing.
#pragma once

namespace varnu {

struct binprm;
struct vm_area_struct;
struct timekeeper_state;

constexpr unsigned VDSO_SYSCALL_COUNT = 436;

[[nodiscard]] int vdso_map_into_process(binprm* bprm, int uses_interp);
const char* vdso_vma_name(const vm_area_struct* vma);
void vdso_update_time_data(const timekeeper_state* tk);
void vdso_update_timezone();

}  // namespace varnu
