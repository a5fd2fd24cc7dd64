// Exact decimal factors: parsed into a fraction whose denominator is a power
// of ten (reduced), applied in integers, written back the way they were read.
#include <vorn/model.hpp>

#include <algorithm>
#include <limits>
#include <numeric>

namespace vorn_model {
namespace {

// Six places keep a parsed denominator a divisor of MILLION, so factor_text can write a parsed
// factor without losing a digit.
constexpr std::size_t MOST_DECIMALS = 6;
constexpr std::uint64_t MILLION = 1'000'000;
constexpr std::uint64_t LARGEST = 1000;

} // namespace

// The result is the exact product rounded down: 3/2 applied to 7 gives 3 * 3 + 1 * 3 / 2 = 10.
std::uint64_t Factor::apply(std::uint64_t cycles) const {
  // Whole and remainder apart, so that no product overflows for any run of
  // fewer than 2^44 cycles: the denominator is at most 10^6 and the numerator
  // at most 1000 times it.
  return cycles / denominator * numerator + cycles % denominator * numerator / denominator;
}

std::optional<Factor> parse_factor(std::string_view text) {
  const auto point = text.find('.');
  const auto whole = text.substr(0, point);
  const auto fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Both ".5" and "5." are refused. The length limits hold the digits to ten, so the numerator
  // cannot overflow below. Four whole digits let 1000 through, while 1001 falls to the later check
  // against LARGEST.
  if (whole.empty() || whole.size() > 4 || fraction.size() > MOST_DECIMALS ||
      (point != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  Factor factor{0, 1};
  for (const auto part : {whole, fraction}) {
    for (const char digit : part) {
      if (digit < '0' || digit > '9') {
        return std::nullopt;
      }
      factor.numerator = factor.numerator * 10 + static_cast<std::uint64_t>(digit - '0');
    }
  }
  for (std::size_t place = 0; place < fraction.size(); ++place) {
    factor.denominator *= 10;
  }
  if (factor.numerator > LARGEST * factor.denominator) {
    return std::nullopt;
  }
  // "2.50" arrives as 250/100 and leaves as 5/2. For zero the gcd is the denominator itself, which
  // gives 0/1.
  const auto common = std::gcd(factor.numerator, factor.denominator);
  factor.numerator /= common;
  factor.denominator /= common;
  return factor;
}

std::string factor_text(const Factor& factor) {
  std::string text = std::to_string(factor.numerator / factor.denominator);
  const auto millionths = factor.numerator % factor.denominator * MILLION / factor.denominator;
  if (millionths != 0) {
    // Adding MILLION keeps the leading zeros: 1/20 makes 50000, then "1050000", "050000" and at
    // last "05".
    auto digits = std::to_string(MILLION + millionths).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

Factor composed(const Factor& first, const Factor& then) {
  __extension__ using Wide = unsigned __int128;
  const Wide numerator = Wide{first.numerator} * then.numerator;
  const Wide denominator = Wide{first.denominator} * then.denominator;
  if (numerator == 0) {
    return {0, 1};
  }
  // Rounds to the nearest millionth, halves up. The clamp keeps a tiny product from turning into
  // zero: 0.001 times 0.0001 rounds to 0 and becomes one millionth.
  const Wide millionths = (numerator * MILLION + denominator / 2) / denominator;
  Factor factor{
      static_cast<std::uint64_t>(std::clamp<Wide>(millionths, 1, Wide{LARGEST} * MILLION)),
      MILLION};
  const auto common = std::gcd(factor.numerator, factor.denominator);
  factor.numerator /= common;
  factor.denominator /= common;
  return factor;
}

// Rounds up, which finds the smallest count that apply turns into cycles, where there is one: 10
// at 3/2 gives (20 + 2) / 3 = 7, and apply(7) is 10. A zero factor cannot be undone, so cycles
// come back unchanged.
std::uint64_t unscaled(const Factor& factor, std::uint64_t cycles) {
  if (factor.numerator == 0) {
    return cycles;
  }
  __extension__ using Wide = unsigned __int128;
  const Wide wide = (Wide{cycles} * factor.denominator + factor.numerator - 1) / factor.numerator;
  return static_cast<std::uint64_t>(
      std::min<Wide>(wide, std::numeric_limits<std::uint64_t>::max()));
}

std::uint64_t rescaled(std::uint64_t cycles, const Factor& recorded, const Factor& then) {
  if (recorded == Factor{}) {
    return then.apply(cycles);
  }
  return composed(recorded, then).apply(unscaled(recorded, cycles));
}

} // namespace vorn_model
