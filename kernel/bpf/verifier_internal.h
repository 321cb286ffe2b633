// What the verifier's own files call of each other: the walk and its pending branches, the
// arithmetic and branch checks, the memory checks, the call checks, pruning with liveness and
// precision, and the rewrites with function and line information. Private to kernel/bpf;
// the records and the state model are in <varnu/bpf_verifier.h>.
#pragma once

#include <varnu/bpf_verifier.h>

namespace varnu {

// ---- The walk: entry, subprograms, control flow, pending branches (verifier.cpp) -----------

// ---- Arithmetic, pointer arithmetic and branch refinement (verifier_alu.cpp) ---------------

// ---- Memory-access checks (verifier_mem.cpp) -----------------------------------------------

// ---- Calls: helpers, subprograms, references and locks (verifier_call.cpp) -----------------

// ---- Pruning, liveness and precision (verifier_prune.cpp) ----------------------------------

// ---- Rewrites and fix-ups (verifier_fixup.cpp); function and line information
//      (verifier_info.cpp) --------------------------------------------------------------------

}  // namespace varnu
