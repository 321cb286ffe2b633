// The output lookup and lifetimes with the host tests' hook (host_xfrm.h).
#include "net/xfrm/xfrm_state_find.cpp"

#include <host_xfrm.h>

namespace varnu::host {

void xfrm_acqseq_set(u32 value) { atomic_set(&acqseq, int(value)); }

}  // namespace varnu::host
