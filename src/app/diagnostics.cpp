/*
 * Gathers a text summary and the matching log files of two folders into one zip archive.
 * collect_diagnostics() takes a single timestamp for the default file name and the summary, asks
 * for the video tools report, then passes each entry to ZipWriter, which holds the bytes in memory
 * until commit() lets libzip write them. An exception before that unwinds through the writer's
 * destructor, which discards the archive.
 */
#include "app/diagnostics.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "app/file_bytes.h"
#include "app/text.h"
#include "app/version.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/host_name.h"
#include "platform/local_time.h"

namespace tqr::app {

namespace fs = std::filesystem;

namespace {

// Matched as prefixes, so "host.log.1" is collected along with "host.log". No entry is a prefix of
// another, so a file is listed at most once.
constexpr const char* LOG_BASE_NAMES[] = {"host.log", "access.log", "secure-service.log"};

// Returns a copy because libzip's text belongs to the error object and may go away with
// zip_error_fini().
std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown error";
}

std::string zip_error_text(zip_t* archive) {
  return zip_error_text(zip_get_error(archive));
}

// The archive being written; dropped (nothing left on disk) unless committed.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) {
    int code = 0;
    // ZIP_TRUNCATE ignores what an existing archive holds; the file itself is replaced only when
    // zip_close() succeeds.
    archive_ = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive_) {
      // A failed zip_open() leaves no archive to ask for its error, so the bare code is wrapped in
      // an error object just to get its text.
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const std::string text = zip_error_text(&error);
      zip_error_fini(&error);
      throw std::runtime_error("Could not create " + path_to_utf8(path) + ": " + text);
    }
  }
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // libzip reads the bytes only when the archive is closed: the entry owns a copy.
  void add(const std::string& name, std::string bytes) {
    // The pointer given to libzip must stay valid while the vector grows. A short string keeps its
    // characters inside the object, so moving it would move them; the unique_ptr keeps each string
    // in place.
    auto& stored = contents_.emplace_back(std::make_unique<std::string>(std::move(bytes)));
    // The final 0 leaves ownership of the buffer with contents_; libzip must not free it.
    zip_source_t* source = zip_source_buffer(archive_, stored->data(), stored->size(), 0);
    if (!source)
      throw std::runtime_error("Could not add " + name + ": " + zip_error_text(archive_));
    // Success hands the source over to the archive, so it is freed here only on failure. Without
    // ZIP_FL_OVERWRITE a name already in the archive is refused, so callers must keep names
    // unique.
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      throw std::runtime_error("Could not add " + name + ": " + zip_error_text(archive_));
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
        0) {
      throw std::runtime_error("Could not compress " + name + ": " + zip_error_text(archive_));
    }
  }

  void commit(const fs::path& path) {
    // A failed zip_close() leaves the archive open, so archive_ stays set and the destructor
    // discards it.
    if (zip_close(archive_) != 0) {
      const std::string text = zip_error_text(archive_);
      throw std::runtime_error("Could not write " + path_to_utf8(path) + ": " + text);
    }
    // The handle was freed by the successful close; clearing it keeps the destructor from
    // discarding it again.
    archive_ = nullptr;
  }

 private:
  zip_t* archive_ = nullptr;
  // Must outlive the open archive: the destructor's body discards that before this member is
  // destroyed.
  std::vector<std::unique_ptr<std::string>> contents_;
};

// The log files of one folder in archive order: by base name, then by name.
std::vector<fs::path> log_files(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error part-way ends the loop with
  // the names read so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) names.push_back(it->path().filename());
  }
  std::vector<fs::path> ordered;
  for (const char* base : LOG_BASE_NAMES) {
    std::vector<std::string> matching;
    for (const auto& name : names) {
      const std::string text = path_to_utf8(name);
      if (text.rfind(base, 0) == 0) matching.push_back(text);
    }
    // Plain text order, not numeric: "host.log.10" comes before "host.log.2".
    std::sort(matching.begin(), matching.end());
    for (const auto& text : matching) ordered.push_back(folder / path_from_utf8(text));
  }
  return ordered;
}

}  // namespace

std::string diagnostics_timestamp(std::time_t when) {
  const auto local = platform::local_time(when).fields;
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5 give "20240305".
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

fs::path default_diagnostics_path(const std::string& timestamp) {
  return fs::temp_directory_path() / ("TarvokRemote-diagnostics-" + timestamp + ".zip");
}

std::string build_runtime() {
  // Clang defines __GNUC__ too, so it has to be tested before GCC.
  std::string compiler;
#if defined(__clang__)
  compiler = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  compiler = fmt::format("MSVC {}", _MSC_FULL_VER);
#else
  compiler = "unknown compiler";
#endif
  // Tested apart from the compiler, since Clang can build against more than one of these
  // libraries.
  std::string library;
#if defined(_LIBCPP_VERSION)
  library = fmt::format("libc++ {}", _LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  library = fmt::format("libstdc++ {} ({})", _GLIBCXX_RELEASE, __GLIBCXX__);
#elif defined(_MSVC_STL_VERSION)
  library = fmt::format("MSVC STL {}", _MSVC_STL_VERSION);
#else
  library = "unknown C++ library";
#endif
  return "runtime: " + compiler + ", " + library + ", C++ " + std::to_string(__cplusplus);
}

std::vector<std::string> diagnostics_summary(const std::string& timestamp,
                                             const fs::path& config_dir,
                                             const VideoToolsReport& video) {
  return {
      "Tarvok Remote diagnostics " + timestamp,
      "host version: " + std::string(HOST_VERSION),
      "machine: " + platform::host_name(),
      "os: " + platform::os_description(),
      build_runtime(),
      "ffmpeg: " + video.ffmpeg,
      "encoder: " + video.encoder,
      "config dir: " + path_to_utf8(fs::absolute(config_dir)),
  };
}

fs::path service_log_dir() {
  return platform::program_data_dir() / "TarvokQuestRemote";
}

fs::path collect_diagnostics(const fs::path& config_dir, const std::optional<fs::path>& destination,
                             const DiagnosticsTools& tools, const fs::path& service_dir) {
  const std::string timestamp = diagnostics_timestamp(std::time(nullptr));
  const fs::path target = destination.value_or(default_diagnostics_path(timestamp));
  // Without a probe function the summary shows the report's defaults, "not found" and "none".
  const VideoToolsReport video = tools.video_tools ? tools.video_tools() : VideoToolsReport{};

  std::string summary;
  for (const auto& line : diagnostics_summary(timestamp, config_dir, video)) summary += line + "\n";

  ZipWriter archive(target);
  archive.add("summary.txt", std::move(summary));
  std::vector<std::string> used_prefixes;
  for (const fs::path& folder : {config_dir, service_dir}) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) continue;
    std::string prefix = path_to_utf8(fs::absolute(folder).lexically_normal().filename());
    // A trailing separator leaves the last component empty; "/srv/logs/" then takes its name from
    // the parent path, giving "logs".
    if (prefix.empty()) prefix = path_to_utf8(fs::absolute(folder).parent_path().filename());
    // By default both folders are called "TarvokQuestRemote": the second one's
    // logs would clash with the first's names and be lost.
    if (std::find(used_prefixes.begin(), used_prefixes.end(), prefix) != used_prefixes.end())
      prefix += "-service";
    used_prefixes.push_back(prefix);
    for (const auto& file : log_files(folder)) {
      std::string bytes;
      try {
        bytes = read_file_bytes(file);
      } catch (const std::system_error&) {
        continue;  // locked or unreadable: the rest still helps
      }
      archive.add(prefix + "/" + path_to_utf8(file.filename()), std::move(bytes));
    }
  }
  // Entries are compressed and written only now, so a full disk shows up here rather than in
  // add().
  archive.commit(target);
  return target;
}

}  // namespace tqr::app
