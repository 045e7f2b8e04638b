#include "common/confinement.hpp"

#include "common/descriptor.hpp"
#include "common/error_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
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
    if (ruleset.get() < 0) return failure("landlock", errno);
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0) return failure("landlock", errno);
    return {};
}

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};

// The calls every run makes after the confinement, allowed whatever their
// arguments; the names this architecture lacks are skipped. Found by
// tracing runs on PNG, JPEG (baseline, progressive, CMYK), TIFF (strips,
// tiles, JPEG inside) and on the real drawings, failing and not:
// - the drawing's bytes: read, pread64 (the archive's directory and entry,
//   a RIFF drawing's chunks, read at their offsets), lseek (stdio; the
//   archive's size), dup, close;
// - memory: brk, munmap, mremap (mmap below, never executable);
// - sysinfo (glibc's qsort asks how much memory there is before sorting);
// - fstat on held descriptors (stdio); the path form is answered
//   in answerStat below;
// - the clock, read through the vDSO, through a call where there is none;
// - rt_sigreturn (returning from answerStat), and the ways out, abort()'s
//   included: rt_sigprocmask, getpid, gettid and tgkill of SIGABRT on this
//   process alone (below), so that a library that gives up dies by
//   SIGABRT, as its parent then says.
constexpr std::array kAllowedCalls = {
    "read",         "pread64",      "lseek",         "_llseek",         "dup",
    "close",        "brk",          "munmap",        "mremap",          "sysinfo",
    "fstat",        "fstat64",      "clock_gettime", "clock_gettime64", "time",
    "gettimeofday", "rt_sigreturn", "sigreturn",     "rt_sigprocmask",  "getpid",
    "gettid",       "exit_group",   "exit",
};

#ifdef VELQUOR_SANITIZED
// What AddressSanitizer's and UndefinedBehaviorSanitizer's runtimes do in
// a confined run, in sanitized builds only: UBSan's vptr check tests
// whether a type's vtable can be read by writing it into a pipe (pipe2,
// then write, read and close on it), both report through writes to
// standard error stamped with the process and thread ids (allowed to all),
// and AddressSanitizer takes down its signal stack on the way out.
constexpr std::array kSanitizerCalls = {"pipe2", "sigaltstack"};
#endif

// The call glibc makes for fstat: newfstatat(fd, "", buffer, AT_EMPTY_PATH).
// A filter sees the path's address, not its characters, and with a path
// the same flag looks the path up after all; so the call is trapped
// (SIGSYS) and answered here: fstat of the descriptor when the path is
// empty, and EPERM for any path. Where this is not built for the
// architecture, newfstatat is refused outright.
#if defined(__x86_64__) || defined(__aarch64__)
#define VELQUOR_ANSWERS_STAT 1

#if defined(__x86_64__)
using Register = greg_t;
Register& argument(ucontext_t& context, int index) {
    constexpr int kRegisters[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
    return context.uc_mcontext.gregs[kRegisters[index]];
}
Register& result(ucontext_t& context) { return context.uc_mcontext.gregs[REG_RAX]; }
#else
using Register = unsigned long long; // the type of regs[]
Register& argument(ucontext_t& context, int index) { return context.uc_mcontext.regs[index]; }
Register& result(ucontext_t& context) { return context.uc_mcontext.regs[0]; }
#endif

// A signal handler: it makes only the fstat call and touches nothing but
// the trapped call's registers and errno, which it leaves as it found it.
void answerStat(int, siginfo_t* info, void* raw) {
    auto& context = *static_cast<ucontext_t*>(raw);
    long answer = -EPERM;
    if (info->si_syscall == SYS_newfstatat) {
        const auto* path = reinterpret_cast<const char*>(argument(context, 1));
        const auto flags = static_cast<unsigned long>(argument(context, 3));
        if ((flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0') {
            const int saved = errno;
            const long rc = ::syscall(SYS_fstat, static_cast<long>(argument(context, 0)),
                                      reinterpret_cast<void*>(argument(context, 2)));
            answer = rc < 0 ? -errno : rc;
            errno = saved;
        }
    }
    result(context) = static_cast<Register>(answer);
}

std::expected<void, std::string> prepareStatAnswers() {
    struct sigaction action {};
    action.sa_sigaction = answerStat;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return failure("seccomp", errno);
    // A blocked SIGSYS from the filter would end the process instead.
    sigset_t trapped;
    sigemptyset(&trapped);
    sigaddset(&trapped, SIGSYS);
    if (::sigprocmask(SIG_UNBLOCK, &trapped, nullptr) != 0) return failure("seccomp", errno);
    return {};
}
#endif

// Every descriptor but `held` (at most kMaxHeld of them), whoever left it
// open (without close-on-exec): none of them is this process's business.
constexpr std::size_t kMaxHeld = 8;

std::expected<void, std::string> closeAllBut(std::span<const int> held) {
    std::array<int, kMaxHeld> kept{};
    if (held.size() > kept.size()) return failure("close_range", EMFILE);
    // Sorted as they are taken (insertion: a handful at most).
    std::size_t count = 0;
    for (const int descriptor : held) {
        std::size_t i = count++;
        for (; i > 0 && kept[i - 1] > descriptor; --i) kept[i] = kept[i - 1];
        kept[i] = descriptor;
    }
    unsigned from = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (kept[i] < static_cast<int>(from)) continue;
        const auto at = static_cast<unsigned>(kept[i]);
        if (at > from && ::close_range(from, at - 1, 0) != 0) return failure("close_range", errno);
        from = at + 1;
    }
    if (::close_range(from, ~0U, 0) != 0) return failure("close_range", errno);
    return {};
}

std::expected<void, std::string> filterSystemCalls(std::span<const int> writable) {
    const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter) return failure("seccomp", ENOMEM);
    void* const f = filter.get();
    // A call made the way another architecture makes it is refused too.
    if (const int rc = seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)); rc < 0)
        return failure("seccomp", -rc);

    int rc = 0;
    const auto allow = [f, &rc](const char* name, auto... conditions) {
        const int call = seccomp_syscall_resolve_name(name);
        if (rc == 0 && call != __NR_SCMP_ERROR)
            rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...);
    };
    for (const char* name : kAllowedCalls) allow(name);
#ifdef VELQUOR_SANITIZED
    for (const char* name : kSanitizerCalls) allow(name);
#endif
    // Memory, but none that can be executed: nothing new is to run.
    for (const char* name : {"mmap", "mmap2"}) allow(name, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // Bringing in the picture's memory ahead of the decoder, a stretch at
    // a time (PictureMemory::aboutToWrite): without it every page of a
    // large picture is a fault of its own, a tenth of its decoding time.
    // It only fills in the process's own mappings.
    allow("madvise", SCMP_A2(SCMP_CMP_EQ, scmp_datum_t(MADV_POPULATE_WRITE)));
    // The one signal a process may send itself is abort()'s: one that
    // stopped itself (SIGSTOP) would leave its parent waiting, one that
    // killed itself otherwise would pass for a crash.
    allow("tgkill", SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(::getpid())), SCMP_A2(SCMP_CMP_EQ, scmp_datum_t(SIGABRT)));
    // Descriptor flags, as stdio looks at and sets them.
    for (const char* name : {"fcntl", "fcntl64"})
        for (const int command : {F_GETFD, F_SETFD, F_GETFL}) allow(name, SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(command)));
    // Writing: the output and the report. Emptying the output again after a
    // failed write.
    for (const int fd : writable) {
        allow("write", SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(fd)));
        allow("ftruncate", SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(fd)));
    }
#ifdef VELQUOR_SANITIZED
    // The sanitizers' reports, and UBSan's pipe, whose descriptors are made
    // after this filter (above every held one, or in the place of a closed
    // standard stream).
    allow("write");
#endif
#ifdef VELQUOR_ANSWERS_STAT
    if (rc == 0) rc = seccomp_rule_add(f, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0);
#endif
    if (rc < 0) return failure("seccomp", -rc);

#ifdef VELQUOR_ANSWERS_STAT
    if (auto prepared = prepareStatAnswers(); !prepared) return prepared;
#endif
    if (const int loaded = seccomp_load(f); loaded < 0) return failure("seccomp", -loaded);
    return {};
}

std::expected<void, std::string> confine(std::span<const int> writable) {
    // Neither confinement may be undone by running a program with more rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure("no_new_privs", errno);
    if (auto restricted = restrictFileSystem(); !restricted) return restricted;
    return filterSystemCalls(writable);
}

} // namespace

std::expected<void, std::string> confineToHeldDescriptors(std::span<const int> kept, std::span<const int> writable) {
    std::array<int, kMaxHeld> held{};
    std::size_t count = 0;
    for (const auto part : {kept, writable})
        for (const int fd : part)
            if (count < held.size()) held[count++] = fd;
#ifdef VELQUOR_SANITIZED
    if (count < held.size()) held[count++] = STDERR_FILENO;
#endif
    if (count < kept.size() + writable.size()) return failure("close_range", EMFILE);
    if (auto closed = closeAllBut({held.data(), count}); !closed) return closed;
    return confine(writable);
}

} // namespace velquor
