// Files a process leaves behind only when it dies outright (SIGKILL, a
// crash, a power cut): its scratch folder in the system's temporary folder
// and the temporary pointer file of a publication. Each is named after its
// owner, so a later run can tell which owners are gone and sweep what they
// left.
//
// Scratch folders are named "<prefix><pid>-<start>-XXXXXX": the owner's pid
// and its start time (clock ticks after boot, /proc/<pid>/stat), so a pid
// reused by another process does not keep a dead owner's folder. Pointer
// files are named "<stem><pid>" by their writer; a live process of that pid
// keeps one.
//
// Threads: any thread. Errors: make_owned_scratch_dir raises OSError; the
// sweeps never raise (a folder that cannot be removed stays for the next).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trevik::common {

// The start time of a running process, or none when it does not run.
std::optional<unsigned long long> process_start_time(int pid);

// Makes a new, private (0700) scratch folder "<prefix><pid>-<start>-XXXXXX"
// for this process in the system's temporary folder (/tmp when none).
std::filesystem::path make_owned_scratch_dir(std::string_view prefix);

// Removes, with their content, the scratch folders "<prefix><pid>-<start>-*"
// in the system's temporary folder whose owner no longer runs; returns how
// many. Folders of live owners, of this process, and names of another form
// are left alone.
std::size_t sweep_orphaned_scratch(std::string_view prefix);

// Removes the files "<stem><pid>" directly in `dir` whose process <pid> no
// longer runs; returns how many.
std::size_t sweep_orphaned_files(const std::filesystem::path& dir, std::string_view stem);

}  // namespace trevik::common
