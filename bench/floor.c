/*
 * The floor under the library's figures: two bare processes, without the
 * library, exchanging one message at a time over the mechanism a transport
 * uses, timed as the benchmark times the library.
 *
 *   lk_bench_floor sysv|socket deliver|answer COUNT GAP_MIN_US GAP_MAX_US
 *
 * sysv: a System V queue, the receiver blocked in msgrcv; an answer comes
 * back on the same queue under a message type of its own.
 * socket: a SEQPACKET socket in the abstract namespace, the receiver blocked
 * in accept; each message is a connection of its own (connect, send, and
 * for an answer one receive), as the socket transport makes one per request.
 *
 * deliver: a child sends COUNT messages, each carrying the CLOCK_MONOTONIC
 * time of its send, with a random gap between sends; this process receives
 * them and prints "floor N NS..." with the nanoseconds from each send to its
 * arrival. answer: this process sends, the child answers each message, and
 * the line gives the nanoseconds from each send to the answer's arrival.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRequestType = 1,
       kAnswerType = 2 };

struct message {
    long mtype;
    long long sent_ns;
    char padding[48]; /* about a request's size: handle, stamp, header */
};

struct channel {
    int queue;    /* sysv */
    int listener; /* socket */
    struct sockaddr_un address;
    socklen_t address_length;
};

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

/* --- System V queue --- */

static void queue_send(const struct channel* c, long type, long long sent_ns) {
    struct message m = {type, sent_ns, {0}};
    if (msgsnd(c->queue, &m, sizeof m - sizeof m.mtype, 0) != 0) fail("msgsnd");
}

static long long queue_receive(const struct channel* c, long type) {
    struct message m;
    if (msgrcv(c->queue, &m, sizeof m - sizeof m.mtype, type, 0) < 0) fail("msgrcv");
    return m.sent_ns;
}

/* --- SEQPACKET socket, a connection per message --- */

static int socket_connect(const struct channel* c) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&c->address, c->address_length) != 0) fail("connect");
    return fd;
}

static void packet_send(int fd, long long sent_ns) {
    struct message m = {kRequestType, sent_ns, {0}};
    if (send(fd, &m, sizeof m, MSG_NOSIGNAL) != (ssize_t)sizeof m) fail("send");
}

static long long packet_receive(int fd) {
    struct message m;
    if (recv(fd, &m, sizeof m, 0) != (ssize_t)sizeof m) fail("recv");
    return m.sent_ns;
}

static int socket_accept(const struct channel* c) {
    const int fd = accept4(c->listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    return fd;
}

/* --- The two sides --- */

/* Sends one message; with an answer wanted, returns when it has arrived. */
static void send_one(const struct channel* c, int sysv, int answer) {
    const long long sent = now_ns();
    if (sysv) {
        queue_send(c, kRequestType, sent);
        if (answer) queue_receive(c, kAnswerType);
        return;
    }
    const int fd = socket_connect(c);
    packet_send(fd, sent);
    if (answer) packet_receive(fd);
    close(fd);
}

/* Receives one message, answers it when asked to; returns its send time. */
static long long receive_one(const struct channel* c, int sysv, int answer) {
    if (sysv) {
        const long long sent = queue_receive(c, kRequestType);
        if (answer) queue_send(c, kAnswerType, sent);
        return sent;
    }
    const int fd = socket_accept(c);
    const long long sent = packet_receive(fd);
    if (answer) packet_send(fd, sent);
    close(fd);
    return sent;
}

static void open_channel(struct channel* c, int sysv) {
    memset(c, 0, sizeof *c);
    c->queue = c->listener = -1;
    if (sysv) {
        c->queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (c->queue < 0) fail("msgget");
        return;
    }
    c->address.sun_family = AF_UNIX;
    const int n = snprintf(c->address.sun_path + 1, sizeof c->address.sun_path - 1, "lk-bench-floor-%ld",
                           (long)getpid());
    c->address_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
    c->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (c->listener < 0 || bind(c->listener, (struct sockaddr*)&c->address, c->address_length) != 0 ||
        listen(c->listener, 16) != 0) {
        fail("listen");
    }
}

static void close_channel(const struct channel* c) {
    if (c->queue >= 0) msgctl(c->queue, IPC_RMID, NULL);
    if (c->listener >= 0) close(c->listener);
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: lk_bench_floor sysv|socket deliver|answer COUNT GAP_MIN_US GAP_MAX_US\n");
        return 2;
    }
    const int sysv = strcmp(argv[1], "sysv") == 0;
    const int answer = strcmp(argv[2], "answer") == 0;
    const long count = atol(argv[3]), gap_min = atol(argv[4]), gap_max = atol(argv[5]);
    long long* samples = calloc((size_t)count + 1, sizeof *samples);
    if (!samples) fail("calloc");

    struct channel c;
    open_channel(&c, sysv);
    const pid_t child = fork();
    if (child < 0) fail("fork");
    unsigned seed = (unsigned)now_ns();
    if (child == 0) {
        for (long i = 0; i < count; ++i) {
            if (answer) {
                receive_one(&c, sysv, 1);
                continue;
            }
            if (i > 0 && gap_max > 0) sleep_us(gap_min + rand_r(&seed) % (gap_max - gap_min + 1));
            send_one(&c, sysv, 0);
        }
        _exit(0);
    }
    for (long i = 0; i < count; ++i) {
        if (answer) {
            if (i > 0 && gap_max > 0) sleep_us(gap_min + rand_r(&seed) % (gap_max - gap_min + 1));
            const long long sent = now_ns();
            send_one(&c, sysv, 1);
            samples[i] = now_ns() - sent;
        } else {
            const long long sent = receive_one(&c, sysv, 0);
            samples[i] = now_ns() - sent;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close_channel(&c);
    printf("floor %ld", count);
    for (long i = 0; i < count; ++i) printf(" %lld", samples[i]);
    printf("\n");
    free(samples);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
