// The flash models of the UBI tests, built into this folder's binary as into tests/host/ubifs's.
#include "../ubifs/models_link.cpp"
