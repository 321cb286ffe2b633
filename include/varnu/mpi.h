// Multi-precision integers for RSA: a thin layer over the GMP integer calls (mini-gmp in the
// image), with big-endian import and export from buffers and scatterlists. Every number's
// memory is wiped before it is freed: numbers hold keys.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

struct scatterlist;
struct mpi_number;

// The largest number read: 16384 bits.
constexpr unsigned MAX_EXTERN_MPI_BITS = 16384;

// Zero, or null when memory is short.
[[nodiscard]] mpi_number* mpi_alloc();
void mpi_free(mpi_number* a);
// Big-endian unsigned bytes (leading zero bytes dropped); null when memory is short or the
// number has more than MAX_EXTERN_MPI_BITS bits (with a notice in the log).
[[nodiscard]] mpi_number* mpi_read_raw_data(const void* buffer, size_t nbytes);
// The first `nbytes` bytes of the list as one big-endian number.
[[nodiscard]] mpi_number* mpi_read_raw_from_sgl(scatterlist* sgl, unsigned nbytes);
// `nbytes` big-endian bytes (zeros in front) into the list: -EOVERFLOW when the number's
// 32-bit words take more bytes, -EINVAL when the list is shorter than `nbytes`. `*sign` is
// set when the number is negative.
[[nodiscard]] int mpi_write_to_sgl(mpi_number* a, scatterlist* sgl, unsigned nbytes, int* sign);
// The same into a buffer.
[[nodiscard]] int mpi_write_to_buffer(mpi_number* a, u8* buf, unsigned nbytes, int* sign);
// res = base^exp mod mod; -EINVAL for a zero modulus.
[[nodiscard]] int mpi_powm(mpi_number* res, mpi_number* base, mpi_number* exp, mpi_number* mod);
int mpi_cmp(mpi_number* u, mpi_number* v);
int mpi_cmp_ui(mpi_number* u, unsigned long v);
// The number's size in 32-bit words, whatever the library's limb; 0 for zero.
unsigned mpi_get_size32(mpi_number* a);

}  // namespace varnu
