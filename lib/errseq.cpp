// Error sequences.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/errseq.h>

namespace varnu {

errseq_word errseq_set(errseq_word* eseq, int err)
{
    errseq_word old = READ_ONCE(*eseq);

    if (WARN(err >= 0 || err < -int(ERRSEQ_ERRNO_MASK), "err = %d\n", err))
        return old;

    for (;;) {
        errseq_word next = (old & ~(ERRSEQ_ERRNO_MASK | ERRSEQ_SEEN)) | errseq_word(-err);
        // Move the counter only when someone saw the previous value: repeating an error
        // nobody has looked at yet changes nothing.
        if (old & ERRSEQ_SEEN)
            next += ERRSEQ_CTR_INC;
        if (next == old)
            break;
        errseq_word cur = cmpxchg(eseq, old, next);
        if (cur == old || cur == next)
            break;
        old = cur;
    }
    return old;
}

errseq_word errseq_sample(errseq_word* eseq)
{
    errseq_word old = READ_ONCE(*eseq);
    if (!(old & ERRSEQ_SEEN))
        old = 0;
    return old;
}

int errseq_check(errseq_word* eseq, errseq_word since)
{
    errseq_word cur = READ_ONCE(*eseq);
    if (likely(cur == since))
        return 0;
    return -int(cur & ERRSEQ_ERRNO_MASK);
}

int errseq_check_and_advance(errseq_word* eseq, errseq_word* since)
{
    errseq_word old = READ_ONCE(*eseq);
    if (old == *since)
        return 0;
    errseq_word next = old | ERRSEQ_SEEN;
    // A lost race only means someone else marked it seen or recorded a newer error, which
    // the next check reports.
    if (next != old)
        (void)cmpxchg(eseq, old, next);
    *since = next;
    return -int(next & ERRSEQ_ERRNO_MASK);
}

}  // namespace varnu
