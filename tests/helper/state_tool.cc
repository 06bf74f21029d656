// Test tool: rewrites a work directory's state.json through the helper's
// own save, so that black-box tests can make files with sealed passwords
// from a file with clear ones.
#include <cstdio>
#include <string>

#include "helper/state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
    return 2;
  }
  std::string work_dir = argv[1];
  corvane::State state;
  corvane::LoadState(work_dir, &state);
  if (quorlane::Error err = corvane::SaveState(work_dir, state)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
