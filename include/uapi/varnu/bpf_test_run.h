/* The test-run part of a program request as user space fills it: a program run on a packet
 * it supplies, repeatedly, with the result, the changed packet, the average time and the
 * changed context written back. All fields 32-bit unless said; pointers are 64-bit. */
#ifndef _UAPI_VARNU_BPF_TEST_RUN_H
#define _UAPI_VARNU_BPF_TEST_RUN_H

#ifdef __cplusplus
extern "C" {
#endif

struct prog_test_run_request {
    unsigned int prog_fd;
    unsigned int retval;        /* written back */
    unsigned int data_size_in;
    unsigned int data_size_out; /* capacity in, size written back */
    unsigned long long data_in;
    unsigned long long data_out;
    unsigned int repeat;
    unsigned int duration;      /* written back: nanoseconds per run */
    unsigned int ctx_size_in;
    unsigned int ctx_size_out;  /* capacity in, size written back */
    unsigned long long ctx_in;
    unsigned long long ctx_out;
};

/* The buffer context of a test run: only these fields may be set. */
#define PROG_CTX_SIZE 176
#define PROG_CTX_PRIORITY 32
#define PROG_CTX_CB 48
#define PROG_CTX_CB_LEN 20

#ifdef __cplusplus
}
#endif

#endif
