// Completions while there is only one thread of control (see include/varnu/completion.h).
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/errno.h>

namespace varnu {

void complete(completion* x)
{
    if (x->done != COMPLETION_ALL)
        x->done++;
}

void complete_all(completion* x)
{
    x->done = COMPLETION_ALL;
}

bool completion_done(const completion* x)
{
    return x->done != 0;
}

namespace {

// Takes one completion if there is one; complete_all() leaves the count alone.
bool try_take(completion* x)
{
    if (!x->done)
        return false;
    if (x->done != COMPLETION_ALL)
        x->done--;
    return true;
}

}  // namespace

void wait_for_completion(completion* x)
{
    // Nothing else runs that could complete it later.
    if (!try_take(x))
        __warn_printk("wait_for_completion: %p is not completed and nothing else can run\n", x);
}

int wait_for_completion_killable(completion* x)
{
    if (try_take(x))
        return 0;
    __warn_printk("wait_for_completion_killable: %p is not completed and nothing else can run\n", x);
    return -ERESTARTSYS;
}

long wait_for_completion_killable_timeout(completion* x, unsigned long timeout)
{
    if (try_take(x))
        return timeout ? long(timeout) : 1;
    return 0;
}

}  // namespace varnu
