/*
 * Remembers the start arguments and environment, then hands over to run_program.
 */
#include <unistd.h>

#include "runtime/program.h"
#include "runtime/restart.h"

int main(int, char** argv) {
  halvane::remember_process_start(argv, environ);
  return halvane::run_program(argv[0] ? argv[0] : "halvane");
}
