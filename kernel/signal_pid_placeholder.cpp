// PLACEHOLDER (signals): the signal record keeps the process's thread-group, process-group
// and session records; until it is built there is no record to point into, and the pid code
// treats every type but PIDTYPE_PID as unset. The signal code's definition replaces this file.
#include <varnu/pid.h>

namespace varnu {

pid** signal_pid_slot(signal_struct* sig, pid_type type)
{
    return nullptr;
}

}  // namespace varnu
