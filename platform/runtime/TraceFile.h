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
// to the last call even when the process is killed.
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
  explicit FileTraceSink(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace platform
