// The flash models, as the UBIFS tests build them.
#include "../ubifs/models_link.cpp"
