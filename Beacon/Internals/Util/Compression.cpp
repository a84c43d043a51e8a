/*
 * Turns a whole buffer into gzip output in one deflate pass into a fixed-size buffer. When setup
 * or compression fails, zlib's status codes are mapped to texts for the error log.
 */
#include "Beacon/Internals/Util/Compression.h"

#include <zlib.h>

#include "Beacon/Logger.h"

namespace beacon {
namespace {

const char* initErrorText(int status) {
  switch (status) {
    case Z_VERSION_ERROR:
      return "Version of zlib.h & libz library do not match!";
    case Z_MEM_ERROR:
      return "Not enough memory.";
    case Z_STREAM_ERROR:
      return "Invalid parameter passed in to function.";
    default:
      return "Unknown error!";
  }
}

const char* deflateErrorText(int status) {
  switch (status) {
    case Z_STREAM_ERROR:
      return "Inconsistent stream state.";
    case Z_BUF_ERROR:
      return "No progress is possible.";
    default:
      return "Unknown error!";
  }
}

}  // namespace

std::optional<Bytes> Compression::compressData(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;

  z_stream stream{};
  // Window bits 31: a 32 KiB window with the gzip wrapper.
  const int init =
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (init != Z_OK) {
    BKLOG_ERROR(kBeaconLogTag, "Compression failed with error: {}", initErrorText(init));
    return std::nullopt;
  }

  // This gives room for the input's length x 1.01 + 12 bytes, truncated: 1000 input bytes give
  // 1022 bytes of room. Output that would need more room ends in Z_BUF_ERROR.
  Bytes out(static_cast<std::size_t>(static_cast<double>(data.size()) * 1.01 + 12));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());

  int status = Z_OK;
  while (status == Z_OK) {
    // With Z_FINISH, deflate keeps returning Z_OK while it makes progress, and returns
    // Z_STREAM_END once all input is consumed and the trailer is written.
    status = deflate(&stream, Z_FINISH);
    // With the whole output buffer used and the stream not ended, no progress is possible.
    if (status == Z_OK && stream.avail_out == 0) status = Z_BUF_ERROR;
  }
  const std::size_t produced = stream.total_out;
  // Runs on success and failure alike, freeing zlib's state once deflateInit2 has succeeded; the
  // byte count is read before it.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    BKLOG_ERROR(kBeaconLogTag, "Deflate failed with error: {}", deflateErrorText(status));
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace beacon
