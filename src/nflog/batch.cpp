#include "nflog/batch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace evr::nflog {
namespace {

constexpr uint16_t kPacketMsgType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
constexpr size_t kAttrHeader = sizeof(nlattr);  // length and type, 2 bytes each
// The attributes the routing reads.
constexpr uint32_t kWanted =
    (1u << NFULA_PAYLOAD) | (1u << NFULA_PREFIX) | (1u << NFULA_UID) | (1u << NFULA_GID) | (1u << NFULA_SEQ);

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Error malformed(std::string_view what, size_t offset) {
  return Error::New(fmt::format("netlink parse: {} at byte {}", what, offset));
}

}  // namespace

Error ForEachLogged(std::span<const uint8_t> d, uint16_t group, const std::function<void(const Attribute&)>& fn,
                    SeqGaps* gaps) {
  // One datagram is one kernel batch, numbered without a gap: only its
  // first and last numbers and how many there are need following.
  uint32_t firstSeq = 0, lastSeq = 0, numbered = 0;
  const auto follow = [&] {
    if (numbered == 0 || gaps == nullptr) return;
    const uint32_t skipped = firstSeq - gaps->next;
    if (gaps->known && skipped != 0 && skipped < (1u << 31)) gaps->lost += skipped;
    // A batch never skips a number inside; should one, it is counted too.
    const uint32_t inside = lastSeq - firstSeq + 1 - numbered;
    if (inside != 0 && inside < (1u << 31)) gaps->lost += inside;
    gaps->next = lastSeq + 1;
    gaps->known = true;
  };
  size_t off = 0;
  while (d.size() - off >= NLMSG_HDRLEN) {
    nlmsghdr h;
    std::memcpy(&h, d.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > d.size() - off) {
      follow();
      return malformed("bad message length", off);
    }
    const uint8_t* msg = d.data() + off;
    const size_t len = h.nlmsg_len;
    const size_t at = off;
    off += std::min(static_cast<size_t>(NLMSG_ALIGN(len)), d.size() - off);
    if (h.nlmsg_type != kPacketMsgType) continue;

    constexpr size_t kFirstAttr = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (len < kFirstAttr) {
      follow();
      return malformed("short packet message", at);
    }
    nfgenmsg g;
    std::memcpy(&g, msg + NLMSG_HDRLEN, sizeof g);
    if (ntohs(g.res_id) != group) continue;

    Attribute a;
    const uint8_t* p = msg + kFirstAttr;
    const uint8_t* const end = msg + len;
    while (end - p >= static_cast<ptrdiff_t>(kAttrHeader)) {
      const uint16_t alen = load16(p);
      const uint16_t type = load16(p + 2) & NLA_TYPE_MASK;
      const size_t room = static_cast<size_t>(end - p);
      if (alen < kAttrHeader || alen > room) {
        follow();
        return malformed("bad attribute length", at + (p - msg));
      }
      // Most attributes are of no interest: one test passes them over.
      if (type < 32 && ((kWanted >> type) & 1)) {
        const uint8_t* data = p + kAttrHeader;
        const size_t dlen = alen - kAttrHeader;
        if (type == NFULA_PAYLOAD) {
          a.Payload = {data, dlen};
        } else if (type == NFULA_PREFIX) {  // NUL-terminated by the kernel; never read past the attribute
          a.Prefix = std::string_view(reinterpret_cast<const char*>(data),
                                      strnlen(reinterpret_cast<const char*>(data), dlen));
        } else if (dlen >= 4) {
          const uint32_t v = ntohl(load32(data));
          if (type == NFULA_SEQ) {
            if (numbered++ == 0) firstSeq = v;
            lastSeq = v;
          } else {
            (type == NFULA_UID ? a.UID : a.GID) = v;
          }
        }
      }
      // The last attribute's padding may run past the message: then the
      // walk ends here.
      const size_t step = NLA_ALIGN(alen);
      if (step >= room) break;
      p += step;
    }
    // A message without a payload (a logging rule that copies 0 bytes) is
    // handed over too, with an empty one: the routing counts such drops.
    fn(a);
  }
  follow();
  return {};
}

int FirstLoggedGroup(std::span<const uint8_t> d) {
  for (size_t off = 0; d.size() - off >= NLMSG_HDRLEN;) {
    nlmsghdr h;
    std::memcpy(&h, d.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > d.size() - off) return -1;
    if (h.nlmsg_type == kPacketMsgType) {
      if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return -1;
      nfgenmsg g;
      std::memcpy(&g, d.data() + off + NLMSG_HDRLEN, sizeof g);
      return ntohs(g.res_id);
    }
    off += std::min(static_cast<size_t>(NLMSG_ALIGN(h.nlmsg_len)), d.size() - off);
  }
  return -1;
}

}  // namespace evr::nflog
