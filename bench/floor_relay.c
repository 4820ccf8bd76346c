/* The floor: the least a relay can do per event. Reads stdin, connects and writes what it read:
 * to the Unix socket LANTERNFALL_SOCKET, or with FLOOR_TCP_PORT set to that port on 127.0.0.1.
 * Built static, like the relay, so the two are compared fairly. */
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int connectTo(void) {
  const char* port = getenv("FLOOR_TCP_PORT");
  if (port) {
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port)),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    return connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? fd : -1;
  }
  const char* path = getenv("LANTERNFALL_SOCKET");
  if (!path) return -1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  return connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? fd : -1;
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
  int fd = connectTo();
  if (fd >= 0) {
    size_t off = 0;
    while (off < len) {
      ssize_t n = write(fd, buf + off, len - off);
      if (n <= 0) break;
      off += (size_t)n;
    }
    close(fd);
  }
  return 0;
}
