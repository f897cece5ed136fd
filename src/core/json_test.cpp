/*
 * Checks JSON output byte for byte: nested containers with their commas, string escaping, and
 * number texts at the points where the form changes. Each test compares against one exact literal.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace evr {
namespace {

TEST(JSONWriter, OrderedKeysAndNesting) {
  JSONWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("times");
  w.Uint(3);
  w.Key("flags");
  w.BeginArray();
  w.Int(-1);
  w.Int(2);
  w.EndArray();
  w.Key("ports");
  w.Null();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  // No comma follows a key or an opening bracket, and the empty object still gets one before it.
  EXPECT_EQ(w.str(), R"([{"times":3,"flags":[-1,2],"ports":null},{}])");
}

TEST(JSONWriter, HTMLSafeStrings) {
  std::string out;
  AppendJSONString(out, "a<b>&\"\\\n\x01\xe2\x80\xa8\xff" "\xc3\xa9");
  EXPECT_EQ(out, R"("a\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffdé")");
}

TEST(JSONWriter, NumberForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},        {1.5, "1.5"},       {0.1, "0.1"},      {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},  {0.000001, "0.000001"}, {-2.25, "-2.25"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(JSONDouble(c.v), c.text) << c.v;
  // The float overload needs only enough digits to identify a float; the same 1.1f widened to
  // double needs sixteen.
  EXPECT_EQ(JSONFloat32(0.05f), "0.05");
  EXPECT_EQ(JSONFloat32(1.1f), "1.1");
  EXPECT_EQ(JSONDouble(static_cast<double>(1.1f)), "1.100000023841858");
}

}  // namespace
}  // namespace evr
