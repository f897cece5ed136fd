// The run-time report message Msg on the wire: one frame is a 2-byte
// big-endian length followed by that many bytes of the encoded Msg. Used by
// the command wrapper (encode) and by the daemon's report socket (split and
// decode). Plain functions; safe from any thread.
//
// Public interface:
//   inline constexpr size_t kFrameHeaderSize = 2;
//   inline constexpr size_t kMaxFrameSize = 65536;      // splitter buffer limit, prefix included
//   inline constexpr size_t kMaxBodySize = 65534;       // largest body a frame may carry
//   evr::Result<std::string> EncodeFrame(const ::Msg::Msg& m);
//   evr::Result<std::string> EncodeFrame(std::string_view slice, int64_t time_ns);
//   struct ScanResult { size_t consumed; bool has_body; std::string_view body; };
//   ScanResult ScanMsg(std::string_view buffered, bool at_eof);
//   evr::Result<::Msg::Msg> DecodeBody(std::string_view body);
//   std::string GetSlice(const ::Msg::Msg& m);  int64_t GetTimeNs(const ::Msg::Msg& m);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "proto/message.pb.h"

namespace evr::message {

inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kMaxFrameSize = 65536;
inline constexpr size_t kMaxBodySize = kMaxFrameSize - kFrameHeaderSize;

// The frame of m. Fails when a required field is missing or the encoding is
// longer than kMaxBodySize (the receiver could not take it).
Result<std::string> EncodeFrame(const ::Msg::Msg& m);
Result<std::string> EncodeFrame(std::string_view slice, int64_t time_ns);

// Frame splitter over the bytes buffered so far. With more than 2 bytes and
// at least length + 2 of them: consumed = length + 2, has_body, body = the
// bytes after the prefix (a view into buffered). Otherwise consumed = 0 and
// no body: more bytes are needed. at_eof is not consulted.
struct ScanResult {
  size_t consumed = 0;
  bool has_body = false;
  std::string_view body;
};
ScanResult ScanMsg(std::string_view buffered, bool at_eof);

// Decodes one body; both fields must be present.
Result<::Msg::Msg> DecodeBody(std::string_view body);

// The field, or "" / 0 when absent.
std::string GetSlice(const ::Msg::Msg& m);
int64_t GetTimeNs(const ::Msg::Msg& m);

}  // namespace evr::message
