#pragma once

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
        done = 1,         // width x height: what was made (the viewer's picture)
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
};

// Runs `work` in a child process that first confines itself to `keep` (read
// from) and `writable` (written to) and the report it sends back
// (confineToHeldDescriptors: every other descriptor is closed, standard
// error too, so nothing it does can add a line to the run's one), and hands
// back what `work` returned. The parent waits for the child's end: what the child
// wrote into memory shared with the parent is settled from then on.
//
// Errors, as the user reads them after "Ошибка: ": the child used up its
// time (childTimeExceeded()), ended by a signal ("чтение превью прервано сигналом SIGSEGV"; SIGXCPU, the CPU limit
// of limitCpuTime used up: cpuTimeExceeded()), ended without a report
// or with a report out of form ("чтение превью: ответ не по форме"), or no
// child could be started ("fork: …"). A child that could not confine itself
// reports that as a failure ("landlock: …", "seccomp: …").
//
// `meanwhile`, when given, runs in the parent while the child works, once
// the child is started: work of the parent's own that needs nothing from
// the child.
std::expected<ChildReport, std::string> runConfined(std::span<const int> keep, std::span<const int> writable,
                                                    const std::function<ChildReport()>& work,
                                                    const ChildLimits& limits = {},
                                                    const std::function<void()>& meanwhile = {});

// The text for a report the parent finds out of form.
std::string reportOutOfForm();

// The text for a child that did not answer within `limit`.
std::string childTimeExceeded(std::chrono::milliseconds limit);

} // namespace velquor
