/*
 * A file-backed trace sink. open creates the file and hands the FILE to the sink, which closes it
 * when destroyed; write appends one flushed line per event while holding the sink's mutex.
 */
#include "platform/runtime/TraceFile.h"

#include <cerrno>
#include <cstring>

#include "platform/runtime/Diagnostics.h"

namespace platform {

std::shared_ptr<FileTraceSink> FileTraceSink::open(const std::filesystem::path& path,
                                                   std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error) *error = std::string(std::strerror(errno));
    return nullptr;
  }
  return std::shared_ptr<FileTraceSink>(new FileTraceSink(file, path));
}

FileTraceSink::~FileTraceSink() {
  std::fclose(file_);
}

void FileTraceSink::write(const TraceEvent& event) {
  // The line is built before the lock is taken, so only the write and the flush are serialised.
  const std::string text = Trace::line(event) + "\n";
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    // errno is cleared so that a failure which sets no errno is reported as "write failed" rather
    // than with a stale reason.
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
    // For example, on a full disk the first failure sets failing_ and falls through to the report,
    // later failures return silently, and one success clears failing_ so that the next failure is
    // reported again. clearerr resets the stream's error indicator each time.
    if (written || failing_) {
      failing_ = !written;
      if (!written) std::clearerr(file_);
      return;
    }
    error = errno;
    failing_ = true;
    std::clearerr(file_);
  }
  // The report is made after the lock has been released.
  reportDiagnostic(DiagnosticLevel::Error, "cannot write the trace " + path_.string() + ": " +
                                               (error ? std::strerror(error) : "write failed") +
                                               "; events are lost until writing works again");
}

}  // namespace platform
