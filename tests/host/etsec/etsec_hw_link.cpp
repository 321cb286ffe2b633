// The eTSEC register model, shared with the test image.
#include "../../models/etsec/etsec_hw.cpp"
