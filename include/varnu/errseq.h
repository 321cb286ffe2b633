// Error sequences: a write-back error and a change counter in one 32-bit word, so that every
// opener of a file, keeping its own sample, learns of each new error exactly once. Changed
// only by compare-and-exchange; read without locks.
#pragma once

#include <varnu/types.h>

namespace varnu {

using errseq_t = u32;

constexpr unsigned ERRSEQ_ERRNO_BITS = 12;
constexpr errseq_t ERRSEQ_ERRNO_MASK = (1u << ERRSEQ_ERRNO_BITS) - 1;      // 0..4095
constexpr errseq_t ERRSEQ_SEEN = 1u << ERRSEQ_ERRNO_BITS;                  // 0x1000
constexpr errseq_t ERRSEQ_CTR_INC = 1u << (ERRSEQ_ERRNO_BITS + 1);         // 0x2000

// Records `err` (negative); returns the value in place before the change.
errseq_t errseq_set(errseq_t* eseq, int err);
// The current value if someone has seen it, else 0: an error recorded before the first
// sample is then still reported once.
errseq_t errseq_sample(errseq_t* eseq);
// 0 when nothing changed since `since`, else the negative error now recorded.
int errseq_check(errseq_t* eseq, errseq_t since);
// As errseq_check; on a change also marks the value seen and moves the sample to it.
int errseq_check_and_advance(errseq_t* eseq, errseq_t* since);

}  // namespace varnu
