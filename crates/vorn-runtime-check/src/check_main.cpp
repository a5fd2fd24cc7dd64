// Entry of the self-check executable: hands the case registry to Catch, which
// reads the command line, runs the selected cases and reports each by name.
// Listing succeeds with 0, where Catch would return the number of entries it
// listed, which scripts read as a failure; a filter that selects no case
// fails instead of passing with nothing run.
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
  Catch::Session session;
  if (const int status = session.applyCommandLine(argc, argv); status != 0) {
    return status;
  }
  auto& options = session.configData();
  options.warnings =
      static_cast<Catch::WarnAbout::What>(options.warnings | Catch::WarnAbout::NoTests);
  const bool listing =
      options.listTests || options.listTestNamesOnly || options.listTags || options.listReporters;
  const int status = session.run();
  return listing ? 0 : status;
}
