// Phases of a run of host transfers, up to the overflow boundary.
#include <vorn/testing/fixtures.hpp>

using vorn_runtime::host_transfer_phase_count;

TEST_CASE("host transfers take two phases each but the last rendezvous", "[host]") {
  // A count of n gives 2n - 1 phases, so 1023 gives 2045; zero is a case of its own and gives 0
  // instead of wrapping.
  const auto [transfers, phases] = GENERATE(table<std::uint32_t, std::uint32_t>({
      {0, 0},
      {1, 1},
      {2, 3},
      {3, 5},
      {1023, 2045},
      {2'147'483'647u, 4'294'967'293u},
  }));
  CAPTURE(transfers);
  const auto result = host_transfer_phase_count(transfers);
  REQUIRE(result.has_value());
  CHECK(*result == phases);
}

TEST_CASE("host phase counts beyond 32 bits are an error", "[host]") {
  // The first rejected count is 2^31, whose double no longer fits in 32 bits, even before the one
  // is taken off.
  const auto transfers = GENERATE(2'147'483'648u, 2'147'483'649u, 4'294'967'295u);
  const auto result = host_transfer_phase_count(transfers);
  REQUIRE_FALSE(result.has_value());
  CHECK(to_string(result.error()) == "host phase count overflow");
  CHECK(result.error().exchange_error() == nullptr);
}
