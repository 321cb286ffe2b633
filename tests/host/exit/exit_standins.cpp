// Host stand-ins for the services of process creation that the exit path calls, built in
// another branch: they record their calls so that the tests can see them.
#include "exit_fixture.h"

namespace varnu {

__attribute__((weak)) void mm_release_for_task(task_struct* tsk, mm_struct* mm)
{
    exit_test::mm_released_for = tsk;
    exit_test::mm_released_mm = mm;
}

__attribute__((weak)) void sighand_put(sighand_record* sighand) { refcount_dec(&sighand->count); }

}  // namespace varnu
