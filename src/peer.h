// Who is at the far end of a connection: the owner check that keeps other local users from
// receiving events or answering permission requests.
#ifndef LANTERNFALL_PEER_H_
#define LANTERNFALL_PEER_H_

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "fd.h"

namespace lanternfall {

/// What this machine can tell about the owner of a connection's far end.
struct PeerOwner {
  enum class Status {
    kRemote,      // TCP to a host that is not loopback: another machine, not checked
    kKnown,       // `uid` owns the peer (Unix socket) or the listening socket (loopback TCP)
    kNoListener,  // loopback TCP, but no listening socket for the peer's address is there
    kUnknown,     // the owner cannot be learned here (no netlink, no /proc)
  };
  Status status = Status::kUnknown;
  uid_t uid = 0;
};

/// Looks up the owner of the far end of the connected stream socket `fd`: the peer's
/// credentials for a Unix socket; for loopback TCP the owner of the socket listening on the
/// peer's address, asked of the kernel's socket diagnostics, else read from /proc/net/tcp{,6}.
PeerOwner peerOwner(int fd);

/// The owner of the far end of the connected Unix stream socket `fd`: its peer's credentials.
PeerOwner unixPeerOwner(int fd);

/// peerOwner for several connections, asking the kernel over one channel kept open between them.
class PeerOwnerLookup {
 public:
  PeerOwner ownerOf(int fd);

 private:
  Fd diagnostics_;
  uint32_t questions_ = 0;
};

/// True when records may go to that peer: a remote host, an owner that cannot be learned, or a
/// peer owned by this process's real user or by root.
bool peerTrusted(const PeerOwner& owner);

/// The uid of the socket listening on `address`:`port` (network byte order, 4 or 16 bytes; IPv4
/// given as 4 bytes) in a /proc/net/tcp or /proc/net/tcp6 text; an exact address wins over a
/// wildcard one. False when no listener matches.
bool listenerUidFromProcText(std::string_view text, std::string_view address, int port, uid_t& uid);

}  // namespace lanternfall

#endif  // LANTERNFALL_PEER_H_
