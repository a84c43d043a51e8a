// A trace sink that writes the trace to a file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/Trace.h"

namespace platform {

// Appends one line per event to a file and flushes it at once, so that the trace is complete up
// to the last call even when the process is killed. A write that fails (a full disk) is reported
// as an Error diagnostic, once until writing works again.
class FileTraceSink final : public TraceSink {
 public:
  // The file is created or truncated. Null, with the reason in `error`, when it cannot be opened.
  static std::shared_ptr<FileTraceSink> open(const std::filesystem::path& path,
                                             std::string* error = nullptr);
  ~FileTraceSink() override;
  FileTraceSink(const FileTraceSink&) = delete;
  FileTraceSink& operator=(const FileTraceSink&) = delete;

  void write(const TraceEvent& event) override;

 private:
  FileTraceSink(std::FILE* file, std::filesystem::path path)
      : file_(file), path_(std::move(path)) {}
  std::mutex mutex_;
  std::FILE* file_;
  const std::filesystem::path path_;
  // True from a failed write until one succeeds: a failure is reported once, not per event.
  bool failing_ = false;
};

}  // namespace platform
