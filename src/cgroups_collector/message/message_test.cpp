/*
 * Pins the wire format byte for byte and checks the edges of the splitter and decoder. Encoded
 * frames are compared as hex text, then cut short, doubled or followed by other bytes to see what
 * ScanMsg consumes. Bodies with absent fields or broken encoding must be refused by DecodeBody.
 */
#include "cgroups_collector/message/message.h"

#include <gtest/gtest.h>

namespace evr::message {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

TEST(EncodeFrame, KnownBytes) {
  auto f = EncodeFrame("Rampart.slice", 1500000000);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_EQ(f->size(), 23u);
  // The prefix 0x15 is 21: tag and length take 2 bytes, the name 13, the time's tag 1 and its
  // varint 5. With the prefix that makes 23.
  EXPECT_EQ(Hex(*f), "0015" "0A0D" + Hex("Rampart.slice") + "1080DEA0CB05");

  // A negative time takes a ten-byte varint.
  auto neg = EncodeFrame("a", -1);
  ASSERT_TRUE(neg.ok());
  // 0x0E is 14: three bytes for the name field, one tag and ten varint bytes.
  EXPECT_EQ(Hex(*neg), "000E" "0A0161" "10FFFFFFFFFFFFFFFFFF01");
}

TEST(EncodeFrame, RefusesMissingFieldsAndOversizeBodies) {
  ::Msg::Msg m;
  m.set_slice("x");
  EXPECT_FALSE(EncodeFrame(m).ok());
  // 0A + 3-byte varint + name + 10 xx: a name of 65528 bytes gives 65534.
  EXPECT_TRUE(EncodeFrame(std::string(65528, 'n'), 1).ok());
  // One byte more gives a body of 65535, which two length bytes could still express but
  // kMaxBodySize forbids.
  EXPECT_FALSE(EncodeFrame(std::string(65529, 'n'), 1).ok());
}

TEST(ScanMsg, Splitting) {
  std::string frame = *EncodeFrame("Rampart.slice", 1500000000);
  // Buffers with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero.
  struct Case {
    std::string buffered;
    size_t consumed;
    bool has_body;
  } cases[] = {
      {"", 0, false},
      {frame.substr(0, 1), 0, false},
      {frame.substr(0, 2), 0, false},
      {frame.substr(0, 22), 0, false},
      {frame, 23, true},
      {frame + frame, 23, true},
      {std::string("\x00\x00", 2), 0, false},     // empty body needs one more byte
      {std::string("\x00\x00\x07", 3), 2, true},  // then it is delivered
      {std::string("\xff\xff", 2) + std::string(100, 'a'), 0, false},
  };
  for (const auto& c : cases) {
    ScanResult r = ScanMsg(c.buffered, true);
    EXPECT_EQ(r.consumed, c.consumed) << Hex(c.buffered);
    EXPECT_EQ(r.has_body, c.has_body) << Hex(c.buffered);
  }
  std::string buffered = frame + "trailing";
  ScanResult r = ScanMsg(buffered, false);
  auto m = DecodeBody(r.body);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(GetSlice(*m), "Rampart.slice");
  EXPECT_EQ(GetTimeNs(*m), 1500000000);
}

TEST(DecodeBody, Rejects) {
  // The literal of the truncated case is split because "\x05ab" would be read as one hex escape.
  // Its length byte promises five bytes where two follow.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"slice only", std::string("\x0a\x01x", 3)},
      {"time only", std::string("\x10\x05", 2)},
      {"truncated", std::string("\x0a\x05" "ab", 4)},
      {"garbage", "\xff\xff\xff"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeBody(c.body).ok()) << c.name;
  ::Msg::Msg empty;
  EXPECT_EQ(GetSlice(empty), "");
  EXPECT_EQ(GetTimeNs(empty), 0);
}

}  // namespace
}  // namespace evr::message
