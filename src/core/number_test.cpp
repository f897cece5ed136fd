/*
 * Pins the exact texts of FormatG and checks that ParseFloat undoes them. Fixed cases cover the
 * switch between plain and exponent form, random bit patterns cover the rest of the double range,
 * and a last test lists accepted and rejected inputs with the wording of both errors.
 */
#include "core/number.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace evr {
namespace {

TEST(FormatG, Texts) {
  // The form changes between 999999 and 1e6 at the top and between 0.0001 and 0.00001 at the
  // bottom, so both sides of each limit are listed.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {1.5, "1.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {123456789012, "1.23456789012e+11"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {100000000, "1e+08"},
      {1734190123, "1.734190123e+09"},
      {1734190000, "1.73419e+09"},
      {1e100, "1e+100"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.v), c.text) << c.v;
}

TEST(FormatG, ReadsBackBitForBit) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(rng());
    // NaN has many bit patterns but a single text, so its bits can't survive the trip.
    if (std::isnan(v)) continue;
    std::string t = FormatG(v);
    auto back = ParseFloat(t);
    ASSERT_TRUE(back.ok()) << t;
    // Comparing bits tells -0 from 0, which == on doubles would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(v)) << t;
  }
  for (double v : {0.1, 1.0 / 3, 2.5e-5, 999999.5, 1e21, 12345.678e-10}) {
    EXPECT_EQ(*ParseFloat(FormatG(v)), v) << FormatG(v);
  }
}

TEST(ParseFloat, AcceptsAndRejects) {
  for (const char* ok : {"1", "-1.5", "+2", "1e-05", "1.734190123e+09", "+Inf", "-inf", "Infinity", "NaN", ".5"}) {
    EXPECT_TRUE(ParseFloat(ok).ok()) << ok;
  }
  // "1e" and "0x" start with a readable number and fail on what is left over; "1e999" is well
  // formed but too large.
  for (const char* bad : {"", " 1", "1 ", "abc", "1,2", "--1", "+-1", "1e", "0x", "1e999"}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseFloat("1,2").error().Message(), "strconv.ParseFloat: parsing \"1,2\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e999").error().Message(), "strconv.ParseFloat: parsing \"1e999\": value out of range");
}

}  // namespace
}  // namespace evr
