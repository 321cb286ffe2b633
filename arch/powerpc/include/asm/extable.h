// Exception-table records from assembly: EX(insn, fixup) says that the instruction at label
// `insn` may fault on purpose and that the fault resumes at `fixup`. Each offset is relative
// to its own field. Records are emitted in the order of the instructions they cover, and
// every file that emits them keeps its code in the one .text section, so that the linked
// table stays sorted by instruction address (the fault path searches it by bisection).
#pragma once

#ifdef __ASSEMBLY__
#define EX(insn, fixup)                 \
    .pushsection __ex_table, "a";       \
    .balign 4;                          \
    .long (insn) - .;                   \
    .long (fixup) - .;                  \
    .popsection
#endif
