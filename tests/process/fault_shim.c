// A preloadable library for the process tests of mebrikd. It changes nothing
// unless one of these variables is set in the environment:
//
//   MEBRIK_SHIM_FAIL_LISTENER=1   pthread_create fails with EAGAIN for threads
//                                 whose entry lies in the program itself (the
//                                 CAN listener); library threads start as usual.
//   MEBRIK_SHIM_RAISE_IN_BIND=N   signal N is raised in the first bind() of an
//                                 AF_CAN socket, before the real bind: a stop
//                                 signal that lands in the middle of start-up.
//   MEBRIK_SHIM_RAISE_IN_JOIN=N   signal N is raised in the first pthread_join()
//                                 of a thread the program itself created, before
//                                 the real join: a signal in the middle of
//                                 shut-down.
//   MEBRIK_SHIM_MARK_PASSES=1     each nanosleep() that the program's own code
//                                 makes on the main thread and that sleeps its
//                                 full time (the end of one pass of the main
//                                 loop) writes the line "~pass" to standard
//                                 output, in order with the program's lines.
//                                 Sleeps inside libraries are not marked.
//   MEBRIK_SHIM_STALL_FILE=PATH   while the file PATH exists, a recvmmsg() that
//                                 the program's own code calls does not return
//                                 (a hung listener); the first such stall writes
//                                 "~stalled" to standard output. Removing the
//                                 file lets it go on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef AF_CAN
#define AF_CAN 29
#endif

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*join_fn)(pthread_t, void**);
typedef int (*nanosleep_fn)(const struct timespec*, struct timespec*);
typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*recvmmsg_fn)(int, struct mmsghdr*, unsigned int, int, struct timespec*);

static int env_int(const char* name) {
    const char* v = getenv(name);
    return v != NULL ? atoi(v) : 0;
}

struct range_query {
    uintptr_t addr;
    int found;
};

// The first object that dl_iterate_phdr reports is the program itself.
static int in_program_cb(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct range_query* q = data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (q->addr >= start && q->addr < start + ph->p_memsz) q->found = 1;
    }
    return 1;  // stop after the program
}

static int in_program_at(uintptr_t addr) {
    struct range_query q = {addr, 0};
    dl_iterate_phdr(in_program_cb, &q);
    return q.found;
}

static int in_program(void* (*fn)(void*)) { return in_program_at((uintptr_t)fn); }

// Threads created with an entry in the program; only the main thread writes.
static pthread_t program_threads[16];
static atomic_int program_thread_count;

static int is_program_thread(pthread_t t) {
    int n = atomic_load(&program_thread_count);
    for (int i = 0; i < n; i++)
        if (pthread_equal(program_threads[i], t)) return 1;
    return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    static create_fn real;
    if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    int own = in_program(start);
    if (own && env_int("MEBRIK_SHIM_FAIL_LISTENER")) return EAGAIN;
    int rc = real(thread, attr, start, arg);
    if (rc == 0 && own) {
        int n = atomic_load(&program_thread_count);
        if (n < 16) {
            program_threads[n] = *thread;
            atomic_store(&program_thread_count, n + 1);
        }
    }
    return rc;
}

int pthread_join(pthread_t thread, void** result) {
    static join_fn real;
    static atomic_int raised;
    if (real == NULL) real = (join_fn)dlsym(RTLD_NEXT, "pthread_join");
    int sig = env_int("MEBRIK_SHIM_RAISE_IN_JOIN");
    if (sig > 0 && is_program_thread(thread) && atomic_exchange(&raised, 1) == 0) raise(sig);
    return real(thread, result);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    static bind_fn real;
    static atomic_int raised;
    if (real == NULL) real = (bind_fn)dlsym(RTLD_NEXT, "bind");
    int sig = env_int("MEBRIK_SHIM_RAISE_IN_BIND");
    if (sig > 0 && addr != NULL && addr->sa_family == AF_CAN && atomic_exchange(&raised, 1) == 0)
        raise(sig);
    return real(fd, addr, len);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    static nanosleep_fn real;
    if (real == NULL) real = (nanosleep_fn)dlsym(RTLD_NEXT, "nanosleep");
    uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    int rc = real(req, rem);
    if (rc == 0 && gettid() == getpid() && env_int("MEBRIK_SHIM_MARK_PASSES") &&
        in_program_at(caller)) {
        int saved = errno;
        static const char mark[] = "~pass\n";
        ssize_t ignored = write(STDOUT_FILENO, mark, sizeof mark - 1);
        (void)ignored;
        errno = saved;
    }
    return rc;
}

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags, struct timespec* timeout) {
    static recvmmsg_fn real;
    static atomic_int marked;
    if (real == NULL) real = (recvmmsg_fn)dlsym(RTLD_NEXT, "recvmmsg");
    const char* stall = getenv("MEBRIK_SHIM_STALL_FILE");
    if (stall != NULL && access(stall, F_OK) == 0 &&
        in_program_at((uintptr_t)__builtin_return_address(0))) {
        if (atomic_exchange(&marked, 1) == 0) {
            static const char mark[] = "~stalled\n";
            ssize_t ignored = write(STDOUT_FILENO, mark, sizeof mark - 1);
            (void)ignored;
        }
        while (access(stall, F_OK) == 0) usleep(20000);
    }
    return real(fd, msgs, n, flags, timeout);
}
