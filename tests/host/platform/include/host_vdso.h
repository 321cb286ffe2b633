// The host's vDSO hooks (platform vdso.cpp): nothing is mapped; a test reads what the loader
// and timekeeping passed, and may make the mapping fail.
#pragma once

namespace varnu::host {

// Calls of vdso_map_into_process and the interpreter flag of the last one.
extern int vdso_map_calls;
extern int vdso_last_uses_interp;
// When non-zero, vdso_map_into_process returns it (a negative error number).
extern int vdso_map_error;
// Calls of vdso_update_time_data and vdso_update_timezone.
extern int vdso_time_updates;
extern int vdso_timezone_updates;

}  // namespace varnu::host
