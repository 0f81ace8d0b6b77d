/* A stand-in for an installed libtrelvo, with libtrelvo's SONAME: loaded,
 * it says so and ends the program at once (tree_library_test.sh). */
#include <unistd.h>

__attribute__((constructor)) static void decoy_loaded(void) {
    static const char line[] = "decoy libtrelvo loaded\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(97);
}
