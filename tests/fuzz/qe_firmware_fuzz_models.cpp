// The QE block model of the host tests, built into this harness too.
#include "../host/qe/qe_model.cpp"
