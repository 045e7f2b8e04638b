#pragma once

#include "common/error_text.hpp"
#include "common/input_limits.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace velquor {

// What a confined child tells the process that started it. The parent
// trusts none of it before it has checked it: the child has read a
// stranger's file.
struct ChildReport {
    enum class Outcome : std::uint32_t {
        done = 1,         // width x height: the pixels written into the memory the parent gave
        failed = 2,       // text: the message the user reads, without its prefix
        needsDecoder = 3, // text: the kind of decoder module ("jpeg", "tiff") to load first
    };
    Outcome outcome = Outcome::failed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string text;
};

// What a child may cost, enforced from outside it: the child cannot lift
// either once it has confined itself.
struct ChildLimits {
    // Time from the child's start to its answer, kept by the parent: a
    // child that has not answered by then (spinning, blocked, stopped) is
    // killed. Zero: no limit.
    std::chrono::milliseconds wall{0};
    // Private memory the child may hold (RLIMIT_DATA, set in the child
    // before it confines itself): what the decoders allocate, not the
    // shared picture memory its parent gave it. Zero: no limit.
    std::uint64_t dataBytes = 0;
    // CPU time of the child alone (RLIMIT_CPU, set in the child before it
    // confines itself; a lower limit it inherited stays), for a parent that
    // starts child after child and so cannot limit its own: the kernel
    // counts each process's time from its start. Used up, it is reported
    // as cpuTimeExceeded(). Zero: only what the parent set for itself
    // (limitCpuTime), which children inherit.
    unsigned cpuSeconds = 0;
};

// A child process that runs `work` confined to `keep` (read from) and the
// report it sends back (confineToHeldDescriptors: every other descriptor is
// closed, standard error too, so nothing it does can add a line to the
// run's one), within `limits`. start() returns once the child runs; the
// parent may do work of its own meanwhile that needs nothing from the
// child, then wait() for what `work` returned. What the child wrote into
// memory shared with the parent is settled once wait() has returned.
//
// Errors of wait(), as the user reads them after "Ошибка: ": the child used
// up its time (childTimeExceeded()), ended by a signal ("чтение превью
// прервано сигналом SIGSEGV"; SIGXCPU, the CPU limit of limitCpuTime used
// up, or the child's own cpuSeconds: cpuTimeExceeded()), ended without a report or with a report out of
// form ("чтение превью: ответ не по форме"). Of start(): no child could be
// started ("fork: …"). A child that could not confine itself reports that
// as a failure ("landlock: …", "seccomp: …").
class ConfinedChild {
public:
    static std::expected<ConfinedChild, std::string>
    start(std::span<const int> keep, const std::function<ChildReport()>& work, const ChildLimits& limits = {});
    ConfinedChild(ConfinedChild&& other) noexcept;
    ConfinedChild& operator=(ConfinedChild&&) = delete;
    ConfinedChild(const ConfinedChild&) = delete;
    // A child not waited for is killed and reaped.
    ~ConfinedChild();

    std::expected<ChildReport, std::string> wait();

private:
    ConfinedChild(int pid, int report, std::chrono::steady_clock::time_point deadline, ChildLimits limits)
        : pid_(pid), report_(report), deadline_(deadline), limits_(limits) {}
    int pid_;
    int report_; // the pipe's end the report is read from
    std::chrono::steady_clock::time_point deadline_;
    ChildLimits limits_;
};

// start() and wait() in one.
std::expected<ChildReport, std::string> runConfined(std::span<const int> keep, const std::function<ChildReport()>& work,
                                                    const ChildLimits& limits = {});

// The text for a child that did not answer within `limit`.
std::string childTimeExceeded(std::chrono::milliseconds limit);

} // namespace velquor
