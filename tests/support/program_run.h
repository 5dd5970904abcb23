// A tool run as its users run it (through the shell, with its outputs in
// files), for the tests of its command line.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Exit {
  int status = -1;  // the exit status; 128 + N when killed by signal N
  std::string err;
};

// `program` with `args` (each quoted), `env` (VAR=value ...) set, standard
// output and error in TMP/sim.out and TMP/sim.err; with `timeout_s`, ended
// by timeout(1) after that long.
inline Exit run_program(const std::string& program, const std::vector<std::string>& args, const std::string& tmp,
                        const std::string& env = "", int timeout_s = 0) {
  std::string cmd = env + " exec " + (timeout_s ? "timeout " + std::to_string(timeout_s) + " " : "") + program;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + tmp + "/sim.out 2>" + tmp + "/sim.err";
  int st = system(cmd.c_str());
  Exit e;
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  e.err = slurp(tmp + "/sim.err");
  return e;
}

}  // namespace test_support
