#include "runtime/program.h"

int main(int, char** argv) { return halvane::run_program(argv[0] ? argv[0] : "halvane"); }
