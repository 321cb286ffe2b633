// Error sequences: a write-back error and a change counter in one 32-bit word, so that every
// opener of a file, keeping its own sample, learns of each new error exactly once. Changed
// only by compare-and-exchange; read without locks.
#pragma once

#include <varnu/types.h>

namespace varnu {

using errseq_word = u32;

constexpr unsigned ERRSEQ_ERRNO_BITS = 12;
constexpr errseq_word ERRSEQ_ERRNO_MASK = (1u << ERRSEQ_ERRNO_BITS) - 1;   // 0..4095
constexpr errseq_word ERRSEQ_SEEN = 1u << ERRSEQ_ERRNO_BITS;               // 0x1000
constexpr errseq_word ERRSEQ_CTR_INC = 1u << (ERRSEQ_ERRNO_BITS + 1);      // 0x2000

// Records `err` (negative); returns the value in place before the change.
errseq_word errseq_set(errseq_word* eseq, int err);
// The current value if someone has seen it, else 0: an error recorded before the first
// sample is then still reported once.
errseq_word errseq_sample(errseq_word* eseq);
// 0 when nothing changed since `since`, else the negative error now recorded.
int errseq_check(errseq_word* eseq, errseq_word since);
// As errseq_check; on a change also marks the value seen and moves the sample to it.
int errseq_check_and_advance(errseq_word* eseq, errseq_word* since);

}  // namespace varnu
