/* Runs a program and writes to descriptor 3 the most memory it held at
 * once (its own or any of its children's it waited for, in KiB), then
 * ends as it ended. A program started straight from a test would carry
 * the test's own memory into that figure: the kernel counts a process's
 * pages from before it ran its program. This one is small, and so is the
 * copy of it that becomes the program.
 *
 *   peak_memory PROGRAM [ARGUMENT...]   (descriptor 3 open for writing) */
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    const pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        close(3);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {}
    dprintf(3, "%ld\n", usage.ru_maxrss);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
