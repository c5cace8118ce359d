// The runner of every test program. Test cases run in ascending name order unless the
// command line asks for another order, so that the scenario suite runs the same way
// whatever order the linker put its files in.
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>

int main(int argc, char* argv[]) {
  Catch::Session session;
  session.configData().runOrder = Catch::RunTests::InLexicographicalOrder;
  if (const int status = session.applyCommandLine(argc, argv); status != 0) {
    return status;
  }
  return session.run();
}
