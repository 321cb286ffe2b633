// The flash models of the test image, built into this folder's binary as into tests/host/jffs2wmount's.
#include "../jffs2wmount/models_link.cpp"
