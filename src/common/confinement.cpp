#include "common/confinement.hpp"

#include "common/error_text.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velquor {

namespace {

// Landlock's interface, spelled out here: the kernel headers of older
// systems know fewer levels (ABIs) than the kernel the program may run on.
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

// File-system access rights, with the ABI level that introduced each.
constexpr std::uint64_t kFsRightsAbi1 = (1ULL << 13) - 1; // execute … make symlink
constexpr std::uint64_t kFsRefer = 1ULL << 13;            // ABI 2: link or rename across directories
constexpr std::uint64_t kFsTruncate = 1ULL << 14;         // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;         // ABI 5
// Network rights (ABI 4): binding and connecting TCP ports.
constexpr std::uint64_t kNetTcp = (1ULL << 0) | (1ULL << 1);
// Scopes (ABI 6): abstract UNIX sockets and signals outside the domain.
constexpr std::uint64_t kScopes = (1ULL << 0) | (1ULL << 1);

// struct landlock_ruleset_attr as of ABI 6; older kernels are given only
// the part they know, by its size.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<std::string> failure(const char* step, int reason) {
    return std::unexpected(std::string(step) + ": " + systemReason(reason));
}

std::expected<void, std::string> restrictFileSystem() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    // Not built into the kernel, turned off at boot, or refused by a
    // sandbox around this one: the seccomp filter still applies.
    if (abi < 1) return {};

    RulesetAttr attr{kFsRightsAbi1, 0, 0};
    std::size_t size = sizeof attr.handledAccessFs;
    if (abi >= 2) attr.handledAccessFs |= kFsRefer;
    if (abi >= 3) attr.handledAccessFs |= kFsTruncate;
    if (abi >= 4) {
        attr.handledAccessNet = kNetTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 5) attr.handledAccessFs |= kFsIoctlDev;
    if (abi >= 6) {
        attr.scoped = kScopes;
        size = sizeof attr;
    }
    // A ruleset without a single rule: everything it handles is denied.
    const Descriptor ruleset{static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U))};
    if (ruleset.fd < 0) return failure("landlock", errno);
    if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0U) != 0) return failure("landlock", errno);
    return {};
}

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};

// The calls allowed whatever their arguments: data through descriptors
// already open, memory (anonymous memory files included: they have no
// name in any file system), time, signals to this process's own handlers,
// and the ways out. Names this architecture lacks are skipped.
constexpr std::array kAllowedCalls = {
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "pwritev", "pwritev2",
    "lseek", "_llseek", "fstat", "fstat64", "newfstatat", "fstatat64", "statx", "ftruncate", "ftruncate64",
    "fsync", "fdatasync", "dup", "dup2", "dup3", "close",
    "brk", "munmap", "mremap", "madvise", "memfd_create", "fallocate",
    "futex", "futex_time64", "sched_yield", "clock_gettime", "clock_gettime64", "clock_getres",
    "clock_getres_time64", "gettimeofday", "time", "nanosleep", "clock_nanosleep", "clock_nanosleep_time64",
    "getpid", "gettid", "getrandom", "sysinfo", "getrlimit", "ugetrlimit", "sched_getaffinity", "fadvise64",
    "fadvise64_64",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigreturn", "sigaltstack", "restart_syscall",
    "exit", "exit_group",
};

std::expected<void, std::string> filterSystemCalls() {
    const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter) return failure("seccomp", ENOMEM);
    void* const f = filter.get();
    // A call made the way another architecture makes it is refused too.
    if (const int rc = seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)); rc < 0)
        return failure("seccomp", -rc);

    const auto allow = [f](int call, unsigned count, auto... conditions) {
        return call == __NR_SCMP_ERROR ? 0 : seccomp_rule_add(f, SCMP_ACT_ALLOW, call, count, conditions...);
    };
    int rc = 0;
    for (const char* name : kAllowedCalls)
        if (rc == 0) rc = allow(seccomp_syscall_resolve_name(name), 0);
    // Memory, but none that can be executed: nothing new is to run.
    for (const char* name : {"mmap", "mmap2", "mprotect"})
        if (rc == 0)
            rc = allow(seccomp_syscall_resolve_name(name), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // Copies of descriptors, their flags and status flags, as libzip and
    // stdio use them, and seals on memory files; no locks to wait on.
    for (const char* name : {"fcntl", "fcntl64"})
        for (const int command :
             {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_ADD_SEALS, F_GET_SEALS})
            if (rc == 0)
                rc = allow(seccomp_syscall_resolve_name(name), 1, SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(command)));
    // abort() signals this process; no other can be signalled.
    if (rc == 0)
        rc = allow(seccomp_syscall_resolve_name("tgkill"), 1, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid())));
    // Reading the limits; setting them is not needed.
    if (rc == 0) rc = allow(seccomp_syscall_resolve_name("prlimit64"), 1, SCMP_A2(SCMP_CMP_EQ, 0));
    if (rc < 0) return failure("seccomp", -rc);

    if (const int loaded = seccomp_load(f); loaded < 0) return failure("seccomp", -loaded);
    return {};
}

} // namespace

std::expected<void, std::string> confineToHeldDescriptors() {
    // Neither confinement may be undone by running a program with more rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure("no_new_privs", errno);
    if (auto restricted = restrictFileSystem(); !restricted) return restricted;
    return filterSystemCalls();
}

} // namespace velquor
