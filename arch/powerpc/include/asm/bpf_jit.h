// The classic filter compiler (arch/powerpc/net/): what the filter core and the program
// release call.
#pragma once

namespace varnu {

struct bpf_prog;

// Compiles the classic program in `prog` when "bpf_jit_enable" is on: on success the
// program is marked compiled and its run function is the generated code; on any failure
// it is left untouched, for the converter.
void bpf_jit_compile_classic(bpf_prog* prog);
// Frees a compiled program's image (when it has one), then the program record.
void bpf_jit_image_free(bpf_prog* prog);

}  // namespace varnu
