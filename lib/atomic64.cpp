// 64-bit atomics by interrupt masking: a 64-bit access is two 32-bit loads or stores on the
// e500, and only an interrupt handler could observe or change the value between them.
#include <varnu/atomic64.h>

#include <varnu/compiler.h>
#include <varnu/irqflags.h>

namespace varnu {

s64 atomic64_read(const atomic64* v)
{
    irq_save_guard irq;
    return READ_ONCE(v->counter);
}

void atomic64_set(atomic64* v, s64 i)
{
    irq_save_guard irq;
    WRITE_ONCE(v->counter, i);
}

// Each operation in its three forms: no result, the new value, the old value. The sums wrap
// as two's complement, as the hardware's add-with-carry pair would.
#define ATOMIC64_OP(op, expr)                                       \
    void atomic64_##op(s64 a, atomic64* v)                          \
    {                                                               \
        irq_save_guard irq;                                         \
        u64 c = u64(v->counter), x = u64(a);                        \
        v->counter = s64(expr);                                     \
    }                                                               \
    s64 atomic64_##op##_return(s64 a, atomic64* v)                  \
    {                                                               \
        irq_save_guard irq;                                         \
        u64 c = u64(v->counter), x = u64(a);                        \
        v->counter = s64(expr);                                     \
        return v->counter;                                          \
    }                                                               \
    s64 atomic64_fetch_##op(s64 a, atomic64* v)                     \
    {                                                               \
        irq_save_guard irq;                                         \
        s64 old = v->counter;                                       \
        u64 c = u64(old), x = u64(a);                               \
        v->counter = s64(expr);                                     \
        return old;                                                 \
    }

ATOMIC64_OP(add, c + x)
ATOMIC64_OP(sub, c - x)
ATOMIC64_OP(and, c & x)
ATOMIC64_OP(or, c | x)
ATOMIC64_OP(xor, c ^ x)

#undef ATOMIC64_OP

s64 atomic64_dec_if_positive(atomic64* v)
{
    irq_save_guard irq;
    s64 val = s64(u64(v->counter) - 1);
    if (val >= 0)
        v->counter = val;
    return val;
}

s64 atomic64_cmpxchg(atomic64* v, s64 o, s64 n)
{
    irq_save_guard irq;
    s64 val = v->counter;
    if (val == o)
        v->counter = n;
    return val;
}

s64 atomic64_xchg(atomic64* v, s64 n)
{
    irq_save_guard irq;
    s64 val = v->counter;
    v->counter = n;
    return val;
}

s64 atomic64_fetch_add_unless(atomic64* v, s64 a, s64 u)
{
    irq_save_guard irq;
    s64 val = v->counter;
    if (val != u)
        v->counter = s64(u64(val) + u64(a));
    return val;
}

}  // namespace varnu
