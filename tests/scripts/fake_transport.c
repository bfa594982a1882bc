/* A stand-in for the stealth transport, for the script tests: installed
 * as ".../wstunnel" it keeps the command line it was started with (so the
 * scripts' own checks see a real program), prints its arguments, connects
 * to the host and port of its wss:// URL so that its socket shows the
 * peer, and then waits to be stopped. A file beside it named
 * "wstunnel.exit" makes it exit at once. */
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char flag[4096];
  snprintf(flag, sizeof flag, "%s.exit", argv[0]);
  for (int i = 0; i < argc; i++) printf("%s%s", i ? " " : "", argv[i]);
  printf("\n");
  fflush(stdout);
  if (access(flag, F_OK) == 0) return 1;
  const char *url = argc > 1 ? argv[argc - 1] : "";
  if (strncmp(url, "wss://", 6) == 0) {
    char host[256] = {0};
    snprintf(host, sizeof host, "%s", url + 6);
    char *slash = strchr(host, '/');
    if (slash) *slash = 0;
    char *colon = strrchr(host, ':');
    if (colon) {
      *colon = 0;
      struct addrinfo hints = {0}, *res = NULL;
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      if (getaddrinfo(host, colon + 1, &hints, &res) == 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) printf("connected\n");
        fflush(stdout);
        freeaddrinfo(res);
      }
    }
  }
  for (;;) pause();
}
