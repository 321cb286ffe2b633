// Names that the kernel defines as constants of its own and that a C library defines as
// macros (clock ids, timer flags, PATH_MAX, NGROUPS_MAX, the utime values). The image is built without a C
// library: nothing to set aside. (The host twin takes the macros away for the test files,
// which see the host's C library as well.)
