// Test support: kesconsole (or another program) started as a process of its own over the one spawner of
// the tests (platform/testing/process.h), its output in files; its outcome awaited whole.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/process.h"

namespace kes::testing {

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// The program sees the variables given instead of the inherited ones of the same names, and never the
// test's KESTRAVA_PROGRAM_DIR unless given.
class Process : public Spawned {
 public:
  Process(const std::filesystem::path& folder, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const char* program = KESCONSOLE_PROGRAM)
      : Spawned(folder, WithProgram(program, args), WithoutProgramDir(env)) {}

  Outcome Wait() {
    Outcome outcome;
    outcome.exit = Spawned::Wait(std::chrono::minutes(10));
    outcome.out = Out();
    outcome.err = Err();
    return outcome;
  }

 private:
  static std::vector<std::string> WithProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static std::vector<std::string> WithoutProgramDir(const std::vector<std::string>& env) {
    std::vector<std::string> all = {"KESTRAVA_PROGRAM_DIR"};
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
};

}  // namespace kes::testing
