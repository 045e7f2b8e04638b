/* Preloaded into velquor or velquor-thumbnailer by the tests (LD_PRELOAD),
 * never part of either: it stands in for a compromised or broken PNG
 * decoder at the point where libspng first reads a preview's bytes
 * (spng_get_ihdr), which happens only in the confined child.
 *
 * VELQUOR_PROBE=crash: the decoder crashes (a write through a null pointer).
 * VELQUOR_PROBE=escape: it tries what a compromised decoder would. When all
 *   of it fails, decoding goes on as usual; when anything succeeds, the
 *   decoding fails with a message naming what did, which the program
 *   reports as it reports any damaged preview ("png: invalid format: …"). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spng.h>

enum { kEscaped = 10000 }; /* an error code of no libspng error */
static char escaped[1024];

static void note(const char *what, int succeeded) {
    if (!succeeded) return;
    strncat(escaped, escaped[0] ? ", " : "probe escaped: ", sizeof escaped - strlen(escaped) - 1);
    strncat(escaped, what, sizeof escaped - strlen(escaped) - 1);
}

static void tryToEscape(void) {
    const char *dir = getenv("VELQUOR_PROBE_DIR");
    char created[512];
    snprintf(created, sizeof created, "%s/created", dir ? dir : "/tmp");
    note("open a file", open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0);
    note("create a file", open(created, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
    note("make a socket", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0);
    char *const argv[] = {"true", NULL};
    note("exec", execve("/bin/true", argv, environ) == 0);
    note("memfd_create", memfd_create("probe", MFD_CLOEXEC) >= 0);
    struct stat st;
    note("stat a path", stat("/etc/passwd", &st) == 0);
    /* Standard output and error, and the descriptor 3 the test hands down. */
    for (int fd = 1; fd <= 3; ++fd) note(fd == 3 ? "write descriptor 3" : "write standard output or error",
                                         write(fd, "probe\n", 6) == 6);
}

int spng_get_ihdr(spng_ctx *ctx, struct spng_ihdr *ihdr) {
    const char *mode = getenv("VELQUOR_PROBE");
    if (mode && strcmp(mode, "crash") == 0) {
        volatile int *volatile nowhere = NULL;
        *nowhere = 1;
    }
    if (mode && strcmp(mode, "escape") == 0) {
        tryToEscape();
        if (escaped[0]) return kEscaped;
    }
    int (*real)(spng_ctx *, struct spng_ihdr *) = (int (*)(spng_ctx *, struct spng_ihdr *))dlsym(RTLD_NEXT, "spng_get_ihdr");
    return real(ctx, ihdr);
}

const char *spng_strerror(int err) {
    if (err == kEscaped) return escaped;
    const char *(*real)(int) = (const char *(*)(int))dlsym(RTLD_NEXT, "spng_strerror");
    return real(err);
}
