// The least a CONNECT relay can do on this machine: a thread per direction, blocking splice
// through a pipe, no event loop, no judging. A measuring stick for tunnel throughput only.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct dir { int from, to; };

// Carries one direction until end of stream or an error. splice needs a pipe on one side, so a
// private pipe sits between the two sockets.
static void *pump(void *arg) {
    struct dir d = *(struct dir *)arg;
    // The block was allocated for this thread alone, so it is freed here once copied.
    free(arg);
    int p[2];
    if (pipe2(p, 0) != 0) return NULL;
    fcntl(p[1], F_SETPIPE_SZ, 256 * 1024);
    for (;;) {
        ssize_t n = splice(d.from, NULL, p[1], NULL, 256 * 1024, SPLICE_F_MOVE);
        if (n <= 0) break;
        // splice may move less than asked: if 100 bytes came in and 60 went out, the other 40 must
        // leave before the pipe is filled again.
        while (n > 0) {
            ssize_t m = splice(p[0], NULL, d.to, NULL, n, SPLICE_F_MOVE);
            if (m <= 0) goto out;
            n -= m;
        }
    }
out:
    // Passes the end of stream on while the opposite direction keeps running.
    shutdown(d.to, SHUT_WR);
    close(p[0]);
    close(p[1]);
    return NULL;
}

static void *session(void *arg) {
    int c = (int)(long)arg;
    char req[4096];
    size_t len = 0;
    // One byte stays free for the terminator that strstr needs, as the head may arrive in pieces.
    while (len < sizeof req - 1) {
        ssize_t n = read(c, req + len, sizeof req - 1 - len);
        if (n <= 0) { close(c); return NULL; }
        len += n;
        req[len] = 0;
        if (strstr(req, "\r\n\r\n")) break;
    }
    char host[256];
    int port;
    // The width 255 leaves room for the terminator in host.
    if (sscanf(req, "CONNECT %255[^:]:%d", host, &port) != 2) { close(c); return NULL; }
    int t = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(t, (struct sockaddr *)&a, sizeof a) != 0) { close(c); close(t); return NULL; }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (write(c, ok, sizeof ok - 1) < 0) { close(c); close(t); return NULL; }
    pthread_t up, down;
    struct dir *u = malloc(sizeof *u), *w = malloc(sizeof *w);
    *u = (struct dir){c, t};
    *w = (struct dir){t, c};
    pthread_create(&up, NULL, pump, u);
    pthread_create(&down, NULL, pump, w);
    // Both pumps use both sockets, so neither may be closed until the two threads have ended.
    pthread_join(up, NULL);
    pthread_join(down, NULL);
    close(c);
    close(t);
    return NULL;
}

int main(int argc, char **argv) {
    // Writing to a closed connection then returns an error instead of ending the whole process.
    signal(SIGPIPE, SIG_IGN);
    int port = argc > 1 ? atoi(argv[1]) : 18181;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 512) != 0) return 1;
    for (;;) {
        int c = accept(l, NULL, NULL);
        if (c < 0) continue;
        pthread_t th;
        // The descriptor travels by value inside the pointer, so the next accept cannot overwrite
        // it.
        pthread_create(&th, NULL, session, (void *)(long)c);
        pthread_detach(th);
    }
}
