// Stand-in for the signal record's pid slots: the tests' fake signal record is the array of
// four records itself (pid_fixture.h).
#include <varnu/pid.h>

namespace varnu {

__attribute__((weak)) pid** signal_pid_slot(signal_struct* sig, pid_type type)
{
    return &reinterpret_cast<pid**>(sig)[type];
}

}  // namespace varnu
