/*
 * Passes the process arguments on and returns the result as exit status.
 */
#include "vouchctl/vouchctl.h"

int main(int argc, char** argv) { return vouchctl::Vouchctl::main(argc, argv); }
