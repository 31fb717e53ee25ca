// The child process of the model checks in tests: the same entry the program runs when
// started with --check-local-model.
#include <string>
#include <vector>

#include "audio/sense_voice/model_check.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);  // argv[1] is the flag
  return vl::sense_voice::run_model_check(args);
}
