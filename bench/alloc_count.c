// LD_PRELOAD shim that counts heap allocations (malloc, calloc, realloc,
// memalign and friends) in one process-wide counter, read by a benchmark
// program through bench_alloc_count() (looked up with dlsym).
#define _GNU_SOURCE
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static unsigned long allocations;

unsigned long bench_alloc_count(void) { return __atomic_load_n(&allocations, __ATOMIC_RELAXED); }

static void counted(void) { __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
    counted();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    counted();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    counted();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    counted();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    counted();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    counted();
    void* p = __libc_memalign(a, n);
    if (p == NULL) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
