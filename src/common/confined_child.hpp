#pragma once

#include "common/input_limits.hpp"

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


// Runs `work` in a child process that first confines itself to `keep` (read
// from) and `writable` (written to) and the report it sends back
// (confineToHeldDescriptors: every other descriptor is closed, standard
// error too, so nothing it does can add a line to the run's one), and hands
// back what `work` returned. The parent waits for the child's end: what the child
// wrote into memory shared with the parent is settled from then on.
//
// Errors, as the user reads them after "Ошибка: ": the child ended by a
// signal ("чтение превью прервано сигналом SIGSEGV"; SIGXCPU, the CPU limit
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
                                                    const std::function<void()>& meanwhile = {});

// The text for a report the parent finds out of form.
std::string reportOutOfForm();

} // namespace velquor
