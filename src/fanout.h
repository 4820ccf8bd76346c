// Fan-out: one record delivered to several desktop app ports at once.
#ifndef LANTERNFALL_FANOUT_H_
#define LANTERNFALL_FANOUT_H_

#include <string_view>
#include <vector>

#include "net.h"

namespace lanternfall {

/// Delivers `record` over TCP to every port on the desktop host at once, from this thread. When
/// a reply is awaited the first one wins; otherwise the deliveries get at most fanOutWaitLimit.
/// Prints the reply, or what the source expects without one; returns 0.
int fanOutTCP(const std::vector<int>& ports, std::string_view record, bool awaitsReply,
              Nanos exchangeTimeout, std::string_view source);

}  // namespace lanternfall

#endif  // LANTERNFALL_FANOUT_H_
