#include "peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "fd.h"

namespace lanternfall {

namespace {

// A loopback peer in the form the lookups need: the address as the listener was bound (an
// IPv4-mapped IPv6 peer is an IPv4 connection to the kernel), in network byte order.
struct LoopbackPeer {
  int family = AF_INET;
  unsigned char address[16] = {};
  size_t addressSize = 4;
  int port = 0;
};

// Whether `peer` is a loopback address, filling `out` when it is.
bool loopbackPeer(const sockaddr_storage& peer, LoopbackPeer& out) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    memcpy(out.address, &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out.address[0] == 127;
  }
  if (peer.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
  out.port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    memcpy(out.address, in6.sin6_addr.s6_addr + 12, 4);
    return out.address[0] == 127;
  }
  out.family = AF_INET6;
  out.addressSize = 16;
  memcpy(out.address, &in6.sin6_addr, 16);
  return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
}

enum class Lookup { kFound, kNotFound, kUnavailable };

constexpr char kHexDigits[] = "0123456789ABCDEF";

// One exact request to the kernel's socket diagnostics for the socket bound to the peer's
// address and port with no remote end: the kernel answers with its own listener lookup, the
// very socket that would accept a new connection there.
// `channel` is opened on first use and kept for the next question; `sequence` numbers the
// questions so that an answer is never taken for another's.
Lookup listenerUidByNetlink(const LoopbackPeer& peer, Fd& channel, uint32_t sequence, uid_t& uid) {
  if (!channel) channel = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!channel) return Lookup::kUnavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<uint8_t>(peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(peer.port));
  memcpy(message.request.id.idiag_src, peer.address, peer.addressSize);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return Lookup::kUnavailable;
  }
  // The kernel queues the answer before sendto returns, so this never waits.
  alignas(nlmsghdr) char reply[1024];
  ssize_t n;
  do {
    n = ::recv(channel.get(), reply, sizeof reply, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (n < 0 || !NLMSG_OK(header, static_cast<size_t>(n)) || header->nlmsg_seq != sequence) {
    return Lookup::kUnavailable;
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return Lookup::kUnavailable;
    // ENOENT also stands for a kernel without TCP diagnostics; the caller asks /proc then.
    return error->error == -ENOENT ? Lookup::kNotFound : Lookup::kUnavailable;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::kUnavailable;
  }
  uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
  return Lookup::kFound;
}

// "0100007F" for 127.0.0.1 on a little-endian machine: /proc prints each 32-bit word of the
// address as the number it is in memory.
std::string procAddressText(std::string_view address) {
  std::string text;
  for (size_t word = 0; word + 4 <= address.size(); word += 4) {
    uint32_t value = 0;
    memcpy(&value, address.data() + word, 4);
    for (int shift = 28; shift >= 0; shift -= 4) text += kHexDigits[(value >> shift) & 0xF];
  }
  return text;
}

// The whitespace-separated fields of one /proc/net/tcp line, as many as `fields` holds.
size_t splitFields(std::string_view line, std::string_view* fields, size_t capacity) {
  size_t count = 0;
  size_t i = 0;
  while (count < capacity) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields[count++] = line.substr(start, i - start);
  }
  return count;
}

Lookup listenerUidFromProc(const LoopbackPeer& peer, uid_t& uid) {
  const std::string_view address(reinterpret_cast<const char*>(peer.address), peer.addressSize);
  bool readAny = false;
  if (peer.family == AF_INET) {
    if (std::optional<std::string> text = readFile("/proc/net/tcp")) {
      readAny = true;
      if (listenerUidFromProcText(*text, address, peer.port, uid)) return Lookup::kFound;
    }
  }
  // An IPv6 socket that is not IPv6-only accepts IPv4 connections too, under the mapped address.
  std::string address6(address);
  if (peer.family == AF_INET) address6 = std::string(10, '\0') + "\xff\xff" + address6;
  if (std::optional<std::string> text = readFile("/proc/net/tcp6")) {
    readAny = true;
    if (listenerUidFromProcText(*text, address6, peer.port, uid)) return Lookup::kFound;
  }
  return readAny ? Lookup::kNotFound : Lookup::kUnavailable;
}

}  // namespace

bool listenerUidFromProcText(std::string_view text, std::string_view address, int port,
                             uid_t& uid) {
  const std::string exact = procAddressText(address);
  const std::string wildcard(exact.size(), '0');
  std::string portText = ":";
  for (int shift = 12; shift >= 0; shift -= 4) portText += kHexDigits[(port >> shift) & 0xF];
  std::optional<uid_t> wildcardUid;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid
    std::string_view fields[8];
    if (splitFields(line, fields, 8) < 8 || fields[3] != "0A") continue;
    const std::string_view local = fields[1];
    if (local.size() != exact.size() + 5 || local.substr(exact.size()) != portText) continue;
    const std::string_view host = local.substr(0, exact.size());
    unsigned long value = 0;
    const auto [ptr, ec] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), value);
    if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) continue;
    if (host == exact) {
      uid = static_cast<uid_t>(value);
      return true;
    }
    if (host == wildcard && !wildcardUid) wildcardUid = static_cast<uid_t>(value);
  }
  if (!wildcardUid) return false;
  uid = *wildcardUid;
  return true;
}

PeerOwner peerOwner(int fd) { return PeerOwnerLookup().ownerOf(fd); }

PeerOwner unixPeerOwner(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {};
  return {PeerOwner::Status::kKnown, credentials.uid};
}

PeerOwner PeerOwnerLookup::ownerOf(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  if (peer.ss_family == AF_UNIX) return unixPeerOwner(fd);
  LoopbackPeer loopback;
  if (!loopbackPeer(peer, loopback)) return {PeerOwner::Status::kRemote, 0};
  uid_t uid = 0;
  Lookup found = listenerUidByNetlink(loopback, diagnostics_, ++questions_, uid);
  if (found != Lookup::kFound) found = listenerUidFromProc(loopback, uid);
  switch (found) {
    case Lookup::kFound:
      return {PeerOwner::Status::kKnown, uid};
    case Lookup::kNotFound:
      return {PeerOwner::Status::kNoListener, 0};
    case Lookup::kUnavailable:
      break;
  }
  return {};
}

bool peerTrusted(const PeerOwner& owner) {
  switch (owner.status) {
    case PeerOwner::Status::kRemote:
    case PeerOwner::Status::kUnknown:
      return true;
    case PeerOwner::Status::kKnown:
      return owner.uid == ::getuid() || owner.uid == 0;
    case PeerOwner::Status::kNoListener:
      break;
  }
  return false;
}

}  // namespace lanternfall
