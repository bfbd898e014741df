/* The floor's hand-off, shared by the Linux and the Windows floor: the
 * thread that receives each message passes its send time to a second
 * thread, through a mutex and a condition variable, as the library's
 * receiver hands a request to its dispatcher thread; that thread takes the
 * time of arrival. Included after the includer's now_ns(). */
#ifndef LK_BENCH_HANDOFF_H
#define LK_BENCH_HANDOFF_H

#include <pthread.h>

struct mailbox {
    pthread_mutex_t lock;
    pthread_cond_t filled;
    long long sent_ns;
    int full;
    long count;
    long long* samples;
};

/* The second thread: takes count send times, one at a time. */
static void* take_deliveries(void* arg) {
    struct mailbox* box = arg;
    for (long i = 0; i < box->count; ++i) {
        pthread_mutex_lock(&box->lock);
        while (!box->full) pthread_cond_wait(&box->filled, &box->lock);
        const long long sent = box->sent_ns;
        box->full = 0;
        pthread_cond_broadcast(&box->filled);
        pthread_mutex_unlock(&box->lock);
        box->samples[i] = now_ns() - sent;
    }
    return NULL;
}

static void hand_over(struct mailbox* box, long long sent_ns) {
    pthread_mutex_lock(&box->lock);
    while (box->full) pthread_cond_wait(&box->filled, &box->lock);
    box->sent_ns = sent_ns;
    box->full = 1;
    pthread_cond_broadcast(&box->filled);
    pthread_mutex_unlock(&box->lock);
}

#endif
