#include "platform/runtime/TraceFile.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::shared_ptr<FileTraceSink> FileTraceSink::open(const std::filesystem::path& path,
                                                   std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error) *error = std::string(std::strerror(errno));
    return nullptr;
  }
  return std::shared_ptr<FileTraceSink>(new FileTraceSink(file));
}

FileTraceSink::~FileTraceSink() {
  std::fclose(file_);
}

void FileTraceSink::write(const TraceEvent& event) {
  const std::string text = Trace::line(event) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace platform
