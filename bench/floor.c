/*
 * The floor under the library's figures: two bare processes, without the
 * library, exchanging one message at a time over the mechanism a transport
 * uses, timed as the benchmark times the library.
 *
 *   lk_bench_floor sysv|socket KIND COUNT GAP_MIN_US GAP_MAX_US
 *
 * sysv: a System V queue, the receiver blocked in msgrcv; an answer comes
 * back on the same queue under a message type of its own.
 * socket: a SEQPACKET socket in the abstract namespace, the receiver blocked
 * in accept; each message is a connection of its own (connect, send, and
 * for an answer one receive), as the socket transport makes one per request.
 *
 * KIND deliver: a child sends COUNT messages, each carrying the
 * CLOCK_MONOTONIC time of its send, with a random gap between sends; this
 * process receives them and prints "floor N NS..." with the nanoseconds from
 * each send to its arrival. answer: this process sends, the child answers
 * each message, and the line gives the nanoseconds from each send to the
 * answer's arrival.
 *
 * Two more kinds take the library's own steps one at a time, to show where
 * its time goes: deliver-handoff hands each received message to a second
 * thread, as the library's receiver hands a request to its dispatcher;
 * answer-socket (sysv) sends the answer over a socket that the sender
 * listens on for that one message, as a waiting send does over the queue.
 */
#define _GNU_SOURCE
#include <pthread.h>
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

enum kind { kDeliver,
            kAnswer,
            kDeliverHandoff,
            kAnswerSocket };

struct message {
    long mtype;
    long long sent_ns;
    long answer_socket; /* answer-socket: the number of the sender's socket */
    char padding[40];   /* about a request's size: handle, stamp, header */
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

#include "handoff.h" /* after now_ns(), which it uses */

static void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

/* An abstract socket address "lk-bench-floor-PID[-N]". */
static socklen_t abstract_address(struct sockaddr_un* address, pid_t pid, long n) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const int length = n < 0 ? snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "lk-bench-floor-%ld",
                                        (long)pid)
                             : snprintf(address->sun_path + 1, sizeof address->sun_path - 1,
                                        "lk-bench-floor-%ld-%ld", (long)pid, n);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)length);
}

static int listen_at(const struct sockaddr_un* address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (const struct sockaddr*)address, length) != 0 || listen(fd, 16) != 0) fail("listen");
    return fd;
}

static int connect_to(const struct sockaddr_un* address, socklen_t length) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)address, length) != 0) fail("connect");
    return fd;
}

static int accept_one(int listener) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    return fd;
}

/* --- System V queue --- */

static void queue_send(const struct channel* c, const struct message* m) {
    if (msgsnd(c->queue, m, sizeof *m - sizeof m->mtype, 0) != 0) fail("msgsnd");
}

static struct message queue_receive(const struct channel* c, long type) {
    struct message m;
    if (msgrcv(c->queue, &m, sizeof m - sizeof m.mtype, type, 0) < 0) fail("msgrcv");
    return m;
}

/* --- SEQPACKET socket --- */

static void packet_send(int fd, const struct message* m) {
    if (send(fd, m, sizeof *m, MSG_NOSIGNAL) != (ssize_t)sizeof *m) fail("send");
}

static struct message packet_receive(int fd) {
    struct message m;
    if (recv(fd, &m, sizeof m, 0) != (ssize_t)sizeof m) fail("recv");
    return m;
}

/* --- The two sides --- */

/* Sends message number i; with an answer wanted, returns when it has arrived. */
static void send_one(const struct channel* c, int sysv, enum kind kind, long i) {
    struct message m = {kRequestType, now_ns(), -1, {0}};
    if (sysv && kind == kAnswerSocket) {
        struct sockaddr_un address;
        const socklen_t length = abstract_address(&address, getpid(), i);
        const int listener = listen_at(&address, length);
        m.answer_socket = i;
        queue_send(c, &m);
        const int fd = accept_one(listener);
        packet_receive(fd);
        close(fd);
        close(listener);
    } else if (sysv) {
        queue_send(c, &m);
        if (kind == kAnswer) queue_receive(c, kAnswerType);
    } else {
        const int fd = connect_to(&c->address, c->address_length);
        packet_send(fd, &m);
        if (kind == kAnswer) packet_receive(fd);
        close(fd);
    }
}

/* Receives one message, answers it when asked to; returns its send time. */
static long long receive_one(const struct channel* c, int sysv, enum kind kind, pid_t sender) {
    const int answer = kind == kAnswer || kind == kAnswerSocket;
    if (sysv) {
        struct message m = queue_receive(c, kRequestType);
        if (m.answer_socket >= 0) {
            struct sockaddr_un address;
            const socklen_t length = abstract_address(&address, sender, m.answer_socket);
            const int fd = connect_to(&address, length);
            packet_send(fd, &m);
            close(fd);
        } else if (answer) {
            m.mtype = kAnswerType;
            queue_send(c, &m);
        }
        return m.sent_ns;
    }
    const int fd = accept_one(c->listener);
    const struct message m = packet_receive(fd);
    if (answer) packet_send(fd, &m);
    close(fd);
    return m.sent_ns;
}

static void open_channel(struct channel* c, int sysv) {
    memset(c, 0, sizeof *c);
    c->queue = c->listener = -1;
    if (sysv) {
        c->queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (c->queue < 0) fail("msgget");
        return;
    }
    c->address_length = abstract_address(&c->address, getpid(), -1);
    c->listener = listen_at(&c->address, c->address_length);
}

static void close_channel(const struct channel* c) {
    if (c->queue >= 0) msgctl(c->queue, IPC_RMID, NULL);
    if (c->listener >= 0) close(c->listener);
}

static enum kind kind_named(const char* name) {
    if (strcmp(name, "answer") == 0) return kAnswer;
    if (strcmp(name, "deliver-handoff") == 0) return kDeliverHandoff;
    if (strcmp(name, "answer-socket") == 0) return kAnswerSocket;
    return kDeliver;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr,
                "usage: lk_bench_floor sysv|socket deliver|answer|deliver-handoff|answer-socket COUNT "
                "GAP_MIN_US GAP_MAX_US\n");
        return 2;
    }
    const int sysv = strcmp(argv[1], "sysv") == 0;
    const enum kind kind = kind_named(argv[2]);
    const int answer = kind == kAnswer || kind == kAnswerSocket;
    const long count = atol(argv[3]), gap_min = atol(argv[4]), gap_max = atol(argv[5]);
    long long* samples = calloc((size_t)count + 1, sizeof *samples);
    if (!samples) fail("calloc");

    struct channel c;
    open_channel(&c, sysv);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) fail("fork");
    unsigned seed = (unsigned)now_ns();
    if (child == 0) {
        for (long i = 0; i < count; ++i) {
            if (answer) {
                receive_one(&c, sysv, kind, parent);
                continue;
            }
            if (i > 0 && gap_max > 0) sleep_us(gap_min + rand_r(&seed) % (gap_max - gap_min + 1));
            send_one(&c, sysv, kind, i);
        }
        _exit(0);
    }
    struct mailbox box = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, count, samples};
    pthread_t taker;
    if (kind == kDeliverHandoff && pthread_create(&taker, NULL, take_deliveries, &box) != 0) fail("pthread_create");
    for (long i = 0; i < count; ++i) {
        if (answer) {
            if (i > 0 && gap_max > 0) sleep_us(gap_min + rand_r(&seed) % (gap_max - gap_min + 1));
            const long long sent = now_ns();
            send_one(&c, sysv, kind, i);
            samples[i] = now_ns() - sent;
        } else {
            const long long sent = receive_one(&c, sysv, kind, child);
            if (kind == kDeliverHandoff) {
                hand_over(&box, sent);
            } else {
                samples[i] = now_ns() - sent;
            }
        }
    }
    if (kind == kDeliverHandoff) pthread_join(taker, NULL);
    int status = 0;
    waitpid(child, &status, 0);
    close_channel(&c);
    printf("floor %ld", count);
    for (long i = 0; i < count; ++i) printf(" %lld", samples[i]);
    printf("\n");
    free(samples);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
