// Waiting for grace periods through the callback interfaces.
#include <varnu/completion.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate_wait.h>

namespace varnu {

void wakeme_after_rcu(rcu_head* head)
{
    complete(&container_of(head, &rcu_grace_waiter::head)->completion);
}

namespace {

// Whether entry i repeats an earlier entry or, with checktiny, is call_rcu itself (whose
// grace period has passed already on this kernel).
bool skipped(bool checktiny, int i, call_rcu_func_t* crcu_array)
{
    if (checktiny && crcu_array[i] == call_rcu)
        return true;
    for (int j = 0; j < i; j++)
        if (crcu_array[j] == crcu_array[i])
            return true;
    return false;
}

}  // namespace

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t* crcu_array, rcu_grace_waiter* rs_array)
{
    for (int i = 0; i < n; i++) {
        if (skipped(checktiny, i, crcu_array))
            continue;
        init_completion(&rs_array[i].completion);
        crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
    }
    for (int i = 0; i < n; i++) {
        if (skipped(checktiny, i, crcu_array))
            continue;
        wait_for_completion(&rs_array[i].completion);
    }
}

}  // namespace varnu
