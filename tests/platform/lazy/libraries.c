/* The libraries of the lazy mechanism's test (lazy_tests.cmake): one per
   group, each built from this file with LAZYTEST_GROUP_<group> defined. */

#include <errno.h>
#include <stdarg.h>

#ifdef LAZYTEST_GROUP_threads
#include <unistd.h>

/* A heavy library takes a while to start: the other threads' first calls
   arrive while the first one binds. */
__attribute__((constructor)) static void lazytest_start_slowly(void) {
    usleep(20000);
}

long lazytest_threads_mix(long a, long b) {
    return a * 1000 + b;
}
#endif

#ifdef LAZYTEST_GROUP_variadic
/* al carries the number of vector registers a variadic call passes. The
   function proper saves them all for any non-zero al, so a wrong one goes
   unseen there: the entry notes the al it was called with. */
__attribute__((visibility("hidden"))) unsigned char lazytest_variadic_al = 0xff;

__asm__(".text\n"
        ".globl lazytest_variadic_sum\n"
        ".type lazytest_variadic_sum, @function\n"
        ".p2align 4\n"
        "lazytest_variadic_sum:\n"
        "\tmovb %al, lazytest_variadic_al(%rip)\n"
        "\tjmp lazytest_variadic_sum_body\n"
        ".size lazytest_variadic_sum, .-lazytest_variadic_sum\n");

/* The sum of `count` pairs of a double and an int. */
__attribute__((visibility("hidden"))) double lazytest_variadic_sum_body(int count, ...) {
    va_list args;
    va_start(args, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += va_arg(args, double);
        sum += va_arg(args, int);
    }
    va_end(args);
    return sum;
}

/* The al of the last call of lazytest_variadic_sum. */
int lazytest_variadic_registers(void) {
    return lazytest_variadic_al;
}
#endif

#ifdef LAZYTEST_GROUP_stack
/* Six integers and eight doubles come in registers, g, y and h on the stack;
   each argument is weighed by its place, so a lost or moved one shows. */
double lazytest_stack_args(long a, long b, long c, long d, long e, long f, double x0, double x1, double x2,
                           double x3, double x4, double x5, double x6, double x7, long g, double y, long h) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * x0 + 8 * x1 + 9 * x2 + 10 * x3 + 11 * x4 + 12 * x5 +
           13 * x6 + 14 * x7 + 15 * g + 16 * y + 17 * h;
}
#endif

#ifdef LAZYTEST_GROUP_errno
#include <unistd.h>

/* Like many libraries, this one looks for a file when it is loaded, which
   leaves ENOENT in errno. */
__attribute__((constructor)) static void lazytest_look_around(void) {
    access("/nonexistent/lazytest.conf", F_OK);
}

/* The errno the call found; the call leaves ERANGE. */
int lazytest_errno_seen(void) {
    int seen = errno;
    errno = ERANGE;
    return seen;
}
#endif

#ifdef LAZYTEST_GROUP_held
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

/* A library whose start the test holds: with LAZYTEST_HOLD naming a fifo,
   its constructor opens the fifo (a writer's open then succeeds: the load
   is under way) and reads until the writer closes it. */
__attribute__((constructor)) static void lazytest_wait_for_release(void) {
    const char* fifo = getenv("LAZYTEST_HOLD");
    if (!fifo) return;
    int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    for (;;) {
        ssize_t got = read(fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    close(fd);
}

int lazytest_held_call(int x) {
    return x * 2;
}
#endif

#ifdef LAZYTEST_GROUP_bound
int lazytest_bound_call(int x) {
    return x - 1;
}
#endif

#ifdef LAZYTEST_GROUP_absent
int lazytest_absent_call(void) {
    return 1;
}
#endif

#ifdef LAZYTEST_GROUP_failed
int lazytest_failed_call(void) {
    return 1;
}
#endif

#ifdef LAZYTEST_GROUP_transient
int lazytest_transient_call(int x) {
    return x + 1;
}
#endif

#ifdef LAZYTEST_GROUP_data
/* Data beside a function: a list naming the data is refused. */
int lazytest_data_value = 2;
int lazytest_data_function(void) {
    return lazytest_data_value;
}
#endif
