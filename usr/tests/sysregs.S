/* The register probe of the system-call checks.
 *
 * long sysregs_call(long nr, const long args[6], uint32_t out[37]) fills every general
 * register but r1, and CR, CTR, XER and LR, with known values (sysregs_pattern's), puts the
 * number in r0 and the arguments in r3-r8, makes the call and stores what it finds:
 *   out[0] = r0, out[1..30] = r2..r31, out[31] = CTR, out[32] = XER, out[33] = CR,
 *   out[34] = LR, out[35] = r1 after the call, out[36] = r1 before it.
 * It returns r3 as the call left it. A child of fork returns through it too, with its own
 * copy of the stack and of out[].
 *
 * The values: r2 and r9-r31 (r12 once the arguments are read) hold 0x5a00nnnn with nnnn =
 * 0x0101 * n; CTR 0x0c7a0c7a; XER 0x2000007f (carry and a byte count); CR 0x0c0c0c0c (CR0's
 * summary-overflow bit clear); LR 0x1e1e1e1e. */

    .text
    .globl sysregs_call
    .type sysregs_call, @function
sysregs_call:
    stwu    %r1, -288(%r1)
    mflr    %r0
    stw     %r0, 292(%r1)
    stmw    %r13, 200(%r1)          /* r13-r31 at 200..275 */
    stw     %r2, 280(%r1)
    stw     %r5, 284(%r1)           /* out */
    mfcr    %r0
    stw     %r0, 196(%r1)
    stw     %r1, 192(%r1)           /* r1 before */

    lis     %r9, 0x0c7a
    ori     %r9, %r9, 0x0c7a
    mtctr   %r9
    lis     %r9, 0x2000
    ori     %r9, %r9, 0x007f
    mtxer   %r9
    lis     %r9, 0x1e1e
    ori     %r9, %r9, 0x1e1e
    mtlr    %r9
    lis     %r9, 0x0c0c
    ori     %r9, %r9, 0x0c0c
    mtcrf   0xff, %r9

    mr      %r0, %r3
    mr      %r12, %r4
    lwz     %r3, 0(%r12)
    lwz     %r4, 4(%r12)
    lwz     %r5, 8(%r12)
    lwz     %r6, 12(%r12)
    lwz     %r7, 16(%r12)
    lwz     %r8, 20(%r12)
    .irp n, 2,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     %r\n, 0x5a00
    ori     %r\n, %r\n, 0x0101 * \n
    .endr

    sc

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
    stw     %r1, 148(%r1)

    /* Copy the 36 words at 8..151 and r1 before, then restore the caller's state. */
    lwz     %r4, 284(%r1)
    addi    %r5, %r1, 4
    addi    %r6, %r4, -4
    li      %r7, 36
    mtctr   %r7
1:  lwzu    %r7, 4(%r5)
    stwu    %r7, 4(%r6)
    bdnz    1b
    lwz     %r7, 192(%r1)
    stw     %r7, 144(%r4)

    lwz     %r3, 16(%r1)            /* the call's r3 */
    lmw     %r13, 200(%r1)
    lwz     %r2, 280(%r1)
    lwz     %r0, 196(%r1)
    mtcrf   0xff, %r0
    lwz     %r0, 292(%r1)
    mtlr    %r0
    addi    %r1, %r1, 288
    blr
    .size sysregs_call, . - sysregs_call
