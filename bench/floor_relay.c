/* The floor: the least a relay can do per event. Reads stdin, connects and writes what it read:
 * to the Unix socket LANTERNFALL_SOCKET, or with FLOOR_TCP_PORT set to that port on 127.0.0.1,
 * or with FLOOR_TCP_PORTS set to each port of that comma-separated list in turn (fan-out).
 * Built static, like the relay, so the two are compared fairly. */
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int connectTcp(int port) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  return connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? fd : -1;
}

static int connectTo(void) {
  const char* port = getenv("FLOOR_TCP_PORT");
  if (port) return connectTcp(atoi(port));
  const char* path = getenv("LANTERNFALL_SOCKET");
  if (!path) return -1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  return connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? fd : -1;
}

static void writeTo(int fd, const char* buf, size_t len) {
  if (fd < 0) return;
  size_t off = 0;
  while (off < len) {
    ssize_t n = write(fd, buf + off, len - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(fd);
}

int main(void) {
  size_t cap = 1 << 16, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (len == cap) buf = realloc(buf, cap *= 2);
    ssize_t n = read(0, buf + len, cap - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  const char* ports = getenv("FLOOR_TCP_PORTS");
  if (!ports) {
    writeTo(connectTo(), buf, len);
    return 0;
  }
  for (const char* p = ports; *p; ++p) {
    writeTo(connectTcp(atoi(p)), buf, len);
    while (p[1] && *p != ',') ++p;
  }
  return 0;
}
