/*
 * Writes a whole text to a temporary file, forces it to disk and renames it over the target,
 * turning the first failing system call into a Status that names the operation, the path and the
 * errno text.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zelvane::platform {
namespace {

Status failure(const char* what, const std::filesystem::path& path, int error) {
  return Status::failure(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view text) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure("cannot create", temp, errno);
  int error = 0;
  // A short write resumes at `done`, and EINTR retries the same chunk.
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // close runs even after an earlier failure, so the descriptor is always released, but only the
  // first error is reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failure("cannot write", path, error);
  }
  return Status();
}

}  // namespace zelvane::platform
