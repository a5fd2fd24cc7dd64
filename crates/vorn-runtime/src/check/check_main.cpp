// Entry of the self-check executable: hands the case registry to Catch, which
// reads the command line, runs the selected cases and reports each by name.
#include "check_cases.hpp"

#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>

int main(int argc, char* argv[]) {
  for (const auto& check : vorn_runtime::tests::check_registry()) {
    const Catch::AutoReg registration(
        Catch::makeTestInvoker(check.run),
        Catch::SourceLineInfo(check.location.file_name(), check.location.line()), "",
        Catch::NameAndTags(Catch::StringRef(check.name.data(), check.name.size()), ""));
  }
  return Catch::Session().run(argc, argv);
}
