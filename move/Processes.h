// Starting other programs: found on PATH, arguments passed as they are (no shell unless the
// program is one), standard streams inherited.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace glowmark {

// The full path of `program` found on PATH (or `program` itself when it holds a slash and is
// executable); empty when there is none.
std::filesystem::path findProgram(const std::string& program);

// How a waited-for program ended.
struct ProgramExit {
  bool exitedNormally = false;  // false: killed by a signal
  int status = 0;               // the exit status when it exited normally
};

// Runs `arguments` (the first is the program) and waits for it to end. nullopt when it could not
// be started or waited for.
std::optional<ProgramExit> runAndWait(const std::vector<std::string>& arguments);

// Starts `arguments` without waiting for it; answers whether it started. The child is left to
// whoever outlives this process (the move ends with this process's exit).
bool startProgram(const std::vector<std::string>& arguments);
// Like startProgram, but in a session of its own with its standard streams on /dev/null: it
// outlives this process's terminal and session.
bool startDetached(const std::vector<std::string>& arguments);

}  // namespace glowmark
