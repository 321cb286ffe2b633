// Register states for the verifier's tests, built field by field as the walk would leave them.
#pragma once

#include <varnu/bpf_verifier.h>

namespace varnu::test {

// A scalar with the given bounds and known bits.
inline verifier_reg scalar_range(s64 smin, s64 smax, u64 umin, u64 umax, tnum var_off)
{
    verifier_reg r{};
    r.type = REG_SCALAR;
    r.smin_value = smin;
    r.smax_value = smax;
    r.umin_value = umin;
    r.umax_value = umax;
    r.var_off = var_off;
    return r;
}

}  // namespace varnu::test
