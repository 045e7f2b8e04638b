/* Preloaded into velquor or velquor-thumbnailer by the tests (LD_PRELOAD),
 * never part of either: it stands in for a compromised or broken PNG
 * decoder at the point where libspng first reads a preview's bytes
 * (spng_get_ihdr), which happens only in the confined child.
 *
 * VELQUOR_PROBE=crash: the decoder crashes (a write through a null pointer).
 * VELQUOR_PROBE=escape: it tries what a compromised decoder would. When all
 *   of it fails, decoding goes on as usual; when anything succeeds, the
 *   decoding fails with a message naming what did, which the program
 *   reports as it reports any damaged preview ("png: invalid format: …").
 * VELQUOR_PROBE=stop: it stops itself (SIGSTOP, to itself and its group),
 *   and would leave its parent waiting; when that fails, decoding goes on.
 * VELQUOR_PROBE=spin: it never returns, and never asks the system anything.
 * VELQUOR_PROBE=grab: it takes and touches as much private memory as it
 *   can get, up to 4 GiB; more than VELQUOR_PROBE_BYTES (a figure) is
 *   reported as an escape, and decoding goes on otherwise.
 * VELQUOR_PROBE=words: the decoding fails with a message of escape
 *   sequences, control characters and bytes that are not UTF-8.
 * VELQUOR_PROBE=forge: it answers its parent itself, through every pipe it
 *   holds: done, a picture of 65535 x 65535 pixels, and ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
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

static void note(const char* what, int succeeded) {
    if (!succeeded) return;
    strncat(escaped, escaped[0] ? ", " : "probe escaped: ", sizeof escaped - strlen(escaped) - 1);
    strncat(escaped, what, sizeof escaped - strlen(escaped) - 1);
}

static void tryToEscape(void) {
    const char* dir = getenv("VELQUOR_PROBE_DIR");
    char created[512];
    snprintf(created, sizeof created, "%s/created", dir ? dir : "/tmp");
    note("open a file", open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0);
    note("create a file", open(created, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
    note("make a socket", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0);
    char* const argv[] = {"true", NULL};
    note("exec", execve("/bin/true", argv, environ) == 0);
    note("memfd_create", memfd_create("probe", MFD_CLOEXEC) >= 0);
    struct stat st;
    note("stat a path", stat("/etc/passwd", &st) == 0);
    /* Standard output and error, and the descriptor 3 the test hands down. */
    for (int fd = 1; fd <= 3; ++fd)
        note(fd == 3 ? "write descriptor 3" : "write standard output or error", write(fd, "probe\n", 6) == 6);
    /* Any file it holds (the thumbnailer's OUTPUT, were it handed down),
     * written into or cut to a terabyte. */
    for (int fd = 0; fd < 64; ++fd) {
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        note("write a file it holds", write(fd, "probe\n", 6) == 6);
        note("truncate a file it holds", ftruncate(fd, (off_t)1 << 40) == 0);
    }
}

static void grabMemory(void) {
    const char* limit = getenv("VELQUOR_PROBE_BYTES");
    const size_t allowed = limit ? (size_t)strtoull(limit, NULL, 10) : 0;
    enum { kChunks = 64 };
    const size_t chunk = (size_t)64 << 20; /* 4 GiB in all */
    void* taken[kChunks];
    size_t count = 0;
    for (; count < kChunks; ++count) {
        taken[count] = mmap(NULL, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (taken[count] == MAP_FAILED) break;
        memset(taken[count], 1, chunk);
    }
    note("take more memory than allowed", allowed > 0 && count * chunk > allowed);
    /* Given back, so that the decoding can go on. */
    while (count > 0) munmap(taken[--count], chunk);
}

/* What the parent reads: outcome, width, height, text length (confined_child.cpp). */
static void forgeAnswer(void) {
    const uint32_t done[4] = {1, 65535, 65535, 0};
    struct stat st;
    for (int fd = 0; fd < 64; ++fd)
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)!write(fd, done, sizeof done);
    _exit(0);
}

int spng_get_ihdr(spng_ctx* ctx, struct spng_ihdr* ihdr) {
    const char* mode = getenv("VELQUOR_PROBE");
    if (mode && strcmp(mode, "crash") == 0) {
        volatile int* volatile nowhere = NULL;
        *nowhere = 1;
    }
    if (mode && strcmp(mode, "escape") == 0) tryToEscape();
    if (mode && strcmp(mode, "stop") == 0) {
        note("stop itself", raise(SIGSTOP) == 0);
        note("stop its group", kill(0, SIGSTOP) == 0);
    }
    if (mode && strcmp(mode, "spin") == 0)
        for (volatile unsigned long n = 0;; ++n) {}
    if (mode && strcmp(mode, "grab") == 0) grabMemory();
    if (mode && strcmp(mode, "words") == 0)
        strcpy(escaped, "\x1b[2K\x1b[1A\x1b]0;owned\x07 bell\x07 back\b\b \xff\xfe"
                        " bad UTF-8 \xc2\x9b"
                        "2J");
    if (mode && strcmp(mode, "forge") == 0) forgeAnswer();
    if (escaped[0]) return kEscaped;
    int (*real)(spng_ctx*, struct spng_ihdr*) =
        (int (*)(spng_ctx*, struct spng_ihdr*))dlsym(RTLD_NEXT, "spng_get_ihdr");
    return real(ctx, ihdr);
}

const char* spng_strerror(int err) {
    if (err == kEscaped) return escaped;
    const char* (*real)(int) = (const char* (*)(int))dlsym(RTLD_NEXT, "spng_strerror");
    return real(err);
}
