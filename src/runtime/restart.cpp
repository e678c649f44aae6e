/*
 * Keeps a copy of the arguments and environment in one shared state and hands it, with the notes
 * merged in, to replace_process. remember_process_start has to run first, or the new start gets
 * only the notes as its environment.
 */
#include "runtime/restart.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/replace_process.h"

namespace halvane {
namespace {

struct StartState {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

StartState& start_state() {
  static StartState* state = new StartState;  // never destroyed: used at any moment
  return *state;
}

}  // namespace

void remember_process_start(char** argv, char** envp) {
  StartState& state = start_state();
  state.argv.clear();
  state.envp.clear();
  for (char** arg = argv; arg != nullptr && *arg != nullptr; ++arg) state.argv.emplace_back(*arg);
  if (state.argv.empty()) state.argv.emplace_back("halvane");
  for (char** var = envp; var != nullptr && *var != nullptr; ++var) state.envp.emplace_back(*var);
}

void restart_in_place(const std::vector<std::string>& notes) {
  StartState& state = start_state();
  if (state.argv.empty()) state.argv.emplace_back("halvane");
  for (const std::string& note : notes) {
    // The name keeps its '=', so the note A=1 removes A=0 but leaves AB=2 alone.
    const std::string name = note.substr(0, note.find('=') + 1);
    std::erase_if(state.envp, [&](const std::string& var) { return var.rfind(name, 0) == 0; });
    state.envp.push_back(note);
  }
  replace_process(state.argv, state.envp);
}

}  // namespace halvane
