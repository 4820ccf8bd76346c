#include "fanout.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cli_response.h"
#include "desktop.h"
#include "fd.h"
#include "peer.h"

namespace lanternfall {

namespace {

// Every port's connect, owner check, write and reply wait are driven from one poll loop: an
// event pays for no thread start or teardown, and the ports still proceed side by side, so a
// hung port delays none of the others.
class FanOut {
 public:
  // With `foreignTriesNext`, a listener of another local user sends the delivery on to the next
  // address, as a refused connect does.
  FanOut(const std::vector<SocketAddress>& addresses, std::string_view record, bool awaitsReply,
         Nanos exchangeTimeout, bool foreignTriesNext)
      : addresses_(addresses),
        record_(record),
        awaitsReply_(awaitsReply),
        exchangeTimeout_(exchangeTimeout),
        foreignTriesNext_(foreignTriesNext) {}

  /// Runs until every delivery has ended, a reply has arrived, or `limit` has passed; the reply,
  /// when one arrived. Every connection is closed on return.
  std::optional<std::string> run(const std::vector<int>& ports, Clock::time_point limit);

 private:
  enum class Stage { kConnecting, kSending, kAwaitingReply, kEnded };

  struct Delivery {
    Fd fd;
    int port = 0;
    size_t address = 0;  // index of the address being tried
    size_t sent = 0;
    Stage stage = Stage::kEnded;
    Clock::time_point deadline;  // of the present stage
  };

  void dial(Delivery& d);
  void advance(Delivery& d);
  void connected(Delivery& d);
  void send(Delivery& d);
  void receive(Delivery& d);
  static void end(Delivery& d) {
    d.fd.close();
    d.stage = Stage::kEnded;
  }

  const std::vector<SocketAddress>& addresses_;
  const std::string_view record_;
  const bool awaitsReply_;
  const Nanos exchangeTimeout_;
  const bool foreignTriesNext_;
  Clock::time_point dialDeadline_;  // for every port's connect, the next addresses' included
  PeerOwnerLookup owners_;
  std::optional<std::string> reply_;
};

// Starts connecting to the present address or, when that fails at once, a later one.
void FanOut::dial(Delivery& d) {
  for (; d.address < addresses_.size() && Clock::now() < dialDeadline_; ++d.address) {
    SocketAddress address = addresses_[d.address];
    address.setPort(d.port);
    // A connect that completed at once still goes through poll, which then returns at once.
    d.fd = startConnect(address).fd;
    if (d.fd) {
      d.stage = Stage::kConnecting;
      d.deadline = dialDeadline_;
      return;
    }
  }
  end(d);
}

void FanOut::advance(Delivery& d) {
  switch (d.stage) {
    case Stage::kConnecting:
      connected(d);
      break;
    case Stage::kSending:
      send(d);
      break;
    case Stage::kAwaitingReply:
      receive(d);
      break;
    case Stage::kEnded:
      break;
  }
}

void FanOut::connected(Delivery& d) {
  if (!connectSucceeded(d.fd.get())) {
    d.fd.close();
    ++d.address;
    dial(d);
    return;
  }
  // Another local user's listener counts as no listener at all.
  if (!peerTrusted(owners_.ownerOf(d.fd.get()))) {
    if (!foreignTriesNext_) {
      end(d);
      return;
    }
    d.fd.close();
    ++d.address;
    dial(d);
    return;
  }
  d.stage = Stage::kSending;
  d.deadline = deadlineAfter(exchangeTimeout_);
  send(d);  // a fresh connection has room, so this rarely waits
}

void FanOut::send(Delivery& d) {
  while (d.sent < record_.size()) {
    const ssize_t n =
        ::send(d.fd.get(), record_.data() + d.sent, record_.size() - d.sent, MSG_NOSIGNAL);
    if (n > 0) {
      d.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // polled again once there is room
    } else {
      end(d);
      return;
    }
  }
  if (awaitsReply_) {
    d.stage = Stage::kAwaitingReply;
  } else {
    end(d);  // written and closed: nothing more to do for this port
  }
}

void FanOut::receive(Delivery& d) {
  char buffer[kReplyBufferSize];
  const ssize_t n = ::recv(d.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) reply_.emplace(buffer, static_cast<size_t>(n));
  end(d);
}

std::optional<std::string> FanOut::run(const std::vector<int>& ports, Clock::time_point limit) {
  std::vector<Delivery> deliveries(ports.size());
  dialDeadline_ = deadlineAfter(dialTimeout(exchangeTimeout_));
  for (size_t i = 0; i < ports.size(); ++i) {
    deliveries[i].port = ports[i];
    dial(deliveries[i]);
  }
  std::vector<pollfd> polls;
  std::vector<Delivery*> polled;
  while (!reply_ && Clock::now() < limit) {
    polls.clear();
    polled.clear();
    Clock::time_point wakeUp = limit;
    for (Delivery& d : deliveries) {
      if (d.stage == Stage::kEnded) continue;
      const short events = d.stage == Stage::kAwaitingReply ? POLLIN : POLLOUT;
      polls.push_back({d.fd.get(), events, 0});
      polled.push_back(&d);
      wakeUp = std::min(wakeUp, d.deadline);
    }
    if (polls.empty()) break;
    if (::poll(polls.data(), polls.size(), pollTimeout(wakeUp)) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (size_t i = 0; i < polls.size() && !reply_; ++i) {
      Delivery& d = *polled[i];
      if (polls[i].revents != 0) {
        advance(d);
      } else if (now >= d.deadline) {
        end(d);  // a connect that timed out tries no further address
      }
    }
  }
  return std::move(reply_);
}

}  // namespace

int fanOutTCP(const std::vector<int>& ports, std::string_view record, bool awaitsReply,
              Nanos exchangeTimeout, std::string_view source) {
  // Ordinary deliveries get the wait limit in all, the host name's lookup included; a reply is
  // waited for as long as each exchange allows.
  Nanos lookupTimeout = dialTimeout(exchangeTimeout);
  Clock::time_point limit = Clock::time_point::max();
  if (!awaitsReply) {
    const Nanos waitLimit = fanOutWaitLimit(exchangeTimeout);
    lookupTimeout = std::min(lookupTimeout, waitLimit);
    limit = deadlineAfter(waitLimit);
  }
  std::optional<std::string> reply;
  // With no host set, each port follows the one-port rule: [::1] after a refused or foreign
  // 127.0.0.1, where sshd puts the user's own forward when another user holds the IPv4 port.
  const bool loopback = envOrEmpty("LANTERNFALL_HOST").empty();
  std::optional<std::vector<SocketAddress>> addresses =
      loopback ? std::optional(loopbackAddresses()) : resolveTcp(desktopHost(), 0, lookupTimeout);
  if (addresses) {
    reply = FanOut(*addresses, record, awaitsReply, exchangeTimeout, loopback).run(ports, limit);
  }
  if (reply) {
    writeAll(STDOUT_FILENO, *reply);
  } else if (awaitsReply) {
    printCLIFallback(source, true);
  } else {
    printCLIResponse(source);
  }
  return 0;
}

}  // namespace lanternfall
