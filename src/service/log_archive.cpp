/*
 * Packs the regular files below a folder into one 7-Zip file. create hands the work to
 * writeArchive, which makes the output file, walks the folder and calls addFile for each entry,
 * then closes the archive. Failures travel as exceptions up to create, which deletes the output
 * and passes the exception on. The libarchive objects sit in owning wrappers, so they are freed on
 * that way out too.
 */
#include "service/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "runtime/owned.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

namespace fs = std::filesystem;

using ArchiveWriter = core::Owned<archive, archive_write_free>;
using ArchiveEntry = core::Owned<archive_entry, archive_entry_free>;

// libarchive returns null when it has recorded no error, and a std::string must not be built from
// null.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown libarchive error";
}

// The folder's own name: "./logs/" -> "logs".
std::string folderName(const fs::path& folder) {
  // A trailing slash leaves an empty file name after normalising, so the parent path is taken to
  // drop it. "." and "/" give no usable name and fall back to "logs".
  fs::path clean = folder.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  std::string name = clean.filename().string();
  return name.empty() || name == "." ? std::string("logs") : name;
}

void addFile(archive* a, const fs::path& file, const std::string& entryName) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SKIFFEN_EXCEPTION("LogArchive: cannot read " + file.string());
  // The header states the size before the data follows, so the content is read first and its
  // length used for both. A log that grows from 1000 to 1200 bytes meanwhile still gets an entry
  // whose size matches its data.
  std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw SKIFFEN_EXCEPTION("LogArchive: reading failed: " + file.string());
  ArchiveEntry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), entryName.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  std::error_code ec;
  const auto modified = fs::last_write_time(file, ec);
  if (!ec) {
    // The file clock may count from another epoch than the system clock, so only the distance to
    // now is carried over: a file changed 90 seconds ago gives -90 s, hence the system time minus
    // 90 s. If the time cannot be read, the entry goes in without one.
    const auto since =
        modified.time_since_epoch() - fs::file_time_type::clock::now().time_since_epoch();
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
    archive_entry_set_mtime(entry.get(), std::chrono::system_clock::to_time_t(wall), 0);
  }
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: adding " + entryName +
                                  " failed: " + archiveError(a));
  }
  // The call returns the number of bytes taken, so a short count is a failure as well. An empty
  // file needs its header only.
  if (!content.empty() && archive_write_data(a, content.data(), content.size()) !=
                              static_cast<la_ssize_t>(content.size())) {
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: writing " + entryName +
                                  " failed: " + archiveError(a));
  }
}

void writeArchive(const std::string& archivePath, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: no log folder " + folder.string());
  }
  ArchiveWriter a(archive_write_new());
  if (!a) throw SKIFFEN_EXCEPTION_NOERR("LogArchive: archive_write_new failed");
  // libarchive creates with 0666 & ~umask and keeps the mode of a file that exists: the archive
  // is made first, readable by its owner alone, as the logs it packs are.
  const int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  // The mode passed to open counts only for a new file; fchmod also narrows one that was already
  // there.
  if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    if (fd >= 0) ::close(fd);
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: cannot create " + archivePath);
  }
  ::close(fd);
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), archivePath.c_str()) != ARCHIVE_OK) {
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: cannot create " + archivePath + ": " +
                                  archiveError(a.get()));
  }
  const std::string prefix = folderName(folder);
  const fs::path target = fs::absolute(archivePath, ec);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // The archive may lie inside the folder it packs and must not be added to itself. equivalent
    // compares the files themselves, so differently spelled paths still match.
    if (!target.empty() && fs::equivalent(it->path(), target, ec)) continue;
    // The walk's paths begin with folder as given, so a textual cut is enough: for folder
    // /var/x/logs, the file /var/x/logs/old/a.log is stored as logs/old/a.log.
    const fs::path relative = it->path().lexically_relative(folder);
    addFile(a.get(), it->path(), prefix + "/" + relative.generic_string());
  }
  // A failed step also ends the loop; ec tells that apart from a completed walk.
  if (ec)
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: listing " + folder.string() +
                                  " failed: " + ec.message());
  // The 7-Zip header is written at close, so errors can still appear here. Leaving the close to
  // the wrapper's free would lose them.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    throw SKIFFEN_EXCEPTION_NOERR("LogArchive: finishing " + archivePath +
                                  " failed: " + archiveError(a.get()));
  }
}

}  // namespace

void LogArchive::create(const std::string& archivePath, const std::string& folder) {
  try {
    writeArchive(archivePath, fs::path(folder));
  } catch (const std::exception&) {
    // Unwinding has already freed the writer at this point. A failed removal goes into ec, so the
    // caller still gets the original exception.
    std::error_code ec;
    fs::remove(archivePath, ec);  // never upload half an archive
    throw;
  }
}

}  // namespace core
