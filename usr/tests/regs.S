/* The register probes of the signal-frame check and of the system-call checks.
 *
 * regs_probe(out) fills every general register but r1, CR, CTR, XER, LR, SPEFSCR and the
 * upper half of r20 with known values, then stores to address 16, which faults. The
 * SIGSEGV handler regs_trash_handler (installed with SA_SIGINFO by the caller) steps the
 * saved NIP over the store and overwrites all of those registers before it returns through
 * the signal trampoline. After sigreturn the probe stores what it finds into out[]:
 *   out[0] = r0, out[1..30] = r2..r31, out[31] = CTR, out[32] = XER, out[33] = CR,
 *   out[34] = LR, out[35] = SPEFSCR, out[36] = upper half of r20,
 *   out[37] = SPEFSCR as read back just before the fault (the value the probe set).
 * regs_expected(out) fills the same layout with the values the probe sets. */

/* The probes' shared steps. Both keep the same frame: 256 bytes, the captured words at
 * 8..155, r13-r31 at 160..235, r2 at 240, the out pointer at 244, the caller's CR at 248 and
 * LR in the caller's frame. */
.macro PROBE_ENTER
    stwu    %r1, -256(%r1)
    mflr    %r0
    stw     %r0, 260(%r1)
    stmw    %r13, 160(%r1)          /* r13-r31 at 160..235 */
    stw     %r2, 240(%r1)
    mfcr    %r0
    stw     %r0, 248(%r1)
.endm

/* CR, CTR, XER and LR get their values through r0. */
.macro PROBE_FILL_SPECIAL
    lis     %r0, 0x0c0c
    ori     %r0, %r0, 0x0c0c
    mtcrf   0xff, %r0
    lis     %r0, 0x0c7a
    ori     %r0, %r0, 0x0c7a
    mtctr   %r0
    lis     %r0, 0x2000
    ori     %r0, %r0, 0x0005
    mtxer   %r0
    lis     %r0, 0x1e1e
    ori     %r0, %r0, 0x1e1e
    mtlr    %r0
.endm

/* r0, r2-r31, CTR, XER, CR and LR at 8..147. */
.macro PROBE_CAPTURE
    stw     %r0, 8(%r1)
    stmw    %r2, 12(%r1)            /* r2-r31 at 12..131 */
    mfctr   %r0
    stw     %r0, 132(%r1)
    mfxer   %r0
    stw     %r0, 136(%r1)
    mfcr    %r0
    stw     %r0, 140(%r1)
    mflr    %r0
    stw     %r0, 144(%r1)
.endm

/* Copies the first \words captured words to out[] (r4-r6), then restores the caller's state. */
.macro PROBE_COPY_AND_LEAVE words
    lwz     %r4, 244(%r1)
    addi    %r5, %r1, 4
    addi    %r4, %r4, -4
    li      %r6, \words
    mtctr   %r6
1:  lwzu    %r6, 4(%r5)
    stwu    %r6, 4(%r4)
    bdnz    1b
    lmw     %r13, 160(%r1)
    lwz     %r2, 240(%r1)
    lwz     %r0, 248(%r1)
    mtcrf   0xff, %r0
    lwz     %r0, 260(%r1)
    mtlr    %r0
    addi    %r1, %r1, 256
    blr
.endm

    .text
    .globl regs_probe
    .type regs_probe, @function
regs_probe:
    PROBE_ENTER
    stw     %r3, 244(%r1)

    /* SPEFSCR: a rounding mode, which user code may set. */
    li      %r0, 2
    mtspr   512, %r0
    mfspr   %r0, 512
    stw     %r0, 156(%r1)
    /* The upper half of r20: the first SPE instruction traps once to enable SPE. */
    lis     %r0, 0x1234
    ori     %r0, %r0, 0x5678
    evmergelo %r20, %r0, %r20

    PROBE_FILL_SPECIAL
    .irp n, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     %r\n, 0x5a00 + \n
    ori     %r\n, %r\n, 0x0100 * \n + \n
    .endr
    lis     %r0, 0x5a00
    ori     %r0, %r0, 0x00ff

    .globl regs_probe_fault
regs_probe_fault:
    stw     %r0, 16(0)

    PROBE_CAPTURE
    mfspr   %r0, 512
    stw     %r0, 148(%r1)
    evmergehi %r0, %r20, %r20
    stw     %r0, 152(%r1)

    /* The 38 words: the 37 above and SPEFSCR as set, at 156. */
    PROBE_COPY_AND_LEAVE 38
    .size regs_probe, . - regs_probe

/* long sysregs_call(long nr, const long args[6], uint32_t out[37]) fills the registers as
 * regs_probe does, but for r1, with the number in r0 and the arguments in r3-r8, makes the
 * call and stores what it finds in regs_probe's layout of out[0..34], then r1 after the call
 * (out[35]) and before it (out[36]). It returns r3 as the call left it. A child of fork
 * returns through it too, with its own copy of the stack and of out[]. */
    .globl sysregs_call
    .type sysregs_call, @function
sysregs_call:
    PROBE_ENTER
    stw     %r5, 244(%r1)
    stw     %r1, 152(%r1)           /* r1 before */
    PROBE_FILL_SPECIAL
    mr      %r0, %r3
    mr      %r12, %r4
    lwz     %r3, 0(%r12)
    lwz     %r4, 4(%r12)
    lwz     %r5, 8(%r12)
    lwz     %r6, 12(%r12)
    lwz     %r7, 16(%r12)
    lwz     %r8, 20(%r12)
    .irp n, 2,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     %r\n, 0x5a00 + \n
    ori     %r\n, %r\n, 0x0100 * \n + \n
    .endr

    sc

    PROBE_CAPTURE
    stw     %r1, 148(%r1)           /* r1 after */
    lwz     %r3, 16(%r1)            /* the call's r3 */
    PROBE_COPY_AND_LEAVE 37
    .size sysregs_call, . - sysregs_call

/* void regs_trash_handler(int sig, siginfo_t *info, ucontext_t *uc) */
    .globl regs_trash_handler
    .type regs_trash_handler, @function
regs_trash_handler:
    /* The machine context's address is at offset 48 of the user context; NIP is word 32. */
    lwz     %r9, 48(%r5)
    lwz     %r10, 128(%r9)
    addi    %r10, %r10, 4
    stw     %r10, 128(%r9)
    lis     %r0, 0x7777
    evmergelo %r20, %r0, %r20
    li      %r0, 1
    mtspr   512, %r0
    li      %r0, -1
    mtctr   %r0
    mtxer   %r0
    mtcrf   0xff, %r0
    .irp n, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    li      %r\n, -1
    .endr
    blr
    .size regs_trash_handler, . - regs_trash_handler

/* The values regs_probe sets, in the layout of its out[] (words 0..36). */
    .globl regs_expected
    .type regs_expected, @function
regs_expected:
    lis     %r4, 0x5a00
    ori     %r4, %r4, 0x00ff
    stw     %r4, 0(%r3)
    .irp n, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     %r4, 0x5a00 + \n
    ori     %r4, %r4, 0x0100 * \n + \n
    stw     %r4, 4 * (\n - 1)(%r3)
    .endr
    lis     %r4, 0x0c7a
    ori     %r4, %r4, 0x0c7a
    stw     %r4, 124(%r3)
    lis     %r4, 0x2000
    ori     %r4, %r4, 0x0005
    stw     %r4, 128(%r3)
    lis     %r4, 0x0c0c
    ori     %r4, %r4, 0x0c0c
    stw     %r4, 132(%r3)
    lis     %r4, 0x1e1e
    ori     %r4, %r4, 0x1e1e
    stw     %r4, 136(%r3)
    li      %r4, 2
    stw     %r4, 140(%r3)
    lis     %r4, 0x1234
    ori     %r4, %r4, 0x5678
    stw     %r4, 144(%r3)
    blr
    .size regs_expected, . - regs_expected

/* SPEFSCR and the upper half of r20, for the checks of the SPE state across exec. Code
 * compiled without SPE never touches the upper halves, so r20's stays as set. */
    .globl spefscr_read
    .type spefscr_read, @function
spefscr_read:
    mfspr   %r3, 512
    blr
    .size spefscr_read, . - spefscr_read

    .globl spefscr_write
    .type spefscr_write, @function
spefscr_write:
    mtspr   512, %r3
    blr
    .size spefscr_write, . - spefscr_write

    .globl r20_upper_read
    .type r20_upper_read, @function
r20_upper_read:
    evmergehi %r3, %r20, %r20
    blr
    .size r20_upper_read, . - r20_upper_read

    .globl r20_upper_write
    .type r20_upper_write, @function
r20_upper_write:
    evmergelo %r20, %r3, %r20
    blr
    .size r20_upper_write, . - r20_upper_write

    .section .note.GNU-stack, "", @progbits
