/*
 * Builds and takes apart length-prefixed protobuf frames. A sender calls EncodeFrame; a receiver
 * passes its buffered bytes to ScanMsg, drops the consumed count and gives the body to DecodeBody.
 * Splitting and decoding are separate steps, so a body that does not decode still has a known
 * length and the next frame can be found.
 */
#include "cgroups_collector/message/message.h"

#include <fmt/format.h>

namespace evr::message {

Result<std::string> EncodeFrame(const ::Msg::Msg& m) {
  // Checked first because SerializeToString expects the required fields to be set.
  if (!m.IsInitialized()) {
    return Error::New("proto: required field not set: " + m.InitializationErrorString());
  }
  std::string body;
  if (!m.SerializeToString(&body)) return Error::New("proto: failed to encode message");
  if (body.size() > kMaxBodySize) {
    return Error::New(fmt::format("message of {} bytes exceeds the frame limit of {} bytes", body.size(), kMaxBodySize));
  }
  std::string frame;
  frame.reserve(kFrameHeaderSize + body.size());
  // High byte first: a body of 21 bytes gets the prefix 00 15.
  frame.push_back(static_cast<char>((body.size() >> 8) & 0xff));
  frame.push_back(static_cast<char>(body.size() & 0xff));
  frame += body;
  return frame;
}

Result<std::string> EncodeFrame(std::string_view slice, int64_t time_ns) {
  ::Msg::Msg m;
  m.set_slice(std::string(slice));
  m.set_time_ns(time_ns);
  return EncodeFrame(m);
}

ScanResult ScanMsg(std::string_view b, bool /*at_eof*/) {
  if (b.size() > kFrameHeaderSize) {
    // The casts matter where char is signed: 0xff would otherwise widen to a huge size_t.
    size_t len = (static_cast<size_t>(static_cast<unsigned char>(b[0])) << 8) | static_cast<unsigned char>(b[1]);
    if (b.size() >= len + kFrameHeaderSize) {
      return ScanResult{len + kFrameHeaderSize, true, b.substr(kFrameHeaderSize, len)};
    }
  }
  return ScanResult{};
}

Result<::Msg::Msg> DecodeBody(std::string_view body) {
  ::Msg::Msg m;
  // The partial parse accepts absent required fields, so the check below can name the missing ones
  // instead of reporting bad wire data.
  if (!m.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error::New("proto: cannot parse invalid wire-format data");
  }
  if (!m.IsInitialized()) {
    return Error::New("proto: required field not set: " + m.InitializationErrorString());
  }
  return m;
}

std::string GetSlice(const ::Msg::Msg& m) { return m.has_slice() ? m.slice() : std::string(); }
int64_t GetTimeNs(const ::Msg::Msg& m) { return m.has_time_ns() ? m.time_ns() : 0; }

}  // namespace evr::message
